#include "detect/scan_win32.h"

#include "common/eventlog.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/paths.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/sysapi_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/exclusions_win32.h"
#include "detect/fileio_win32.h"
#include "detect/inspect.h"
#include "detect/inspect_win32.h"
#include "detect/limits_scan.h"
#include "detect/outcome_win32.h"
#include "detect/protected_path_win32.h"
#include "detect/quarantine_win32.h"
#include "detect/scan_pace.h"
#include "detect/sigs.h"
#include "detect/sigs_win32.h"
#include "detect/walk_win32.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

static const int kProgressEvery = 2000; // verbose scans log a progress line this often

static bool stopped(const ScanStats* s)
{
    return s->stop != nullptr && *s->stop != 0;
}

// The counters of one scan may be raised by several of its threads.
static long bump(long* counter)
{
    return InterlockedIncrement(reinterpret_cast<volatile LONG*>(counter));
}

// A file whose digest waits for the signatures, and the list of them.
struct PendingFile {
    std::string path;
    unsigned char digest[32];
};
struct PendingList {
    SRWLOCK lock;
    std::vector<PendingFile> files;
};

// Files inspected while the signatures load are kept aside this far; past
// it, inspections wait for the load.
static const size_t kPendingMax = 100000;

// scan_file, optionally putting off the lookup of a file's digest while the
// signatures load (the file is then counted once it has been looked up).
static void scan_file_in(const char* path, ScanStats* stats, int quarantine, PendingList* later)
{
    if (stopped(stats))
        return;
    if (source_honours_exclusions(stats->source) && is_excluded(path)) {
        bump(&stats->skipped);
        return;
    }
    char threat[TG_THREAT_SIZE];
    FileIdentity id;
    InspectDefer defer;
    int verdict =
        inspect_file_defer(path, threat, sizeof(threat), &id, later != nullptr ? &defer : nullptr);
    if (later != nullptr && defer.pending) {
        AcquireSRWLockExclusive(&later->lock);
        bool kept = later->files.size() < kPendingMax;
        if (kept) {
            later->files.emplace_back();
            later->files.back().path = path;
            memcpy(later->files.back().digest, defer.digest, sizeof(defer.digest));
        }
        ReleaseSRWLockExclusive(&later->lock);
        if (kept)
            return;
        verdict = inspect_file_ex(path, threat, sizeof(threat), &id);
    }
    const long files = bump(&stats->files);
    counters_add_scanned(1);
    if (verdict == kVerdictThreat) {
        Detection d = {};
        d.source = stats->source;
        d.path = path;
        d.threat = threat;
        d.id = &id;
        d.report_only = !quarantine || stats->report_only;
        d.verbose = stats->verbose != 0;
        const DetectionDone done = detection_act(d, nullptr, 0);
        if (done.result == DetectionResult::Failed)
            bump(&stats->errors);
        if (done.result != DetectionResult::Passed)
            bump(&stats->threats);
    } else if (verdict == kVerdictCannotOpen) {
        bump(&stats->errors);
    }
    if (stats->verbose && files % kProgressEvery == 0)
        log_msg("INFO", "... %ld files scanned", files);
}

// ---- the background budget -----------------------------------------------------------

static unsigned long long thread_cpu_100ns()
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    auto v = [](const FILETIME& f) {
        return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return v(kernel) + v(user);
}

