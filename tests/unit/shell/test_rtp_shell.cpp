// Advanced real-time protection under Wine: the guard thread run in this
// process with short polls, its own stop flag, wake event, clock and alert
// recorder; threats are copies of this test program whose digest is listed,
// started from a user folder; removable drives come from Wine's mount
// manager.
#include "shell_test.h"

#include "cloud/cloud_win32.h"
#include "common/handles.h"
#include "detect/outcome_win32.h"
#include "detect/sha256_win32.h"
#include "detect/sigs.h"
#include "guard/rtp_win32.h"

#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- the engine's side, recorded --------------------------------------------------------

volatile LONG g_stop = 0;
HANDLE g_wake = nullptr;
volatile LONG g_paused = 0;
volatile LONG g_ticks = 0;
SRWLOCK g_alerts_lock = SRWLOCK_INIT;
std::vector<std::pair<std::string, std::string>> g_alerts;

bool test_paused()
{
    return InterlockedCompareExchange(&g_paused, 0, 0) != 0;
}

// The guards' clock: the real one moved on by g_ticks, which a test raises
// to let a minute or a poll's wait pass at once.
uint32_t test_ticks()
{
    return GetTickCount() + static_cast<uint32_t>(InterlockedCompareExchange(&g_ticks, 0, 0));
}

void record_alert(const char* title, const char* text)
{
    AcquireSRWLockExclusive(&g_alerts_lock);
    g_alerts.emplace_back(title, text);
    ReleaseSRWLockExclusive(&g_alerts_lock);
}

std::vector<std::pair<std::string, std::string>> alerts()
{
    AcquireSRWLockShared(&g_alerts_lock);
    auto copy = g_alerts;
    ReleaseSRWLockShared(&g_alerts_lock);
    return copy;
}

template <typename Pred> bool wait_until(Pred pred, DWORD timeout_ms = 20000)
{
    DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start > timeout_ms)
            return pred();
        Sleep(10);
    }
    return true;
}

bool exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool running(HANDLE h)
{
    return WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

std::string eicar()
{
    // Assembled at run time: the sample is never stored whole.
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") +
           "ANTIVIRUS-TEST-FILE!$H+H*";
}

std::string self_path()
{
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof(self));
    return self;
}

