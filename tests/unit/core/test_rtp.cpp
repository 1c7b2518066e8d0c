/*
 * Tests the real-time guard helpers from guard/rtp.h by comparing their results to tables of
 * expected values. The helpers cover four jobs: deciding whether a program path lies under a
 * trusted folder, turning a sensitivity word into a level and a burst threshold, counting changes
 * in a one-minute window, and tracking known processes across rounds. A final test covers picking
 * the youngest suspect among candidates.
 */
#include "guard/rtp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The fixture includes a trailing-separator entry, an empty string and a null pointer, all counted
// in trusted_count, so the checker must skip the unusable entries. The untrusted list names one
// subfolder that overrides its trusted parent.
RtpTrust machine_trust()
{
    RtpTrust t = {};
    t.trusted[0] = "C:\\Windows";
    t.trusted[1] = "C:\\Program Files";
    t.trusted[2] = "C:\\Program Files (x86)";
    t.trusted[3] = "C:\\Program Files\\Tallowguard\\";
    t.trusted[4] = "";
    t.trusted[5] = nullptr;
    t.trusted_count = 6;
    t.untrusted[0] = "C:\\Windows\\Temp";
    t.untrusted_count = 1;
    return t;
}

} // namespace

TEST(RtpTrust, TrustedFoldersMatchAtASeparatorOnly)
{
    struct Case {
        const char* path;
        bool want;
    };
    const Case cases[] = {
        {"C:\\Windows\\System32\\svchost.exe", true},
        {"c:\\windows\\system32\\SVCHOST.EXE", true},
        {"C:\\Program Files\\App\\app.exe", true},
        {"C:\\Program Files (x86)\\App\\app.exe", true},
        {"C:/Program Files/App/app.exe", true},
        {"\\\\?\\C:\\Windows\\explorer.exe", true},
        // Folders whose names begin with a trusted folder's name.
        {"C:\\Program Files Evil\\x.exe", false},
        {"C:\\WindowsUpdate\\x.exe", false},
        {"C:\\Windows.old\\x.exe", false},
        {"C:\\Program Files (x86) Tools\\x.exe", false},
        // The Windows folder's Temp is writable by anyone.
        {"C:\\Windows\\Temp\\dropper.exe", false},
        {"C:\\Windows\\TEMP\\sub\\dropper.exe", false},
        {"C:\\Windows\\Temp", false},
        {"C:\\Windows\\Tempest\\x.exe", true},
        {"C:\\Windows\\System32\\..\\Temp\\x.exe", false},
        // Leaving a trusted folder by "..".
        {"C:\\Windows\\..\\Users\\x.exe", false},
        {"C:\\Users\\me\\Downloads\\x.exe", false},
        {"D:\\Windows\\x.exe", false},
        {"", false},
        {nullptr, false},
    };
    const RtpTrust t = machine_trust();
    for (const Case& c : cases)
        EXPECT_EQ(rtp_path_trusted(c.path, t), c.want) << (c.path ? c.path : "(null)");
}

TEST(RtpTrust, EmptyFoldersTrustNothing)
{
    RtpTrust t = {};
    t.trusted[0] = "";
    t.trusted[1] = nullptr;
    t.trusted_count = 2;
    EXPECT_FALSE(rtp_path_trusted("C:\\x.exe", t));
    EXPECT_FALSE(rtp_path_trusted("\\x.exe", t));
    // With the count at zero no entry is read, so even a Windows path is untrusted.
    t.trusted_count = 0;
    EXPECT_FALSE(rtp_path_trusted("C:\\Windows\\x.exe", t));
}

TEST(RtpSensitivity, FirstLetterInEitherCase)
{
    struct Case {
        const char* value;
        int level;
        int threshold;
    };
    const Case cases[] = {
        {"off", 0, 0},         {"OFF", 0, 0}, {"o", 0, 0},       {"aggressive", 2, 20},
        {"Aggressive", 2, 20}, {"a", 2, 20},  {"normal", 1, 50}, {"", 1, 50},
        {nullptr, 1, 50},      {"0", 1, 50},  {" off", 1, 50},   {"high", 1, 50},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rtp_sensitivity_level(c.value), c.level) << (c.value ? c.value : "(null)");
        // The threshold is derived from the level, not from the word: "a" gives level 2, and level
        // 2 gives 20.
        EXPECT_EQ(rtp_burst_threshold(rtp_sensitivity_level(c.value)), c.threshold);
    }
}

TEST(RtpWindow, CountsTheChangesOfTheLastMinute)
{
    RtpWindow w = {};
    // 49 changes over 49 seconds, then the 50th: all within the minute.
    for (uint32_t i = 0; i < 49; i++)
        EXPECT_EQ(rtp_window_add(&w, 1000 + i * 1000), static_cast<int>(i + 1));
    // The tick 50000 is 49,000 ms after the first at 1000, so all fifty are counted.
    EXPECT_EQ(rtp_window_add(&w, 50000), 50);
    // At 61,000 the first change (1,000) is exactly 60,000 old: still in.
    EXPECT_EQ(rtp_window_add(&w, 61000), 51);
    // One millisecond later it is out.
    EXPECT_EQ(rtp_window_add(&w, 61001), 51);
    // Far later everything before is gone.
    EXPECT_EQ(rtp_window_add(&w, 200000), 1);
    // Clearing resets the count, so the window can be reused.
    rtp_window_clear(&w);
    EXPECT_EQ(w.count, 0);
}

