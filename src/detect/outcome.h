// What happens after a detection: one decision for every detector (the
// scans, the realtime watchers, the USB guard, the process guard, the
// ransomware heuristic and the service's hand-off). The rules are one table
// in outcome.cpp, one row per detector; outcome_win32 carries them out.
//
// Pure: reads only its inputs; any number of threads may call these at once.
#pragma once

#include <cstddef>
#include <string>

// Where a verdict came from.
enum class DetectSource {
    OnDemand,     // a scan of a file or folder a person asked for
    Quick,        // the quick scan
    Full,         // the full scan
    Scheduled,    // the engine's start-up and scheduled scans
    Realtime,     // the folder watchers
    Usb,          // the USB guard
    ProcessGuard, // a new process whose image file is a threat
    Ransomware,   // the ransomware heuristic's suspect
    Handoff,      // a file a command-line scan handed to the service
};

// What kind of verdict it is, from the threat's name (verdict_kind).
enum class VerdictKind {
    Signature, // a digest on the signature list
    TestFile,  // the EICAR test file
    Heuristic, // "HEUR:..." (verdict_is_heuristic)
    Behaviour, // "Ransomware.Behavior": what a program did, not what it holds
};
VerdictKind verdict_kind(const char* threat);

// Where the file lies, as far as the rules care (protected_place finds it).
enum class PlaceKind {
    Ordinary,
    HostsFile,    // the system hosts file
    SystemFolder, // under the Windows folder or a Program Files folder
};

// What is known when the outcome is decided.
struct DetectionFacts {
    DetectSource source;
    VerdictKind kind;
    PlaceKind place;
    bool excluded;      // the path is on the exclusion list
    bool own_image;     // this program's running image or its installed copy
    bool report_only;   // the scan reports and never moves
    bool delete_policy; // quar_action asks for delete instead of quarantine
    bool heur_report;   // heur_action asks to report heuristic verdicts, not move them
};

// The actions, in the order they are carried out.
enum OutcomeAction : unsigned {
    kActLog = 1u << 0,         // the DETECTED line in the log
    kActEvent = 1u << 1,       // the threat-detected event
    kActStopProcess = 1u << 2, // the processes running the file are stopped
    kActKeep = 1u << 3,        // the file stays where it is (see keep)
    kActQuarantine = 1u << 4,  // moved into quarantine
    kActDelete = 1u << 5,      // deleted (the delete policy; quarantine when it fails)
    kActCount = 1u << 6,       // counted among the threats stopped once moved
    kActReport = 1u << 7,      // the fleet detection report
    kActAlert = 1u << 8,       // the user is told (the tray's balloon)
};

// Why a detected file stays in place.
enum class KeepReason {
    None,
    ReportOnly,          // the scan only reports
    HostsFile,           // the system hosts file is never taken away
    SystemFolder,        // a heuristic verdict under a system or programs folder
    HandedOverHeuristic, // a heuristic verdict alone on a file any user could name
    HeuristicReported,   // heur_action=report: heuristic verdicts are only reported
};

struct DetectionOutcome {
    unsigned actions; // OutcomeAction bits; 0: the detection is passed over
    KeepReason keep;  // set with kActKeep
};

DetectionOutcome detection_outcome(const DetectionFacts& f);

// Whether the `heur_action` value asks for heuristic verdicts to be reported
// and left in place ("report", any case). Anything else, null or "" means
// quarantine.
bool heur_action_is_report(const char* value);

// Whether the detector passes over excluded paths (before it inspects them).
bool source_honours_exclusions(DetectSource s);

// The DETECTED line of a detection (without the level); empty when the
// detector logs its own reasoning instead (the ransomware heuristic). pid
// is the stopped process's, for the process guard. A rule (what fired; null
// or "" when not known) ends the line as " rule=<rule>".
std::string detection_log_line(DetectSource s, const char* threat, const char* path,
                               unsigned long pid, const char* rule = nullptr);

// What the user is told: a title and a text (at most 220 bytes for the
// scans and the watchers, 511 for the guards).
// `root` is the USB drive's root ("E:\"), for the USB guard. `keep` is the
// outcome's: a heuristic verdict only reported says so, whichever detector.
struct DetectionAlert {
    std::string title;
    std::string text;
};
DetectionAlert detection_alert(DetectSource s, const char* threat, const char* path,
                               const char* root, KeepReason keep = KeepReason::None);
