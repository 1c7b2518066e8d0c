/*
 * Tests for the dashboard, settings-form, bug-report and quarantine-list helpers. Each helper is
 * called directly with fixed inputs and checked against exact text or values. Most tests are
 * table-driven: a local array of cases runs through a loop, and the value streamed after each
 * expectation names the failing case. The text helpers write into char buffers sized by the
 * caller, so several tests pass small buffers on purpose to pin down how output is cut or falls
 * back. The settings tests share one baseline form, an unmanaged context and an empty PIN, so each
 * case changes only the field under test.
 */
#include "ui/bugdiag.h"
#include "ui/dashboard.h"
#include "ui/quarlist.h"
#include "ui/settingsform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// One expected rendering of a count: the signed value and the exact text dash_format_count must
// write for it.
struct CountCase {
    long value;
    const char* text;
};

} // namespace

TEST(DashboardCount, ThousandsSeparatorsAndSign)
{
    // The cases cover zero, both sides of the 1,000 grouping boundary with each sign, and both
    // ends of the 32-bit range. The last row is written as -2147483647L - 1 so that it stays a
    // long expression, because the positive literal 2147483648 does not fit a 32-bit long.
    const CountCase cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {-1000, "-1,000"},
        {-999, "-999"},
        {123456, "123,456"},
        {1234567, "1,234,567"},
        {-1234567, "-1,234,567"},
        {2147483647L, "2,147,483,647"},
        {-2147483647L - 1, "-2,147,483,648"},
    };
    for (const CountCase& c : cases) {
        char out[TG_COUNT_TEXT_SIZE];
        dash_format_count(out, sizeof(out), c.value);
        // Streaming c.value names the row that failed.
        EXPECT_STREQ(out, c.text) << c.value;
    }
    // The extremes of a 64-bit long still fit 32 bytes; where long is 32
    // bits this is the same case as above.
    char out[TG_COUNT_TEXT_SIZE];
    // Only the sign and the terminator position are checked, and both hold whether long is 32 or
    // 64 bits.
    dash_format_count(out, sizeof(out), LONG_MIN);
    EXPECT_EQ(out[0], '-');
    EXPECT_LT(strlen(out), sizeof(out));
}

TEST(DashboardCount, FallsBackToPlainWhenGroupedTextDoesNotFit)
{
    // With 8 bytes the grouped text cannot fit, but the 7 plain digits plus the terminator can, so
    // the helper writes the ungrouped digits instead of a cut grouped form.
    char small[8];
    dash_format_count(small, sizeof(small), 1234567); // "1,234,567" needs 10 bytes
    EXPECT_STREQ(small, "1234567");
    char tiny[4];
    // Grouped "-1,000" needs 7 bytes and plain "-1000" needs 6. With only 4 bytes neither fits, so
    // the plain form is cut to three characters plus the terminator.
    dash_format_count(tiny, sizeof(tiny), -1000);
    EXPECT_STREQ(tiny, "-10"); // plain "%ld", cut, never overrun
}

TEST(DashboardText, StatusAndHeading)
{
    // With the first flag set the paused wording is expected. With it clear, the second flag picks
    // between the wording for realtime off by policy and the fully protected wording.
    EXPECT_STREQ(dash_status_text(true, false), "\xE2\x97\x8F Protection paused by you");
    EXPECT_STREQ(dash_status_text(false, false), "\xE2\x97\x8F Protected (realtime off by policy)");
    EXPECT_STREQ(dash_status_text(false, true), "\xE2\x97\x8F You\xE2\x80\x99re protected");
    // The managed suffix appears only for the exact text "1". "0", null and "1 " with a trailing
    // space all give the bare heading, so the value is compared whole and is not trimmed.
    EXPECT_STREQ(dash_protection_heading("1"),
                 "PROTECTION  \xE2\x80\x94  managed by your fleet administrator");
    EXPECT_STREQ(dash_protection_heading("0"), "PROTECTION");
    EXPECT_STREQ(dash_protection_heading(nullptr), "PROTECTION");
    EXPECT_STREQ(dash_protection_heading("1 "), "PROTECTION");
}

