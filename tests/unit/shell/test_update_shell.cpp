// The update shell: the CNG signature check of a signed manifest, and the
// updater run in this process with shrunken waits on a temporary folder
// (no service of the name given, so it restarts the agent as a tray).
#include "shell_test.h"

#include "cloud/manifest.h"
#include "cloud/signature_win32.h"
#include "cloud/staged_win32.h"
#include "cloud/update.h"
#include "cloud/updater_win32.h"
#include "common/handles.h"
#include "detect/sha256.h"

#include <cstring>
#include <string>

namespace {

// A key pair and a signature made with openssl (prime256v1, dgst -sha256
// -sign, the DER signature written as r||s) over the canonical text of
// signed_manifest().
const char* const kPub = "c26f5d81d8c89a432ccc1a6f3615815b67b629d64df3e530780d8d4f655fbfb4"
                         "463b88d2a5b0a46d00d6612487f4fbaa169ff0ca16b5f55d9ea034590bd08594";
// 128 hex digits, r then s, which verify() decodes into 64 bytes.
const char* const kSig = "f46ed1fbe128ec88a1a1376fa9036239bf4a26f326fe177df2f4463ffed458c7"
                         "0fb1deb17085ed966320ce3f85e64e8932ab042821d050fdb31f81b572186662";

// Builds the manifest whose canonical text was signed, so the signature holds only for exactly
// these values.
Manifest signed_manifest()
{
    Manifest m;
    // Clears every field not set below, exe_url among them, so the signed digest depends only on
    // the values written here.
    memset(&m, 0, sizeof m);
    strcpy(m.version, "1.4.5");
    strcpy(m.exe_sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    m.sigs_version = 3;
    strcpy(m.sigs_sha256, "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
    strcpy(m.expires, "2027-01-02T03:04:05Z");
    strcpy(m.signature, kSig);
    return m;
}

// Returns ecdsa_p256_verify's result as is: 1 for a valid signature, 0 for a refused one, and -1
// when the key cannot be imported. The parse and decode checks are EXPECTs, so a bad input still
// reaches the verify call.
int verify(const Manifest& m, const char* pub_hex)
{
    // pub holds X||Y, rs holds r||s, and digest holds one SHA-256 value.
    unsigned char pub[64], rs[64], digest[32];
    EXPECT_EQ(update_key_parse(pub_hex, pub), UpdateKey::Valid);
    EXPECT_TRUE(hex_decode(m.signature, rs, sizeof rs));
    manifest_signed_digest(m, digest);
    return ecdsa_p256_verify(pub, digest, rs);
}

} // namespace

TEST(UpdateSignature, CngVerifiesTheCanonicalTextAndNothingElse)
{
    // Each mutated copy below starts again from this manifest, so exactly one field differs from
    // what was signed.
    Manifest m = signed_manifest();
    EXPECT_EQ(verify(m, kPub), 1);
    // Each covered field changed, and the signature itself changed.
    Manifest v = m;
    strcpy(v.version, "1.4.6");
    EXPECT_EQ(verify(v, kPub), 0);
    v = m;
    v.sigs_version = 4;
    EXPECT_EQ(verify(v, kPub), 0);
    v = m;
    strcpy(v.expires, "2099-01-02T03:04:05Z");
    EXPECT_EQ(verify(v, kPub), 0);
    v = m;
    // Flips the last hex digit of s. The ternary makes sure the character changes whatever it was;
    // kSig ends in '2', so it becomes '3'.
    v.signature[127] = v.signature[127] == '2' ? '3' : '2';
    EXPECT_EQ(verify(v, kPub), 0);
    // The URLs are not covered (the digests are).
    v = m;
    strcpy(v.exe_url, "http://elsewhere/x.exe");
    // Still 1: the URL is outside the canonical text.
    EXPECT_EQ(verify(v, kPub), 1);
    // Another key (X||Y of a point on the curve: the generator) refuses it.
    const char* g = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
    EXPECT_EQ(verify(m, g), 0);
    // A key that is no point of the curve verifies nothing. Windows refuses
    // it at the import (-1); Wine imports it and refuses the signature (0).
    std::string off(kPub);
    // Changes Y in its last digit so that X||Y no longer names the point; kPub ends in '4', so it
    // becomes '5'.
    off[127] = off[127] == '4' ? '5' : '4';
    // NE 1 accepts both the -1 of an import refusal and the 0 of a signature refusal.
    EXPECT_NE(verify(m, off.c_str()), 1);
}

namespace {

// Each test gets its own TempDir as the data directory, so logs() reads only that test's log
// files.
struct UpdaterFixture : ::testing::Test {
    TempDir dir;
    std::string target, old, staged, digest_file;
    // Copied when the fixture is constructed, before SetUp shrinks the global timings; TearDown
    // puts the copy back so the short waits do not reach later tests.
    UpdaterTimings saved = g_updater_timings;

    void SetUp() override
    {
        use_data_dir(dir.path);
        target = dir.file("Tallowguard.exe");
        old = dir.file("Tallowguard.old.exe");
        staged = dir.file("Tallowguard.new.exe");
        // The staged program's digest sits beside it under the same stem, as
        // DigestFileNextToTheDownload checks.
        digest_file = dir.file("Tallowguard.new.sha256");
        UpdaterTimings& t = g_updater_timings;
        // Short waits and few move attempts let the refusal and rollback paths finish in a few
        // seconds.
        t.old_process_wait_ms = 2000;
        t.no_process_sleep_ms = 10;
        t.move_attempts = 3;
        t.move_gap_ms = 50;
        t.running_wait_ms = 2000;
        t.status_poll_ms = 50;
        t.stopped_wait_ms = 1000;
        t.tray_alive_ms = 500;
        t.self_delete_attempts = 2;
        t.self_delete_gap_ms = 10;
    }
    void TearDown() override { g_updater_timings = saved; }

    UpdaterOutcome run()
    {
        // A service name that does not exist sends the updater down the tray-restart path.
        UpdaterJob job = {"0", target.c_str(), staged.c_str(), "TallowguardNoSuchTestService",
                          nullptr};
        return updater_run(job);
    }

    static std::string hex(const std::string& bytes)
    {
        // 64 hex digits plus the terminator.
        char h[65];
        sha256_hex(bytes.data(), bytes.size(), h);
        return h;
    }

    // Joins every *.log in the logs folder. File order is whatever FindNextFileA gives, so callers
    // only search the text. The result is empty when no log exists.
    std::string logs()
    {
        std::string all;
        WIN32_FIND_DATAA fd;
        FindHolder f(FindFirstFileA((std::string(g_app.paths.logs_dir) + "\\*.log").c_str(), &fd));
        if (f.ok()) {
            do
                all += read_file(std::string(g_app.paths.logs_dir) + "\\" + fd.cFileName);
            while (FindNextFileA(f.get(), &fd));
        }
        return all;
    }
};

} // namespace

TEST_F(UpdaterFixture, DigestFileNextToTheDownload)
{
    char p[MAX_PATH];
    // The .exe suffix of the download becomes .sha256.
    ASSERT_TRUE(staged_digest_path("C:\\data.dir\\Tallowguard.new.exe", p, sizeof p));
    EXPECT_STREQ(p, "C:\\data.dir\\Tallowguard.new.sha256");
    // The program's .exe suffix is replaced by the given one.
    ASSERT_TRUE(program_sibling("C:\\Program Files\\Tallowguard\\Tallowguard.exe", ".upd.exe", p,
                                sizeof p));
    EXPECT_STREQ(p, "C:\\Program Files\\Tallowguard\\Tallowguard.upd.exe");
    ASSERT_TRUE(staged_digest_write(staged.c_str(), hex("x").c_str()));
    char d[65];
    ASSERT_TRUE(staged_digest_read(staged.c_str(), d));
    EXPECT_EQ(d, hex("x"));
    write_file(digest_file, hex("x")); // no line feed: not what the check writes
    // The read accepts only the exact form staged_digest_write produces, so a digest file written
    // by anything else is refused.
    EXPECT_FALSE(staged_digest_read(staged.c_str(), d));
}

TEST_F(UpdaterFixture, AStagedProgramChangedAfterTheCheckIsRefused)
{
    // A digest of other content and a missing digest file must both be refused.
    struct {
        const char* name;
        bool write_digest;
    } cases[] = {{"swapped", true}, {"no digest", false}};
    for (auto& c : cases) {
        // Rewritten on each pass because a refused run deletes the staged file.
        write_file(target, "old program");
        write_file(staged, "swapped in after the check");
        if (c.write_digest) {
            ASSERT_TRUE(staged_digest_write(staged.c_str(), hex("verified program").c_str()));
        }
        EXPECT_EQ(run(), UpdaterOutcome::Refused) << c.name;
        EXPECT_EQ(read_file(target), "old program") << c.name;
        // No copy was moved aside, and the staged file, its digest and any .tmp are all gone.
        EXPECT_EQ(GetFileAttributesA(old.c_str()), INVALID_FILE_ATTRIBUTES) << c.name;
        EXPECT_EQ(GetFileAttributesA(staged.c_str()), INVALID_FILE_ATTRIBUTES) << c.name;
        EXPECT_EQ(GetFileAttributesA(digest_file.c_str()), INVALID_FILE_ATTRIBUTES) << c.name;
        EXPECT_EQ(GetFileAttributesA((target + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
    }
    // Both passes log to the same folder, so both messages must be present.
    std::string log = logs();
    EXPECT_NE(log.find("[ERROR] cloud: staged engine " + staged +
                       " no longer matches its verified digest — update refused\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR] cloud: no verified digest beside " + staged), std::string::npos);
}

TEST_F(UpdaterFixture, AProgramThatDoesNotStartIsRolledBack)
{
    // Neither is a program: the new one's tray cannot start, so the old one
    // goes back in place (and its tray fails too, which is logged).
    write_file(target, "old program");
    write_file(staged, "new program");
    ASSERT_TRUE(staged_digest_write(staged.c_str(), hex("new program").c_str()));
    // The new program is put in place, fails to start, and the old one is moved back.
    EXPECT_EQ(run(), UpdaterOutcome::RolledBack);
    EXPECT_EQ(read_file(target), "old program");
    EXPECT_EQ(GetFileAttributesA(staged.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA(digest_file.c_str()), INVALID_FILE_ATTRIBUTES);
    std::string log = logs();
    EXPECT_NE(log.find("[ERROR] cloud: updated engine did not start — previous engine restored\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR] cloud: could not relaunch tray ("), std::string::npos);
    // No success line may appear after a rollback.
    EXPECT_EQ(log.find("engine updated"), std::string::npos);
}

TEST_F(UpdaterFixture, AStillRunningProgramFileIsLeftAsItWas)
{
    write_file(target, "old program");
    write_file(staged, "new program");
    ASSERT_TRUE(staged_digest_write(staged.c_str(), hex("new program").c_str()));
    // Held open without delete sharing: it cannot be moved aside.
    HandleHolder held(CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(run(), UpdaterOutcome::NotMoved);
    // Closes the handle before the checks so the file can be read and the folder removed at the
    // end.
    held.reset();
    EXPECT_EQ(read_file(target), "old program");
    // The staged file is removed even though nothing was swapped.
    EXPECT_EQ(GetFileAttributesA(staged.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA((target + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(logs().find("[ERROR] cloud: could not move " + target + " aside ("),
              std::string::npos);
}

namespace {

const char* const kPendingService = "TallowguardTestPendingService";
// Set inside the service child process, not the test process.
SERVICE_STATUS_HANDLE g_pending_status = nullptr;

// Accepts every control call but never changes the reported state.
DWORD WINAPI pending_handler(DWORD, DWORD, LPVOID, LPVOID)
{
    return NO_ERROR;
}

void WINAPI pending_main(DWORD, LPSTR*)
{
    g_pending_status = RegisterServiceCtrlHandlerExA(kPendingService, pending_handler, nullptr);
    // START_PENDING with no controls accepted, checkpoint 1 and a 600000 ms wait hint. The hint
    // far exceeds the updater's 2000 ms wait, so only the updater's own timeout ends the wait.
    SERVICE_STATUS st = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 600000};
    SetServiceStatus(g_pending_status, &st);
    // Keeps the process alive and pending until the test terminates it.
    Sleep(INFINITE);
}

// "pending-service": a service that connects to the service manager and
// then stays START_PENDING, as a new program that hangs at its start would.
int pending_service_child(int, char**)
{
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(kPendingService), pending_main},
                                    {nullptr, nullptr}};
    // Blocks while the service runs; it returns at once when the process was not started by the
    // service manager.
    StartServiceCtrlDispatcherA(table);
    return 0;
}
// Registers the role that the --child pending-service argument selects.
ChildRole pending_service_role("pending-service", pending_service_child);

} // namespace

TEST_F(UpdaterFixture, AServiceThatNeverReportsRunningIsEndedAndRolledBack)
{
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    // The quotes keep a path containing spaces as one program name.
    std::string bin = std::string("\"") + self + "\" --child pending-service";
    // Creating services needs administrator rights; without them this assertion fails.
    ScHolder scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(scm.ok());
    {
        // A service of this name left over from an interrupted run would make CreateServiceA fail.
        ScHolder stale(OpenServiceA(scm.get(), kPendingService, DELETE));
        if (stale.ok())
            DeleteService(stale.get());
    }
    // Demand start, so only the updater starts it.
    ScHolder svc(CreateServiceA(scm.get(), kPendingService, kPendingService, SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_IGNORE, bin.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr));
    ASSERT_TRUE(svc.ok()) << GetLastError();

    write_file(target, "old program");
    write_file(staged, "new program");
    ASSERT_TRUE(staged_digest_write(staged.c_str(), hex("new program").c_str()));
    // Set again so the logged "within 2 s" text matches this value.
    g_updater_timings.running_wait_ms = 2000;
    UpdaterJob job = {"0", target.c_str(), staged.c_str(), kPendingService, nullptr};
    UpdaterOutcome out = updater_run(job);

    // Whatever is left of the service goes before the checks can fail.
    SERVICE_STATUS_PROCESS sp = {};
    DWORD need = 0;
    QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp,
                         &need);
    if (sp.dwProcessId != 0) {
        HandleHolder p(OpenProcess(PROCESS_TERMINATE, FALSE, sp.dwProcessId));
        if (p.ok())
            TerminateProcess(p.get(), 1);
    }
    // The service manager removes the service once the last handle to it closes, when svc goes out
    // of scope.
    DeleteService(svc.get());

    EXPECT_EQ(out, UpdaterOutcome::RolledBack);
    EXPECT_EQ(read_file(target), "old program");
    std::string log = logs();
    EXPECT_NE(log.find("[ERROR] cloud: service did not report RUNNING within 2 s\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR] cloud: updated engine did not start — previous engine restored\n"),
              std::string::npos);
    EXPECT_EQ(log.find("engine updated"), std::string::npos);
}
