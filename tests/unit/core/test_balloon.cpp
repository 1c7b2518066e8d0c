/*
 * Tests the queue of tray notification balloons, the texts shown in balloons and in the tray tip,
 * and reading notices back from the notification log. The queue keeps head and tail pointers and a
 * count. It holds at most 32 items, pops them in push order and cuts titles and texts to fixed
 * lengths. notify_pick_unseen scans tab-separated log lines for the newest timestamp after the one
 * already seen, undoing the escapes that notify_format_line writes.
 */
#include "ui/balloon.h"

#include "common/notifylog.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(BalloonQueue, KeepsOrderAndDropsTheThirtyThird)
{
    // Zero-initialising gives the empty queue that push and pop expect: no items and null
    // pointers.
    BalloonQueue q = {};
    // Icons alternate between 2 and 1, so the pops can show that each item kept its own icon.
    for (int i = 1; i <= 32; i++)
        ASSERT_TRUE(balloon_queue_push(&q, "Tallowguard - threat found",
                                       ("alert " + std::to_string(i)).c_str(), i % 2 + 1));
    EXPECT_FALSE(balloon_queue_push(&q, "Tallowguard - threat found", "alert 33", 2));
    EXPECT_EQ(q.count, 32u);
    BalloonItem item;
    for (int i = 1; i <= 32; i++) {
        ASSERT_TRUE(balloon_queue_pop(&q, &item));
        EXPECT_EQ(std::string(item.text), "alert " + std::to_string(i));
        EXPECT_EQ(item.icon, i % 2 + 1);
    }
    EXPECT_FALSE(balloon_queue_pop(&q, &item));
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.tail, nullptr);
    // Room again once flushed; clearing frees what is left.
    EXPECT_TRUE(balloon_queue_push(&q, "a", "b", 1));
    balloon_queue_clear(&q);
    EXPECT_EQ(q.count, 0u);
    EXPECT_EQ(q.head, nullptr);
}

TEST(BalloonQueue, CutsTitleAndText)
{
    BalloonQueue q = {};
    const std::string title(100, 'T'), text(400, 'x');
    ASSERT_TRUE(balloon_queue_push(&q, title.c_str(), text.c_str(), 1));
    BalloonItem item;
    ASSERT_TRUE(balloon_queue_pop(&q, &item));
    // Over-long values are cut, not refused: the title keeps 63 characters and the text keeps 255.
    EXPECT_EQ(std::string(item.title), title.substr(0, 63));
    EXPECT_EQ(std::string(item.text), text.substr(0, 255));
}

TEST(BalloonTexts, FormatsAndCuts)
{
    EXPECT_EQ(balloon_threat_text("EICAR-Test-File", "C:\\Users\\a\\Downloads\\e.com"),
              "Threat quarantined:\nEICAR-Test-File\nC:\\Users\\a\\Downloads\\e.com");
    const std::string long_path = "C:\\" + std::string(300, 'p');
    // With a long path the whole threat text, labels and name included, is cut to 220 bytes.
    EXPECT_EQ(balloon_threat_text("T", long_path.c_str()).size(), 220u);
    EXPECT_EQ(notifier_tip_text(12345, 3), "Tallowguard - 12345 files scanned, 3 threats stopped");
    EXPECT_EQ(notifier_start_text(40, 7, 1),
              "40 threat signatures loaded\n7 files scanned - 1 threats stopped");
    EXPECT_EQ(notifier_status_text(40, 7, 1, "never"),
              "40 threat signatures loaded\n7 files scanned - 1 threats stopped\nLast scan: never");
    // Even LONG_MIN, the widest count to print, keeps the tip within 127 bytes.
    EXPECT_LE(notifier_tip_text(LONG_MIN, LONG_MIN).size(), 127u);
}

// One notify_pick_unseen case: the log bytes, the timestamp already seen, and the fields expected
// when a line is picked.
struct PickCase {
    const char* name;
    std::string log;
    const char* seen;
    bool found;
    const char* timestamp;
    const char* title;
    const char* text;
};

TEST(NotifyPick, ChoosesTheNewestUnseenLine)
{
    const std::string three = "2024-05-01 10:00:00\tOne\tfirst\n"
                              "2024-05-01 10:00:02\tThree\tthird\r\n"
                              "2024-05-01 10:00:01\tTwo\tsecond\n";
    // A line is timestamp, tab, title, tab, text. Stamps compare as text, and only those after
    // seen count. The newest wins, and the earlier line wins a tie. CRLF endings and a last line
    // without LF are read, while lines with fewer than two tabs are passed over.
    const PickCase cases[] = {
        {"newest of three", three, "", true, "2024-05-01 10:00:02", "Three", "third"},
        {"all seen", three, "2024-05-01 10:00:02", false, "", "", ""},
        {"one newer than seen", three, "2024-05-01 10:00:01", true, "2024-05-01 10:00:02", "Three",
         "third"},
        {"empty log", "", "", false, "", "", ""},
        {"too few tabs", "2024-05-01 10:00:00\tno text\n", "", false, "", "", ""},
        {"equal stamps keep the first", "2024-05-01 10:00:00\tA\ta\n2024-05-01 10:00:00\tB\tb\n",
         "", true, "2024-05-01 10:00:00", "A", "a"},
        {"escapes undone", "2024-05-01 10:00:00\tT\\tab\tline1\\nline2\\\\end\n", "", true,
         "2024-05-01 10:00:00", "T\tab", "line1\nline2\\end"},
        {"torn last line", "2024-05-01 10:00:00\tA\ta\n2024-05-01 10:00:03\tB\tb", "", true,
         "2024-05-01 10:00:03", "B", "b"},
    };
    for (const PickCase& c : cases) {
        NotifyCandidate got;
        bool found = notify_pick_unseen(c.log.data(), c.log.size(), c.seen, &got);
        EXPECT_EQ(found, c.found) << c.name;
        // The fields are compared only when both sides found a line, so a wrong found result is
        // reported once rather than with three more failures.
        if (found && c.found) {
            EXPECT_EQ(got.timestamp, c.timestamp) << c.name;
            EXPECT_EQ(got.title, c.title) << c.name;
            EXPECT_EQ(got.text, c.text) << c.name;
        }
    }
}

TEST(NotifyPick, RoundTripsWhatTheWriterWrote)
{
    const LocalTime t = {2024, 6, 2, 8, 9, 10, 0};
    // The title and text hold tab, backslash, CR and LF, which the writer must escape so the line
    // keeps exactly three fields; reading must then undo each escape.
    const std::string line = notify_format_line(t, "Ti\ttle\\", "a\r\nb\tc\\d");
    NotifyCandidate got;
    ASSERT_TRUE(notify_pick_unseen(line.data(), line.size(), "", &got));
    EXPECT_EQ(got.timestamp, "2024-06-02 08:09:10");
    EXPECT_EQ(got.title, "Ti\ttle\\");
    EXPECT_EQ(got.text, "a\n\nb\tc\\d"); // CR comes back as LF
}

TEST(NotifyPick, LongLinesAreReadInPieces)
{
    // A line of 2000 bytes: its first 767 bytes are one piece (the text
    // then cut to 511); the rest has no TABs and is passed over.
    std::string log = "2024-05-01 10:00:00\tTitle\t" + std::string(2000, 'x') + "\n";
    NotifyCandidate got;
    ASSERT_TRUE(notify_pick_unseen(log.data(), log.size(), "", &got));
    EXPECT_EQ(got.timestamp, "2024-05-01 10:00:00");
    EXPECT_EQ(got.text, std::string(511, 'x'));
}

} // namespace