TEST(DashboardNextScan, SearchesFromTodayWithTheScheduleRule)
{
    // 2024-03-06 is a Wednesday.
    const LocalTime wed_0100 = {2024, 3, 6, 1, 0, 0, 3};
    // Same day at 02:00, the slot the cases below expect when the time is empty or null. A slot
    // equal to the current time counts as already reached.
    const LocalTime wed_0200 = {2024, 3, 6, 2, 0, 0, 3};
    // Each case holds the days, time and frequency strings, the current time, whether a slot must
    // be found, and the expected month, day, hour, minute and weekday. As the cases show, weekdays
    // run from 0 for Sunday to 6 for Saturday. An empty or null time reads as 02:00, and a null
    // frequency behaves as weekly. The "0,6" weekly case picks the nearer Saturday, three days on.
    // Empty days, an hour of 25 and day 9 each find nothing.
    struct Case {
        const char* days;
        const char* time;
        const char* freq;
        LocalTime now;
        bool found;
        int month, day, hour, minute, weekday;
    } cases[] = {
        {"3", "", "", wed_0100, true, 3, 6, 2, 0, 3},            // today, slot still ahead
        {"3", nullptr, nullptr, wed_0200, true, 3, 13, 2, 0, 3}, // slot reached: next week
        {"3", "01:59", "weekly", wed_0200, true, 3, 13, 1, 59, 3},
        {"0,6", "23:30", "weekly", wed_0100, true, 3, 9, 23, 30, 6},
        {"1", "02:00", "monthly", wed_0100, true, 4, 1, 2, 0, 1},   // first Monday in days 1..7
        {"1", "02:00", "biweekly", wed_0100, true, 3, 18, 2, 0, 1}, // 11th: odd ISO week
        {"0", "02:00", "monthly", wed_0100, true, 4, 7, 2, 0, 0},   // 32 days on
        {"", "02:00", "weekly", wed_0100, false, 0, 0, 0, 0, 0},
        {"3", "25:00", "weekly", wed_0100, false, 0, 0, 0, 0, 0},
        {"9", "02:00", "weekly", wed_0100, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        LocalTime when = {};
        // Only the frequency is guarded against null in this message, because it is the only field
        // some rows leave null.
        bool found = dash_next_scan(c.days, c.time, c.freq, c.now, &when);
        // ASSERT ends the test on a mismatch, so the field checks never read a when that the call
        // did not fill.
        ASSERT_EQ(found, c.found) << c.days << " " << (c.freq ? c.freq : "(null)");
        if (!found)
            continue;
        EXPECT_EQ(when.month, c.month) << c.days << " " << c.freq;
        EXPECT_EQ(when.day, c.day) << c.days << " " << c.freq;
        EXPECT_EQ(when.hour, c.hour);
        EXPECT_EQ(when.minute, c.minute);
        EXPECT_EQ(when.weekday, c.weekday);
    }
}

// With no sync time, whether null or empty, the feed part reads as pending. Passing a next-scan
// time appends a separator and the weekday name with hh:mm (weekday 6 is shown as Sat).
TEST(DashboardFeedLine, FeedAndNextScan)
{
    char out[TG_DASH_FEED_LINE_SIZE];
    dash_feed_line(out, sizeof(out), "", nullptr);
    EXPECT_STREQ(out, "Threat feed: will sync shortly after start");
    dash_feed_line(out, sizeof(out), nullptr, nullptr);
    EXPECT_STREQ(out, "Threat feed: will sync shortly after start");
    const LocalTime next = {2024, 3, 9, 23, 5, 0, 6};
    dash_feed_line(out, sizeof(out), "2024-03-06 10:00:00", &next);
    EXPECT_STREQ(out, "Threat feed synced 2024-03-06 10:00:00   \xC2\xB7   Next scan: Sat 23:05");
    dash_feed_line(out, sizeof(out), "", &next);
    EXPECT_STREQ(out,
                 "Threat feed: will sync shortly after start   \xC2\xB7   Next scan: Sat 23:05");
    // Twelve bytes hold eleven characters, and the first eleven of the synced line happen to be
    // the two words before " synced", so the result is a clean prefix.
    char small[12];
    dash_feed_line(small, sizeof(small), "x", &next);
    EXPECT_STREQ(small, "Threat feed");
}

// A scan line has five '|' fields: ISO timestamp, kind, seconds, files and threats. The T and the
// seconds are dropped from the timestamp. The kind is left-aligned in 10 columns and the duration
// number is right-aligned in 4: "full" plus 6 pad spaces, then "   1", makes the 9 spaces shown.
// Under 60 seconds the duration stays in seconds; otherwise it is shown in whole minutes rounded
// down (61 gives 1 min, 3599 gives 59 min). A trailing CR is removed, and a line without five
// fields is copied unchanged.
TEST(DashboardRecentScans, LineFormats)
{
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"2024-03-09T07:05:02|quick|59|1200|0",
         "2024-03-09 07:05  quick       59 sec  1200 files  0 threats"},
        {"2024-03-09T07:05:02|full|61|5|2",
         "2024-03-09 07:05  full         1 min  5 files  2 threats"},
        {"2024-03-09T07:05:02|scheduled|3599|5|2",
         "2024-03-09 07:05  scheduled   59 min  5 files  2 threats"},
        {"2024-03-09T07:05:02|custom|0|0|0\r",
         "2024-03-09 07:05  custom       0 sec  0 files  0 threats"},
        {"not a scan line", "not a scan line"},
        {"a|b|c|d", "a|b|c|d"},
    };
    for (const Case& c : cases) {
        char out[TG_DASH_LINE_SIZE];
        dash_scan_line(out, sizeof(out), c.line);
        EXPECT_STREQ(out, c.shown) << c.line;
    }
}