// A copy of this test program at `path`, with `tag` appended so that its
// digest is its own (the copy still runs); listed as `threat` when given.
void make_program(const std::string& path, const std::string& tag, const char* threat)
{
    ASSERT_TRUE(CopyFileA(self_path().c_str(), path.c_str(), FALSE)) << GetLastError();
    HandleHolder h(CreateFileA(path.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h.ok());
    DWORD n = 0;
    WriteFile(h.get(), tag.data(), static_cast<DWORD>(tag.size()), &n, nullptr);
    h.reset();
    if (threat != nullptr) {
        char hex[65];
        ASSERT_EQ(sha256_file(path.c_str(), hex), 0);
        ASSERT_EQ(sig_add(hex, threat), 1);
    }
}

// Runs the program at `path` as a child that lives for a minute.
HANDLE run_program(const std::string& path)
{
    return start_command("\"" + path + "\" --child sleep 60000");
}

void end_program(HANDLE h)
{
    if (h == nullptr)
        return;
    TerminateProcess(h, 0);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
}

// ---- removable drives through Wine's mount manager ---------------------------------------

// IOCTL_MOUNTMGR_DEFINE_UNIX_DRIVE and its record, as winecfg sends them.
const DWORD kDefineUnixDrive =
    CTL_CODE(0x6d, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
struct UnixDriveRecord {
    ULONG size;
    ULONG type;
    ULONG fs_type;
    DWORD serial;
    ULONGLONG unix_dev;
    WCHAR letter;
    USHORT mount_point_offset;
    USHORT device_offset;
    USHORT label_offset;
};

// The Linux path of a Windows one (Wine's own kernel32 export).
std::string unix_path(const std::string& path)
{
    using Fn = char*(CDECL*)(const WCHAR*);
    Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    std::wstring w(path.begin(), path.end());
    char* u = fn != nullptr ? fn(w.c_str()) : nullptr;
    std::string out = u != nullptr ? u : "";
    if (u != nullptr)
        HeapFree(GetProcessHeap(), 0, u);
    return out;
}

// Makes drive `letter` a removable drive showing the folder `unix_folder`,
// or removes it (empty folder). True when the mount manager agreed.
bool define_drive(char letter, const std::string& unix_folder)
{
    std::vector<char> buf(sizeof(UnixDriveRecord) + unix_folder.size() + 1, 0);
    UnixDriveRecord* r = reinterpret_cast<UnixDriveRecord*>(buf.data());
    r->size = static_cast<ULONG>(buf.size());
    r->type = unix_folder.empty() ? DRIVE_NO_ROOT_DIR : DRIVE_REMOVABLE;
    r->letter = static_cast<WCHAR>(letter | 0x20);
    if (!unix_folder.empty()) {
        r->mount_point_offset = sizeof(UnixDriveRecord);
        memcpy(buf.data() + sizeof(UnixDriveRecord), unix_folder.c_str(), unix_folder.size());
    } else {
        r->size = sizeof(UnixDriveRecord);
    }
    HandleHolder mgr(CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
    if (!mgr.ok())
        return false;
    DWORD got = 0;
    return DeviceIoControl(mgr.get(), kDefineUnixDrive, buf.data(), r->size, nullptr, 0, &got,
                           nullptr) != 0;
}

// Child: "insert LETTER WINDOWS-FOLDER" or "remove LETTER" (for the
// end-to-end tests and the benchmarks).
int usb_drive_child(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[0], "insert") == 0)
        return define_drive(argv[1][0], unix_path(argv[2])) ? 0 : 1;
    if (argc >= 2 && strcmp(argv[0], "remove") == 0)
        return define_drive(argv[1][0], "") ? 0 : 1;
    return 2;
}
ChildRole usb_drive_role("usb-drive", usb_drive_child);

// A drive letter that is free now (from the end of the alphabet).
char free_letter()
{
    DWORD used = GetLogicalDrives();
    for (char c = 'R'; c >= 'M'; c--)
        if (!(used & (1UL << (c - 'A'))))
            return c;
    return 0;
}

// ---- the fixture --------------------------------------------------------------------------

struct GuardFixture : testing::Test {
    TempDir dir;  // data directory
    TempDir user; // a user's folder: programs started from here are untrusted
    TempDir docs; // the watched Documents folder
    std::wstring docs_wide;
    std::vector<HANDLE> programs;
    DetectSink saved_sink = g_detect_sink; // the alerts are recorded meanwhile

    void SetUp() override
    {
        use_data_dir(dir.path);
        config("advanced_rtp=1\nusb_guard=1\nrw_sensitivity=normal\n");
        InterlockedExchange(&g_stop, 0);
        InterlockedExchange(&g_paused, 0);
        InterlockedExchange(&g_ticks, 100000);
        if (g_wake == nullptr)
            g_wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ResetEvent(g_wake);
        AcquireSRWLockExclusive(&g_alerts_lock);
        g_alerts.clear();
        ReleaseSRWLockExclusive(&g_alerts_lock);
        docs_wide.assign(docs.path.begin(), docs.path.end());
        g_rtp_timings = rtp_timings_shipped();
        g_rtp_timings.process_poll_ms = 100;
        g_rtp_timings.usb_poll_ms = 100;
        g_rtp_timings.watch_retry_ms = 100;
        g_rtp_timings.documents = docs_wide.c_str();
    }

    void TearDown() override
    {
        stop();
        // The files the guards inspected and quarantined were counted in
        // this process: saved here, they are not added to a later test's.
        counters_save();
        for (HANDLE h : programs)
            end_program(h);
        g_rtp_timings = rtp_timings_shipped();
        advanced_rtp_link(RtpLink{});
        g_detect_sink = saved_sink;
    }

    void config(const std::string& text)
    {
        ASSERT_TRUE(file_replace_atomic(dir.file("config.ini").c_str(), text));
    }

    // Starts the guard thread and waits until it has taken its first
    // snapshot and watches Documents.
    void start()
    {
        RtpLink link = {};
        link.stop = &g_stop;
        link.wake = g_wake;
        link.paused = test_paused;
        link.ticks = test_ticks;
        advanced_rtp_link(link);
        g_detect_sink.alert = record_alert;
        size_t before = count_of(logs(), "rtp: ransomware heuristic watching ");
        advanced_rtp_start();
        ASSERT_TRUE(wait_until(
            [&] { return count_of(logs(), "rtp: ransomware heuristic watching ") > before; }));
    }

    // The engine's stop: the flag and the wake event; the thread ends.
    void stop()
    {
        InterlockedExchange(&g_stop, 1);
        SetEvent(g_wake);
        advanced_rtp_stop();
        EXPECT_FALSE(advanced_rtp_running());
    }

    HANDLE run(const std::string& path)
    {
        HANDLE h = run_program(path);
        EXPECT_NE(h, nullptr) << path;
        programs.push_back(h);
        return h;
    }

    // Lets the guard go round a few times (each poll is 100 ms).
    void some_rounds() { Sleep(800); }

    std::string logs() const
    {
        std::string out;
        WIN32_FIND_DATAA fd;
        std::string folder = dir.file("logs");
        HANDLE h = FindFirstFileA((folder + "\\*.log").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE)
            return out;
        std::vector<std::string> names;
        do
            names.push_back(fd.cFileName);
        while (FindNextFileA(h, &fd));
        FindClose(h);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names)
            out += read_file(folder + "\\" + n);
        return out;
    }

    static size_t count_of(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            n++;
        return n;
    }

    std::string quarantine_db() const { return read_file(dir.file("quarantine.db")); }
    std::string notify_log() const { return read_file(dir.file("notify.log")); }
};

