#include "guard/rtp_win32.h"

#include "common/eventlog.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/paths.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/fileio_win32.h"
#include "detect/scan_win32.h"
#include "guard/procguard_win32.h"
#include "guard/ransomware_win32.h"
#include "guard/rtp.h"
#include "guard/usbguard_win32.h"

#include <shlobj.h>

#include <cstring>

RtpTimings g_rtp_timings = rtp_timings_shipped();

static RtpLink g_link;
static SRWLOCK g_start_lock = SRWLOCK_INIT;
static HANDLE g_thread = nullptr;

// Stack of the guard thread: it needs little.
static const SIZE_T kGuardStack = 256 * 1024;

RtpTimings rtp_timings_shipped()
{
    RtpTimings t = {};
    t.usb_poll_ms = 5000;
    t.process_poll_ms = 2000;
    t.watch_retry_ms = 5000;
    t.documents = nullptr;
    return t;
}

void advanced_rtp_link(const RtpLink& link)
{
    g_link = link;
}

bool rtp_stopping()
{
    return g_link.stop != nullptr && *g_link.stop != 0;
}

bool advanced_rtp_enabled()
{
    return config_switch("advanced_rtp");
}

void advanced_rtp_set(int on)
{
    config_switch_set("advanced_rtp", on, "rtp", "advanced real-time protection");
}

bool usb_guard_enabled()
{
    return config_switch("usb_guard");
}

void usb_guard_set(int on)
{
    config_switch_set("usb_guard", on, "rtp", "usb guard");
}

bool rtp_active()
{
    if (!advanced_rtp_enabled())
        return false;
    return g_link.paused == nullptr || !g_link.paused();
}

uint32_t rtp_ticks()
{
    return g_link.ticks != nullptr ? g_link.ticks() : GetTickCount();
}

// ---- trusted folders -----------------------------------------------------------------

namespace {

// This machine's trusted folders, found once per process.
struct TrustFolders {
    char trusted[TG_RTP_FOLDERS_MAX][TG_PATH_SIZE];
    int trusted_count;
    char untrusted[TG_RTP_FOLDERS_MAX][TG_PATH_SIZE];
    int untrusted_count;
};

} // namespace

static TrustFolders g_trust;
static INIT_ONCE g_trust_once = INIT_ONCE_STATIC_INIT;

static void add_trusted(const wchar_t* w)
{
    if (w[0] == L'\0' || g_trust.trusted_count >= TG_RTP_FOLDERS_MAX)
        return;
    char* slot = g_trust.trusted[g_trust.trusted_count];
    if (wide_to_ansi(w, slot, TG_PATH_SIZE))
        g_trust.trusted_count++;
}

// The Windows folder is trusted, its Temp subfolder (writable by every
// user, where droppers land) is not.
static void add_windows(const wchar_t* w)
{
    add_trusted(w);
    if (w[0] == L'\0' || g_trust.untrusted_count >= TG_RTP_FOLDERS_MAX)
        return;
    char folder[TG_PATH_SIZE];
    if (!wide_to_ansi(w, folder, sizeof(folder)))
        return;
    if (!path_join(g_trust.untrusted[g_trust.untrusted_count], TG_PATH_SIZE, folder, "Temp"))
        g_trust.untrusted_count++;
}

static BOOL CALLBACK find_trust(PINIT_ONCE, PVOID, PVOID*)
{
    wchar_t w[TG_PATH_SIZE];
    const UINT cap = TG_PATH_SIZE;
    UINT n = GetWindowsDirectoryW(w, cap);
    if (n > 0 && n < cap)
        add_windows(w);
    n = GetSystemWindowsDirectoryW(w, cap);
    if (n > 0 && n < cap)
        add_windows(w);
    wchar_t shell[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, shell) == S_OK)
        add_trusted(shell);
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, shell) == S_OK)
        add_trusted(shell);
    // The 64-bit Program Files, which the 32-bit program's
    // CSIDL_PROGRAM_FILES does not name; unset on 32-bit Windows.
    DWORD m = GetEnvironmentVariableW(L"ProgramW6432", w, cap);
    if (m > 0 && m < cap)
        add_trusted(w);
    // The running program's own folder.
    DWORD len = GetModuleFileNameW(nullptr, w, cap);
    if (len > 0 && len < cap) {
        wchar_t* slash = wcsrchr(w, L'\\');
        if (slash != nullptr) {
            *slash = L'\0';
            add_trusted(w);
        }
    }
    return TRUE;
}

