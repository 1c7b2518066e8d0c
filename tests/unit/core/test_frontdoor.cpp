/*
 * Exercises the front-door helpers: joining and computing install, data and shortcut paths,
 * choosing the command-line action and reading the enrol-secret option. It covers the log pipeline
 * from line formatting through the daily size cap to folding repeated lines into summaries. The
 * repeat tests drive one LogRepeat across many log_repeat_step calls with explicit tick values, so
 * each assertion depends on the lines and times fed before it. The file ends with the notification
 * log's escape, parse and rewrite, the bounded copy and format helpers, and event-log insertion
 * strings.
 */
#include "common/eventlog.h"
#include "common/limits.h"
#include "common/logline.h"
#include "common/notifylog.h"
#include "common/paths.h"
#include "common/text.h"
#include "frontdoor/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Paths, JoinRule)
{
    // 16 bytes leave room for 15 characters, so the last case is cut to "C:\long\path\fi".
    char out[16];
    struct Case {
        const char* a;
        const char* b;
        const char* expect;
    } cases[] = {{"C:\\x", "y", "C:\\x\\y"},
                 {"C:\\x\\", "y", "C:\\x\\y"},
                 {"C:/x/", "y", "C:/x/y"},
                 {"", "y", "y"},
                 {"C:\\long\\path", "file.txt", "C:\\long\\path\\fi"}};
    // One separator is added unless the first part already ends in a backslash or slash, which is
    // kept as given; an empty first part yields the second alone.
    for (const Case& c : cases) {
        path_join(out, sizeof(out), c.a, c.b);
        EXPECT_STREQ(out, c.expect);
    }
    // The truncating join returns true, the same convention bounded_copy uses when it cuts.
    EXPECT_TRUE(path_join(out, sizeof(out), "C:\\long\\path", "file.txt"));
}

TEST(Paths, FallbacksWhenShellFoldersFail)
{
    Paths p;
    // With every shell folder empty and no drive, each location falls back to fixed defaults on
    // C:, and the start-menu folder is left empty.
    PathInputs none{"", "", "", "", nullptr};
    paths_compute(none, false, &p);
    EXPECT_STREQ(p.data_dir, "C:\\ProgramData\\Tallowguard");
    EXPECT_STREQ(p.installed_exe, "C:\\Program Files\\Tallowguard\\Tallowguard.exe");
    EXPECT_STREQ(p.start_menu_dir, "");

    PathInputs drive{"", "", "", "", "D:"};
    paths_compute(drive, true, &p); // per-user without local app data: machine folder
    EXPECT_STREQ(p.data_dir, "D:\\ProgramData\\Tallowguard");
    EXPECT_STREQ(p.program_files, "D:\\Program Files");

    // A ten-character drive string is not used; the result matches the no-drive case.
    PathInputs oversized{"", "", "", "", "ABCDEFGHIJ"};
    paths_compute(oversized, false, &p);
    EXPECT_STREQ(p.data_dir, "C:\\ProgramData\\Tallowguard");
}

TEST(Paths, PerUserAndMachineLocations)
{
    Paths p;
    PathInputs in{"C:\\PF", "C:\\PD", "C:\\Users\\u\\AppData\\Local", "C:\\SM", nullptr};
    // With the per-user flag set, data lives under the local app-data folder; with it cleared,
    // under the program-data folder.
    paths_compute(in, true, &p);
    EXPECT_STREQ(p.data_dir, "C:\\Users\\u\\AppData\\Local\\Tallowguard");
    EXPECT_STREQ(p.quarantine_db, "C:\\Users\\u\\AppData\\Local\\Tallowguard\\quarantine.db");
    EXPECT_STREQ(p.start_menu_dir, "C:\\SM\\Tallowguard");
    paths_compute(in, false, &p);
    EXPECT_STREQ(p.config_ini, "C:\\PD\\Tallowguard\\config.ini");
    EXPECT_STREQ(p.logs_dir, "C:\\PD\\Tallowguard\\logs");
    EXPECT_STREQ(p.quarantine_dir, "C:\\PD\\Tallowguard\\quarantine");
}