using ProcessGuard = GuardFixture;
using RansomwareHeuristic = GuardFixture;
using UsbGuard = GuardFixture;
using GuardThread = GuardFixture;

} // namespace

// ---- the process guard -----------------------------------------------------------------

TEST_F(ProcessGuard, StopsAndQuarantinesANewThreatAndLeavesOthersAlone)
{
    const std::string before = user.file("before.exe");
    const std::string threat = user.file("threat.exe");
    make_program(before, "before-tag", "Test.Rtp.Listed");
    make_program(threat, "threat-tag", "Test.Rtp.Listed");
    // A listed program in Program Files is never inspected.
    char pf_dir[MAX_PATH];
    snprintf(pf_dir, sizeof(pf_dir), "C:\\Program Files\\tg-rtp-%lu", GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(pf_dir, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    const std::string installed = std::string(pf_dir) + "\\listed.exe";
    make_program(installed, "installed-tag", "Test.Rtp.Listed");

    HANDLE old = run(before); // running before the guard: never inspected
    ASSERT_TRUE(wait_until([&] { return running(old); }));
    start();
    HANDLE trusted = run(installed);
    HANDLE bad = run(threat);

    DWORD code = 0;
    ASSERT_EQ(WaitForSingleObject(bad, 20000), WAIT_OBJECT_0) << logs();
    GetExitCodeProcess(bad, &code);
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(wait_until([&] { return !exists(threat); })) << logs();
    EXPECT_NE(quarantine_db().find(threat), std::string::npos) << quarantine_db();
    EXPECT_NE(quarantine_db().find("|Test.Rtp.Listed"), std::string::npos) << quarantine_db();
    char line[1400];
    snprintf(line, sizeof(line),
             "[DETECT] RTP process guard: threat=Test.Rtp.Listed pid=%lu %s rule=",
             GetProcessId(bad), threat.c_str());
    EXPECT_NE(logs().find(line), std::string::npos) << logs();
    // The alert comes last, after the report.
    ASSERT_TRUE(wait_until([] { return !alerts().empty(); }));
    auto a = alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].first, "Tallowguard - threat stopped");
    EXPECT_EQ(a[0].second,
              "Malicious process stopped and quarantined:\nTest.Rtp.Listed\n" + threat);

    some_rounds();
    EXPECT_TRUE(running(old));
    EXPECT_TRUE(running(trusted));
    EXPECT_TRUE(exists(before));
    EXPECT_TRUE(exists(installed));
    end_program(trusted);
    programs.erase(std::find(programs.begin(), programs.end(), trusted));
    DeleteFileA(installed.c_str());
    RemoveDirectoryA(pf_dir);
}