TEST(RtpWindow, KeepsItsAgesAcrossTheTickCountsWrap)
{
    RtpWindow w = {};
    // The ticks are near_end + i*2000 for i = 0..9, so i = 5 lands on 0xFFFFFFFF and i = 6 wraps.
    // At near_end + 70000, i = 0..4 are 62,000 ms old or more and drop out. The tick at i = 5 is
    // exactly 60,000 ms old and stays, giving 5 + 1 = 6.
    const uint32_t near_end = 0xFFFFFFFFu - 10000;
    for (uint32_t i = 0; i < 10; i++)
        rtp_window_add(&w, near_end + i * 2000); // crosses 2^32
    EXPECT_EQ(w.count, 10);
    EXPECT_EQ(rtp_window_add(&w, near_end + 70000), 6); // the first five are over a minute old
}

TEST(RtpWindow, HoldsAtMostItsLimitAndDropsTheOldestFirst)
{
    RtpWindow w = {};
    // Ticks are one millisecond apart, so none expire; only the size limit removes the oldest 40,
    // keeping oldest-first order.
    for (int i = 0; i < TG_RTP_WINDOW_MAX + 40; i++)
        rtp_window_add(&w, 5000 + static_cast<uint32_t>(i));
    EXPECT_EQ(w.count, TG_RTP_WINDOW_MAX);
    EXPECT_EQ(w.ticks[0], 5040u);
    EXPECT_EQ(w.ticks[TG_RTP_WINDOW_MAX - 1], static_cast<uint32_t>(5000 + TG_RTP_WINDOW_MAX + 39));
}

TEST(RtpKnown, AReusedProcessIdIsANewProcess)
{
    // The table is static, so its count is reset to keep the test correct when repeated.
    static RtpKnown k; // 64 KiB: not on the stack
    k.count = 0;
    ASSERT_TRUE(rtp_known_add(&k, 100, 5000));
    ASSERT_TRUE(rtp_known_add(&k, 200, 0)); // creation time unreadable then

    // After a round begins, a stored or queried creation time of 0 matches any time. Two different
    // nonzero times mean the id was reused.
    rtp_known_begin_round(&k);
    EXPECT_TRUE(rtp_known_check(&k, 100, 5000));
    EXPECT_FALSE(rtp_known_check(&k, 100, 9000)); // the id came back for another process
    EXPECT_TRUE(rtp_known_check(&k, 100, 0));
    EXPECT_TRUE(rtp_known_check(&k, 200, 7000));
    EXPECT_FALSE(rtp_known_check(&k, 300, 1));

    // The new owner of 100 replaces the old entry.
    ASSERT_TRUE(rtp_known_add(&k, 100, 9000));
    // Re-adding a known pid overwrites its entry rather than appending.
    EXPECT_EQ(k.count, 2);
    EXPECT_TRUE(rtp_known_check(&k, 100, 9000));
    EXPECT_FALSE(rtp_known_check(&k, 100, 5000));
}

TEST(RtpKnown, EndedProcessesLeaveTheTableAndAFullTableRefusesMore)
{
    static RtpKnown k;
    k.count = 0;
    // Each pid is a multiple of four, with its index as the creation time, so pid 8 pairs with 2
    // and pid 40 with 10.
    for (uint32_t pid = 1; pid <= TG_RTP_KNOWN_MAX; pid++)
        ASSERT_TRUE(rtp_known_add(&k, pid * 4, pid));
    EXPECT_FALSE(rtp_known_add(&k, 1, 1));
    EXPECT_EQ(k.count, TG_RTP_KNOWN_MAX);

    // A round that meets only two of them keeps those two.
    rtp_known_begin_round(&k);
    EXPECT_TRUE(rtp_known_check(&k, 8, 2));
    EXPECT_TRUE(rtp_known_check(&k, 40, 10));
    // Ending the round drops every entry not checked during it, leaving two and making room for
    // another add.
    rtp_known_end_round(&k);
    EXPECT_EQ(k.count, 2);
    EXPECT_TRUE(rtp_known_add(&k, 1, 1));
    rtp_known_begin_round(&k);
    EXPECT_TRUE(rtp_known_check(&k, 40, 10));
    EXPECT_FALSE(rtp_known_check(&k, 12, 3));
}

TEST(RtpSuspect, TheYoungestUntrustedProgramOfTheLastTenMinutes)
{
    // FILETIME counts 100 ns units, so one millisecond is 10,000.
    const uint64_t ms = 10000; // FILETIME units
    const uint64_t now = 1000000000ULL * ms;
    struct Case {
        const char* what;
        std::vector<RtpCandidate> list;
        int want;
    };
    const Case cases[] = {
        {"youngest untrusted wins",
         {{now - 500000 * ms, true, false},
          {now - 2000 * ms, true, false},
          {now - 9000 * ms, true, false}},
         1},
        {"trusted and unreadable ones are passed over",
         {{now - 1000 * ms, true, true},
          {now - 10 * ms, false, false},
          {now - 60000 * ms, true, false}},
         2},
        {"ten minutes or older never",
         {{now - 600000 * ms, true, false}, {now - 900000 * ms, true, false}},
         -1},
        {"just under ten minutes", {{now - 599999 * ms, true, false}}, 0},
        {"a creation time after now is age 0",
         {{now - 5 * ms, true, false}, {now + 50 * ms, true, false}},
         1},
        {"unknown creation time (0) is old", {{0, true, false}}, -1},
        {"none", {}, -1},
    };
    // The expected value is the candidate's index, or -1 when none qualifies. A candidate
    // qualifies only if its second field is true and its third is false. Its age must also stay
    // under 600,000 ms: 599,999 passes and 600,000 fails.
    for (const Case& c : cases)
        EXPECT_EQ(rtp_pick_suspect(c.list.data(), static_cast<int>(c.list.size()), now), c.want)
            << c.what;
}
