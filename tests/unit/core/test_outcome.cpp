/*
 * Checks the pure decision helpers shared by every detector. The table-driven test feeds each
 * row's detection facts into detection_outcome and compares the action bitmask and keep reason it
 * returns. Smaller tests pin which detection sources obey exclusions, how a threat name maps to a
 * verdict kind, and which log line and alert text each source produces. A final test covers how a
 * heur_action setting string is read. The helpers keep no state between calls, so the rows and
 * cases can run in any order.
 */
#include "detect/outcome.h"

#include <gtest/gtest.h>

namespace {

using S = DetectSource;
using K = VerdictKind;
using P = PlaceKind;
using R = KeepReason;

// Shorthands for the action sets the rows expect.
const unsigned kSeen = kActLog | kActEvent | kActReport;
// A moved file is also counted and alerted on, on top of the three actions that every seen
// detection gets.
const unsigned kMoved = kSeen | kActQuarantine | kActCount | kActAlert;
// Deletion replaces quarantine but otherwise matches kMoved, so the two sets differ only in their
// quarantine and delete bits.
const unsigned kDeleted = kSeen | kActDelete | kActCount | kActAlert;
// A kept file is alerted on but not counted, so kKept never carries kActCount; this is the set the
// hosts-file and system-folder rows expect.
const unsigned kKept = kSeen | kActKeep | kActAlert;

// One expectation row: the facts go into detection_outcome, and both the action bitmask and the
// keep reason must match.
struct Row {
    const char* name;
    // Rows that give only seven values leave the eighth field, heur_action=report, to its default,
    // so only the heur_action rows near the end turn it on.
    DetectionFacts facts; // source, kind, place, excluded, own image, report only, delete,
                          // heur_action=report
    unsigned want;
    // The keep reason is R::None whenever the file is moved or deleted, and also when nothing at
    // all is done (want 0), as in the excluded and own-image rows.
    KeepReason keep;
};

// clang-format off
const Row kRows[] = {
    // Every scan acts alike; exclusions apply to the scans alone.
    {"on-demand signature", {S::OnDemand, K::Signature, P::Ordinary, false, false, false, false}, kMoved, R::None},
    {"quick test file", {S::Quick, K::TestFile, P::Ordinary, false, false, false, false}, kMoved, R::None},
    {"full heuristic", {S::Full, K::Heuristic, P::Ordinary, false, false, false, false}, kMoved, R::None},
    {"scheduled, delete policy", {S::Scheduled, K::Signature, P::Ordinary, false, false, false, true}, kDeleted, R::None},
    {"scan, excluded", {S::OnDemand, K::TestFile, P::Ordinary, true, false, false, false}, 0, R::None},
    {"scan, own image", {S::Full, K::Heuristic, P::Ordinary, false, true, false, false}, 0, R::None},
    {"scan, report only", {S::OnDemand, K::Signature, P::Ordinary, false, false, true, false}, kSeen | kActKeep, R::ReportOnly},
    {"report only wins over delete", {S::Quick, K::TestFile, P::Ordinary, false, false, true, true}, kSeen | kActKeep, R::ReportOnly},
    // The hosts file stays whatever the verdict; system folders keep
    // heuristic verdicts only.
    {"scan, hosts file signature", {S::Full, K::Signature, P::HostsFile, false, false, false, false}, kKept, R::HostsFile},
    {"scan, system folder heuristic", {S::Full, K::Heuristic, P::SystemFolder, false, false, false, false}, kKept, R::SystemFolder},
    {"scan, system folder signature", {S::Full, K::Signature, P::SystemFolder, false, false, false, false}, kMoved, R::None},
    {"scan, system folder test file", {S::Quick, K::TestFile, P::SystemFolder, false, false, false, false}, kMoved, R::None},
    // The watchers skip the exclusions.
    {"realtime, excluded", {S::Realtime, K::TestFile, P::Ordinary, true, false, false, false}, kMoved, R::None},
    {"realtime, system folder heuristic", {S::Realtime, K::Heuristic, P::SystemFolder, false, false, false, false}, kKept, R::SystemFolder},
    {"realtime, own image", {S::Realtime, K::Heuristic, P::Ordinary, false, true, false, false}, 0, R::None},
    {"usb, excluded", {S::Usb, K::Signature, P::Ordinary, true, false, false, false}, kMoved, R::None},
    {"usb, delete policy", {S::Usb, K::Heuristic, P::Ordinary, false, false, false, true}, kDeleted, R::None},
    // The guards stop the processes first.
    {"process guard", {S::ProcessGuard, K::Signature, P::Ordinary, true, false, false, false}, kMoved | kActStopProcess, R::None},
    {"ransomware behaviour", {S::Ransomware, K::Behaviour, P::Ordinary, false, false, false, false}, kMoved | kActStopProcess, R::None},
    {"ransomware, system folder", {S::Ransomware, K::Heuristic, P::SystemFolder, false, false, false, false}, kMoved | kActStopProcess, R::None},
    {"process guard, system folder heuristic", {S::ProcessGuard, K::Heuristic, P::SystemFolder, false, false, false, false}, kMoved | kActStopProcess, R::None},
    // The hosts file stays whichever detector found it: no guard stops,
    // moves or deletes it.
    {"usb, hosts file", {S::Usb, K::Signature, P::HostsFile, false, false, false, true}, kKept, R::HostsFile},
    {"process guard, hosts file", {S::ProcessGuard, K::Signature, P::HostsFile, false, false, false, false}, kKept, R::HostsFile},
    {"ransomware, hosts file", {S::Ransomware, K::Behaviour, P::HostsFile, false, false, false, true}, kKept, R::HostsFile},
    {"process guard, hosts file heuristic", {S::ProcessGuard, K::Heuristic, P::HostsFile, false, false, false, false}, kKept, R::HostsFile},
    // The hand-off: nobody to alert; a heuristic verdict alone moves nothing.
    {"hand-off signature", {S::Handoff, K::Signature, P::Ordinary, false, false, false, false}, kMoved & ~kActAlert, R::None},
    {"hand-off, delete policy", {S::Handoff, K::TestFile, P::Ordinary, false, false, false, true}, kDeleted & ~kActAlert, R::None},
    {"hand-off heuristic", {S::Handoff, K::Heuristic, P::Ordinary, false, false, false, false}, kSeen | kActKeep, R::HandedOverHeuristic},
    {"hand-off, hosts file", {S::Handoff, K::Signature, P::HostsFile, false, false, false, false}, kSeen | kActKeep, R::HostsFile},
    {"hand-off, excluded", {S::Handoff, K::Signature, P::Ordinary, true, false, false, false}, kMoved & ~kActAlert, R::None},
    {"hand-off, own image", {S::Handoff, K::Signature, P::Ordinary, false, true, false, false}, 0, R::None},
    // heur_action=report: every detector keeps a heuristic verdict's file
    // (alerted, nothing stopped, moved or deleted); other verdicts as before.
    {"on-demand heuristic, report", {S::OnDemand, K::Heuristic, P::Ordinary, false, false, false, false, true}, kKept, R::HeuristicReported},
    {"quick heuristic, report", {S::Quick, K::Heuristic, P::Ordinary, false, false, false, false, true}, kKept, R::HeuristicReported},
    {"full heuristic, report and delete", {S::Full, K::Heuristic, P::Ordinary, false, false, false, true, true}, kKept, R::HeuristicReported},
    {"scheduled heuristic, report", {S::Scheduled, K::Heuristic, P::Ordinary, false, false, false, false, true}, kKept, R::HeuristicReported},
    {"realtime heuristic, report", {S::Realtime, K::Heuristic, P::Ordinary, true, false, false, false, true}, kKept, R::HeuristicReported},
    {"usb heuristic, report", {S::Usb, K::Heuristic, P::Ordinary, false, false, false, true, true}, kKept, R::HeuristicReported},
    {"process guard heuristic, report", {S::ProcessGuard, K::Heuristic, P::Ordinary, false, false, false, false, true}, kKept, R::HeuristicReported},
    {"ransomware heuristic, report", {S::Ransomware, K::Heuristic, P::SystemFolder, false, false, false, false, true}, kKept, R::HeuristicReported},
    {"hand-off heuristic, report", {S::Handoff, K::Heuristic, P::Ordinary, false, false, false, false, true}, kSeen | kActKeep, R::HandedOverHeuristic},
    {"scan signature, report", {S::Full, K::Signature, P::Ordinary, false, false, false, false, true}, kMoved, R::None},
    {"usb test file, report", {S::Usb, K::TestFile, P::Ordinary, false, false, false, false, true}, kMoved, R::None},
    {"process guard signature, report", {S::ProcessGuard, K::Signature, P::Ordinary, false, false, false, false, true}, kMoved | kActStopProcess, R::None},
    {"ransomware behaviour, report", {S::Ransomware, K::Behaviour, P::Ordinary, false, false, false, false, true}, kMoved | kActStopProcess, R::None},
    {"report-only scan heuristic, report", {S::Quick, K::Heuristic, P::Ordinary, false, false, true, false, true}, kSeen | kActKeep, R::ReportOnly},
    {"system folder heuristic, report", {S::Full, K::Heuristic, P::SystemFolder, false, false, false, false, true}, kKept, R::SystemFolder},
    {"excluded scan heuristic, report", {S::OnDemand, K::Heuristic, P::Ordinary, true, false, false, false, true}, 0, R::None},
};
// clang-format on

} // namespace