TEST(Cli, SelectionOrderAndOperands)
{
    // Options match case-insensitively and whole. No argument means Setup, while a missing
    // operand, an unknown name or a longer name gives Usage. An empty operand still counts,
    // --apply-update needs two operands, and extra operands after --quarantine-list are ignored.
    struct Case {
        std::vector<const char*> args;
        CliAction expect;
    } cases[] = {
        {{"tg"}, CliAction::Setup},
        {{"tg", "--INSTALL"}, CliAction::Setup},
        {{"tg", "--TRAY"}, CliAction::Tray},
        {{"tg", "--Service"}, CliAction::Service},
        {{"tg", "--scan"}, CliAction::Usage},
        {{"tg", "--scan", "C:\\x"}, CliAction::Scan},
        {{"tg", "--set-mode"}, CliAction::Usage},
        {{"tg", "--set-mode", "tray"}, CliAction::SetMode},
        {{"tg", "--set-server", ""}, CliAction::SetServer},
        {{"tg", "--set-server"}, CliAction::Usage},
        {{"tg", "--apply-update", "1"}, CliAction::Usage},
        {{"tg", "--apply-update", "1", "x"}, CliAction::ApplyUpdate},
        {{"tg", "--quarantine-restore", "3"}, CliAction::QuarantineRestore},
        {{"tg", "--quarantine-delete"}, CliAction::Usage},
        {{"tg", "--quarantine-list", "extra"}, CliAction::QuarantineList},
        {{"tg", "--allow"}, CliAction::Usage},
        {{"tg", "--ALLOW", "C:\\x.exe"}, CliAction::Allow},
        {{"tg", "--allow-list"}, CliAction::AllowList},
        {{"tg", "--allow-remove"}, CliAction::Usage},
        {{"tg", "--allow-remove", "ab"}, CliAction::AllowRemove},
        {{"tg", "--allowx", "ab"}, CliAction::Usage},
        {{"tg", "--help"}, CliAction::Usage},
        {{"tg", ""}, CliAction::Usage},
    };
    // Each failure is labelled with its first argument, or "(none)" when only the program name is
    // given.
    for (const Case& c : cases)
        EXPECT_EQ(cli_select(static_cast<int>(c.args.size()), c.args.data()), c.expect)
            << (c.args.size() > 1 ? c.args[1] : "(none)");
}

TEST(Cli, PerUserDecision)
{
    // The answer turns on the option and both flags: --status gives opposite results as the first
    // flag changes, and a null option gives false.
    EXPECT_TRUE(cli_per_user("--tray", true, false));
    EXPECT_FALSE(cli_per_user("--NOTIFY", false, true));
    EXPECT_FALSE(cli_per_user("--service", false, true));
    EXPECT_FALSE(cli_per_user("--status", true, true));
    EXPECT_TRUE(cli_per_user("--status", false, true));
    EXPECT_FALSE(cli_per_user(nullptr, false, false));
}

TEST(Cli, EnrolSecretOption)
{
    // first is the index where options begin, just past the action and its operand.
    struct Case {
        std::vector<const char*> argv;
        int first;
        bool ok;
        const char* secret;
    } cases[] = {
        {{"tg", "--install"}, 2, true, ""},
        {{"tg", "--install", "--enrol-secret", "k3y"}, 2, true, "k3y"},
        {{"tg", "--install", "--ENROL-SECRET", "k3y"}, 2, true, "k3y"},
        {{"tg", "--set-server", "http://a", "--enrol-secret", "k"}, 3, true, "k"},
        {{"tg", "--set-server", "http://a"}, 3, true, ""},
        {{"tg", "--install", "--enrol-secret"}, 2, false, ""},
        {{"tg", "--install", "--enrol-secretx", "k"}, 2, false, ""},
        {{"tg", "--install", "k3y"}, 2, false, ""},
        {{"tg", "--install", "--enrol-secret", "k", "extra"}, 2, false, ""},
    };
    for (const Case& c : cases) {
        // Preset so a successful call must overwrite it, including with empty text when no secret
        // is given; a missing value, a misspelt option, a bare word or anything after the value
        // makes the call fail.
        std::string secret = "stale";
        EXPECT_EQ(
            cli_enrol_secret(static_cast<int>(c.argv.size()), c.argv.data(), c.first, &secret),
            c.ok)
            << c.argv.back();
        // A failed call's secret is left unchecked.
        if (c.ok) {
            EXPECT_EQ(secret, c.secret);
        }
    }
}