// After each file of a background scan: waits as long as keeps the
// thread's CPU time within scan_cpu_limit percent of the time passed in
// the current window. The wait ends early when the stop flag is set.
static void pace(ScanStats* s)
{
    ScanPace& p = s->pace;
    const unsigned long long now = GetTickCount64();
    if (p.limit == 0) {
        char v[16];
        config_get("scan_cpu_limit", v, sizeof(v));
        p.limit = scan_cpu_limit_parse(v);
        p.cpu0 = thread_cpu_100ns();
        p.wall0 = now;
        return;
    }
    const unsigned long long cpu = thread_cpu_100ns();
    const unsigned long long cpu_ms = cpu > p.cpu0 ? (cpu - p.cpu0) / 10000 : 0;
    DWORD wait = scan_pace_wait_ms(cpu_ms, now - p.wall0, p.limit);
    while (wait > 0 && !stopped(s)) {
        const DWORD slice = wait < 50 ? wait : 50;
        Sleep(slice);
        wait -= slice;
    }
    if (GetTickCount64() - p.wall0 >= SCAN_PACE_WINDOW_MS) {
        p.cpu0 = thread_cpu_100ns();
        p.wall0 = GetTickCount64();
    }
}

// The calling thread in background mode for the length of a background
// scan (nested scans of one ScanStats keep the outer one's). Background
// mode lowers the thread's disk and memory priority as well as its CPU
// priority; where it is refused, the lowest thread priority stands in.
struct BackgroundMode {
    ScanStats* s;
    bool began = false;
    explicit BackgroundMode(ScanStats* stats) : s(stats)
    {
        if (!s->background || s->pace.thread_mode != 0)
            return;
        began = true;
        HANDLE self = GetCurrentThread();
        if (SetThreadPriority(self, THREAD_MODE_BACKGROUND_BEGIN)) {
            s->pace.thread_mode = 1;
        } else {
            s->pace.old_priority = GetThreadPriority(self);
            SetThreadPriority(self, THREAD_PRIORITY_LOWEST);
            s->pace.thread_mode = 2;
        }
    }
    ~BackgroundMode()
    {
        if (!began)
            return;
        HANDLE self = GetCurrentThread();
        if (s->pace.thread_mode == 1)
            SetThreadPriority(self, THREAD_MODE_BACKGROUND_END);
        else
            SetThreadPriority(self, s->pace.old_priority);
        s->pace.thread_mode = 0;
    }
    BackgroundMode(const BackgroundMode&) = delete;
    BackgroundMode& operator=(const BackgroundMode&) = delete;
};

// scan_file_in, then a background scan's pause.
static void scan_one(const char* path, ScanStats* stats, int quarantine, PendingList* later)
{
    scan_file_in(path, stats, quarantine, later);
    if (stats->background)
        pace(stats);
}

void scan_file(const char* path, ScanStats* stats, int quarantine)
{
    BackgroundMode mode(stats);
    scan_one(path, stats, quarantine, nullptr);
}

// The files put off while the signatures loaded: each is looked up now, and
// one that is listed is inspected again, as any file found then would be.
static void scan_pending(PendingList* later, ScanStats* stats, int quarantine)
{
    if (later->files.empty())
        return;
    sigs_wait_ready();
    for (const PendingFile& f : later->files) {
        if (stopped(stats))
            break;
        char name[TG_SIG_NAME_SIZE];
        if (sig_lookup_digest(f.digest, name, sizeof(name))) {
            scan_one(f.path.c_str(), stats, quarantine, nullptr);
            continue;
        }
        const long files = bump(&stats->files);
        counters_add_scanned(1);
        if (stats->verbose && files % kProgressEvery == 0)
            log_msg("INFO", "... %ld files scanned", files);
    }
    later->files.clear();
}

// ---- the walk and its inspecting threads ---------------------------------------------

// The folder walk runs on the calling thread; the files it finds are
// inspected by the scan's own threads (one per logical processor), since
// hashing, not listing, is what a scan waits for. The queue holds paths
// only, at most TG_SCAN_QUEUE_PATHS of them: the walk waits while it is
// full, so memory stays the same whatever the size of the tree.
struct ScanWork {
    ScanStats* stats;
    SRWLOCK lock;
    CONDITION_VARIABLE ready; // a path was queued, or the walk is over
    CONDITION_VARIABLE room;  // a path was taken
    std::deque<std::string> queue;
    // Who sleeps on which condition: a wake is only sent to a sleeper, and
    // the walk, once the queue was full, sleeps until it is half empty, so
    // that walk and workers do not take turns at every path.
    unsigned idle_workers;
    bool walk_waiting;
    bool closing;
    std::vector<HANDLE> threads;
    PendingList pending; // files waiting for the signatures to load
};

