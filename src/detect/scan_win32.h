// The scan driver: one file, a folder tree, the quick and the full scan.
// Every function may be called from several threads at once unless its
// comment says otherwise. Paths are ANSI strings of at most 1023 characters.
#pragma once

#include "common/limits.h"
#include "common/win.h"
#include "detect/limits_scan.h"
#include "detect/outcome_win32.h"

// A background scan's pacing (scan_win32.cpp keeps it; zero to start).
struct ScanPace {
    int limit;                // scan_cpu_limit, read at the scan's first file; 0 before
    int thread_mode;          // 1: background mode begun, 2: lowest priority instead
    int old_priority;         // the priority to go back to after mode 2
    unsigned long long cpu0;  // the window's start: thread CPU time, 100-ns units
    unsigned long long wall0; // and the tick count, ms
};

// The counters of one scan, cleared by the caller. A scan's own threads
// raise them with interlocked increments; read them once the scan returned.
struct ScanStats {
    long files;          // files given to inspect_file
    long threats;        // files found to hold a threat
    long errors;         // unopenable files, unlistable folders, failed quarantines
    long skipped;        // excluded paths, other file types, reparse-point folders
    int verbose;         // per-detection outcome and progress lines in the log
    volatile LONG* stop; // non-zero: abandon the scan (may be null)
    long deep_warned;    // set once a folder past the depth limit was logged (WARN)
    // Set by the caller for a scan nobody waits for (the service's or the
    // tray engine's own scans): it runs on the calling thread alone, in the
    // thread's background mode (low CPU and disk priority), and pauses
    // between files to stay within scan_cpu_limit percent of one core.
    // Clear (a scan a person started): the files found are inspected by one
    // thread per logical processor. Realtime inspection never sets it.
    int background;
    ScanPace pace;
    int report_only; // non-zero: detections are reported, never quarantined
    // Which scan this is (OnDemand when zeroed; quick_scan and full_scan set
    // Quick and Full over OnDemand): the detections' outcome rules.
    DetectSource source;
};

// Inspects one file and acts on the verdict (detection_act); `quarantine` 0
// = report only.
void scan_file(const char* path, ScanStats* stats, int quarantine);
// Walks a folder tree; callers pass depth 0. Folders more than TG_TREE_DEPTH_MAX levels
// below the start are left out; the first one a scan leaves out is named in
// one WARN line (per ScanStats). The walk runs on the calling thread and
// hands the paths it finds, through a queue of at most
// TG_SCAN_QUEUE_PATHS, to one inspecting thread per logical processor (at
// most TG_SCAN_MAX_WORKERS, each with its own buffers); a background scan
// inspects on the calling thread instead. Every file has been inspected
// when it returns; once the stop flag is set, no further file is. One detection's log lines are
// never interleaved with another's. Names are listed in UTF-16 and turned into ANSI paths; a name
// with no exact ANSI form is reached by its short (8.3) name when it has one that converts, and
// otherwise counted as an error and logged (WARN) instead of being opened under a wrong name. Every
// file is opened by its "\\?\" form, so that device names ("AUX.exe") and names ending in a dot or
// a space reach the file of that name; the type of a file is taken as Windows runs it
// (file_ext_as_run: "evil.exe." is an executable).
void scan_tree(const char* folder, ScanStats* stats, int depth);
// Fills `list` (TG_QUICK_LOCATIONS_MAX paths) with the quick locations; returns
// the count. A folder already in the list is not added twice.
int quick_locations(char (*list)[TG_PATH_SIZE]);
// Quick-location trees, running programs, Run-key programs.
void quick_scan(ScanStats* stats);
// Every fixed drive.
void full_scan(ScanStats* stats);