// Runs every row in kRows and reports failures under the row's name, so a wrong row can be found
// without counting through the table.
TEST(DetectionOutcome, EveryDetectorFollowsItsRow)
{
    for (const Row& r : kRows) {
        const DetectionOutcome o = detection_outcome(r.facts);
        // The whole bitmask is compared, so an extra bit such as kActStopProcess on a scan row
        // fails just as surely as a missing one.
        EXPECT_EQ(o.actions, r.want) << r.name;
        EXPECT_EQ(o.keep, r.keep) << r.name;
    }
}

// Only the four scan sources (on-demand, quick, full, scheduled) honour exclusions; the watchers,
// guards and hand-off ignore them, which matches the excluded rows above.
TEST(DetectionOutcome, OnlyTheScansHonourExclusions)
{
    const struct {
        DetectSource s;
        bool want;
    } cases[] = {{S::OnDemand, true},      {S::Quick, true},       {S::Full, true},
                 {S::Scheduled, true},     {S::Realtime, false},   {S::Usb, false},
                 {S::ProcessGuard, false}, {S::Ransomware, false}, {S::Handoff, false}};
    // On failure the source is printed as its integer value, because the enum has no name output.
    for (const auto& c : cases)
        EXPECT_EQ(source_honours_exclusions(c.s), c.want) << static_cast<int>(c.s);
}

