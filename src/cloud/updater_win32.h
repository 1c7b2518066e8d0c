// The updater: a copy of the program ("<name>.upd.exe" beside it) started
// with --apply-update once the running agent has staged a downloaded
// program. It waits for the agent to end, installs the new program (keeping
// the previous one as "<name>.old.exe"), restarts the agent as a service or
// a tray, and puts the previous program back when the new one does not
// start.
#pragma once

#include "common/win.h"

// Every wait of the updater. The program uses the values below; the shell
// tests shrink them (the one reason this is not a set of constants).
struct UpdaterTimings {
    DWORD old_process_wait_ms; // wait for the staging process to end (60 000)
    DWORD no_process_sleep_ms; // instead, when it cannot be opened (3 000)
    int move_attempts;         // moving a program file (15)
    DWORD move_gap_ms;         // between two attempts (1 000)
    DWORD running_wait_ms;     // a started service must report RUNNING within (60 000)
    DWORD status_poll_ms;      // between two service status queries (250)
    DWORD stopped_wait_ms;     // a service that failed to start, until STOPPED (30 000)
    DWORD tray_alive_ms;       // a relaunched tray still running after this has started (5 000)
    int self_delete_attempts;  // deleting the updater's own file (10)
    DWORD self_delete_gap_ms;  // between two attempts (500)
};
extern UpdaterTimings g_updater_timings;
UpdaterTimings updater_timings_shipped();

// One run of the updater, its paths spelled out.
struct UpdaterJob {
    const char* pid_text;   // the staging process (decimal)
    const char* target;     // the program file to replace
    const char* staged_exe; // the downloaded program (its digest beside it, staged_win32.h)
    const char* service;    // the service to restart ("Tallowguard")
    const char* self;       // the updater's own file, deleted at the end (null: kept)
};

// What updater_run did, for the tests.
enum class UpdaterOutcome {
    Updated,    // new program in place and started
    RolledBack, // new program did not start: previous one back in place
    Refused,    // staged program missing or not the verified bytes: nothing changed
    NotMoved,   // the program file could not be replaced: old one kept
};
UpdaterOutcome updater_run(const UpdaterJob& job);

// `--apply-update <pid> <new program>`: updater_run for this process's own
// file. The target is its own path with the first ".upd.exe" replaced by
// ".exe". Always returns 0.
int cloud_apply_update(const char* pid_text, const char* new_exe_path);

// "<program>" with its extension (from the last ".") replaced by `ext`
// (".upd.exe", ".old.exe"); false when it does not fit.
bool program_sibling(const char* program, const char* ext, char* out, size_t size);
