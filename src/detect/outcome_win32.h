// Carries out what detection_outcome (outcome.h) decides for a detection:
// the one path every detector takes once it has a verdict. Any number of
// threads may call these at once.
#pragma once

#include "common/win.h"
#include "detect/inspect_win32.h"
#include "detect/outcome.h"

#include <cstddef>

// Where a detection goes beyond the log, the event log and the quarantine:
// the layers above detection fill these in at start-up (before any
// detector runs); a null entry is skipped. Both are called outside the
// detection lock.
struct DetectSink {
    // Tells the fleet server: it may block (HTTP) while other threads detect.
    // `rule` is what fired, `sha256` the file's digest in lower-case hex;
    // either may be "" when not known.
    void (*report_detection)(const char* threat, const char* path, const char* rule,
                             const char* sha256);
    // Tells the user (the tray's balloon, when this process has one).
    void (*alert)(const char* title, const char* text);
};
extern DetectSink g_detect_sink;

// One detection as its detector hands it over.
struct Detection {
    DetectSource source;
    const char* path;
    const char* threat;
    const FileIdentity* id; // the file inspected (null: whatever is at path)
    bool report_only;       // the scan only reports
    bool verbose;           // the scan logs each detection's outcome
    unsigned long pid;      // the process guard's process (its log line)
    const char* root;       // the USB guard's drive ("E:\"), for the alert
    // Stops the processes running the file (the guards), with `ctx`.
    void (*stop_processes)(void* ctx);
    void* ctx;
    // On a failed move: inspects what is at the path now (the file may have
    // been written over since); a threat there is handled instead. Returns
    // inspect_file_ex's verdict. Null: no second look.
    int (*reinspect)(const char* path, char* threat, size_t threat_size, FileIdentity* id);
    // The file already open with DELETE and read access (the hand-off opens
    // it as its caller): moved or deleted through this handle; null: the
    // path is opened for the move.
    HANDLE file;
};

enum class DetectionResult {
    Passed, // nothing done: an excluded path, this program's own file
    ReportedOnly,
    Kept,        // left in place by the rules
    Quarantined, // id set
    Deleted,
    Failed, // could not be moved or deleted
};
struct DetectionDone {
    DetectionResult result;
    long id;            // Quarantined
    const char* threat; // the threat acted on: d.threat, or the second look's
};

// Decides and carries out the detection's outcome: under one lock (so that
// one detection's lines stay together in the log) the DETECTED line, the
// event, the stop, the keep or the move and, once moved, the event, the
// counter and the notification; then the fleet report and the user's alert.
// `threat_buf` (TG_THREAT_SIZE bytes) holds a second look's threat.
DetectionDone detection_act(const Detection& d, char* threat_buf, size_t threat_size);

// An alert that is no single detection's (the ransomware heuristic that
// found no suspect), through the same sink.
void detection_alert_user(const char* title, const char* text);

// Whether `id` is this program's running image or its installed copy.
bool detection_is_own_file(const FileIdentity* id);
