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
    for (const Case& c : cases) {
        path_join(out, sizeof(out), c.a, c.b);
        EXPECT_STREQ(out, c.expect);
    }
    EXPECT_TRUE(path_join(out, sizeof(out), "C:\\long\\path", "file.txt"));
}

TEST(Paths, FallbacksWhenShellFoldersFail)
{
    Paths p;
    PathInputs none{"", "", "", "", nullptr};
    paths_compute(none, false, &p);
    EXPECT_STREQ(p.data_dir, "C:\\ProgramData\\Tallowguard");
    EXPECT_STREQ(p.installed_exe, "C:\\Program Files\\Tallowguard\\Tallowguard.exe");
    EXPECT_STREQ(p.start_menu_dir, "");

    PathInputs drive{"", "", "", "", "D:"};
    paths_compute(drive, true, &p); // per-user without local app data: machine folder
    EXPECT_STREQ(p.data_dir, "D:\\ProgramData\\Tallowguard");
    EXPECT_STREQ(p.program_files, "D:\\Program Files");

    PathInputs oversized{"", "", "", "", "ABCDEFGHIJ"};
    paths_compute(oversized, false, &p);
    EXPECT_STREQ(p.data_dir, "C:\\ProgramData\\Tallowguard");
}

TEST(Paths, PerUserAndMachineLocations)
{
    Paths p;
    PathInputs in{"C:\\PF", "C:\\PD", "C:\\Users\\u\\AppData\\Local", "C:\\SM", nullptr};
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
        {{"tg", "--help"}, CliAction::Usage},
        {{"tg", ""}, CliAction::Usage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli_select(static_cast<int>(c.args.size()), c.args.data()), c.expect)
            << (c.args.size() > 1 ? c.args[1] : "(none)");
}

TEST(Cli, PerUserDecision)
{
    EXPECT_TRUE(cli_per_user("--tray", true, false));
    EXPECT_FALSE(cli_per_user("--NOTIFY", false, true));
    EXPECT_FALSE(cli_per_user("--service", false, true));
    EXPECT_FALSE(cli_per_user("--status", true, true));
    EXPECT_TRUE(cli_per_user("--status", false, true));
    EXPECT_FALSE(cli_per_user(nullptr, false, false));
}

TEST(Cli, EnrolSecretOption)
{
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
        std::string secret = "stale";
        EXPECT_EQ(
            cli_enrol_secret(static_cast<int>(c.argv.size()), c.argv.data(), c.first, &secret),
            c.ok)
            << c.argv.back();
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
    std::string longmsg(5000, 'm');
    std::string line = log_format_line(t, "INFO", longmsg.c_str());
    EXPECT_EQ(line.size(), std::string("[2026-01-02 03:04:05] [INFO] ").size() + 4095 + 1);
    EXPECT_EQ(line.back(), '\n');
    // A message never makes lines of its own, nor writes control characters.
    EXPECT_EQ(log_format_echo("WARN", "feed: a\nb\r[DETECT] x\x1b[2J\tend\x7f"),
              "[WARN] feed: a\\x0ab\\x0d[DETECT] x\\x1b[2J\tend\\x7f\n");
    const std::string breaks(3000, '\n');
    line = log_format_echo("INFO", breaks.c_str());
    EXPECT_EQ(line.size(), std::string("[INFO] ").size() + 4092 + 1);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    char name[64];
    log_file_name(name, sizeof(name), "C:\\d\\logs", t);
    EXPECT_STREQ(name, "C:\\d\\logs\\tallowguard-2026-01-02.log");
}

// A day's log stops just below its bound, and says so once.
TEST(LogLine, ADaysLogStopsBelowItsBoundWithOneWarning)
{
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
    EXPECT_LT(mark - 1 + longest.size() + log_format_line(t, "WARN", TG_LOG_DAY_FULL).size(),
              TG_LOG_DAY_MAX);
}

// A flood of one line is written TG_LOG_REPEAT_KEPT times, then counted, and
// the count is written before the next line; other lines stop the run.
TEST(LogLine, RepeatedLinesAreSummarised)
{
    LogRepeat r;
    std::string summary, level;
    unsigned long now = 0xfffff000ul; // the tick count wraps during the run
    int written = 0;
    for (int i = 0; i < 20000; i++)
        written +=
            log_repeat_step(&r, "WARN", "service: refused a request", now++, &summary, &level);
    EXPECT_EQ(written, static_cast<int>(TG_LOG_REPEAT_KEPT));
    ASSERT_TRUE(log_repeat_step(&r, "INFO", "next", now, &summary, &level));
    EXPECT_EQ(summary, "... 19,990 more like this");
    EXPECT_EQ(level, "WARN");
    ASSERT_TRUE(log_repeat_step(&r, "INFO", "other", now, &summary, &level));
    EXPECT_EQ(summary, "");
    // The same text at another level is another line.
    EXPECT_TRUE(log_repeat_step(&r, "WARN", "other", now, &summary, &level));
    // Past the time limit the line is written again, after its count.
    for (unsigned long k = 1; k < TG_LOG_REPEAT_KEPT; k++)
        EXPECT_TRUE(log_repeat_step(&r, "WARN", "other", now, &summary, &level));
    EXPECT_FALSE(log_repeat_step(&r, "WARN", "other", now + 5, &summary, &level));
    ASSERT_TRUE(log_repeat_step(&r, "WARN", "other", now + TG_LOG_REPEAT_MS, &summary, &level));
    EXPECT_EQ(summary, "... 1 more like this");
}

TEST(NotifyLog, EscapeRoundTripsAndStaysOneLine)
{
    const char* texts[] = {"EICAR-Test-File\nC:\\Users\\a\\Downloads\\x.exe", "tab\there",
                           "ends with \\", "cr\rlf\n"};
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
    char esc[8];
    notify_escape("abcdef\\", esc, sizeof(esc)); // the pair no longer fits
    EXPECT_STREQ(esc, "abcdef");
    EXPECT_EQ(notify_unescape("a\\", 2), "a\\");
    EXPECT_EQ(notify_unescape("\\q", 2), "q");
}

TEST(NotifyLog, LineFieldsAndRewriteKeepsNewest)
{
    LocalTime t{2026, 12, 10, 8, 0, 1, 4};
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
    EXPECT_EQ(notify_rewrite(nullptr, 0, "only\n"), "only\n");
    EXPECT_EQ(notify_rewrite("torn", 4, "new\n"), "torn\nnew\n");
}

TEST(Text, BoundedCopyAndFormat)
{
    char b[4];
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
    EXPECT_EQ(event_strings("a", nullptr, nullptr, out), 1);
    EXPECT_STREQ(out[0], "a");
    EXPECT_EQ(event_strings("a", nullptr, "c", out), 2);
    EXPECT_STREQ(out[1], "c");
    EXPECT_EQ(event_strings(nullptr, nullptr, nullptr, out), 0);
}
