/*
 * Owns the single guard thread: advanced_rtp_start creates it under an SRW lock, and guard_thread
 * runs the USB guard, the process guard and the ransomware watch from one wait loop.
 * advanced_rtp_stop waits for it to end once the engine's stop flag is set. The link and timings
 * are copied into the thread's GuardContext at start, so advanced_rtp_link and any change to
 * g_rtp_timings must come before advanced_rtp_start.
 */
#include "guard/rtp_win32.h"

#include "common/eventlog.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "detect/fileio_win32.h"
#include "detect/scan_win32.h"
#include "guard/procguard_win32.h"
#include "guard/ransomware_win32.h"
#include "guard/usbguard_win32.h"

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

void advanced_rtp_set(int on)
{
    config_switch_set("advanced_rtp", on, "rtp", "advanced real-time protection");
}

void usb_guard_set(int on)
{
    config_switch_set("usb_guard", on, "rtp", "usb guard");
}

// ---- the guard thread ----------------------------------------------------------------

// Milliseconds until `due` (0 when it is past).
static DWORD until(DWORD due, DWORD now)
{
    // Read as signed, so a deadline just past a tick wrap is still in the future, and one that has
    // passed gives 0.
    LONG left = static_cast<LONG>(due - now);
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

static DWORD WINAPI guard_thread(LPVOID)
{
    // The context every guard of this thread is handed; its clock (the
    // engine's) times the polls, the retries and the ransomware window.
    GuardContext ctx = {g_link, g_rtp_timings};
    const RtpTimings& t = ctx.timings;
    UsbGuard usb;
    usb_guard_init(&usb, &ctx);
    ProcessGuard* proc = process_guard_create(&ctx);
    // rw may be null; every ransomware_watch call below accepts that, and a null proc drops its
    // poll from the wait.
    RansomwareWatch* rw = ransomware_watch_open(&ctx, t.documents);

    DWORD now = guard_ticks(&ctx);
    DWORD next_usb = now + t.usb_poll_ms;
    DWORD next_proc = now + t.process_poll_ms;
    while (!guard_stopping(&ctx)) {
        HANDLE waits[2];
        DWORD n = 0;
        if (ctx.link.wake != nullptr)
            waits[n++] = ctx.link.wake;
        HANDLE rw_event = ransomware_watch_event(rw);
        if (rw_event != nullptr)
            waits[n++] = rw_event;
        now = guard_ticks(&ctx);
        // The wait is the nearest of the USB poll, the process poll and a ransomware retry; the
        // USB deadline is always included, so the wait is finite even when no handle is waited on.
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
        if (guard_stopping(&ctx))
            break;
        // Called after every wake; it tests the read's event itself with a zero timeout, so a wake
        // by the engine or a timeout does nothing there.
        ransomware_watch_serve(rw);
        now = guard_ticks(&ctx);
        if (proc != nullptr && until(next_proc, now) == 0) {
            process_guard_round(proc);
            // The deadline is set from the time after the round, so a slow round pushes the next
            // one back instead of running rounds back to back.
            next_proc = guard_ticks(&ctx) + t.process_poll_ms;
        }
        if (until(next_usb, now) == 0 && !guard_stopping(&ctx)) {
            usb_guard_round(&usb);
            next_usb = guard_ticks(&ctx) + t.usb_poll_ms;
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
        // STACK_SIZE_PARAM_IS_A_RESERVATION makes kGuardStack the reserved stack size, not the
        // committed one.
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
        // This only waits: the thread ends on its own when guard_stopping reports the stop. The
        // handle is closed and g_thread cleared even after a timeout.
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
    // A zero-timeout wait that returns WAIT_TIMEOUT means the thread has not exited; a thread that
    // has ended reports false while g_thread is still set.
    bool running = g_thread != nullptr && WaitForSingleObject(g_thread, 0) == WAIT_TIMEOUT;
    ReleaseSRWLockShared(&g_start_lock);
    return running;
}