// The prefix checks are case-sensitive: "heur:lower" falls back to Signature. Empty and null names
// also give Signature, so a missing name is treated as a signature hit.
TEST(DetectionOutcome, VerdictKindFromTheThreatName)
{
    const struct {
        const char* threat;
        VerdictKind want;
    } cases[] = {{"EICAR-Test-File", K::TestFile},
                 {"HEUR:DoubleExtension", K::Heuristic},
                 {"Ransomware.Behavior", K::Behaviour},
                 {"Test.Listed", K::Signature},
                 {"heur:lower", K::Signature},
                 {"", K::Signature},
                 {nullptr, K::Signature}};
    // A null threat is printed as "(null)" so the stream never gets a null pointer.
    for (const auto& c : cases)
        EXPECT_EQ(verdict_kind(c.threat), c.want) << (c.threat ? c.threat : "(null)");
}

// Each source has its own log prefix; only the process guard line includes the pid, and only the
// USB alert names the drive.
TEST(DetectionOutcome, LogLinesAndAlertsNameTheDetector)
{
    const struct {
        DetectSource s;
        const char* line;
        const char* title;
        const char* text;
    } cases[] = {
        {S::Quick, "DETECTED threat=T file=C:\\a.exe", "Tallowguard - threat found",
         "Threat quarantined:\nT\nC:\\a.exe"},
        {S::Realtime, "REALTIME DETECTED threat=T file=C:\\a.exe", "Tallowguard - threat found",
         "Threat quarantined:\nT\nC:\\a.exe"},
        {S::Handoff, "DETECTED threat=T file=C:\\a.exe (handed over by a scan)",
         "Tallowguard - threat found", "Threat quarantined:\nT\nC:\\a.exe"},
        {S::ProcessGuard, "RTP process guard: threat=T pid=42 C:\\a.exe",
         "Tallowguard - threat stopped",
         "Malicious process stopped and quarantined:\nT\nC:\\a.exe"},
        {S::Usb, "USB DETECTED threat=T file=C:\\a.exe", "Tallowguard - USB threat",
         "Threat on USB drive E:\\ quarantined:\nT\nC:\\a.exe"},
        {S::Ransomware, "", "Tallowguard - ransomware blocked",
         "Ransomware-like activity blocked:\nC:\\a.exe\nThe suspicious program was stopped and "
         "quarantined."},
    };
    for (const auto& c : cases) {
        // Pid 42 is passed every time, but it shows up only in the ProcessGuard line; the other
        // sources ignore it.
        EXPECT_EQ(detection_log_line(c.s, "T", "C:\\a.exe", 42), c.line);
        // The drive "E:\\" is passed every time, but only the Usb text uses it.
        const DetectionAlert a = detection_alert(c.s, "T", "C:\\a.exe", "E:\\");
        EXPECT_EQ(a.title, c.title);
        EXPECT_EQ(a.text, c.text);
    }
    // The rule ends the DETECTED line; the ransomware heuristic logs its own.
    EXPECT_EQ(detection_log_line(S::Full, "T", "C:\\a.exe", 0, "signatures.db line 3"),
              "DETECTED threat=T file=C:\\a.exe rule=signatures.db line 3");
    EXPECT_EQ(detection_log_line(S::Handoff, "T", "C:\\a.exe", 0, "built-in"),
              "DETECTED threat=T file=C:\\a.exe (handed over by a scan) rule=built-in");
    EXPECT_EQ(detection_log_line(S::ProcessGuard, "T", "C:\\a.exe", 7, "extensions: pdf.exe"),
              "RTP process guard: threat=T pid=7 C:\\a.exe rule=extensions: pdf.exe");
    // An empty rule adds no " rule=" suffix at all, so the line matches the one built without a
    // rule.
    EXPECT_EQ(detection_log_line(S::Realtime, "T", "C:\\a.exe", 0, ""),
              "REALTIME DETECTED threat=T file=C:\\a.exe");
    // Ransomware returns an empty line even when a rule is given, because that heuristic writes
    // its own log entry elsewhere.
    EXPECT_EQ(detection_log_line(S::Ransomware, "T", "C:\\a.exe", 0, "x"), "");
    // A heuristic verdict only reported says so, whichever detector.
    for (DetectSource s : {S::Quick, S::Realtime, S::Usb, S::ProcessGuard}) {
        // Passing R::HeuristicReported replaces the "quarantined" wording for each of these
        // sources, so the alert never claims a file was moved when it was left in place.
        const DetectionAlert a =
            detection_alert(s, "HEUR:X", "C:\\a.exe", "E:\\", R::HeuristicReported);
        EXPECT_EQ(a.title, "Tallowguard - suspicious file");
        EXPECT_EQ(a.text, "Suspicious file reported, left in place:\nHEUR:X\nC:\\a.exe");
    }
    // A long path is cut: 220 bytes for the scans, 511 for the guards.
    const std::string long_path(2000, 'x');
    // A 2000-byte path makes the text overflow, so its length shows the cap: 220 bytes for a scan
    // source. A null drive is accepted for sources that do not use one.
    EXPECT_EQ(detection_alert(S::Full, "T", long_path.c_str(), nullptr).text.size(), 220u);
    // The Usb source falls under the larger 511-byte cap of the guards and watchers.
    EXPECT_EQ(detection_alert(S::Usb, "T", long_path.c_str(), "E:\\").text.size(), 511u);
}

// heur_action_is_report matches "report" in any letter case but only as the whole value: a
// trailing blank, a longer word, empty or null give false.
TEST(DetectionOutcome, HeurActionValues)
{
    const struct {
        const char* value;
        bool report;
    } cases[] = {{"report", true},      {"REPORT", true},   {"Report", true},
                 {"quarantine", false}, {"", false},        {nullptr, false},
                 {"report ", false},    {"reports", false}, {"delete", false}};
    for (const auto& c : cases)
        EXPECT_EQ(heur_action_is_report(c.value), c.report) << (c.value ? c.value : "(null)");
}
