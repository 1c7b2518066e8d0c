#include "detect/outcome.h"

#include "common/text.h"
#include "detect/inspect.h"

#include <cstring>

// The rules, one row per detector. Beyond the columns, for every detector:
//  - the program's own files are never reported (their keyword tables look
//    like a threat to the heuristics);
//  - the DETECTED line, the event and the fleet report always go out;
//  - the system hosts file is kept in place whatever the verdict and
//    whichever detector found it (web protection writes it; taken away, it
//    breaks name resolution);
//  - where the place counts, a heuristic verdict under a system or programs
//    folder keeps its file;
//  - a report-only scan moves nothing and does not alert the user;
//  - under heur_action=report a heuristic verdict keeps its file (reported,
//    alerted, nothing moved or stopped);
//  - otherwise the file is quarantined (or deleted under the delete policy)
//    and, once moved, counted among the threats stopped.
struct SourceRules {
    DetectSource source;
    bool exclusions;      // excluded paths are passed over
    bool place_keeps;     // system folders keep a heuristic verdict's file
    bool stops_processes; // the processes running the file are stopped first
    bool heuristic_moves; // a heuristic verdict alone moves the file
    bool alerts;          // the user is told
};

// clang-format off
static const SourceRules kRules[] = {
    //                          exclusions  place   stops   heuristic   alerts
    //                                      keeps   procs.  moves
    {DetectSource::OnDemand,     true,      true,   false,  true,       true},
    {DetectSource::Quick,        true,      true,   false,  true,       true},
    {DetectSource::Full,         true,      true,   false,  true,       true},
    {DetectSource::Scheduled,    true,      true,   false,  true,       true},
    {DetectSource::Realtime,     false,     true,   false,  true,       true},
    // The guards act on what arrives or runs, wherever it lies (the process
    // guard and the ransomware heuristic pass over trusted folders before
    // they inspect).
    {DetectSource::Usb,          false,     false,  false,  true,       true},
    {DetectSource::ProcessGuard, false,     false,  true,   true,       true},
    {DetectSource::Ransomware,   false,     false,  true,   true,       true},
    // Any local user can hand over any file: the service has no one to
    // alert, and a heuristic verdict alone (which ordinary programs can
    // draw) moves nothing.
    {DetectSource::Handoff,      false,     true,   false,  false,      false},
};
// clang-format on

static const SourceRules& rules_of(DetectSource s)
{
    for (const SourceRules& r : kRules)
        if (r.source == s)
            return r;
    return kRules[0];
}

VerdictKind verdict_kind(const char* threat)
{
    if (threat == nullptr)
        return VerdictKind::Signature;
    if (verdict_is_heuristic(threat))
        return VerdictKind::Heuristic;
    if (strcmp(threat, "EICAR-Test-File") == 0)
        return VerdictKind::TestFile;
    if (strcmp(threat, "Ransomware.Behavior") == 0)
        return VerdictKind::Behaviour;
    return VerdictKind::Signature;
}

bool heur_action_is_report(const char* value)
{
    return value != nullptr && ascii_stricmp(value, "report") == 0;
}

bool source_honours_exclusions(DetectSource s)
{
    return rules_of(s).exclusions;
}

DetectionOutcome detection_outcome(const DetectionFacts& f)
{
    const SourceRules& r = rules_of(f.source);
    DetectionOutcome o = {0, KeepReason::None};
    if (f.own_image || (f.excluded && r.exclusions))
        return o;
    o.actions = kActLog | kActEvent | kActReport;
    if (r.alerts && !f.report_only)
        o.actions |= kActAlert;
    const bool heuristic = f.kind == VerdictKind::Heuristic;
    if (f.report_only)
        o.keep = KeepReason::ReportOnly;
    else if (f.place == PlaceKind::HostsFile)
        o.keep = KeepReason::HostsFile;
    else if (r.place_keeps && heuristic && f.place == PlaceKind::SystemFolder)
        o.keep = KeepReason::SystemFolder;
    else if (heuristic && !r.heuristic_moves)
        o.keep = KeepReason::HandedOverHeuristic;
    else if (heuristic && f.heur_report)
        o.keep = KeepReason::HeuristicReported;
    if (o.keep != KeepReason::None) {
        o.actions |= kActKeep;
        return o;
    }
    if (r.stops_processes)
        o.actions |= kActStopProcess;
    o.actions |= (f.delete_policy ? kActDelete : kActQuarantine) | kActCount;
    return o;
}

std::string detection_log_line(DetectSource s, const char* threat, const char* path,
                               unsigned long pid, const char* rule)
{
    char line[2048];
    switch (s) {
    case DetectSource::Realtime:
        bounded_format(line, sizeof(line), "REALTIME DETECTED threat=%s file=%s", threat, path);
        break;
    case DetectSource::Usb:
        bounded_format(line, sizeof(line), "USB DETECTED threat=%s file=%s", threat, path);
        break;
    case DetectSource::ProcessGuard:
        bounded_format(line, sizeof(line), "RTP process guard: threat=%s pid=%lu %s", threat, pid,
                       path);
        break;
    case DetectSource::Ransomware:
        return std::string(); // the heuristic logged the burst and its suspect
    case DetectSource::Handoff:
        bounded_format(line, sizeof(line), "DETECTED threat=%s file=%s (handed over by a scan)",
                       threat, path);
        break;
    default:
        bounded_format(line, sizeof(line), "DETECTED threat=%s file=%s", threat, path);
        break;
    }
    std::string out = line;
    if (rule != nullptr && rule[0] != '\0') {
        out += " rule=";
        out += rule;
    }
    return out;
}

// The scans' and the watchers' text: at most 220 bytes.
static const size_t kThreatTextSize = 221;

DetectionAlert detection_alert(DetectSource s, const char* threat, const char* path,
                               const char* root, KeepReason keep)
{
    char text[512];
    DetectionAlert a;
    if (keep == KeepReason::HeuristicReported) {
        a.title = "Tallowguard - suspicious file";
        bounded_format(text, kThreatTextSize, "Suspicious file reported, left in place:\n%s\n%s",
                       threat, path);
        a.text = text;
        return a;
    }
    switch (s) {
    case DetectSource::ProcessGuard:
        a.title = "Tallowguard - threat stopped";
        bounded_format(text, sizeof(text), "Malicious process stopped and quarantined:\n%s\n%s",
                       threat, path);
        break;
    case DetectSource::Usb:
        a.title = "Tallowguard - USB threat";
        bounded_format(text, sizeof(text), "Threat on USB drive %s quarantined:\n%s\n%s",
                       root != nullptr ? root : "", threat, path);
        break;
    case DetectSource::Ransomware:
        a.title = "Tallowguard - ransomware blocked";
        bounded_format(text, sizeof(text),
                       "Ransomware-like activity blocked:\n%s\nThe suspicious program was stopped "
                       "and quarantined.",
                       path);
        break;
    default:
        a.title = "Tallowguard - threat found";
        bounded_format(text, kThreatTextSize, "Threat quarantined:\n%s\n%s", threat, path);
        break;
    }
    a.text = text;
    return a;
}
