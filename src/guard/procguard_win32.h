// The process guard: every process that starts while the guard runs is
// inspected by its image file once, and stopped and quarantined when the
// file is a threat. Also the opening of processes the ransomware heuristic
// shares: a process is opened once, and its creation time, its image path
// and its termination all go through that one handle, so a process id that
// the system hands to another process meanwhile never makes the guard stop
// the wrong program.
#pragma once

#include "common/handles.h"
#include "common/limits.h"
#include "common/win.h"
#include "guard/context_win32.h"

#include <cstdint>

// One process, opened.
struct OpenedProcess {
    HandleHolder handle; // limited query, and terminate and synchronize when granted
    bool can_terminate;  // the handle has the terminate right
    DWORD pid;
    uint64_t created; // FILETIME units; 0 when it could not be read
    bool path_read;   // `path` holds the image path
    char path[TG_PATH_SIZE];
};

// Opens process `pid` and reads its creation time and image path through
// that handle. False when it cannot be opened at all.
bool process_open(DWORD pid, OpenedProcess* p);
// Stops the process through its handle with exit code 1 and waits up to 5 s
// for it to end (its image file can then be moved). False when it could
// not be stopped.
bool process_stop(OpenedProcess* p);

struct ProcessGuard;
// Fills the table of known processes from a snapshot: the processes that
// run now are never inspected. Null when memory runs out (the guard is
// then missing; the other guards run).
ProcessGuard* process_guard_create(const GuardContext* ctx);
void process_guard_destroy(ProcessGuard* g);
// One round: the processes that are new since the last round are
// inspected, when advanced protection is active.
void process_guard_round(ProcessGuard* g);