TEST(LogLine, FormatAndCut)
{
    LocalTime t{2026, 1, 2, 3, 4, 5, 5};
    EXPECT_EQ(log_format_line(t, "INFO", "engine: hello"),
              "[2026-01-02 03:04:05] [INFO] engine: hello\n");
    EXPECT_EQ(log_format_echo("WARN", "x"), "[WARN] x\n");
    // A 5000-byte message is cut to 4095 bytes, and the line still ends in its own newline.
    std::string longmsg(5000, 'm');
    std::string line = log_format_line(t, "INFO", longmsg.c_str());
    EXPECT_EQ(line.size(), std::string("[2026-01-02 03:04:05] [INFO] ").size() + 4095 + 1);
    EXPECT_EQ(line.back(), '\n');
    // A message never makes lines of its own, nor writes control characters.
    EXPECT_EQ(log_format_echo("WARN", "feed: a\nb\r[DETECT] x\x1b[2J\tend\x7f"),
              "[WARN] feed: a\\x0ab\\x0d[DETECT] x\\x1b[2J\tend\\x7f\n");
    const std::string breaks(3000, '\n');
    line = log_format_echo("INFO", breaks.c_str());
    // Each newline becomes four bytes, so the cut lands at 4092, which is 1023 whole escapes,
    // below 4095 rather than splitting one; the only real newline left is the terminator.
    EXPECT_EQ(line.size(), std::string("[INFO] ").size() + 4092 + 1);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    char name[64];
    // The file is named by t's day inside the given folder.
    log_file_name(name, sizeof(name), "C:\\d\\logs", t);
    EXPECT_STREQ(name, "C:\\d\\logs\\tallowguard-2026-01-02.log");
}

// A day's log stops just below its bound, and says so once.
TEST(LogLine, ADaysLogStopsBelowItsBoundWithOneWarning)
{
    // Lines are written while the day's size stays below mark. The line that reaches or crosses it
    // is written with a warning, and once the size is at or past mark everything is dropped, even
    // far beyond the bound. For example, mark-101 plus 100 ends one short: Write; mark-100 plus
    // 100 reaches it: WriteAndWarn.
    const unsigned long long mark = TG_LOG_DAY_MAX - 8192;
    EXPECT_EQ(log_cap(0, 100), LogCap::Write);
    EXPECT_EQ(log_cap(mark - 101, 100), LogCap::Write);
    EXPECT_EQ(log_cap(mark - 100, 100), LogCap::WriteAndWarn);
    EXPECT_EQ(log_cap(mark - 1, 4200), LogCap::WriteAndWarn);
    EXPECT_EQ(log_cap(mark, 1), LogCap::Drop);
    EXPECT_EQ(log_cap(TG_LOG_DAY_MAX * 2, 1), LogCap::Drop);
    // The largest line and the warning after the crossing still fit.
    LocalTime t{2026, 1, 2, 3, 4, 5, 5};
    const std::string longest = log_format_line(t, "DETECT", std::string(5000, 'x').c_str());
    // Worst case: the size is one below mark, the longest possible line crosses it and the warning
    // follows; together they must stay under TG_LOG_DAY_MAX, which the 8192 bytes of headroom
    // guarantee.
    EXPECT_LT(mark - 1 + longest.size() + log_format_line(t, "WARN", TG_LOG_DAY_FULL).size(),
              TG_LOG_DAY_MAX);
}