static bool take(ScanWork* w, std::string* path)
{
    AcquireSRWLockExclusive(&w->lock);
    while (w->queue.empty() && !w->closing) {
        w->idle_workers++;
        SleepConditionVariableSRW(&w->ready, &w->lock, INFINITE, 0);
        w->idle_workers--;
    }
    bool got = !w->queue.empty();
    bool wake_walk = false;
    if (got) {
        path->swap(w->queue.front());
        w->queue.pop_front();
        if (w->walk_waiting && w->queue.size() <= TG_SCAN_QUEUE_PATHS / 2) {
            w->walk_waiting = false;
            wake_walk = true;
        }
    }
    ReleaseSRWLockExclusive(&w->lock);
    if (wake_walk)
        WakeConditionVariable(&w->room);
    return got;
}

static DWORD WINAPI scan_worker(LPVOID arg)
{
    ScanWork* w = static_cast<ScanWork*>(arg);
    std::string path;
    while (take(w, &path))
        scan_file_in(path.c_str(), w->stats, 1, &w->pending);
    thread_stack_trim();
    return 0;
}

static void submit(ScanWork* w, const char* path)
{
    if (w->threads.empty()) {
        scan_one(path, w->stats, 1, &w->pending);
        return;
    }
    AcquireSRWLockExclusive(&w->lock);
    while (w->queue.size() >= TG_SCAN_QUEUE_PATHS) {
        w->walk_waiting = true;
        SleepConditionVariableSRW(&w->room, &w->lock, INFINITE, 0);
    }
    w->queue.emplace_back(path);
    const bool wake_worker = w->idle_workers > 0;
    ReleaseSRWLockExclusive(&w->lock);
    if (wake_worker)
        WakeConditionVariable(&w->ready);
}

static void work_start(ScanWork* w, ScanStats* stats)
{
    w->stats = stats;
    InitializeSRWLock(&w->lock);
    InitializeSRWLock(&w->pending.lock);
    InitializeConditionVariable(&w->ready);
    InitializeConditionVariable(&w->room);
    w->idle_workers = 0;
    w->walk_waiting = false;
    w->closing = false;
    // A background scan inspects on its own thread: one core at most, and
    // within its budget.
    if (stats->background)
        return;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    DWORD n = si.dwNumberOfProcessors < TG_SCAN_MAX_WORKERS ? si.dwNumberOfProcessors
                                                            : TG_SCAN_MAX_WORKERS;
    for (DWORD i = 0; i < n; i++) {
        HANDLE t = CreateThread(nullptr, 0, scan_worker, w, 0, nullptr);
        if (t == nullptr)
            break;
        w->threads.push_back(t);
    }
}