// The return value is the number of rows filled. The rows are the newest TG_DASH_RECENT_SCANS
// lines, oldest first.
TEST(DashboardRecentScans, NewestEightOldestFirst)
{
    char out[TG_DASH_RECENT_SCANS][TG_DASH_LINE_SIZE];
    EXPECT_EQ(dash_recent_scans(nullptr, 0, out), 0u);
    // Bare CR and LF characters produce no rows: blank lines are skipped, not stored as empty
    // rows.
    EXPECT_EQ(dash_recent_scans("\n\r\n\n", 5, out), 0u);

    // Eleven CRLF lines plus one blank line after the fifth. The blank line is not counted, so the
    // newest eight are the lines numbered 4 to 11, with 4 in slot 0.
    std::string log;
    for (int i = 1; i <= 11; i++) {
        log += "2024-03-" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
               "T10:00:00|quick|" + std::to_string(i) + "|1|0\r\n";
        if (i == 5)
            log += "\n"; // an empty line is skipped
    }
    ASSERT_EQ(dash_recent_scans(log.data(), log.size(), out), 8u);
    EXPECT_STREQ(out[0], "2024-03-04 10:00  quick        4 sec  1 files  0 threats");
    EXPECT_STREQ(out[7], "2024-03-11 10:00  quick       11 sec  1 files  0 threats");

    std::string three = "x\ny\nz"; // the last line without its break
    ASSERT_EQ(dash_recent_scans(three.data(), three.size(), out), 3u);
    EXPECT_STREQ(out[0], "x");
    EXPECT_STREQ(out[2], "z");

    // A line longer than the 160-byte buffer is read as two pieces.
    std::string longline(200, 'a');
    ASSERT_EQ(dash_recent_scans(longline.data(), longline.size(), out), 2u);
    // 159 characters plus the terminator fill the first row, and the remaining 41 become a second
    // row.
    EXPECT_EQ(strlen(out[0]), 159u);
    EXPECT_EQ(strlen(out[1]), 41u);
}

namespace {

// Baseline form that the settings tests edit one field at a time. Passing it as both the old and
// the new values represents an unchanged form.
SettingsValues form()
{
    SettingsValues v;
    v.scan_days = "1,3";
    v.scan_time = "02:00";
    v.scan_freq = "weekly";
    v.scan_interval_hours = "6";
    v.exclusions = "D:\\Builds;*.iso";
    v.quar_action = "quarantine";
    v.heur_action = "quarantine";
    v.rw_sensitivity = "normal";
    return v;
}

// No key group is held by policy.
const SettingsManaged kFree = {false, false, false};
// PIN flag clear and all three PIN strings empty.
const SettingsPin kNoPin = {false, "", "", ""};

} // namespace

