#include "cloud/policy.h"
#include "common/build.h"
#include "common/settings.h"
#include "common/settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::string get(const std::string& text, const char* key, const char* def, size_t size = 64)
{
    char out[1100];
    settings_get(text.data(), text.size(), key, out, size, def);
    return out;
}

std::string set(const std::string& text, const char* key, const char* value)
{
    return settings_set(text.data(), text.size(), key, value);
}

} // namespace

TEST(SettingsRead, Cases)
{
    struct Case {
        const char* text;
        const char* key;
        const char* expect;
    } cases[] = {
        {"scan_time =03:00\n", "scan_time", "02:00"},  // blank before '=': not the key
        {"scan_time=03:00\r\n", "scan_time", "03:00"}, // CRLF cut off
        {"a=1\na=2\n", "a", "1"},                      // first line wins
        {"a=\n", "a", ""},                             // empty value is not the default
        {"A=1\n", "a", "02:00"},                       // keys are case-sensitive
        {"# a=1\n a=2\nab=3\n", "a", "02:00"},         // comments, indents, longer keys
        {"x=1\na=last", "a", "last"},                  // no line break at the end
        {"a= spaced value \n", "a", " spaced value "}, // nothing trimmed
        {"", "a", "02:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get(c.text, c.key, "02:00"), c.expect) << c.text;
}

TEST(SettingsRead, MissingFileGivesDefaultAndCutsToBuffer)
{
    char out[4];
    settings_get(nullptr, 0, "a", out, sizeof(out), "default");
    EXPECT_STREQ(out, "def");
    EXPECT_EQ(get("a=123456789\n", "a", "", 5), "1234");
}

TEST(SettingsRead, LongLineIsReadInPieces)
{
    // A line longer than 1023 bytes is seen as several lines: the text after
    // the first 1023 bytes can itself look like a setting.
    std::string text = "x=" + std::string(1021, 'y') + "a=hidden\n";
    EXPECT_EQ(get(text, "a", "def"), "hidden");
    EXPECT_EQ(get(text, "x", "def", 2000).size(), 1021u);
}

TEST(SettingsWrite, Cases)
{
    struct Case {
        const char* before;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        {"# c\nb=2\n", "a", "1", "# c\nb=2\na=1\n"},      // appended last, rest in order
        {"a=1\nx=0\na=2\n", "a", "9", "a=9\nx=0\na=2\n"}, // only the first occurrence
        {"a=1\n", "a", "", "a=\n"},                       // empty value
        {"b=2", "a", "1", "b=2\na=1\n"},                  // last line without line break kept whole
        {"a=1\r\nb=2\r\n", "a", "5", "a=5\r\nb=2\r\n"},   // CRLF kept on the replaced line
        {"b=2\r\n", "a", "1", "b=2\r\na=1\r\n"},          // and used for a new one
        {"a =1\n", "a", "2", "a =1\na=2\n"},              // blank before '=' is another line
        {"a=1\n", "a", "x\ninjected=1", "a=x\n"},         // a value never adds lines
        {"", "a", "1", "a=1\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(set(c.before, c.key, c.value), c.after) << c.before;
    EXPECT_EQ(settings_set(nullptr, 0, "a", "1"), "a=1\n");
}

TEST(SettingsWrite, KeepsEveryLineOfALongFile)
{
    std::string text;
    for (int i = 0; i < 600; i++)
        text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    std::string out = set(text, "new", "v");
    EXPECT_EQ(out, text + "new=v\n");
    out = set(text, "k599", "z");
    EXPECT_EQ(get(out, "k599", ""), "z");
    EXPECT_EQ(get(out, "k0", ""), "0");
}

TEST(SettingsWrite, OverlongValueIsCutWithItsLineBreakKept)
{
    std::string value(3000, 'v');
    std::string out = set("a=1\nb=2\n", "a", value.c_str());
    ASSERT_EQ(out.find('\n'), 1022u);
    EXPECT_EQ(out.substr(1023), "b=2\n");
}

TEST(SettingsAtol, Cases)
{
    EXPECT_EQ(settings_atol("42"), 42);
    EXPECT_EQ(settings_atol("  -7x"), -7);
    EXPECT_EQ(settings_atol("abc"), 0);
    EXPECT_EQ(settings_atol(""), 0);
    EXPECT_GT(settings_atol("99999999999999999999999"), 0); // saturates, no overflow
}

// A damaged (negative) stored counter counts as 0, so that the next scans
// move it again; only the top holds.
TEST(SettingsCounter, NegativeCountsAsZeroAndOnlyTheTopHolds)
{
    struct {
        const char* text;
        long value;
    } stored[] = {{"12", 12},
                  {"-5", 0},
                  {"-99999999999999999999", 0},
                  {"junk", 0},
                  {"2147483647", TG_COUNTER_MAX},
                  {"99999999999", TG_COUNTER_MAX}};
    for (const auto& c : stored)
        EXPECT_EQ(settings_counter_value(c.text), c.value) << c.text;
    struct {
        long count, n, sum;
    } adds[] = {{10, 5, 15},
                {-5, 3, 3},
                {-5, 0, 0},
                {0, 0, 0},
                {TG_COUNTER_MAX - 1, 5, TG_COUNTER_MAX},
                {TG_COUNTER_MAX, TG_COUNTER_MAX, TG_COUNTER_MAX},
                {3, -7, 0}};
    for (const auto& c : adds)
        EXPECT_EQ(settings_counter_add(c.count, c.n), c.sum) << c.count << " + " << c.n;
}

// ---- the settings table ----

TEST(SettingsTable, EachKeyHasOneRowWhoseDefaultHolds)
{
    size_t n = 0;
    const SettingRow* rows = settings_rows(&n);
    ASSERT_GT(n, 0u);
    std::set<std::string> keys;
    for (size_t i = 0; i < n; i++) {
        const SettingRow& r = rows[i];
        SCOPED_TRACE(r.key);
        EXPECT_TRUE(keys.insert(r.key).second) << "two rows for one key";
        EXPECT_EQ(setting_row(r.key), &r);
        EXPECT_EQ(std::string(r.key).find_first_of("=\r\n "), std::string::npos);
        ASSERT_NE(r.def, nullptr);
        EXPECT_EQ(std::string(r.def).find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(r.choices != nullptr, r.kind == SettingKind::Choice);
        switch (r.kind) {
        case SettingKind::Switch:
            EXPECT_TRUE(std::string(r.def) == "0" || std::string(r.def) == "1");
            break;
        case SettingKind::Number:
            EXPECT_LT(r.min, r.max);
            EXPECT_EQ(setting_clamp(r, r.def), settings_atol(r.def)) << "default out of range";
            break;
        case SettingKind::Choice:
            EXPECT_TRUE(setting_choice_ok(r.key, r.def));
            break;
        case SettingKind::Text:
            break;
        }
        EXPECT_FALSE(r.initial && r.file != SettingFile::Config);
    }
    EXPECT_EQ(setting_row("no_such_key"), nullptr);
    EXPECT_STREQ(setting_default("no_such_key"), "");
}

// Every fleet policy that a heartbeat stores names one setting, with the
// same range or words, and no setting names a policy that does not exist.
TEST(SettingsTable, PoliciesMapToTheirSettings)
{
    // Held in memory by the running agent, never written to config.ini.
    const std::set<std::string> unstored = {"policy_realtime"};
    size_t np = 0;
    const PolicyInfo* policies = policy_table(&np);
    for (size_t i = 0; i < np; i++) {
        const PolicyInfo& p = policies[i];
        SCOPED_TRACE(p.key);
        const SettingRow* r = setting_for_policy(p.key);
        if (unstored.count(p.key) != 0) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->file, SettingFile::Config);
        if (p.kind == PolicyKind::Bool) {
            EXPECT_EQ(r->kind, SettingKind::Switch);
        }
        if (p.kind == PolicyKind::Int) {
            EXPECT_EQ(r->kind, SettingKind::Number);
            EXPECT_EQ(r->min, p.min);
            EXPECT_EQ(r->max, p.max);
        }
        if (p.kind == PolicyKind::Choice) {
            ASSERT_EQ(r->kind, SettingKind::Choice);
            EXPECT_EQ(r->choices, p.choices);
        }
    }
    size_t n = 0;
    const SettingRow* rows = settings_rows(&n);
    for (size_t i = 0; i < n; i++) {
        if (rows[i].policy != nullptr) {
            EXPECT_NE(policy_find(rows[i].policy), nullptr) << rows[i].key;
        }
    }

    // One setting, three names: the policy, the key, the name logs give it.
    const SettingRow* rw = setting_for_policy("policy_rw_sens");
    ASSERT_NE(rw, nullptr);
    EXPECT_STREQ(rw->key, "rw_sensitivity");
    EXPECT_STREQ(setting_policy_name(*rw), "ransomware_sensitivity");
    EXPECT_STREQ(setting_policy_name(*setting_row("firewall")), "firewall");
}

TEST(SettingsTable, ReadersTakeTheTableDefaultAndRange)
{
    const std::string cfg = "scan_interval_hours=999\nheartbeat_minutes=-4\nfeed_refresh_hours=7\n"
                            "paused=1 \nscan_time=\nfirewall=0\n";
    const struct {
        const char* key;
        const char* text; // setting_text
        long number;      // setting_number (0 for other kinds)
        bool on;          // setting_on
    } cases[] = {
        {"scan_interval_hours", "999", 168, false}, // held at the top
        {"heartbeat_minutes", "-4", 5, false},      // held at the bottom
        {"feed_refresh_hours", "7", 7, false},
        {"update_interval_hours", "6", 6, false}, // missing: the default
        {"paused", "1 ", 0, false},               // a switch is on only for "1"
        {"scan_time", "", 0, false},              // present but empty stays empty
        {"scan_freq", "weekly", 0, false},
        {"heur_action", "quarantine", 0, false}, // heuristic verdicts move their file
        {"firewall", "0", 0, false},
        {"webprotect", "1", 0, true},
        {"no_such_key", "", 0, false},
        // Missing: the build's server, empty (standalone) unless the build
        // names one with -DTG_DEFAULT_SERVER_URL.
        {"server_url", TG_BUILD_DEFAULT_SERVER_URL, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        char out[64];
        setting_text(cfg.data(), cfg.size(), c.key, out, sizeof out);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(setting_number(cfg.data(), cfg.size(), c.key), c.number);
        EXPECT_EQ(setting_on(cfg.data(), cfg.size(), c.key), c.on);
    }
    // No file at all: every reader gives the default.
    char out[64];
    setting_text(nullptr, 0, "scan_time", out, sizeof out);
    EXPECT_STREQ(out, "02:00");
    EXPECT_EQ(setting_number(nullptr, 0, "heartbeat_minutes"), 15);
    EXPECT_TRUE(setting_on(nullptr, 0, "usb_guard"));
    EXPECT_STREQ(setting_or_default("scan_time", ""), "02:00");
    EXPECT_STREQ(setting_or_default("scan_time", "07:30"), "07:30");
    EXPECT_FALSE(setting_choice_ok("quar_action", "Delete"));
    EXPECT_TRUE(setting_choice_ok("heur_action", "report"));
    EXPECT_FALSE(setting_choice_ok("heur_action", "delete"));
    EXPECT_STREQ(setting_for_policy("policy_heur_action")->key, "heur_action");
    EXPECT_FALSE(setting_choice_ok("scan_time", "02:00"));
    EXPECT_EQ(settings_initial_config(),
              "# Tallowguard configuration\nrealtime=1\nscan_interval_hours=6\nquarantine=1\n");
}