// Every file queued is inspected (or, once the stop flag is set, passed
// over) before this returns.
static void work_finish(ScanWork* w)
{
    AcquireSRWLockExclusive(&w->lock);
    w->closing = true;
    ReleaseSRWLockExclusive(&w->lock);
    WakeAllConditionVariable(&w->ready);
    for (HANDLE t : w->threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    w->threads.clear();
}

// The scan as the folder walker's visitor: excluded folders are left out,
// files of no executable type passed over, and every file left out counted.
static bool walk_stopped(void* ctx)
{
    return stopped(static_cast<ScanWork*>(ctx)->stats);
}

static bool walk_enter(void* ctx, const char* folder)
{
    if (!is_excluded(folder))
        return true;
    bump(&static_cast<ScanWork*>(ctx)->stats->skipped);
    return false;
}

static bool walk_wanted(void* ctx, const char* name)
{
    char ext[TG_EXT_SIZE];
    file_ext_as_run(name, ext);
    if (ext_in_list(ext, executable_exts))
        return true;
    bump(&static_cast<ScanWork*>(ctx)->stats->skipped);
    return false;
}

static void walk_file(void* ctx, const char* path, const std::wstring&, const WIN32_FIND_DATAW&)
{
    submit(static_cast<ScanWork*>(ctx), path);
}

static void walk_left_out(void* ctx, WalkLeftOut why, const char* path)
{
    ScanStats* stats = static_cast<ScanWork*>(ctx)->stats;
    switch (why) {
    case WalkLeftOut::Link:
        bump(&stats->skipped);
        break;
    case WalkLeftOut::TooDeep:
        if (InterlockedExchange(reinterpret_cast<volatile LONG*>(&stats->deep_warned), 1) == 0)
            log_msg("WARN",
                    "scan: folders more than %d levels below the start are not scanned; the "
                    "first left out: %s",
                    TG_TREE_DEPTH_MAX, path);
        break;
    case WalkLeftOut::NoName:
        log_msg("WARN", "scan: %s has no name in the ANSI code page, not scanned", path);
        bump(&stats->errors);
        break;
    case WalkLeftOut::TooLong:
        log_msg("WARN", "scan: path too long, not scanned: %s", path);
        bump(&stats->errors);
        break;
    case WalkLeftOut::Unlisted:
        bump(&stats->errors);
        break;
    }
}

void scan_tree(const char* folder, ScanStats* stats, int depth)
{
    BackgroundMode mode(stats);
    ScanWork work;
    work_start(&work, stats);
    WalkVisitor v = {&work, walk_stopped, walk_enter, walk_wanted, walk_file, walk_left_out};
    walk_folder(folder, depth, v);
    work_finish(&work);
    scan_pending(&work.pending, stats, 1);
    read_buffers_trim();
}

// ---- quick locations ------------------------------------------------------------------

static bool same_folder(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    while (la > 1 && (a[la - 1] == '\\' || a[la - 1] == '/'))
        la--;
    while (lb > 1 && (b[lb - 1] == '\\' || b[lb - 1] == '/'))
        lb--;
    return la == lb && _strnicmp(a, b, la) == 0;
}

static int add_location(char (*list)[TG_PATH_SIZE], int count, const char* path)
{
    if (count >= TG_QUICK_LOCATIONS_MAX || path[0] == '\0')
        return count;
    DWORD a = GetFileAttributesA(path);
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
        return count;
    for (int i = 0; i < count; i++)
        if (same_folder(list[i], path))
            return count;
    if (bounded_copy(list[count], path, sizeof(list[count])))
        return count; // a cut path names another folder
    return count + 1;
}

static int add_joined(char (*list)[TG_PATH_SIZE], int count, const char* a, const char* b)
{
    char p[TG_PATH_SIZE];
    if (path_join(p, sizeof(p), a, b))
        return count;
    return add_location(list, count, p);
}

// The folders of every user (the folders one level below the start of the
// walk), gathered by the folder walker without entering them.
struct UserFolders {
    const char* users;
    char (*list)[TG_PATH_SIZE];
    int count;
};

static bool users_never_stop(void*)
{
    return false;
}

static bool users_enter(void* ctx, const char* folder)
{
    UserFolders* u = static_cast<UserFolders*>(ctx);
    if (strcmp(folder, u->users) == 0)
        return true;
    const char* last = strrchr(folder, '\\');
    const char* name = last != nullptr ? last + 1 : folder;
    if (name[0] == '\0' || name[0] == '.' || _strnicmp(name, "Default", 7) == 0 ||
        _stricmp(name, "All Users") == 0)
        return false;
    u->count = add_joined(u->list, u->count, folder, "AppData\\Local\\Temp");
    u->count = add_joined(u->list, u->count, folder, "Downloads");
    u->count = add_joined(u->list, u->count, folder, "Desktop");
    return false;
}

static bool users_no_files(void*, const char*)
{
    return false;
}

static void users_file(void*, const char*, const std::wstring&, const WIN32_FIND_DATAW&) {}

static void users_left_out(void*, WalkLeftOut why, const char* path)
{
    if (why == WalkLeftOut::NoName)
        log_msg("WARN", "scan: %s has no name in the ANSI code page, not scanned", path);
}

// Every user's folders under %SystemDrive%\Users (service mode).
static int add_all_users(char (*list)[TG_PATH_SIZE], int count)
{
    char drive[TG_SYSTEM_DRIVE_SIZE] = "C:";
    DWORD n = GetEnvironmentVariableA("SystemDrive", drive, sizeof(drive));
    if (n == 0 || n >= sizeof(drive))
        bounded_copy(drive, "C:", sizeof(drive));
    char users[TG_PATH_SIZE];
    path_join(users, sizeof(users), drive, "Users");
    UserFolders u = {users, list, count};
    WalkVisitor v = {&u, users_never_stop, users_enter, users_no_files, users_file, users_left_out};
    walk_folder(users, 0, v);
    return u.count;
}

// A folder the system gives in UTF-16, in ANSI form (short names where
// needed); a folder that cannot be named in ANSI is logged and left out.
static bool system_folder(const wchar_t* w, DWORD n, DWORD cap, char* out)
{
    if (n == 0 || n >= cap)
        return false;
    if (wide_path_to_ansi(std::wstring(w, n), out, TG_PATH_SIZE))
        return true;
    log_msg("WARN", "quick scan: %s has no name in the ANSI code page, left out", out);
    return false;
}

static bool shell_folder_ansi(int csidl, char* out)
{
    wchar_t w[MAX_PATH];
    if (SHGetFolderPathW(nullptr, csidl, nullptr, 0, w) != S_OK)
        return false;
    return system_folder(w, static_cast<DWORD>(wcslen(w)), MAX_PATH, out);
}

int quick_locations(char (*list)[TG_PATH_SIZE])
{
    int count = 0;
    char p[TG_PATH_SIZE];
    wchar_t w[TG_PATH_SIZE];
    if (system_folder(w, GetTempPathW(TG_PATH_SIZE, w), TG_PATH_SIZE, p))
        count = add_location(list, count, p);
    if (system_folder(w, GetWindowsDirectoryW(w, TG_PATH_SIZE), TG_PATH_SIZE, p))
        count = add_joined(list, count, p, "Temp");
    if (!g_app.per_user) {
        count = add_all_users(list, count);
    } else {
        if (shell_folder_ansi(CSIDL_LOCAL_APPDATA, p))
            count = add_joined(list, count, p, "Temp");
        if (shell_folder_ansi(CSIDL_DESKTOPDIRECTORY, p))
            count = add_location(list, count, p);
        if (system_folder(w, GetEnvironmentVariableW(L"USERPROFILE", w, TG_PATH_SIZE), TG_PATH_SIZE,
                          p))
            count = add_joined(list, count, p, "Downloads");
    }
    return count;
}

// ---- quick and full scans -------------------------------------------------------------

static void scan_running_programs(ScanStats* stats)
{
    HandleHolder snap(sys_toolhelp_snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.ok())
        return;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof(pe);
    for (BOOL more = sys_process_first(snap.get(), &pe); more && !stopped(stats);
         more = sys_process_next(snap.get(), &pe)) {
        HandleHolder proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
        if (!proc.ok())
            continue;
        wchar_t wimage[TG_PATH_SIZE];
        DWORD size = TG_PATH_SIZE;
        char image[TG_PATH_SIZE];
        if (!QueryFullProcessImageNameW(proc.get(), 0, wimage, &size) ||
            !wide_path_to_ansi(std::wstring(wimage, size), image, sizeof(image)))
            continue;
        char ext[TG_EXT_SIZE];
        file_ext(image, ext);
        // A running program is only reported: moving it would not stop it.
        if (file_exists(image) && ext_in_list(ext, executable_exts))
            scan_file(image, stats, 0);
    }
}

// The program of a Run value's command line: a quoted path up to its closing
// quote, otherwise up to the first blank. False when there is none or it is
// longer than a path may be.
static bool run_value_program(const char* data, char* out, size_t size)
{
    const char* p = data;
    bool quoted = false;
    while (*p == ' ' || *p == '\t' || *p == '"') {
        if (*p == '"')
            quoted = true;
        p++;
    }
    size_t n = 0;
    while (p[n] != '\0' && (quoted ? p[n] != '"' : (p[n] != ' ' && p[n] != '\t')))
        n++;
    if (n == 0 || n >= size)
        return false;
    memcpy(out, p, n);
    out[n] = '\0';
    return true;
}

// The machine's Run key in one registry view.
static void scan_run_key(ScanStats* stats, REGSAM view)
{
    KeyHolder key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_READ | view, &key.h) != ERROR_SUCCESS) {
        key.h = nullptr;
        return;
    }
    // The index only grows, so the walk ends at ERROR_NO_MORE_ITEMS; the
    // bound guards against a key that keeps failing.
    for (DWORD i = 0; i < 65536 && !stopped(stats); i++) {
        char name[256];
        DWORD name_len = sizeof(name);
        char data[TG_PATH_SIZE + 1];
        DWORD data_len = TG_PATH_SIZE; // one byte kept for the terminator
        DWORD type = 0;
        LONG r = RegEnumValueA(key.h, i, name, &name_len, nullptr, &type,
                               reinterpret_cast<BYTE*>(data), &data_len);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[data_len < sizeof(data) ? data_len : sizeof(data) - 1] = '\0';
        char program[TG_PATH_SIZE];
        if (run_value_program(data, program, sizeof(program)) && file_exists(program))
            scan_file(program, stats, 0);
    }
}

