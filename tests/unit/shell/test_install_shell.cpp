#include "shell_test.h"

#include "common/handles.h"
#include "frontdoor/install_commands_win32.h"
#include "frontdoor/scan_commands_win32.h"
#include "install/handoff_win32.h"
#include "install/install.h"
#include "install/installer_win32.h"
#include "install/protect_win32.h"
#include "install/service_win32.h"
#include "install/uninstall_win32.h"

#include <sddl.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string logs_of(const TempDir& dir)
{
    std::string all;
    WIN32_FIND_DATAA fd;
    FindHolder f(FindFirstFileA(dir.file("logs\\*.log").c_str(), &fd));
    if (f.ok()) {
        do
            all += read_file(dir.file("logs\\") + fd.cFileName);
        while (FindNextFileA(f.get(), &fd));
    }
    return all;
}

// Console text of the commands goes into a file while a test runs.
struct ConsoleCapture {
    std::string path;
    HANDLE h;
    LONG console;
    HANDLE out;
    explicit ConsoleCapture(const TempDir& dir) : path(dir.file("console.txt"))
    {
        console = g_app.console;
        out = g_app.out;
        h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                        nullptr);
        g_app.out = h;
        g_app.console = 1;
    }
    ~ConsoleCapture()
    {
        g_app.console = console;
        g_app.out = out;
        CloseHandle(h);
    }
    std::string text() const { return read_file(path); }
};

BOOL WINAPI not_admin()
{
    return FALSE;
}

std::vector<std::string> g_progress;
void record_progress(const char* text)
{
    g_progress.push_back(text);
}

// Under Wine IsUserAnAdmin is always TRUE: the refusals are reached through
// the administrator check's seam.
struct NotAdmin {
    BOOL(WINAPI* old)() = g_admin_check;
    NotAdmin() { g_admin_check = not_admin; }
    ~NotAdmin() { g_admin_check = old; }
};

} // namespace

TEST(InstallRefusal, EveryInstallationCommandRefusesWithoutAdministratorRights)
{
    TempDir dir;
    use_data_dir(dir.path);
    NotAdmin seam;
    struct Case {
        int (*run)();
        const char* text;
    } cases[] = {
        {[] { return cmd_uninstall(); },
         "Uninstall requires administrator rights.\nRight-click and choose 'Run as "
         "administrator'.\n"},
        {[] { return cmd_set_mode("tray"); }, "Switching modes requires administrator rights.\n"},
        {[] { return cmd_set_mode("service"); },
         "Switching modes requires administrator rights.\n"},
        {[] { return cmd_setup(true, nullptr); },
         "\nAdministrator rights are required to install Tallowguard.\nRight-click the Setup "
         "file and choose 'Run as administrator'.\n"},
    };
    for (const Case& c : cases) {
        ConsoleCapture con(dir);
        EXPECT_EQ(c.run(), 1) << c.text;
        EXPECT_EQ(con.text(), c.text);
    }
    g_progress.clear();
    EXPECT_EQ(install_run("", nullptr, false, record_progress), 1);
    ASSERT_EQ(g_progress.size(), 1u);
    EXPECT_EQ(g_progress[0], "Administrator rights are required to install. Right-click the "
                             "Setup file and choose 'Run as administrator'.");
    EXPECT_NE(logs_of(dir).find("[ERROR] install requires administrator rights\n"),
              std::string::npos);
    // Nothing was touched: no program folder made, no data written.
    EXPECT_FALSE(file_exists(g_app.paths.config_ini));
}

