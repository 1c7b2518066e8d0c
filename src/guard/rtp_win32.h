// Advanced real-time protection: the process guard, the ransomware
// heuristic and the USB guard, their switches, their start and stop, and
// what the three share (the engine link, the trusted folders). A detection
// goes through detection_act (detect/outcome_win32.h) as any other.
//
// The three guards run on one thread of their own (every thread costs
// about 1 MB under Wine however idle it is): one wait takes the engine's
// wake event, the Documents folder's change records and the two polls, so a
// stop ends the thread at once and switching a guard makes it idle or busy
// again at its next round.
#pragma once

#include "common/win.h"

#include <cstddef>
#include <cstdint>

// What the guards take from the protection engine above them; filled by
// the engine before advanced_rtp_start (advanced_rtp_link). A null entry is
// left out: no stop flag means the thread ends only with the process.
struct RtpLink {
    volatile LONG* stop; // the engine's stop flag
    HANDLE wake;         // set together with the stop flag; every wait includes it
    bool (*paused)();    // protection paused by the user
    uint32_t (*ticks)(); // milliseconds for the ransomware window (GetTickCount)
};

// The guards' waits and the folder the ransomware heuristic watches; the
// shipped values unless a test changes them before advanced_rtp_start.
struct RtpTimings {
    DWORD usb_poll_ms;        // 5000
    DWORD process_poll_ms;    // 2000
    DWORD watch_retry_ms;     // 5000: after a failed wait for change records
    const wchar_t* documents; // null: the Documents folder (CSIDL_PERSONAL)
};
extern RtpTimings g_rtp_timings;
RtpTimings rtp_timings_shipped();

void advanced_rtp_link(const RtpLink& link);

// Starts the guard thread on the first call (INFO "rtp: advanced real-time
// protection started"); later calls do nothing until advanced_rtp_stop.
void advanced_rtp_start();
// After the engine's stop flag is set: waits up to TG_RTP_STOP_WAIT_MS for
// the guard thread to end, closes its handle and allows a new start.
void advanced_rtp_stop();
constexpr DWORD TG_RTP_STOP_WAIT_MS = 5000;
// Whether the guard thread is running.
bool advanced_rtp_running();

// The switches in config.ini ("1" on, the default, or "0"); each set writes
// its switch and logs INFO "advanced real-time protection %s" or
// "usb guard %s" with "enabled" or "disabled". Read afresh at every round.
bool advanced_rtp_enabled();
void advanced_rtp_set(int on);
bool usb_guard_enabled();
void usb_guard_set(int on);

// ---- shared by the guards ------------------------------------------------------------

// The engine's stop flag is set.
bool rtp_stopping();
// `advanced_rtp` is "1" and protection is not paused.
bool rtp_active();
// Whether the program at `path` is trusted (rtp_path_trusted with this
// machine's folders: the Windows folder but its Temp, the Program Files
// folders, the running program's folder).
bool rtp_trusted(const char* path);
uint32_t rtp_ticks();