void quick_scan(ScanStats* stats)
{
    if (stats->source == DetectSource::OnDemand)
        stats->source = DetectSource::Quick;
    BackgroundMode mode(stats);
    void* buf = page_block_alloc(static_cast<size_t>(TG_QUICK_LOCATIONS_MAX) * TG_PATH_SIZE);
    if (buf == nullptr)
        return;
    char(*list)[TG_PATH_SIZE] = static_cast<char(*)[TG_PATH_SIZE]>(buf);
    int count = quick_locations(list);
    exclusions_refresh();
    log_msg("INFO", "quick scan: %d watch locations", count);
    for (int i = 0; i < count && !stopped(stats); i++)
        scan_tree(list[i], stats, 0);
    scan_running_programs(stats);
    // 64-bit Windows keeps a Run key in each registry view and starts the
    // programs of both; 32-bit Windows has one (and ignores the view flags).
    scan_run_key(stats, KEY_WOW64_64KEY);
    if (sizeof(void*) == 8 || wow64_process())
        scan_run_key(stats, KEY_WOW64_32KEY);
    page_block_free(buf);
    read_buffers_trim();
}

void full_scan(ScanStats* stats)
{
    if (stats->source == DetectSource::OnDemand)
        stats->source = DetectSource::Full;
    BackgroundMode mode(stats);
    char drives[512];
    DWORD n = GetLogicalDriveStringsA(sizeof(drives), drives);
    if (n == 0 || n >= sizeof(drives))
        return;
    exclusions_refresh();
    for (const char* d = drives; *d != '\0'; d += strlen(d) + 1) {
        if (GetDriveTypeA(d) != DRIVE_FIXED)
            continue;
        log_msg("INFO", "full scan: drive %s", d);
        scan_tree(d, stats, 0);
        if (stopped(stats))
            break;
    }
}