TEST(SettingsForm, DaysAndParsing)
{
    // Day lists become a mask with bit n for weekday n, so "1, 3" sets bits 1 and 3 (0x0A).
    // Separated only by a space, "1 3" yields day 1 alone. Going the other way, mask 0x41 (bits 0
    // and 6) is written as "0,6", and an empty mask as an empty string.
    EXPECT_EQ(settings_days_mask("1, 3"), 0x0Au);
    EXPECT_EQ(settings_days_mask("1 3"), 0x02u); // the schedule's own rule
    EXPECT_EQ(settings_days_mask(""), 0u);
    EXPECT_EQ(settings_days_text(0x41u), "0,6");
    EXPECT_EQ(settings_days_text(0), "");

    // The hour may have one digit but the minutes need two. Surrounding spaces are trimmed. An
    // accepted time comes back as hh:mm, so "2:05" becomes "02:05". An hour of 24, minute 60, a
    // sign, a three-digit hour and trailing text are all refused.
    struct {
        const char* text;
        const char* normalised; // null: refused
    } times[] = {{"2:05", "02:05"},   {" 23:59 ", "23:59"}, {"00:00", "00:00"}, {"24:00", nullptr},
                 {"12:60", nullptr},  {"1:5", nullptr},     {"-1:00", nullptr}, {"", nullptr},
                 {"123:00", nullptr}, {"12:00x", nullptr}};
    for (const auto& t : times) {
        std::string n;
        EXPECT_EQ(settings_parse_time(t.text, &n), t.normalised != nullptr) << t.text;
        if (t.normalised != nullptr) {
            EXPECT_EQ(n, t.normalised);
        }
    }
    long h = 0;
    // The interval accepts 1 to 168 with a leading space. Zero, 169, an empty string, a unit
    // suffix, a sign and 1000 are all refused.
    EXPECT_TRUE(settings_parse_interval(" 168", &h));
    EXPECT_EQ(h, 168);
    for (const char* bad : {"0", "169", "", "6h", "-1", "1000"})
        EXPECT_FALSE(settings_parse_interval(bad, &h)) << bad;
}

TEST(SettingsForm, Exclusions)
{
    // An empty result means the list is accepted; any text is an error message.
    EXPECT_EQ(settings_check_exclusions(""), "");
    // Spaces around entries and empty entries between semicolons are accepted.
    EXPECT_EQ(settings_check_exclusions(" C:\\a ; *.iso;;"), "");
    EXPECT_NE(settings_check_exclusions("C:\\a\nD:\\b"), "");
    EXPECT_NE(settings_check_exclusions(std::string(261, 'a')), "");
    // One entry may be 260 characters but not 261.
    EXPECT_EQ(settings_check_exclusions(std::string(260, 'a')), "");
    std::string many;
    for (int i = 0; i < 129; i++)
        many += "a;";
    // 129 entries are one too many, even though each entry is a single character.
    EXPECT_NE(settings_check_exclusions(many), "");
    EXPECT_NE(settings_check_exclusions(std::string(1012, ';')), ""); // the line would not fit
}

TEST(SettingsForm, WritesOnlyChangedValidKeys)
{
    SettingsValues edited = form();
    // Only days, time, sensitivity and heur_action are edited, yet five keys are written.
    // scan_freq is written along with the other schedule keys even though it is unchanged. The
    // writes follow a fixed key order rather than the order of the edits, and the time is stored
    // normalised (3:07 becomes 03:07).
    edited.scan_days = "0,6";
    edited.scan_time = "3:07";
    edited.rw_sensitivity = "aggressive";
    edited.heur_action = "report";
    SettingsPlan p = settings_plan(form(), edited, kFree, kNoPin);
    ASSERT_TRUE(p.ok) << p.message;
    ASSERT_EQ(p.writes.size(), 5u);
    EXPECT_EQ(p.writes[0], std::make_pair(std::string("scan_days"), std::string("0,6")));
    EXPECT_EQ(p.writes[1], std::make_pair(std::string("scan_time"), std::string("03:07")));
    EXPECT_EQ(p.writes[2].first, "scan_freq");
    EXPECT_EQ(p.writes[3], std::make_pair(std::string("heur_action"), std::string("report")));
    EXPECT_EQ(p.writes[4],
              std::make_pair(std::string("rw_sensitivity"), std::string("aggressive")));
    EXPECT_FALSE(p.verify_current_pin);
    EXPECT_FALSE(p.set_new_pin);

    // An unchanged form is still ok, but it has no writes and carries a message saying so.
    SettingsPlan none = settings_plan(form(), form(), kFree, kNoPin);
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.writes.empty());
    EXPECT_EQ(none.message, "Nothing was changed.");
}