namespace {

struct Config2Call {
    DWORD level;
    DWORD reset;
    bool no_reboot_msg, no_command;
    std::vector<std::pair<int, DWORD>> actions;
    std::string description;
};
std::vector<Config2Call> g_config2;
bool g_fail_actions;

BOOL WINAPI record_config2(SC_HANDLE, DWORD level, LPVOID info)
{
    Config2Call c{level, 0, false, false, {}, ""};
    if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto* fa = static_cast<SERVICE_FAILURE_ACTIONSA*>(info);
        c.reset = fa->dwResetPeriod;
        c.no_reboot_msg = fa->lpRebootMsg == nullptr;
        c.no_command = fa->lpCommand == nullptr;
        for (DWORD i = 0; i < fa->cActions; i++)
            c.actions.emplace_back(fa->lpsaActions[i].Type, fa->lpsaActions[i].Delay);
    } else if (level == SERVICE_CONFIG_DESCRIPTION) {
        c.description = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
    }
    g_config2.push_back(c);
    if (g_fail_actions && level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

} // namespace

// Wine accepts failure actions without storing them: what the program asks
// for is seen through the configuration call's seam.
TEST(ServiceRecovery, ThreeRestartsAfterAMinuteResetDailyAndAFailureIsAWarning)
{
    TempDir dir;
    use_data_dir(dir.path);
    auto old = g_service_config2;
    g_service_config2 = record_config2;
    for (bool fail : {false, true}) {
        g_config2.clear();
        g_fail_actions = fail;
        service_set_recovery(nullptr);
        ASSERT_EQ(g_config2.size(), 2u);
        const Config2Call& fa = g_config2[0];
        EXPECT_EQ(fa.level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
        EXPECT_EQ(fa.reset, 86400u);
        EXPECT_TRUE(fa.no_reboot_msg && fa.no_command);
        std::vector<std::pair<int, DWORD>> restarts(3, {SC_ACTION_RESTART, 60000});
        EXPECT_EQ(fa.actions, restarts);
        // The description is set whether or not the actions were.
        EXPECT_EQ(g_config2[1].level, static_cast<DWORD>(SERVICE_CONFIG_DESCRIPTION));
        EXPECT_EQ(g_config2[1].description,
                  "Real-time antivirus protection: multi-user file monitoring, scheduled scans, "
                  "automatic quarantine, and managed updates.");
    }
    g_service_config2 = old;
    std::string log = logs_of(dir);
    EXPECT_NE(log.find("[WARN] could not set service recovery actions (5)\n"), std::string::npos);
    EXPECT_EQ(log.find("[WARN]"), log.rfind("[WARN]")) << log; // the failing round only
}

namespace {

struct SecurityCall {
    std::string path; // below the data directory, "" for the folder itself
    std::string sddl; // owner and DACL as SDDL ("P" in the DACL: protected)
};
std::vector<SecurityCall> g_security;
std::string g_security_root;
DWORD g_security_result;

DWORD WINAPI record_security(LPWSTR name, SE_OBJECT_TYPE, SECURITY_INFORMATION info, PSID owner,
                             PSID, PACL dacl, PACL)
{
    std::wstring w(name);
    if (w.rfind(L"\\\\?\\", 0) == 0)
        w = w.substr(4);
    std::string path(w.begin(), w.end());
    path = path.size() > g_security_root.size() ? path.substr(g_security_root.size() + 1) : "";
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&sd, owner, FALSE);
    SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
    if (info & PROTECTED_DACL_SECURITY_INFORMATION)
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    char* text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorA(
        &sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr);
    g_security.push_back({path, text != nullptr ? text : "?"});
    LocalFree(text);
    return g_security_result;
}

} // namespace

// Wine neither stores nor enforces ACLs: the rights asked for are read
// through the seam of the call that sets them.
TEST(DataDirectoryRights, FolderProtectedQuarantineNarrowerAndEverythingInsideReset)
{
    TempDir dir;
    use_data_dir(dir.path);
    make_dir_path(dir.file("quarantine").c_str());
    make_dir_path(dir.file("logs").c_str());
    write_file(dir.file("config.ini"), "server_url=\n");
    write_file(dir.file("quarantine\\1_x.quar"), "x");
    auto old = g_set_security;
    g_set_security = record_security;
    g_security_root = dir.path;
    g_security.clear();
    g_security_result = ERROR_SUCCESS;
    protect_data_dirs();

    const std::string data = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
    const std::string quar = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    const std::string inherit_only = "O:BAD:";
    EXPECT_EQ(install_data_dir_sddl(), data);
    EXPECT_EQ(install_quarantine_sddl(), quar);
    std::vector<std::string> order;
    for (const SecurityCall& c : g_security) {
        order.push_back(c.path);
        if (c.path.empty())
            EXPECT_EQ(c.sddl, data);
        else if (c.path == "quarantine" && &c == &g_security.back() - 1)
            EXPECT_EQ(c.sddl, quar);
        else
            EXPECT_EQ(c.sddl, inherit_only) << c.path;
    }
    // The folder, each entry below it (owner reset, own entries dropped),
    // then the quarantine folder and what is in it.
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(order.front(), "");
    EXPECT_EQ(order[order.size() - 2], "quarantine");
    EXPECT_EQ(order.back(), "quarantine\\1_x.quar");
    for (const char* p : {"config.ini", "logs", "quarantine", "quarantine\\1_x.quar"})
        EXPECT_NE(std::find(order.begin(), order.end(), p), order.end()) << p;
    EXPECT_NE(logs_of(dir).find("[INFO] access rights set on " + dir.path + "\n"),
              std::string::npos);

    g_security_result = ERROR_ACCESS_DENIED;
    EXPECT_FALSE(protect_folder(dir.path.c_str(), install_data_dir_sddl()));
    g_set_security = old;
    EXPECT_NE(logs_of(dir).find("[WARN] could not set the access rights of " + dir.path + " (5)"),
              std::string::npos);
}

TEST(ProgramCopy, WaitsForTheOldProgramToBeLetGoAndNeverLeavesItHalfWritten)
{
    TempDir dir;
    use_data_dir(dir.path);
    const std::string src = dir.file("new.exe"), dst = dir.file("Tallowguard.exe");
    write_file(src, std::string(200000, 'N'));
    write_file(dst, "old program");
    // Held without delete sharing, as a running image is.
    auto hold = [&] {
        return CreateFileA(dst.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    };
    HANDLE h = hold();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD err = 0;
    EXPECT_FALSE(install_copy_program(src.c_str(), dst.c_str(), 600, &err));
    // Windows says sharing violation; Wine says access denied.
    EXPECT_TRUE(err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) << err;
    CloseHandle(h);
    EXPECT_EQ(read_file(dst), "old program");
    EXPECT_FALSE(file_exists((dst + ".install.tmp").c_str()));

    h = hold();
    std::thread release([h] {
        Sleep(1000);
        CloseHandle(h);
    });
    EXPECT_TRUE(install_copy_program(src.c_str(), dst.c_str(), 10000, &err)) << err;
    release.join();
    EXPECT_EQ(read_file(dst), std::string(200000, 'N'));
    EXPECT_FALSE(file_exists((dst + ".install.tmp").c_str()));

    EXPECT_FALSE(install_copy_program(dir.file("missing.exe").c_str(), dst.c_str(), 600, &err));
    EXPECT_EQ(read_file(dst), std::string(200000, 'N'));
}

TEST(Migration, CopiesOnlyWhatTheDestinationLacks)
{
    TempDir dir;
    use_data_dir(dir.path);
    const std::string from = dir.file("machine"), to = dir.file("user\\Tallowguard");
    make_dir_path(from.c_str());
    write_file(from + "\\config.ini", "machine config\n");
    write_file(from + "\\stats.ini", "scanned=4\n");
    write_file(from + "\\quarantine.db", "not migrated\n");
    make_dir_path(to.c_str());
    write_file(to + "\\config.ini", "user config\n");
    migrate_data(from.c_str(), to.c_str());
    EXPECT_EQ(read_file(to + "\\config.ini"), "user config\n");
    EXPECT_EQ(read_file(to + "\\stats.ini"), "scanned=4\n");
    EXPECT_FALSE(file_exists((to + "\\signatures.db").c_str()));
    EXPECT_FALSE(file_exists((to + "\\quarantine.db").c_str()));
    EXPECT_NE(logs_of(dir).find("[INFO] migrated stats.ini\n"), std::string::npos);
}

namespace {

bool never_writable(const char*)
{
    return false;
}

// The EICAR marker, built from pieces so that this source is no sample.
std::string eicar_text()
{
    return std::string("MZ EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE";
}

// A user's scan in service mode, through the seam of its write check.
struct UserScan {
    bool (*old)(const char*) = g_data_dir_writable;
    bool per_user = g_app.per_user;
    UserScan()
    {
        g_data_dir_writable = never_writable;
        g_app.per_user = false;
    }
    ~UserScan()
    {
        g_data_dir_writable = old;
        g_app.per_user = per_user;
    }
};

} // namespace

TEST(ServiceHandOff, AUserScanHandsItsFindsToTheServiceWhichJudgesThemItself)
{
    TempDir dir;
    use_data_dir(dir.path);
    make_dir_path(g_app.paths.quarantine_dir);
    make_dir_path(dir.file("scan").c_str());
    const std::string threat = dir.file("scan\\sample.exe");
    write_file(threat, eicar_text());
    UserScan seam;
    handoff_server_start();
    int rc;
    std::string text;
    {
        ConsoleCapture con(dir);
        rc = cmd_scan(dir.file("scan").c_str());
        text = con.text();
    }
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("The service quarantined " + threat + " (EICAR-Test-File, id 1).\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(file_exists(threat.c_str()));
    EXPECT_NE(read_file(g_app.paths.quarantine_db).find(threat), std::string::npos);

    // The caller's verdict counts for nothing: a clean file stays.
    const std::string clean = dir.file("scan\\clean.txt");
    write_file(clean, "nothing to see");
    HandoffAnswer a;
    ASSERT_TRUE(handoff_send(clean.c_str(), &a));
    EXPECT_EQ(a.outcome, HandoffOutcome::Clean);
    EXPECT_TRUE(file_exists(clean.c_str()));
    // A heuristic verdict alone moves nothing handed over: reported, kept.
    const std::string heur = dir.file("scan\\invoice.pdf.exe");
    write_file(heur, "MZ not really a document");
    ASSERT_TRUE(handoff_send(heur.c_str(), &a));
    EXPECT_EQ(a.outcome, HandoffOutcome::Kept);
    EXPECT_EQ(a.detail, "HEUR:DoubleExtension");
    EXPECT_TRUE(file_exists(heur.c_str()));
    DeleteFileA(heur.c_str());
    // A file that is not there is said to be missing, not clean.
    ASSERT_TRUE(handoff_send(dir.file("scan\\gone.exe").c_str(), &a));
    EXPECT_EQ(a.outcome, HandoffOutcome::Missing);
    ASSERT_TRUE(handoff_send(dir.file("nowhere\\gone.exe").c_str(), &a));
    EXPECT_EQ(a.outcome, HandoffOutcome::Missing);

    // Malformed and oversized requests get an error answer and change nothing.
    const std::string before = read_file(g_app.paths.quarantine_db);
    write_file(threat, eicar_text());
    for (const std::string& req :
         {std::string("DELETE ") + threat + "\n", std::string("QUARANTINE scan\\sample.exe\n"),
          std::string("QUARANTINE ") + threat, "QUARANTINE C:\\" + std::string(3000, 'a') + "\n"}) {
        std::string answer;
        ASSERT_TRUE(handoff_send_raw(req, &answer)) << req.substr(0, 40);
        EXPECT_EQ(answer.rfind("ERROR ", 0), 0u) << answer;
    }
    EXPECT_TRUE(file_exists(threat.c_str()));
    EXPECT_EQ(read_file(g_app.paths.quarantine_db), before);
    handoff_server_stop();

    // No service: the threat is reported, said not to be quarantined, exit 1.
    {
        ConsoleCapture con(dir);
        rc = cmd_scan(dir.file("scan").c_str());
        text = con.text();
    }
    EXPECT_EQ(rc, 1);
    EXPECT_NE(text.find("1 threat(s) were not quarantined: this account cannot write " + dir.path +
                        " and no Tallowguard service answered.\n  not quarantined: " + threat +
                        "\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(file_exists(threat.c_str()));
}

namespace {

const char* g_rights_asked = nullptr;

// The caller's open, as the system answers a user who may not delete the file.
HANDLE may_not_delete(HANDLE, const char* path, DWORD* err)
{
    g_rights_asked = path;
    *err = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
}

// The caller's open as this test makes it: the file for DELETE and reading,
// without delete sharing, so that nobody else may open it for DELETE.
HANDLE g_callers_handle = nullptr;
HANDLE open_as_the_test(HANDLE, const char* path, DWORD* err)
{
    HANDLE h = CreateFileA(path, DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    *err = GetLastError();
    g_callers_handle = h;
    return h;
}

struct CallerOpen {
    HandoffOpen old = g_handoff_open_as_caller;
    explicit CallerOpen(HandoffOpen open) { g_handoff_open_as_caller = open; }
    ~CallerOpen() { g_handoff_open_as_caller = old; }
};

// A client of the hand-off pipe that holds its connection.
HANDLE pipe_client()
{
    HANDLE h = CreateFileA(TG_HANDOFF_PIPE, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    }
    return h;
}

std::string transact(HANDLE pipe, const std::string& request)
{
    char buf[kHandoffAnswerMax + 1];
    DWORD got = 0;
    if (!TransactNamedPipe(pipe, const_cast<char*>(request.data()),
                           static_cast<DWORD>(request.size()), buf, sizeof(buf), &got, nullptr))
        return "no answer";
    return std::string(buf, got);
}

bool still_connected(HANDLE pipe)
{
    DWORD avail = 0;
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) != 0;
}

} // namespace

TEST(ServiceHandOff, TheServiceActsOnlyOnWhatTheCallerCouldDeleteItself)
{
    TempDir dir;
    use_data_dir(dir.path);
    make_dir_path(g_app.paths.quarantine_dir);
    make_dir_path(dir.file("scan").c_str());
    const std::string threat = dir.file("scan\\sample.exe");
    write_file(threat, eicar_text());
    UserScan seam;
    handoff_server_start();
    HandoffAnswer a;

    // The real check, for a file this account may delete: acted on.
    ASSERT_TRUE(handoff_send(threat.c_str(), &a));
    EXPECT_EQ(a.outcome, HandoffOutcome::Quarantined);
    EXPECT_FALSE(file_exists(threat.c_str()));

    // A caller found unable to delete the file: nothing is done, even for
    // a signature verdict, and the scan says why.
    write_file(threat, eicar_text());
    const std::string before = read_file(g_app.paths.quarantine_db);
    g_rights_asked = nullptr;
    int rc;
    std::string text;
    {
        CallerOpen denied(may_not_delete);
        ConsoleCapture con(dir);
        rc = cmd_scan(dir.file("scan").c_str());
        text = con.text();
    }
    ASSERT_NE(g_rights_asked, nullptr);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("The service did not act on " + threat +
                        ": this account may not delete it. Ask an administrator to scan it.\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(file_exists(threat.c_str()));
    EXPECT_EQ(read_file(g_app.paths.quarantine_db), before);
    EXPECT_NE(logs_of(dir).find("a hand-off of " + threat +
                                " was refused (the caller may not delete it)"),
              std::string::npos);
    handoff_server_stop();
}

// What is moved is the file the caller's own open gave, through that handle:
// the service opens nothing of the path for the move itself (were it to, it
// would not get the file while the caller's handle is held without delete
// sharing).
TEST(ServiceHandOff, TheFileIsMovedThroughTheHandleTheCallersRightsGave)
{
    TempDir dir;
    use_data_dir(dir.path);
    make_dir_path(g_app.paths.quarantine_dir);
    const std::string threat = dir.file("sample.exe");
    write_file(threat, eicar_text());
    handoff_server_start();
    HandoffAnswer a;
    {
        CallerOpen as_test(open_as_the_test);
        g_callers_handle = nullptr;
        ASSERT_TRUE(handoff_send(threat.c_str(), &a));
    }
    EXPECT_NE(g_callers_handle, nullptr);
    EXPECT_EQ(a.outcome, HandoffOutcome::Quarantined) << a.detail;
    EXPECT_FALSE(file_exists(threat.c_str()));
    EXPECT_NE(read_file(g_app.paths.quarantine_db).find(threat), std::string::npos);
    handoff_server_stop();
    counters_save(); // the detection it counted, so that no later test finds it
}

// The service answers CLEAN only for a file it read: a file it cannot have
// (held by another program without sharing), a folder and a path that
// leads nowhere each get their own answer, and nothing is moved.
TEST(ServiceHandOff, OnlyAFileThatWasReadIsCalledClean)
{
    TempDir dir;
    use_data_dir(dir.path);
    make_dir_path(g_app.paths.quarantine_dir);
    make_dir_path(dir.file("folder.exe").c_str());
    const std::string locked = dir.file("locked.exe");
    write_file(locked, eicar_text());
    HandleHolder lock(
        CreateFileA(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(lock.ok());
    handoff_server_start();
    struct Case {
        std::string path;
        HandoffOutcome outcome;
        const char* detail;
    } cases[] = {
        {locked, HandoffOutcome::Error, "the file is in use"},
        {dir.file("folder.exe"), HandoffOutcome::Error, "not a file"},
        {dir.file("gone.exe"), HandoffOutcome::Missing, ""},
        {dir.file("nowhere\\gone.exe"), HandoffOutcome::Missing, ""},
    };
    for (const Case& c : cases) {
        HandoffAnswer a;
        ASSERT_TRUE(handoff_send(c.path.c_str(), &a)) << c.path;
        EXPECT_EQ(a.outcome, c.outcome) << c.path << ": " << a.detail;
        EXPECT_EQ(a.detail, c.detail) << c.path;
    }
    lock.reset();
    EXPECT_TRUE(file_exists(locked.c_str()));
    EXPECT_EQ(read_file(g_app.paths.quarantine_db), "");
    handoff_server_stop();
}

namespace {

// A pipe of the service's name made by someone else, answering CLEAN to
// whatever it is sent; `got` is what it was sent.
struct Squatter {
    HANDLE pipe;
    std::string got;
};

DWORD WINAPI squat(LPVOID arg)
{
    Squatter* s = static_cast<Squatter*>(arg);
    ConnectNamedPipe(s->pipe, nullptr);
    char buf[2048];
    DWORD n = 0;
    if (ReadFile(s->pipe, buf, sizeof(buf), &n, nullptr)) {
        s->got.assign(buf, n);
        WriteFile(s->pipe, "CLEAN\n", 6, &n, nullptr);
    }
    return 0;
}

} // namespace

// The service opens files as its client, so a client sends nothing to a pipe
// of that name that the service did not make (made while none runs).
TEST(ServiceHandOff, AClientSendsNothingToAPipeThatIsNotTheServices)
{
    TempDir dir;
    use_data_dir(dir.path);
    handoff_server_start();
    {
        HandleHolder client(pipe_client());
        ASSERT_TRUE(client.ok());
        EXPECT_TRUE(handoff_server_trusted(client.get()));
    }
    handoff_server_stop();

    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
    Squatter s = {CreateNamedPipeA(TG_HANDOFF_PIPE, PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 256,
                                   2048, 0, &sa),
                  ""};
    LocalFree(sd);
    ASSERT_NE(s.pipe, INVALID_HANDLE_VALUE) << GetLastError();
    HandleHolder pipe(s.pipe);
    HandleHolder thread(CreateThread(nullptr, 0, squat, &s, 0, nullptr));
    HandoffAnswer a = {HandoffOutcome::Error, 0, ""};
    EXPECT_FALSE(handoff_send(dir.file("x.exe").c_str(), &a));
    ASSERT_EQ(WaitForSingleObject(thread.get(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(s.got, "");
    EXPECT_NE(a.outcome, HandoffOutcome::Clean);
}

TEST(ServiceHandOff, OneConnectionIsServedTenRequestsASecondAndASilentOneIsDropped)
{
    TempDir dir;
    use_data_dir(dir.path);
    make_dir_path(g_app.paths.quarantine_dir);
    handoff_server_start();
    const std::string missing = "QUARANTINE " + dir.file("gone.exe") + "\n";

    // A client that connects and says nothing holds one instance; others
    // are served meanwhile.
    HandleHolder silent(pipe_client());
    ASSERT_TRUE(silent.ok()) << GetLastError();
    HandoffAnswer a;
    ASSERT_TRUE(handoff_send(dir.file("gone.exe").c_str(), &a));
    EXPECT_EQ(a.outcome, HandoffOutcome::Missing);
    EXPECT_TRUE(still_connected(silent.get()));

    // Several requests on one connection; past ten in a second they are refused.
    HandleHolder busy(pipe_client());
    ASSERT_TRUE(busy.ok()) << GetLastError();
    const DWORD start = GetTickCount();
    std::vector<std::string> answers;
    for (int i = 0; i < 15; i++)
        answers.push_back(transact(busy.get(), missing));
    const DWORD took = GetTickCount() - start;
    ASSERT_LT(took, 1000u) << "too slow to tell the limit";
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(answers[i], "MISSING\n") << i;
    for (int i = 10; i < 15; i++)
        EXPECT_EQ(answers[i], "ERROR too many requests\n") << i;

    // The silent client is let go within about a second.
    bool dropped = false;
    for (int i = 0; i < 60 && !dropped; i++) {
        dropped = !still_connected(silent.get());
        if (!dropped)
            Sleep(50);
    }
    EXPECT_TRUE(dropped);
    handoff_server_stop();
}
