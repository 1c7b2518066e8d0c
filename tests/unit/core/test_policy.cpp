/*
 * Checks the table of remotely set policies and the helpers that check and tidy their values.
 * policy_table returns the fixed list in a set order along with its length, and policy_find looks
 * up an entry in that same table by key. policy_value_valid takes a key and a JSON-encoded value
 * and returns a pass or fail, with a reason on failure. The normalise and split helpers turn day
 * lists, times and exclusion lists into the canonical strings kept by the agent.
 */
#include "cloud/policy.h"

#include <gtest/gtest.h>

#include <string>

// The count comes back through an out-parameter, and the keys must appear in exactly this order.
TEST(PolicyTable, OrderAndKinds)
{
    size_t n = 0;
    const PolicyInfo* t = policy_table(&n);
    const char* keys[] = {"policy_realtime",     "policy_scan_hours",
                          "policy_firewall",     "policy_webprotect",
                          "policy_rtp",          "policy_usb",
                          "policy_lock_toggles", "policy_feed_hours",
                          "policy_rw_sens",      "policy_quar_action",
                          "policy_heur_action",  "policy_scan_days",
                          "policy_scan_time",    "policy_scan_frequency",
                          "policy_exclusions",   "policy_tamper_pin"};
    // This is an ASSERT, so a length mismatch stops the test before the loop reads past the end of
    // keys.
    ASSERT_EQ(n, sizeof(keys) / sizeof(keys[0]));
    for (size_t i = 0; i < n; i++) {
        EXPECT_STREQ(t[i].key, keys[i]);
        // policy_find must return a pointer into the table itself, not a copy, so the test
        // compares addresses.
        EXPECT_EQ(policy_find(keys[i]), &t[i]);
    }
    EXPECT_EQ(policy_find("policy_unknown"), nullptr);
    EXPECT_EQ(policy_find(nullptr), nullptr);
}

// Values are raw JSON text: booleans are bare true, false, 1 or 0; enum and list values are quoted
// strings in exact case; hours are unquoted integers within range.
TEST(PolicyValueValid, EachKindAtAndPastItsRange)
{
    struct {
        const char* key;
        const char* value;
        bool ok;
    } cases[] = {
        {"policy_realtime", "true", true},
        {"policy_realtime", "false", true},
        {"policy_realtime", "1", true},
        {"policy_realtime", "0", true},
        {"policy_realtime", "2", false},
        {"policy_realtime", "\"true\"", false},
        {"policy_realtime", "null", false},
        {"policy_scan_hours", "1", true},
        {"policy_scan_hours", "168", true},
        {"policy_scan_hours", "0", false},
        {"policy_scan_hours", "169", false},
        {"policy_scan_hours", "6.5", false},
        {"policy_scan_hours", "\"6\"", false},
        {"policy_feed_hours", "24", true},
        {"policy_feed_hours", "25", false},
        {"policy_feed_hours", "-1", false},
        {"policy_rw_sens", "\"off\"", true},
        {"policy_rw_sens", "\"normal\"", true},
        {"policy_rw_sens", "\"aggressive\"", true},
        {"policy_rw_sens", "\"Normal\"", false},
        {"policy_rw_sens", "normal", false}, // not JSON: strings are quoted
        {"policy_quar_action", "\"delete\"", true},
        {"policy_quar_action", "\"quarantine\"", true},
        {"policy_quar_action", "\"shred\"", false},
        {"policy_heur_action", "\"report\"", true},
        {"policy_heur_action", "\"quarantine\"", true},
        {"policy_heur_action", "\"delete\"", false},
        {"policy_heur_action", "\"Report\"", false},
        {"policy_scan_frequency", "\"biweekly\"", true},
        {"policy_scan_frequency", "\"daily\"", false},
        {"policy_scan_days", "\"1,3,5\"", true},
        {"policy_scan_days", "\"\"", true}, // release
        {"policy_scan_days", "\"9\"", false},
        {"policy_scan_days", "135", false},
        {"policy_scan_days", "\"0,6\"", true},
        {"policy_scan_days", "\"1,9\"", false}, // the agent would keep "1" only
        {"policy_scan_days", "\"1;3\"", false},
        {"policy_scan_days", "\"1, 3\"", false},
        {"policy_scan_days", "\"1,,3\"", false},
        {"policy_scan_days", "\"3,3\"", false},
        {"policy_scan_days", "\"3,\"", false},
        {"policy_scan_time", "\"2:30\"", true},
        {"policy_scan_time", "\"02:30x\"", false},
        {"policy_scan_time", "\" 2:30\"", false},
        {"policy_scan_time", "\"2:3\"", false},
        {"policy_scan_time", "\"02:30\"", true},
        {"policy_scan_time", "\"23:59\"", true},
        {"policy_scan_time", "\"24:00\"", false},
        {"policy_scan_time", "\"12:60\"", false},
        {"policy_scan_time", "\"noon\"", false},
        {"policy_exclusions", "\"C:\\\\a;D:\\\\b\"", true},
        {"policy_exclusions", "\"\"", true}, // release
        {"policy_exclusions", "\" ; ;\"", false},
        {"policy_tamper_pin", "true", true},
        {"policy_tamper_pin", "[true]", false},
        {"policy_nothing", "true", false},
        {"policy_realtime", "", false},
        {"policy_realtime", "true false", false},
    };
    for (const auto& c : cases) {
        std::string why;
        // A failure must come with a reason and a pass must leave why empty; checking why.empty()
        // against ok enforces both halves.
        EXPECT_EQ(policy_value_valid(c.key, c.value, &why), c.ok) << c.key << " " << c.value;
        EXPECT_EQ(why.empty(), c.ok) << c.key << " " << c.value << ": " << why;
    }
    std::string why;
    // The reason text names the allowed range or choices, so the tests search for a fragment of it
    // rather than compare the whole message.
    EXPECT_FALSE(policy_value_valid("policy_scan_hours", "200", &why));
    EXPECT_NE(why.find("1 to 168"), std::string::npos) << why;
    EXPECT_FALSE(policy_value_valid("policy_rw_sens", "\"fast\"", &why));
    EXPECT_NE(why.find("\"aggressive\""), std::string::npos) << why;
    // A null reason pointer is accepted; the 16-character quoted word fails as an unknown
    // sensitivity.
    EXPECT_FALSE(policy_value_valid("policy_rw_sens", ("\"" + std::string(16, 'a') + "\"").c_str(),
                                    nullptr));
}

