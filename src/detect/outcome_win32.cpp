/*
 * Carries out what detection_outcome decides for one detection. detection_act gathers the facts
 * (the place, the exclusion list, whether the file is this program's own, the heur_action policy)
 * and gets the outcome. Under one exclusive lock it writes the log line and the event, then either
 * keeps the file or stops its processes and moves it, taking one more look if the move fails.
 * After the lock is released it calls the sink's fleet report and alert. A file is recognised as
 * this program's by its volume serial and file index: the running image's identity is found once,
 * the installed copy's afresh on each call.
 */
#include "detect/outcome_win32.h"

#include "common/eventlog.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/exclusions_win32.h"
#include "detect/fileio_win32.h"
#include "detect/protected_path_win32.h"
#include "detect/quarantine_win32.h"

#include <cstring>
#include <string>

// Both entries start null as a static object, so until start-up fills them in the report and the
// alert are skipped.
DetectSink g_detect_sink;

// ---- this program's own files ---------------------------------------------------------

static FileIdentity g_self;
static INIT_ONCE g_self_once = INIT_ONCE_STATIC_INIT;

// Opens for attributes only and with every share mode, so a file others hold open can still be
// identified; valid is set only when the information was read.
static bool identity_of(const wchar_t* path, FileIdentity* id)
{
    HandleHolder h(CreateFileW(path, FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION fi;
    if (!h.ok() || !GetFileInformationByHandle(h.get(), &fi))
        return false;
    id->volume = fi.dwVolumeSerialNumber;
    id->index_high = fi.nFileIndexHigh;
    id->index_low = fi.nFileIndexLow;
    id->valid = 1;
    return true;
}

// Runs once per process. A length equal to the buffer means the path was cut, so g_self stays
// invalid. Returning TRUE even then marks the once as done: a failure is never retried, and
// afterwards only the installed copy can match.
static BOOL CALLBACK find_self(PINIT_ONCE, PVOID, PVOID*)
{
    wchar_t path[32768];
    DWORD n = GetModuleFileNameW(nullptr, path, sizeof(path) / sizeof(path[0]));
    if (n > 0 && n < sizeof(path) / sizeof(path[0]))
        identity_of(path, &g_self);
    return TRUE;
}

static bool same_file(const FileIdentity& a, const FileIdentity& b)
{
    // An invalid identity matches nothing, not even another invalid one.
    return a.valid && b.valid && a.volume == b.volume && a.index_high == b.index_high &&
           a.index_low == b.index_low;
}

bool detection_is_own_file(const FileIdentity* id)
{
    if (id == nullptr || !id->valid)
        return false;
    InitOnceExecuteOnce(&g_self_once, find_self, nullptr, nullptr);
    if (same_file(*id, g_self))
        return true;
    // The installed copy (the service and the tray run it; a scan from
    // another copy must not take it away). Looked at afresh: it may be
    // installed or replaced while this process runs.
    FileIdentity installed = {};
    // An empty installed path, or one that cannot be opened, means no match.
    return g_app.paths.installed_exe[0] != '\0' &&
           identity_of(verbatim_path(g_app.paths.installed_exe).c_str(), &installed) &&
           same_file(*id, installed);
}

// ---- carrying the outcome out ---------------------------------------------------------

// One detection's lines (DETECTED, QUARANTINED, the outcome) stay together
// in the log however many threads detect at once.
static SRWLOCK g_report_lock = SRWLOCK_INIT;

// Whether heur_action asks for heuristic verdicts to be reported only.
static bool heuristic_report_policy()
{
    char action[64];
    config_get("heur_action", action, sizeof(action));
    return heur_action_is_report(action);
}

static DetectionFacts facts_of(const Detection& d, const char* threat, const FileIdentity* id,
                               bool delete_policy, char* why, size_t why_size)
{
    DetectionFacts f = {};
    f.source = d.source;
    f.kind = verdict_kind(threat);
    // protected_place also fills why, which log_kept prints for the HostsFile and SystemFolder
    // reasons.
    f.place = protected_place(d.path, why, why_size);
    // The exclusion list is only consulted for detectors that honour it.
    f.excluded = source_honours_exclusions(d.source) && is_excluded(d.path);
    f.own_image = detection_is_own_file(id);
    f.report_only = d.report_only;
    f.delete_policy = delete_policy;
    // The setting is read only for heuristic verdicts.
    f.heur_report = f.kind == VerdictKind::Heuristic && heuristic_report_policy();
    return f;
}

static void log_kept(const Detection& d, KeepReason keep, const char* why)
{
    const char* prefix = d.source == DetectSource::Realtime ? "realtime " : "";
    switch (keep) {
    case KeepReason::ReportOnly:
        if (d.verbose)
            log_msg("INFO", " -> (report only, not quarantined)");
        break;
    case KeepReason::HandedOverHeuristic:
        log_msg("DETECT", "%sleft in place: %s (heuristic verdict on a file handed over)", prefix,
                d.path);
        break;
    case KeepReason::HeuristicReported:
        log_msg("DETECT", "%sleft in place: %s (heuristic verdict, heur_action=report)", prefix,
                d.path);
        break;
    // HostsFile and SystemFolder end here, with the reason protected_place wrote.
    default:
        log_msg("DETECT", "%sleft in place: %s (%s)", prefix, d.path, why);
        break;
    }
}

// What a move leaves behind: the event, the counter, the notification.
static void record_moved(const Detection& d, const char* threat, long r)
{
    char id_text[32];
    // r above 0 is a quarantine id; 0 means the file was deleted, so the event carries "deleted"
    // instead of an id.
    bounded_format(id_text, sizeof(id_text), "%ld", r);
    report_event(TG_MSG_THREAT_QUARANTINED, TG_EVENT_WARNING, threat, d.path,
                 r > 0 ? id_text : "deleted");
    counters_add_detected(1);
    char body[TG_PATH_SIZE + 256];
    bounded_format(body, sizeof(body), "%s\n%s", threat, d.path);
    notify_log_append(r > 0 ? "Threat quarantined" : "Threat deleted", body);
    if (d.verbose)
        log_msg("INFO", " -> %s", r > 0 ? "quarantined" : "deleted");
}

DetectionDone detection_act(const Detection& d, char* threat_buf, size_t threat_size)
{
    // A null threat becomes "". An outcome with no actions (an excluded path, this program's own
    // file) returns Passed without taking the lock.
    const char* threat = d.threat != nullptr ? d.threat : "";
    DetectionDone done = {DetectionResult::Passed, 0, threat};
    const bool delete_policy = quarantine_policy_delete();
    char why[TG_KEPT_WHY_SIZE];
    const DetectionOutcome o =
        detection_outcome(facts_of(d, threat, d.id, delete_policy, why, sizeof(why)));
    if (o.actions == 0)
        return done;

    AcquireSRWLockExclusive(&g_report_lock);
    if (o.actions & kActLog) {
        const std::string line =
            detection_log_line(d.source, threat, d.path, d.pid, d.id != nullptr ? d.id->rule : "");
        if (!line.empty())
            log_msg("DETECT", "%s", line.c_str());
    }
    if (o.actions & kActEvent)
        report_event(TG_MSG_THREAT_DETECTED, TG_EVENT_WARNING, threat, d.path);
    if (o.actions & kActKeep) {
        log_kept(d, o.keep, why);
        done.result = o.keep == KeepReason::ReportOnly ? DetectionResult::ReportedOnly
                                                       : DetectionResult::Kept;
    } else {
        if ((o.actions & kActStopProcess) && d.stop_processes != nullptr)
            d.stop_processes(d.ctx);
        // Only the file that was inspected is moved. When it was written
        // over in the meantime, what is there now may be looked at once
        // more, and handled by its own verdict.
        long r = quarantine_or_delete(d.path, threat, d.id, (o.actions & kActDelete) != 0, d.file);
        // The second look needs a failed move, a reinspect callback, a buffer, and a verdict of 1.
        // Its outcome reuses d's source and report_only with the new threat and identity. The
        // second move passes no handle, so the path is opened afresh. A second outcome with no
        // actions leaves r negative, and the detection ends as Failed.
        FileIdentity again_id = {};
        if (r < 0 && d.reinspect != nullptr && threat_buf != nullptr &&
            d.reinspect(d.path, threat_buf, threat_size, &again_id) == 1) {
            const DetectionOutcome again = detection_outcome(
                facts_of(d, threat_buf, &again_id, delete_policy, why, sizeof(why)));
            done.threat = threat_buf;
            if (again.actions & kActKeep) {
                log_kept(d, again.keep, why);
                // Setting r to 0 only matters for the result checks below, which see Kept first.
                r = 0;
                done.result = DetectionResult::Kept;
            } else if (again.actions != 0) {
                r = quarantine_or_delete(d.path, threat_buf, &again_id,
                                         (again.actions & kActDelete) != 0, nullptr);
            }
        }
        if (done.result == DetectionResult::Kept) {
            // The second look's verdict keeps the file: nothing failed.
        } else if (r < 0) {
            log_msg("ERROR", "quarantine failed: %s", d.path);
            done.result = DetectionResult::Failed;
        } else {
            // done.threat is the second look's threat when one was acted on.
            record_moved(d, done.threat, r);
            done.result = r > 0 ? DetectionResult::Quarantined : DetectionResult::Deleted;
            done.id = r;
        }
    }
    ReleaseSRWLockExclusive(&g_report_lock);

    // The fleet report may wait on the network for its time-outs: it goes
    // after the lock is let go, so that no other thread's detection waits.
    if ((o.actions & kActReport) && g_detect_sink.report_detection != nullptr)
        g_detect_sink.report_detection(threat, d.path, d.id != nullptr ? d.id->rule : "",
                                       d.id != nullptr ? d.id->sha256 : "");
    // kActAlert is absent for report-only scans and for detectors whose row does not alert.
    if (o.actions & kActAlert) {
        const DetectionAlert a = detection_alert(d.source, threat, d.path, d.root, o.keep);
        detection_alert_user(a.title.c_str(), a.text.c_str());
    }
    return done;
}

void detection_alert_user(const char* title, const char* text)
{
    // With no alert entry set, the alert is dropped.
    if (g_detect_sink.alert != nullptr)
        g_detect_sink.alert(title, text);
}