TEST(SettingsForm, RefusesInvalidAndManaged)
{
    struct Case {
        void (*edit)(SettingsValues*);
        SettingsManaged managed;
        const char* expect; // a word of the message
    } cases[] = {
        {[](SettingsValues* v) { v->scan_time = "25:00"; }, kFree, "hh:mm"},
        {[](SettingsValues* v) { v->scan_freq = "daily"; }, kFree, "weekly"},
        {[](SettingsValues* v) { v->scan_interval_hours = "0"; }, kFree, "1 to 168"},
        {[](SettingsValues* v) { v->quar_action = "burn"; }, kFree, "quarantine or delete"},
        {[](SettingsValues* v) { v->rw_sensitivity = "max"; }, kFree, "aggressive"},
        {[](SettingsValues* v) { v->heur_action = "delete"; }, kFree, "quarantine or report"},
        {[](SettingsValues* v) { v->scan_days = "2"; },
         {false, true, false},
         "schedule is managed"},
        {[](SettingsValues* v) { v->exclusions = ""; },
         {false, false, true},
         "exclusions are managed"},
        {[](SettingsValues* v) { v->scan_interval_hours = "12"; }, {true, false, false}, "managed"},
        {[](SettingsValues* v) { v->quar_action = "delete"; }, {true, false, false}, "managed"},
        {[](SettingsValues* v) { v->heur_action = "report"; }, {true, false, false}, "managed"},
    };
    for (const Case& c : cases) {
        SettingsValues edited = form();
        c.edit(&edited);
        SettingsPlan p = settings_plan(form(), edited, c.managed, kNoPin);
        EXPECT_FALSE(p.ok) << c.expect;
        EXPECT_TRUE(p.writes.empty() || !p.ok);
        EXPECT_NE(p.message.find(c.expect), std::string::npos) << p.message;
    }
    // Managed keys that are left alone do not stop other changes.
    SettingsValues edited = form();
    edited.rw_sensitivity = "off";
    // The schedule and exclusions are managed but left as they were, so the sensitivity change
    // still goes through.
    EXPECT_TRUE(settings_plan(form(), edited, {false, true, true}, kNoPin).ok);
}

TEST(SettingsForm, Pin)
{
    SettingsValues edited = form();
    edited.quar_action = "delete";
    // With the PIN flag set, changing quar_action needs the current PIN. Once the PIN is supplied,
    // the plan asks for it to be verified.
    SettingsPin pin = {true, "", "", ""};
    SettingsPlan p = settings_plan(form(), edited, kFree, pin);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.message.find("current PIN"), std::string::npos);
    pin.current = "1234";
    p = settings_plan(form(), edited, kFree, pin);
    EXPECT_TRUE(p.ok);
    EXPECT_TRUE(p.verify_current_pin);

    // A new PIN must match its confirmation; this pair differs in the last digit.
    SettingsPin change = {false, "", "9876", "9875"};
    EXPECT_FALSE(settings_plan(form(), form(), kFree, change).ok);
    change.confirm = "9876";
    p = settings_plan(form(), form(), kFree, change);
    EXPECT_TRUE(p.ok);
    EXPECT_TRUE(p.set_new_pin);
    EXPECT_FALSE(p.verify_current_pin);
    // A new PIN may be up to 64 characters; 65 is refused. Setting a new PIN while the flag is set
    // also asks to verify the current PIN.
    SettingsPin longpin = {false, "", std::string(65, '1'), std::string(65, '1')};
    EXPECT_FALSE(settings_plan(form(), form(), kFree, longpin).ok);
    SettingsPin maxpin = {true, "old", std::string(64, '1'), std::string(64, '1')};
    p = settings_plan(form(), form(), kFree, maxpin);
    EXPECT_TRUE(p.ok && p.set_new_pin && p.verify_current_pin);
}

