// The ransomware heuristic: change records of the Documents folder counted
// in a one-minute window; a burst stops and quarantines the youngest
// untrusted program, or, without one, warns the user.
#pragma once

#include "common/win.h"
#include "guard/context_win32.h"

struct RansomwareWatch;

// Opens `documents` (null: the Documents folder of the account the process
// runs as) for change records and starts the first read; logs INFO "rtp:
// ransomware heuristic watching %s". Null, with WARN "rtp: cannot watch %s"
// when it cannot be opened: only the heuristic is then missing.
RansomwareWatch* ransomware_watch_open(const GuardContext* ctx, const wchar_t* documents);
void ransomware_watch_close(RansomwareWatch* w);
// The event the guard thread waits on (null when there is none now).
HANDLE ransomware_watch_event(RansomwareWatch* w);
// Milliseconds until a failed read is tried again (INFINITE when none is
// waiting).
DWORD ransomware_watch_retry_in(RansomwareWatch* w, DWORD now);
// Handles a completed read (its records, then the next read) or a retry
// that is due; does nothing otherwise.
void ransomware_watch_serve(RansomwareWatch* w);
// A burst of `burst` changes: the suspect is found and stopped, or the user
// is warned.
void ransomware_burst(int burst);