TEST_F(ProcessGuard, PollsComeByTheEnginesClock)
{
    // A poll an hour away on the guards' clock: a threat started now runs
    // on until the test moves that clock past the hour, then it is stopped.
    g_rtp_timings.process_poll_ms = 3600 * 1000;
    const std::string threat = user.file("late.exe");
    make_program(threat, "late-tag", "Test.Rtp.Listed");
    start();
    HANDLE bad = run(threat);
    ASSERT_TRUE(wait_until([&] { return running(bad); }));
    // The guard thread wakes on its Documents watch and the USB poll
    // meanwhile: rounds of its loop go by without the process poll.
    Sleep(1000);
    EXPECT_EQ(WaitForSingleObject(bad, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << logs();
    InterlockedExchangeAdd(&g_ticks, 3600 * 1000);
    ASSERT_EQ(WaitForSingleObject(bad, 20000), WAIT_OBJECT_0) << logs();
    EXPECT_TRUE(wait_until([&] { return !exists(threat); })) << logs();
}

TEST_F(ProcessGuard, FoldersThatOnlyLookTrustedAreNot)
{
    // Beside Program Files under a longer name, and the Windows folder's
    // Temp (writable by every user): both inspected, and stopped.
    char windows[MAX_PATH];
    ASSERT_GT(GetWindowsDirectoryA(windows, sizeof(windows)), 0u);
    char evil_dir[MAX_PATH], temp_dir[MAX_PATH];
    snprintf(evil_dir, sizeof(evil_dir), "C:\\Program Files Evil-%lu", GetCurrentProcessId());
    snprintf(temp_dir, sizeof(temp_dir), "%s\\Temp\\tg-rtp-%lu", windows, GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(evil_dir, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    CreateDirectoryA((std::string(windows) + "\\Temp").c_str(), nullptr);
    ASSERT_TRUE(CreateDirectoryA(temp_dir, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    const std::string evil = std::string(evil_dir) + "\\x.exe";
    const std::string dropped = std::string(temp_dir) + "\\x.exe";
    make_program(evil, "evil-tag", "Test.Rtp.Lookalike");
    make_program(dropped, "dropped-tag", "Test.Rtp.Lookalike");
    EXPECT_FALSE(guard_trusted(evil.c_str()));
    EXPECT_FALSE(guard_trusted(dropped.c_str()));
    EXPECT_TRUE(guard_trusted((std::string(windows) + "\\system32\\notepad.exe").c_str()));
    EXPECT_TRUE(guard_trusted(self_path().c_str())); // the running program's folder

    start();
    HANDLE a = run(evil);
    HANDLE b = run(dropped);
    EXPECT_EQ(WaitForSingleObject(a, 20000), WAIT_OBJECT_0) << logs();
    EXPECT_EQ(WaitForSingleObject(b, 20000), WAIT_OBJECT_0) << logs();
    EXPECT_TRUE(wait_until([&] { return !exists(evil) && !exists(dropped); })) << logs();
    RemoveDirectoryA(evil_dir);
    RemoveDirectoryA(temp_dir);
}

TEST_F(ProcessGuard, SwitchesTakeEffectWithoutARestart)
{
    const std::string threat = user.file("later.exe");
    make_program(threat, "later-tag", "Test.Rtp.Later");
    start();
    // Off by the fleet policy's way (the policy writes the same switch),
    // and paused: new processes are let be meanwhile.
    g_cloud_guards.advanced_rtp_set(0);
    HANDLE h = run(threat);
    some_rounds();
    EXPECT_TRUE(running(h));
    // Paused before the switch goes on, so that no round falls between.
    InterlockedExchange(&g_paused, 1);
    advanced_rtp_set(1);
    some_rounds();
    EXPECT_TRUE(running(h));
    EXPECT_TRUE(alerts().empty());
    // On again: the process that started meanwhile is new to the guard.
    InterlockedExchange(&g_paused, 0);
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0) << logs();
    EXPECT_TRUE(wait_until([&] { return !exists(threat); }));
}

TEST_F(GuardThread, EndsAtTheStopWithoutWaitingForItsPolls)
{
    // Polls far longer than the test's bounds: only the wake event can end
    // the waits.
    g_rtp_timings.process_poll_ms = 600000;
    g_rtp_timings.usb_poll_ms = 600000;
    start();
    EXPECT_TRUE(advanced_rtp_running());
    InterlockedExchange(&g_stop, 1);
    SetEvent(g_wake);
    EXPECT_TRUE(wait_until([] { return !advanced_rtp_running(); }, 10000));
    advanced_rtp_stop();
    // A new start after the stop starts the thread again.
    InterlockedExchange(&g_stop, 0);
    ResetEvent(g_wake);
    start();
    EXPECT_TRUE(advanced_rtp_running());
}

// ---- the ransomware heuristic ------------------------------------------------------------

namespace {

struct Ransomware : GuardFixture {
    // Files that exist before the guard watches: each change below is one
    // modification of one of them.
    void SetUp() override
    {
        GuardFixture::SetUp();
        for (int i = 0; i < 80; i++)
            write_file(doc(i), "original");
    }

    std::string doc(int i) const
    {
        char name[32];
        snprintf(name, sizeof(name), "letter%02d.docx", i);
        return docs.file(name);
    }

    // Rewrites `count` documents from `first` on, one write each.
    void change(int first, int count)
    {
        for (int i = first; i < first + count; i++) {
            HandleHolder h(CreateFileA(doc(i).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(h.ok()) << doc(i);
            DWORD n = 0;
            WriteFile(h.get(), "encrypted", 9, &n, nullptr);
        }
    }

    // Waits until the guard has had time to count every record so far.
    void settle() { Sleep(1500); }

    size_t bursts() const { return count_of(logs(), "RTP ransomware heuristic: burst="); }
};

} // namespace

TEST_F(Ransomware, TheFiftiethChangeStopsAndQuarantinesTheYoungestUntrustedProgram)
{
    const std::string suspect = user.file("encrypt.exe");
    make_program(suspect, "suspect-tag", nullptr);
    start();
    HANDLE first = run(suspect);
    HANDLE second = run(suspect); // another process of the same program
    ASSERT_TRUE(wait_until([&] { return running(first) && running(second); }));

    change(0, 49);
    settle();
    EXPECT_EQ(bursts(), 0u) << logs();
    EXPECT_TRUE(running(first));
    EXPECT_TRUE(alerts().empty());

    change(49, 1);
    ASSERT_EQ(WaitForSingleObject(first, 20000), WAIT_OBJECT_0) << logs();
    ASSERT_EQ(WaitForSingleObject(second, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(first, &code);
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(wait_until([&] { return !exists(suspect); })) << logs();
    EXPECT_NE(logs().find("[DETECT] RTP ransomware heuristic: burst=50 suspect=" + suspect + "\n"),
              std::string::npos)
        << logs();
    EXPECT_NE(quarantine_db().find("|Ransomware.Behavior"), std::string::npos) << quarantine_db();
    ASSERT_TRUE(wait_until([] { return !alerts().empty(); }));
    auto a = alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].first, "Tallowguard - ransomware blocked");
    EXPECT_EQ(a[0].second, "Ransomware-like activity blocked:\n" + suspect +
                               "\nThe suspicious program was stopped and quarantined.");
}

TEST_F(Ransomware, SensitivityAndTheMinuteDecideWhatIsABurst)
{
    // Without a young untrusted program every burst ends in the warning
    // alone; the alerts count the bursts.
    const std::string warning_title = "Tallowguard - suspicious activity";
    start();

    // Changes further apart than a minute never add up.
    change(0, 49);
    settle();
    InterlockedExchangeAdd(&g_ticks, 60001);
    change(49, 1);
    settle();
    EXPECT_TRUE(alerts().empty());

    // Aggressive: the 20th change within the minute.
    InterlockedExchangeAdd(&g_ticks, 60001);
    config("rw_sensitivity=Aggressive\n");
    change(0, 19);
    settle();
    EXPECT_TRUE(alerts().empty());
    change(19, 1);
    ASSERT_TRUE(wait_until([] { return alerts().size() == 1; }));

    // Off: nothing, however many.
    config("rw_sensitivity=off\n");
    change(0, 80);
    settle();
    EXPECT_EQ(alerts().size(), 1u);

    // advanced_rtp off: nothing either.
    config("advanced_rtp=0\n");
    change(0, 80);
    settle();
    EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(Ransomware, WithoutASuspectOnlyTheWarningIsRaised)
{
    start();
    change(0, 50);
    ASSERT_TRUE(wait_until([] { return !alerts().empty(); })) << logs();
    settle();
    auto a = alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].first, "Tallowguard - suspicious activity");
    EXPECT_EQ(a[0].second,
              "A burst of file changes was seen in Documents but no suspicious program could be "
              "identified. Your files may be at risk — consider a full scan.");
    EXPECT_EQ(count_of(logs(), "RTP ransomware heuristic"), 0u);
    EXPECT_EQ(quarantine_db(), "");
}

// ---- the USB guard -------------------------------------------------------------------------

namespace {

struct Usb : GuardFixture {
    TempDir stick;
    char letter = 0;

    void SetUp() override
    {
        GuardFixture::SetUp();
        write_file(stick.file("autorun.inf"), "[autorun]\r\nopen=" + eicar() + "\r\n");
        write_file(stick.file("setup.exe"), "MZ" + eicar());
        write_file(stick.file("clean.exe"), "MZ nothing to see");
        write_file(stick.file("notes.txt"), eicar());
        CreateDirectoryA(stick.file("tools").c_str(), nullptr);
        write_file(stick.file("tools\\deep.exe"), "MZ" + eicar());
        letter = free_letter();
        ASSERT_NE(letter, 0);
    }

    void TearDown() override
    {
        GuardFixture::TearDown();
        if (letter != 0)
            define_drive(letter, "");
    }

    void insert()
    {
        ASSERT_TRUE(define_drive(letter, unix_path(stick.path))) << GetLastError();
        char root[4] = {letter, ':', '\\', 0};
        ASSERT_TRUE(wait_until([&] { return GetDriveTypeA(root) == DRIVE_REMOVABLE; }));
    }

    std::string root() const { return std::string(1, letter) + ":\\"; }
    std::string arrived() const
    {
        return "[INFO] rtp: USB drive arrived: " + root() + " — scanning\n";
    }
};

} // namespace

TEST_F(Usb, ADriveThatAppearsIsScannedAtItsRootOnly)
{
    start();
    insert();
    ASSERT_TRUE(wait_until([&] { return logs().find(arrived()) != std::string::npos; })) << logs();
    EXPECT_TRUE(wait_until([&] { return !exists(stick.file("setup.exe")); })) << logs();
    EXPECT_TRUE(wait_until([&] { return !exists(stick.file("autorun.inf")); })) << logs();
    EXPECT_TRUE(exists(stick.file("clean.exe")));
    EXPECT_TRUE(exists(stick.file("notes.txt")));
    EXPECT_TRUE(exists(stick.file("tools\\deep.exe")));
    ASSERT_TRUE(wait_until([] { return alerts().size() == 2; }));
    auto a = alerts();
    EXPECT_EQ(a[0].first, "Tallowguard - USB threat");
    EXPECT_EQ(a[0].second, "Threat on USB drive " + root() + " quarantined:\nEICAR-Test-File\n" +
                               root() + "autorun.inf");
    EXPECT_EQ(a[1].second, "Threat on USB drive " + root() + " quarantined:\nEICAR-Test-File\n" +
                               root() + "setup.exe");
    EXPECT_EQ(count_of(logs(), arrived()), 1u);
    // Each is on record as any detection: its line and the notification.
    EXPECT_EQ(count_of(logs(), "[DETECT] USB DETECTED threat=EICAR-Test-File file=" + root()), 2u);
    EXPECT_EQ(count_of(notify_log(), "\tThreat quarantined\tEICAR-Test-File\\n"), 2u);
}

TEST_F(Usb, ADriveThatAppearedWhileTheGuardWasOffIsNotScannedLater)
{
    config("advanced_rtp=1\nusb_guard=0\n");
    start();
    insert();
    some_rounds();
    g_cloud_guards.usb_guard_set(1);
    some_rounds();
    EXPECT_EQ(logs().find(arrived()), std::string::npos) << logs();
    EXPECT_TRUE(exists(stick.file("setup.exe")));

    // Taken out and put in again while the guard is on: scanned.
    ASSERT_TRUE(define_drive(letter, ""));
    some_rounds();
    insert();
    EXPECT_TRUE(wait_until([&] { return !exists(stick.file("setup.exe")); })) << logs();
}