TEST(BugDiagnostics, HeaderAndNewestLogLinesWithinTheBudget)
{
    // The header is version, mode, OS build and signature count, with the count grouped by commas
    // (12345 is shown as 12,345). When there is no log, a placeholder line takes the place of the
    // log lines.
    const BugDiagFacts facts = {"1.4.4", "tray", "10.0.19045", 12345};
    std::string none = bug_diagnostics(facts, nullptr, 0);
    EXPECT_EQ(none, "Tallowguard 1.4.4\nMode: tray\nWindows: 10.0.19045\nSignatures loaded: "
                    "12,345\nLast log lines:\n(no log today)\n");

    std::string log;
    for (int i = 0; i < 100; i++)
        log += "2024-03-09 10:00:00 [INFO] line " + std::to_string(i) + "\r\n";
    std::string d = bug_diagnostics(facts, log.data(), log.size());
    EXPECT_EQ(d.find("line 59\n"), std::string::npos);
    EXPECT_NE(d.find("line 60\n"), std::string::npos); // the newest 40
    EXPECT_NE(d.find("line 99\n"), std::string::npos);
    EXPECT_EQ(d.find('\r'), std::string::npos);

    // Long lines full of backslashes: the oldest go until it fits escaped.
    std::string heavy;
    for (int i = 0; i < 40; i++)
        heavy += "[INFO] scan C:\\Users\\a\\b\\c\\d\\e\\f\\g\\h " + std::to_string(i) + "\n";
    d = bug_diagnostics(facts, heavy.data(), heavy.size());
    EXPECT_LE(bug_escaped_size(d), TG_BUG_DIAG_MAX_ESCAPED);
    // The newest line survives and the oldest is dropped.
    EXPECT_NE(d.find(" 39\n"), std::string::npos);
    EXPECT_EQ(d.find(" 0\n"), std::string::npos);

    // 5000 quotes form a single line that is far over the budget once escaped. The result still
    // fits the budget and keeps some quotes, so an oversized lone line is cut rather than left
    // out.
    std::string huge(5000, '"');
    d = bug_diagnostics(facts, huge.data(), huge.size());
    EXPECT_LE(bug_escaped_size(d), TG_BUG_DIAG_MAX_ESCAPED);
    EXPECT_NE(d.find("\"\"\""), std::string::npos);
}

TEST(QuarantineRows, RecordsInFileOrder)
{
    // Records are id|date|path|threat with an optional |rule. Lines that do not parse and blank
    // lines yield no row, the CR of a CRLF ending is removed, and the final line needs no line
    // break.
    const std::string db = "3|2024-03-09 10:00:00|C:\\a\\x.exe|EICAR-Test\r\n"
                           "garbage line\n"
                           "7|2024-03-10 11:00:00|C:\\b|c.doc.exe|HEUR:DoubleExtension\n"
                           "\n"
                           "9|2024-03-11 12:00:00|C:\\d.exe|Name|with|bars";
    std::vector<QuarRow> rows = quar_rows(db.data(), db.size());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 3);
    EXPECT_EQ(rows[0].date, "2024-03-09 10:00:00");
    EXPECT_EQ(rows[0].path, "C:\\a\\x.exe");
    EXPECT_EQ(rows[0].threat, "EICAR-Test");
    EXPECT_EQ(rows[0].rule, "");
    // The third field ends at the third '|', the threat at the fourth; the
    // rule is the rest.
    EXPECT_EQ(rows[1].path, "C:\\b");
    EXPECT_EQ(rows[1].threat, "c.doc.exe");
    EXPECT_EQ(rows[1].rule, "HEUR:DoubleExtension");
    EXPECT_EQ(rows[2].id, 9);
    EXPECT_EQ(rows[2].threat, "Name");
    EXPECT_EQ(rows[2].rule, "with|bars");
    // Null input with zero length gives no rows.
    EXPECT_TRUE(quar_rows(nullptr, 0).empty());
}
