// The guard context: what the guard thread (rtp_win32) hands each guard it
// runs (the process guard, the ransomware heuristic, the USB guard): the
// engine's stop flag, wake event, paused state and clock, and the guards'
// waits. With it, the switches read at every round and this machine's
// trusted folders. The guards include this header and never the thread's.
#pragma once

#include "common/win.h"

#include <cstddef>
#include <cstdint>

// What the guards take from the protection engine above them; filled by
// the engine before advanced_rtp_start (advanced_rtp_link). A null entry is
// left out: no stop flag means the thread ends only with the process, no
// clock means GetTickCount.
struct RtpLink {
    volatile LONG* stop; // the engine's stop flag
    HANDLE wake;         // set together with the stop flag; every wait includes it
    bool (*paused)();    // protection paused by the user
    uint32_t (*ticks)(); // milliseconds, wrapping: the polls, retries and the ransomware window
};

// The guards' waits and the folder the ransomware heuristic watches.
struct RtpTimings {
    DWORD usb_poll_ms;        // 5000
    DWORD process_poll_ms;    // 2000
    DWORD watch_retry_ms;     // 5000: after a failed wait for change records
    const wchar_t* documents; // null: the Documents folder (CSIDL_PERSONAL)
};

// One guard thread's context, alive while the thread runs.
struct GuardContext {
    RtpLink link;
    RtpTimings timings;
};

// The engine's stop flag is set.
bool guard_stopping(const GuardContext* g);
// The `advanced_rtp` switch is on and protection is not paused.
bool guard_active(const GuardContext* g);
// The engine's clock (GetTickCount without one).
uint32_t guard_ticks(const GuardContext* g);

// The switches in config.ini ("1" on, the default, or "0"), read afresh at
// every round.
bool advanced_rtp_enabled();
bool usb_guard_enabled();

// Whether the program at `path` is trusted (rtp_path_trusted with this
// machine's folders: the Windows folder but its Temp, the Program Files
// folders, the running program's folder).
bool guard_trusted(const char* path);