// Lines of one shape: the call's format, whatever its values; a message made
// beforehand ("%s") and a DETECT line are shaped by their whole text.
TEST(LogLine, ALinesShapeIsItsCallsFormat)
{
    // like says whether the two calls should get equal shapes.
    struct Case {
        const char *level, *fmt_a, *msg_a, *fmt_b, *msg_b;
        bool like;
    } cases[] = {
        {"WARN", "hand-off of %s refused", "hand-off of C:\\a refused", "hand-off of %s refused",
         "hand-off of C:\\b refused", true},
        {"INFO", "%s", "one", "%s", "two", false},
        {"INFO", "%s", "same", "%s", "same", true},
        {"DETECT", "DETECTED %s", "DETECTED C:\\a", "DETECTED %s", "DETECTED C:\\b", false},
        {"DETECT", "%s", "DETECTED C:\\a", "%s", "DETECTED C:\\a", true},
        // A message equal to another call's format is not that call's line.
        {"WARN", "x %s", "x %s", "%s", "x %s", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(log_repeat_shape(c.level, c.fmt_a, c.msg_a) ==
                      log_repeat_shape(c.level, c.fmt_b, c.msg_b),
                  c.like)
            << c.msg_a << " / " << c.msg_b;
}

namespace {
// Feeds `n` lines of `shape`, each with its own text, from tick *now on
// (one a millisecond); returns how many are written. Summaries go to *out.
int feed(LogRepeat* r, const char* level, const char* shape, int n, unsigned long* now,
         std::vector<LogSummary>* out)
{
    // s is filled per step and copied out, so *out gathers every summary in order.
    int written = 0;
    std::vector<LogSummary> s;
    for (int i = 0; i < n; i++) {
        const std::string msg = std::string(shape) + " C:\\junk\\" + std::to_string(i);
        // log_repeat_step returns true for a line that is written and false for one that is only
        // counted.
        written += log_repeat_step(r, level, shape, msg.c_str(), (*now)++, &s);
        out->insert(out->end(), s.begin(), s.end());
    }
    return written;
}
} // namespace

// A flood of one shape, each line naming another file, is written
// TG_LOG_REPEAT_KEPT times, then counted; the count is written once its
// time is over, naming the last line counted.
TEST(LogLine, RepeatedLinesOfOneShapeAreSummarised)
{
    LogRepeat r;
    std::vector<LogSummary> sums;
    // From this start the tick count passes 2^32 after 4096 lines, well inside the 20000-line
    // flood.
    const unsigned long start = 0xfffff000ul; // the tick count wraps during the flood
    unsigned long now = start;
    EXPECT_EQ(feed(&r, "WARN", "hand-off refused", 20000, &now, &sums),
              static_cast<int>(TG_LOG_REPEAT_KEPT));
    EXPECT_TRUE(sums.empty());
    // Another line meanwhile is written; the count waits for its time.
    ASSERT_TRUE(log_repeat_step(&r, "INFO", "%other", "other", now, &sums));
    EXPECT_TRUE(sums.empty());
    // At start + TG_LOG_REPEAT_MS the count's time is over, so this unrelated line releases the
    // summary.
    ASSERT_TRUE(log_repeat_step(&r, "INFO", "%other", "other", start + TG_LOG_REPEAT_MS, &sums));
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(sums[0].level, "WARN");
    EXPECT_EQ(sums[0].message, "... 19,990 more like this: hand-off refused C:\\junk\\19999");
    // The same shape at another level is another shape; a new time starts afresh.
    now = start + 2 * TG_LOG_REPEAT_MS;
    sums.clear();
    // Each of the two levels writes its kept lines out of 12 and counts the remaining 2.
    EXPECT_EQ(feed(&r, "ERROR", "hand-off refused", 12, &now, &sums),
              static_cast<int>(TG_LOG_REPEAT_KEPT));
    EXPECT_EQ(feed(&r, "WARN", "hand-off refused", 12, &now, &sums),
              static_cast<int>(TG_LOG_REPEAT_KEPT));
    EXPECT_TRUE(sums.empty());
    // Ending them all gives the counts not yet written, and starts afresh.
    log_repeat_flush(&r, &sums);
    ASSERT_EQ(sums.size(), 2u);
    // The summaries come out ERROR, then WARN, the order in which these counts began.
    EXPECT_EQ(sums[0].level, "ERROR");
    EXPECT_EQ(sums[1].message, "... 2 more like this: hand-off refused C:\\junk\\11");
    // After the flush, the shape writes again instead of counting.
    EXPECT_EQ(feed(&r, "WARN", "hand-off refused", 1, &now, &sums), 1);
}

// Floods of several shapes in turn (a client alternating two kinds of bad
// request) are each summarised; more shapes than are followed make the
// oldest counted one write its count early, never a quiet one.
TEST(LogLine, FloodsOfSeveralShapesInTurnAreSummarised)
{
    LogRepeat r;
    std::vector<LogSummary> sums;
    unsigned long now = 1000;
    int written = 0;
    // Each shape gets 1000 lines in turn; alternation resets neither count.
    for (int i = 0; i < 1000; i++) {
        written += feed(&r, "WARN", "bad request", 1, &now, &sums);
        written += feed(&r, "WARN", "too many requests", 1, &now, &sums);
    }
    EXPECT_EQ(written, 2 * static_cast<int>(TG_LOG_REPEAT_KEPT));
    EXPECT_TRUE(sums.empty());

    // Quiet shapes take the free places and then give them to each other.
    for (int k = 0; k < 20; k++) {
        const std::string shape = "quiet " + std::to_string(k);
        // Each quiet shape is written once, taking a free place or one held by another quiet
        // shape.
        EXPECT_EQ(feed(&r, "INFO", shape.c_str(), 1, &now, &sums), 1);
    }
    EXPECT_TRUE(sums.empty());
    // The false result shows that bad request is still counted, so the quiet shapes took no place
    // from it; its count is now 1000 minus the 10 kept plus this one, 991.
    EXPECT_FALSE(log_repeat_step(&r, "WARN", "bad request", "bad request again", now++, &sums));

    // Every place counting: a new shape makes the oldest write its count.
    for (int k = 0; k < static_cast<int>(TG_LOG_REPEAT_SHAPES) - 2; k++) {
        const std::string shape = "flood " + std::to_string(k);
        feed(&r, "INFO", shape.c_str(), static_cast<int>(TG_LOG_REPEAT_KEPT) + 1, &now, &sums);
    }
    EXPECT_TRUE(sums.empty());
    // The oldest counting shape, bad request, gives up its place and writes its count, naming the
    // last line counted.
    EXPECT_TRUE(log_repeat_step(&r, "INFO", "%new", "new", now++, &sums));
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(sums[0].message, "... 991 more like this: bad request again");
}

// The summary names a long line by its first TG_LOG_SUMMARY_SAMPLE bytes.
TEST(LogLine, ASummaryCutsTheLineItNames)
{
    LogRepeat r;
    std::vector<LogSummary> sums;
    const std::string longest(3000, 'q');
    // KEPT + 1 lines at ticks 0 to KEPT, so exactly one is counted.
    for (unsigned long i = 0; i <= TG_LOG_REPEAT_KEPT; i++)
        log_repeat_step(&r, "INFO", "%long", longest.c_str(), i, &sums);
    // At TG_LOG_REPEAT_MS the count's time is over, so this line releases it.
    log_repeat_step(&r, "INFO", "%other", "other", TG_LOG_REPEAT_MS, &sums);
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(sums[0].message,
              "... 1 more like this: " + longest.substr(0, TG_LOG_SUMMARY_SAMPLE) + "...");
}

TEST(NotifyLog, EscapeRoundTripsAndStaysOneLine)
{
    const char* texts[] = {"EICAR-Test-File\nC:\\Users\\a\\Downloads\\x.exe", "tab\there",
                           "ends with \\", "cr\rlf\n"};
    // Escaped text holds no tab, CR or LF; unescaping returns the original, except that CR comes
    // back as LF.
    for (const char* t : texts) {
        char esc[384];
        size_t n = notify_escape(t, esc, sizeof(esc));
        EXPECT_EQ(std::string(esc).find_first_of("\t\r\n"), std::string::npos);
        std::string back = notify_unescape(esc, n);
        std::string want = t;
        for (char& c : want)
            if (c == '\r')
                c = '\n';
        EXPECT_EQ(back, want);
    }
    // An escaped backslash takes two bytes: 6 + 2 + NUL needs 9 of the 8, so the pair is dropped
    // whole rather than split.
    char esc[8];
    notify_escape("abcdef\\", esc, sizeof(esc)); // the pair no longer fits
    EXPECT_STREQ(esc, "abcdef");
    // A lone trailing backslash is kept as is, and an unknown escape yields the character after
    // it.
    EXPECT_EQ(notify_unescape("a\\", 2), "a\\");
    EXPECT_EQ(notify_unescape("\\q", 2), "q");
}

TEST(NotifyLog, LineFieldsAndRewriteKeepsNewest)
{
    LocalTime t{2026, 12, 10, 8, 0, 1, 4};
    // Fields are tab-separated (time, title, text); a tab, a backslash or a newline inside them is
    // escaped.
    std::string line = notify_format_line(t, "Ti\ttle", "a\\b\nc");
    EXPECT_EQ(line, "2026-12-10 08:00:01\tTi\\ttle\ta\\\\b\\nc\n");
    NotifyEntry e;
    ASSERT_TRUE(notify_parse_line(line.data(), line.size(), &e));
    EXPECT_EQ(e.title, "Ti\ttle");
    EXPECT_EQ(e.text, "a\\b\nc");

    std::string old;
    for (int i = 0; i < 30; i++)
        old += "line" + std::to_string(i) + "\n";
    std::string out = notify_rewrite(old.data(), old.size(), "new\n");
    std::string want;
    for (int i = 6; i < 30; i++)
        want += "line" + std::to_string(i) + "\n";
    EXPECT_EQ(out, want + "new\n");
    // A null old text yields only the new line; a last old line with no newline gets one before
    // the new line is appended.
    EXPECT_EQ(notify_rewrite(nullptr, 0, "only\n"), "only\n");
    EXPECT_EQ(notify_rewrite("torn", 4, "new\n"), "torn\nnew\n");
}

TEST(Text, BoundedCopyAndFormat)
{
    char b[4];
    // bounded_copy and bounded_format return true when they cut: "abc" fits in 4 bytes, "abcd"
    // becomes "abc", and 12345 becomes "123".
    EXPECT_FALSE(bounded_copy(b, "abc", sizeof(b)));
    EXPECT_TRUE(bounded_copy(b, "abcd", sizeof(b)));
    EXPECT_STREQ(b, "abc");
    EXPECT_TRUE(bounded_format(b, sizeof(b), "%d", 12345));
    EXPECT_STREQ(b, "123");
    EXPECT_EQ(ascii_stricmp("--TRAY", "--tray"), 0);
}

TEST(EventLog, AbsentInsertionStringsAreSkipped)
{
    const char* out[3];
    // Non-null strings are packed to the front of out in order and counted, so null ones leave no
    // gap.
    EXPECT_EQ(event_strings("a", nullptr, nullptr, out), 1);
    EXPECT_STREQ(out[0], "a");
    EXPECT_EQ(event_strings("a", nullptr, "c", out), 2);
    EXPECT_STREQ(out[1], "c");
    EXPECT_EQ(event_strings(nullptr, nullptr, nullptr, out), 0);
}