// Days are kept in input order with duplicates dropped: "7,1,1, 3" drops 7 as out of range, keeps
// the first 1, and skips the blank after the comma to reach 3, giving "1,3".
TEST(PolicyNormalise, DaysTimeAndExclusions)
{
    EXPECT_EQ(policy_normalise_days("7,1,1, 3"), "1,3");
    // The input order is kept, not sorted, and only the first of the two 0 entries survives.
    EXPECT_EQ(policy_normalise_days("6,5,4,3,2,1,0,0"), "6,5,4,3,2,1,0");
    EXPECT_EQ(policy_normalise_days(",, 2"), "2");
    EXPECT_EQ(policy_normalise_days("1 ,3"), "1"); // a blank after a number ends the walk
    EXPECT_EQ(policy_normalise_days("1;3"), "1");
    EXPECT_EQ(policy_normalise_days("x,1"), "");
    // A negative or overflowing number is dropped but the walk goes on, so 4 is still kept; an
    // unknown separator or a non-digit ends it.
    EXPECT_EQ(policy_normalise_days("-1,99999999999999999999,4"), "4");
    EXPECT_EQ(policy_normalise_days(""), "");
    EXPECT_EQ(policy_normalise_days(nullptr), "");

    std::string t;
    // The hour and the minute are each padded to two digits, so "2:5" becomes "02:05".
    EXPECT_TRUE(policy_normalise_time("2:5", &t));
    EXPECT_EQ(t, "02:05");
    EXPECT_TRUE(policy_normalise_time("23:59", &t));
    EXPECT_EQ(t, "23:59");
    for (const char* bad : {"24:00", "1:60", "-1:00", ":30", "12:", "1230", "", "a:b"})
        EXPECT_FALSE(policy_normalise_time(bad, &t)) << bad;

    std::string joined;
    // Each entry is trimmed of blanks, and empty entries are dropped. The survivors are joined
    // with ';' and no trailing separator, and their count is returned.
    EXPECT_EQ(policy_split_exclusions("C:\\first ; ; D:\\second  ", &joined), 2u);
    EXPECT_EQ(joined, "C:\\first;D:\\second");
    EXPECT_EQ(policy_split_exclusions("\t;;  ", &joined), 0u);
    EXPECT_EQ(joined, "");
    // Entries over 260 characters are dropped; at most 64 are kept.
    std::string value = std::string(261, 'x') + ";" + std::string(260, 'y');
    // The 261-character entry is over the limit and is dropped; the 260-character one is kept
    // whole.
    EXPECT_EQ(policy_split_exclusions(value.c_str(), &joined), 1u);
    EXPECT_EQ(joined, std::string(260, 'y'));
    value.clear();
    for (int i = 0; i < 70; i++)
        value += "p" + std::to_string(i) + ";";
    // Seventy entries go in and the count stops at 64, the most kept.
    EXPECT_EQ(policy_split_exclusions(value.c_str(), &joined), 64u);
    // The joined list fits 4096 bytes with its terminator: 16 entries of
    // 255 + ";" take 4095 bytes, the 17th would pass them.
    value.clear();
    for (int i = 0; i < 20; i++)
        value += std::string(255, static_cast<char>('a' + i)) + ";";
    // Each entry is 256 bytes with its separator, and the last has none, so 16 entries give
    // 16*256-1 = 4095.
    EXPECT_EQ(policy_split_exclusions(value.c_str(), &joined), 16u);
    EXPECT_EQ(joined.size(), 4095u);
    EXPECT_LE(joined.size() + 1, 4096u);
}