bool rtp_trusted(const char* path)
{
    InitOnceExecuteOnce(&g_trust_once, find_trust, nullptr, nullptr);
    RtpTrust t = {};
    for (int i = 0; i < g_trust.trusted_count; i++)
        t.trusted[i] = g_trust.trusted[i];
    t.trusted_count = g_trust.trusted_count;
    for (int i = 0; i < g_trust.untrusted_count; i++)
        t.untrusted[i] = g_trust.untrusted[i];
    t.untrusted_count = g_trust.untrusted_count;
    return rtp_path_trusted(path, t);
}

// ---- the guard thread ----------------------------------------------------------------

// Milliseconds until `due` (0 when it is past).
static DWORD until(DWORD due, DWORD now)
{
    LONG left = static_cast<LONG>(due - now);
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

static DWORD WINAPI guard_thread(LPVOID)
{
    const RtpTimings t = g_rtp_timings;
    UsbGuard usb;
    usb_guard_init(&usb);
    ProcessGuard* proc = process_guard_create();
    RansomwareWatch* rw = ransomware_watch_open(t.documents);

    DWORD now = GetTickCount();
    DWORD next_usb = now + t.usb_poll_ms;
    DWORD next_proc = now + t.process_poll_ms;
    while (!rtp_stopping()) {
        HANDLE waits[2];
        DWORD n = 0;
        if (g_link.wake != nullptr)
            waits[n++] = g_link.wake;
        HANDLE rw_event = ransomware_watch_event(rw);
        if (rw_event != nullptr)
            waits[n++] = rw_event;
        now = GetTickCount();
        DWORD wait = until(next_usb, now);
        if (proc != nullptr)
            wait = until(next_proc, now) < wait ? until(next_proc, now) : wait;
        DWORD retry = ransomware_watch_retry_in(rw, now);
        wait = retry < wait ? retry : wait;
        // Whatever the last round inspected went deep into the stack.
        thread_stack_trim();
        if (n > 0)
            WaitForMultipleObjects(n, waits, FALSE, wait);
        else
            Sleep(wait);
        if (rtp_stopping())
            break;
        ransomware_watch_serve(rw);
        now = GetTickCount();
        if (proc != nullptr && until(next_proc, now) == 0) {
            process_guard_round(proc);
            next_proc = GetTickCount() + t.process_poll_ms;
        }
        if (until(next_usb, now) == 0 && !rtp_stopping()) {
            usb_guard_round(&usb);
            next_usb = GetTickCount() + t.usb_poll_ms;
        }
    }
    ransomware_watch_close(rw);
    process_guard_destroy(proc);
    return 0;
}

void advanced_rtp_start()
{
    AcquireSRWLockExclusive(&g_start_lock);
    if (g_thread == nullptr) {
        g_thread = CreateThread(nullptr, kGuardStack, guard_thread, nullptr,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (g_thread != nullptr)
            log_msg("INFO", "rtp: advanced real-time protection started");
        else
            log_msg("ERROR", "rtp: cannot start the guard thread (%lu)", GetLastError());
    }
    ReleaseSRWLockExclusive(&g_start_lock);
}

void advanced_rtp_stop()
{
    AcquireSRWLockExclusive(&g_start_lock);
    if (g_thread != nullptr) {
        if (WaitForSingleObject(g_thread, TG_RTP_STOP_WAIT_MS) != WAIT_OBJECT_0)
            log_msg("WARN", "rtp: the guard thread has not ended yet");
        CloseHandle(g_thread);
        g_thread = nullptr;
    }
    ReleaseSRWLockExclusive(&g_start_lock);
}

bool advanced_rtp_running()
{
    AcquireSRWLockShared(&g_start_lock);
    bool running = g_thread != nullptr && WaitForSingleObject(g_thread, 0) == WAIT_TIMEOUT;
    ReleaseSRWLockShared(&g_start_lock);
    return running;
}
