/*
 * Tests for the fleet client: JSON request bodies, the threat-feed query string, the remote
 * command queue, reading register and heartbeat answers, and the ledger of commands already run.
 * Bodies are checked either as exact text or by parsing them back with json_parse_object and
 * reading one field, which shows that hostile values survive escaping unchanged. Heartbeat answers
 * go through PlanRun, which turns the planned FleetAction list into short strings so the whole
 * ordered plan can be compared at once. The ledger tests record results, collect pending
 * acknowledgements, confirm them, and write the ledger to text and read it back.
 */
#include "cloud/fleet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

namespace {

// Parses a body, which must succeed, and returns one string field, or "<missing>" when json_string
// does not deliver it. The buffer is larger than the longest value these tests read back.
std::string field(const std::string& body, const char* key)
{
    JsonDoc d = json_parse_object(body.data(), body.size());
    EXPECT_TRUE(d.ok) << body;
    std::vector<char> buf(8192);
    if (!json_string(d, key, buf.data(), buf.size()))
        return "<missing>";
    return buf.data();
}

// Values that break naive JSON or query building: a quote, backslashes, text that would close a
// field and add a token key, control characters, non-ASCII byte sequences, query-string
// punctuation, and the empty string.
const char* kHostile[] = {
    "plain",
    "quo\"te",
    "back\\slash\\",
    "\",\"token\":\"injected",
    "line\nfeed\rcr\ttab\x01\x1f",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    "a&b=c?d#e",
    "",
};

} // namespace

TEST(FleetBodies, HostileFieldsComeBackAsSent)
{
    for (const char* v : kHostile) {
        // HeartbeatFields is filled by position: install id, token, hostname, version, signature
        // version, scanned, detected, last quick scan and last full scan. The same hostile value
        // goes into every string field, and each must parse back unchanged.
        HeartbeatFields f = {v, v, v, "1.4.4", 7, 100, 2, v, v};
        std::string b = fleet_heartbeat_body(f);
        for (const char* key : {"install_id", "token", "hostname", "last_quick", "last_full"})
            EXPECT_EQ(field(b, key), v) << key << " in " << b;
        // The numeric fields stay JSON numbers even when every string around them is hostile.
        JsonDoc d = json_parse_object(b.data(), b.size());
        long n = 0;
        EXPECT_TRUE(json_long(d, "sigs_version", &n));
        EXPECT_EQ(n, 7);
        EXPECT_TRUE(json_long(d, "detected", &n));
        EXPECT_EQ(n, 2);

        std::string r = fleet_register_body(v, "1.4.4");
        EXPECT_EQ(field(r, "hostname"), v);
        std::string det = fleet_detection_body(v, v, v, v);
        EXPECT_EQ(field(det, "path"), v);
        EXPECT_EQ(field(det, "threat"), v);
        std::string bug = fleet_bug_report_body(v, v, "1.4.4", v, v);
        EXPECT_EQ(field(bug, "description"), v);
        EXPECT_EQ(field(bug, "diagnostics"), v);
        // platform and mode are set by the body builder and not taken from the arguments.
        EXPECT_EQ(field(bug, "platform"), "windows");
        EXPECT_EQ(field(bug, "mode"), "tray");
    }
}

TEST(FleetBodies, FieldOrderAndExactText)
{
    HeartbeatFields f = {"id1", "tok", "PC", "1.4.4", 3, 10, 1, "2026-01-02 03:04", ""};
    // Keys appear in a fixed order, and every value is quoted except the three counts.
    EXPECT_EQ(fleet_heartbeat_body(f),
              "{\"install_id\":\"id1\",\"token\":\"tok\",\"hostname\":\"PC\",\"version\":\"1.4.4\","
              "\"sigs_version\":3,\"scanned\":10,\"detected\":1,\"last_quick\":\"2026-01-02 "
              "03:04\",\"last_full\":\"\"}");
    // The path keeps its backslash and quote (escaped), not underscores.
    EXPECT_EQ(fleet_detection_body("i", "t", "EICAR-Test-File", "C:\\a\"b"),
              "{\"install_id\":\"i\",\"token\":\"t\",\"threat\":\"EICAR-Test-File\","
              "\"path\":\"C:\\\\a\\\"b\",\"rule\":\"\",\"sha256\":\"\"}");
    // The newline and the quote in the description are sent as the escapes \n and \".
    EXPECT_EQ(fleet_bug_report_body("i", "t", "1.4.4", "x\n\"y", ""),
              "{\"install_id\":\"i\",\"token\":\"t\",\"platform\":\"windows\",\"version\":"
              "\"1.4.4\",\"mode\":\"tray\",\"description\":\"x\\n\\\"y\",\"diagnostics\":\"\"}");
}

// The rule is escaped and cut to 255 bytes; the digest goes out only as 64
// lower-case hex digits.
TEST(FleetBodies, DetectionRuleAndDigest)
{
    // Only the text after the path is compared. The tail marker locates it, because the fields
    // before it are the same in every case.
    const std::string digest(64, 'a');
    const std::string tail = ",\"path\":\"p\",";
    struct Case {
        const char* what;
        std::string rule;
        std::string sha256;
        std::string want; // the body after the path
    };
    // A digest of the wrong length or case, or one containing a quote, is sent as an empty sha256
    // rather than being escaped. A 300-byte rule is cut to its first 255 bytes.
    const Case cases[] = {
        {"both", "signatures.db line 3", digest,
         "\"rule\":\"signatures.db line 3\",\"sha256\":\"" + digest + "\"}"},
        {"escaped rule", "a\"b\\c", "", "\"rule\":\"a\\\"b\\\\c\",\"sha256\":\"\"}"},
        {"long rule cut", std::string(300, 'r'), "",
         "\"rule\":\"" + std::string(255, 'r') + "\",\"sha256\":\"\"}"},
        {"upper-case digest", "", std::string(64, 'A'), "\"rule\":\"\",\"sha256\":\"\"}"},
        {"short digest", "", std::string(63, 'a'), "\"rule\":\"\",\"sha256\":\"\"}"},
        {"long digest", "", std::string(65, 'a'), "\"rule\":\"\",\"sha256\":\"\"}"},
        {"quote in digest", "", std::string(63, 'a') + "\"", "\"rule\":\"\",\"sha256\":\"\"}"},
    };
    for (const Case& c : cases) {
        const std::string body =
            fleet_detection_body("i", "t", "T", "p", c.rule.c_str(), c.sha256.c_str());
        const size_t at = body.find(tail);
        ASSERT_NE(at, std::string::npos) << c.what;
        EXPECT_EQ(body.substr(at + tail.size()), c.want) << c.what;
    }
}

TEST(FleetBodies, ProtectionStateAfterTheScanTimesOnlyWhenKnown)
{
    // Body up to last_full with the closing brace left off; each case supplies the rest.
    const char* base = "{\"install_id\":\"i\",\"token\":\"t\",\"hostname\":\"h\",\"version\":"
                       "\"1.4.4\",\"sigs_version\":1,\"scanned\":0,\"detected\":0,\"last_quick\":"
                       "\"\",\"last_full\":\"\"";
    // realtime and paused each have three states. Unknown leaves the key out, and Yes or No writes
    // true or false, each key on its own.
    const Reported U = Reported::Unknown, N = Reported::No, Y = Reported::Yes;
    struct Case {
        Reported realtime, paused;
        const char* tail;
    } cases[] = {
        {U, U, "}"},
        {Y, N, ",\"realtime\":true,\"paused\":false}"},
        {N, Y, ",\"realtime\":false,\"paused\":true}"},
        {N, N, ",\"realtime\":false,\"paused\":false}"},
        {U, Y, ",\"paused\":true}"},
        {Y, U, ",\"realtime\":true}"},
    };
    for (const Case& c : cases) {
        HeartbeatFields f = {"i", "t", "h", "1.4.4", 1, 0, 0, "", ""};
        f.realtime = c.realtime;
        f.paused = c.paused;
        EXPECT_EQ(fleet_heartbeat_body(f), std::string(base) + c.tail);
    }
    // Before the acknowledgements and the stop reason.
    std::vector<FleetAck> none;
    // Positions past last_full hold the acknowledgement list, the stop reason, realtime and
    // paused. The protection keys come before acked and stopping.
    HeartbeatFields f = {"i", "t", "h", "1.4.4", 1, 0, 0, "", "", &none, "update", Y, N};
    std::string b = fleet_heartbeat_body(f);
    EXPECT_NE(b.find(",\"realtime\":true,\"paused\":false,\"acked\":[],\"stopping\":\"update\"}"),
              std::string::npos)
        << b;
}

TEST(FleetBodies, RegisterCarriesTheEnrolmentSecretOnlyWhenThereIsOne)
{
    // A secret that is present is sent as enrol_secret after the version.
    EXPECT_EQ(fleet_register_body("PC", "1.4.4", "k3y"),
              "{\"hostname\":\"PC\",\"version\":\"1.4.4\",\"enrol_secret\":\"k3y\"}");
    // A null secret and an empty one both leave the key out, so the loop below skips the empty
    // hostile value.
    for (const char* none : {static_cast<const char*>(nullptr), ""})
        EXPECT_EQ(fleet_register_body("PC", "1.4.4", none),
                  "{\"hostname\":\"PC\",\"version\":\"1.4.4\"}");
    for (const char* v : kHostile) {
        if (v[0] != '\0') {
            EXPECT_EQ(field(fleet_register_body("PC", "1.4.4", v), "enrol_secret"), v);
        }
    }
}

TEST(FleetBodies, EnrolmentSecretForm)
{
    // The longest accepted secret is TG_ENROL_SECRET_MAX characters; one more is refused.
    const std::string longest(TG_ENROL_SECRET_MAX, 'a');
    const std::string too_long(TG_ENROL_SECRET_MAX + 1, 'a');
    struct Case {
        const char* secret;
        bool ok;
    } cases[] = {
        {"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a6978", true},
        {"A-z_0.9~!#$%&'()*+,/:;<=>?@[]^`{|}\"\\", true},
        {longest.c_str(), true},
        {too_long.c_str(), false},
        {"", false},
        {nullptr, false},
        {"with space", false},
        {" lead", false},
        {"tab\t", false},
        {"line\nfeed", false},
        {"cr\r", false},
        {"del\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fleet_enrol_secret_ok(c.secret), c.ok) << (c.secret ? c.secret : "(null)");
}

TEST(FleetBodies, OverlongValuesAreCutWhole)
{
    // A description of 5000 quotes escapes to 10000 bytes: cut at 2042
    // bytes, never between the backslash and its quote.
    std::string quotes(5000, '"');
    std::string bug = fleet_bug_report_body("i", "t", "1.4.4", quotes.c_str(), "");
    std::string d = field(bug, "description");
    // 1021 quotes at two escaped bytes each make exactly 2042 bytes.
    EXPECT_EQ(d, std::string(1021, '"'));
    // Multi-byte characters are never split.
    std::string euros;
    // Each character here is 3 bytes. A 681st character would reach 2043 bytes, past the 2042
    // limit, so 680 characters (2040 bytes) are kept.
    for (int i = 0; i < 2000; i++)
        euros += "\xe2\x82\xac";
    d = field(fleet_bug_report_body("i", "t", "1.4.4", euros.c_str(), ""), "description");
    EXPECT_EQ(d.size(), 2040u);
    // The path is cut to 1023 bytes, last_quick and last_full to 63.
    std::string path = "C:\\" + std::string(2000, 'p');
    EXPECT_EQ(field(fleet_detection_body("i", "t", "x", path.c_str()), "path"),
              path.substr(0, 1023));
    std::string when(100, '9');
    HeartbeatFields f = {"i", "t", "h", "1.4.4", 1, 0, 0, when.c_str(), when.c_str()};
    // 100 digits are cut to their first 63.
    EXPECT_EQ(field(fleet_heartbeat_body(f), "last_full"), when.substr(0, 63));
}

TEST(FleetFeedUrl, ValuesArePercentEncoded)
{
    // The two values are percent-encoded ('&' as %26, '=' as %3D, space as %20), while the base is
    // used as given with the feed path added.
    EXPECT_EQ(fleet_feed_url("https://f.example", "a&b", "t=1 2"),
              "https://f.example/api/threat-feed?install_id=a%26b&token=t%3D1%202");
}

TEST(CommandQueue, KnownNamesOnceEightAtMost)
{
    CommandQueue q = {};
    // Only known names are queued, matched with case. A name already in the queue is refused.
    EXPECT_TRUE(command_queue_push(&q, "scan-now"));
    EXPECT_FALSE(command_queue_push(&q, "scan-now"));
    EXPECT_FALSE(command_queue_push(&q, "Scan-now"));
    EXPECT_FALSE(command_queue_push(&q, "format-c"));
    EXPECT_TRUE(command_queue_push(&q, "uninstall"));
    char out[32];
    // Pop returns names in push order and returns false once the queue is empty.
    EXPECT_TRUE(command_queue_pop(&q, out, sizeof(out)));
    EXPECT_STREQ(out, "scan-now");
    char small[5];
    // Five bytes hold four characters plus the terminator, so the name comes out cut.
    EXPECT_TRUE(command_queue_pop(&q, small, sizeof(small)));
    EXPECT_STREQ(small, "unin");
    EXPECT_FALSE(command_queue_pop(&q, out, sizeof(out)));
    // Only four names exist, so a full queue is reached by hand.
    q.count = TG_COMMAND_QUEUE_MAX;
    for (size_t i = 0; i < q.count; i++)
        snprintf(q.names[i], sizeof(q.names[i]), "x%zu", i);
    // At TG_COMMAND_QUEUE_MAX entries a known name that is not yet queued is still refused, and
    // the count stays unchanged.
    EXPECT_FALSE(command_queue_push(&q, "reboot-now"));
    EXPECT_EQ(q.count, TG_COMMAND_QUEUE_MAX);
}

TEST(FleetRegister, ReadsFromTheTopLevelOnly)
{
    RegisterAnswer a;
    // Only top-level keys are read, so the value "token" under key x is not taken as the token.
    std::string t = "{\"x\":\"token\",\"token\":\"abc\",\"ok\":true,\"install_id\":\"id-7\"}";
    ASSERT_TRUE(fleet_read_register(t.data(), t.size(), &a));
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.token, "abc");
    EXPECT_EQ(a.install_id, "id-7");

    t = "{\"nested\":{\"ok\":true,\"token\":\"evil\"},\"error\":\"closed\"}";
    // ok and token inside a nested object are ignored. The same answer struct is reused, and
    // has_token is false after this call, so each call clears what the previous one read.
    ASSERT_TRUE(fleet_read_register(t.data(), t.size(), &a));
    EXPECT_FALSE(a.accepted);
    EXPECT_FALSE(a.has_token);
    EXPECT_EQ(a.error, "closed");

    // An install_id that is a number is not taken as an id.
    t = "{\"ok\":\"true\",\"install_id\":5}"; // ok must be the literal true
    ASSERT_TRUE(fleet_read_register(t.data(), t.size(), &a));
    EXPECT_FALSE(a.accepted);
    EXPECT_FALSE(a.has_id);

    t = "{\"ok\":true,\"token\":\"" + std::string(200, 't') + "\"}";
    ASSERT_TRUE(fleet_read_register(t.data(), t.size(), &a));
    // A 200-character token is cut to 127.
    EXPECT_EQ(a.token, std::string(127, 't'));

    // Input that is not exactly one object (empty text, bare text, an array, an object with
    // trailing text, or a lone string) is refused.
    for (const char* bad : {"", "ok:true", "[{\"ok\":true}]", "{\"ok\":true} x", "\"ok\""})
        EXPECT_FALSE(fleet_read_register(bad, strlen(bad), &a)) << bad;
}

namespace {

// Runs fleet_heartbeat_plan on one answer and an optional config.ini text, keeping the planned
// actions, the queue the plan fills, and the plan's result. conv converts values before they are
// applied (null passes them through as they are), and ledger, when given, lets command ids be
// checked against commands already run.
struct PlanRun {
    std::vector<FleetAction> actions;
    CommandQueue queue = {};
    bool ok = false;

    PlanRun(const std::string& answer, const std::string& config = "", FleetToLocal conv = nullptr,
            CommandLedger* ledger = nullptr)
    {
        JsonDoc d = json_parse_object(answer.data(), answer.size());
        ok = fleet_heartbeat_plan(d, config.data(), config.size(), conv, &queue, &actions, ledger);
    }
    // The steps as text: "log INFO ...", "set key=value", "guard N on", "feed", "realtime N".
    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (const FleetAction& a : actions) {
            switch (a.op) {
            case FleetOp::Log:
                out.push_back(std::string("log ") + a.level + " " + a.text);
                break;
            case FleetOp::WriteConfig:
                out.push_back("set " + a.key + "=" + a.text);
                break;
            // Guard numbers as the tests below show: 0 firewall, 1 webprotect, 2 advanced_rtp, 3
            // usb_guard.
            case FleetOp::SwitchGuard:
                out.push_back("guard " + std::to_string(static_cast<int>(a.guard)) + " " +
                              std::to_string(a.flag));
                break;
            case FleetOp::FeedSync:
                out.push_back("feed");
                break;
            case FleetOp::SetRealtime:
                out.push_back("realtime " + std::to_string(a.flag));
                break;
            case FleetOp::AllowSync:
                out.push_back("allow " + a.text);
                break;
            }
        }
        return out;
    }
};

using Steps = std::vector<std::string>;

// A converter that refuses text containing any byte at or above 0x80 and otherwise copies it
// unchanged. It stands for a code page that has no such characters.
bool ascii_only(const std::string& s, std::string* out)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    *out = s;
    return true;
}

} // namespace

TEST(FleetHeartbeatPlan, NothingWithoutOk)
{
    // Without a top-level ok that is literally true, the plan returns false, with no actions and
    // no queued commands. The cases cover a missing ok, false, the number 1, and ok nested inside
    // another object.
    for (const char* a : {"{\"policy_realtime\":false}", "{\"ok\":false,\"policy_realtime\":false}",
                          "{\"ok\":1,\"commands\":[\"scan-now\"]}",
                          "{\"data\":{\"ok\":true},\"policy_realtime\":false}"}) {
        PlanRun r(a);
        EXPECT_FALSE(r.ok) << a;
        EXPECT_TRUE(r.actions.empty()) << a;
        EXPECT_EQ(r.queue.count, 0u) << a;
    }
}

TEST(FleetHeartbeatPlan, EveryPolicyInOrderWithItsLogLine)
{
    // The policies come out in a fixed order that does not follow their order in the answer;
    // tamper_pin comes first in the answer but last in the plan. Each policy has a log line.
    // Realtime and config writes come before their log line, but a guard's log line comes before
    // its switch. Several keys are renamed: policy_rw_sens is written as rw_sensitivity and logged
    // as ransomware_sensitivity, and lock_toggles is written as policy_lock.
    PlanRun r("{\"ok\":true,\"policy_tamper_pin\":true,\"policy_realtime\":false,"
              "\"policy_scan_hours\":168,\"policy_firewall\":false,\"policy_webprotect\":false,"
              "\"policy_rtp\":false,\"policy_usb\":false,\"policy_lock_toggles\":1,"
              "\"policy_feed_hours\":24,\"policy_rw_sens\":\"aggressive\","
              "\"policy_quar_action\":\"delete\",\"policy_heur_action\":\"report\"}");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.steps(), (Steps{"realtime 0",
                                "log INFO cloud: policy realtime=0",
                                "set scan_interval_hours=168",
                                "log INFO cloud: policy scan_interval_hours=168",
                                "log INFO cloud: policy firewall=0",
                                "guard 0 0",
                                "log INFO cloud: policy webprotect=0",
                                "guard 1 0",
                                "log INFO cloud: policy advanced_rtp=0",
                                "guard 2 0",
                                "log INFO cloud: policy usb_guard=0",
                                "guard 3 0",
                                "set policy_lock=1",
                                "log INFO cloud: policy lock_toggles=1",
                                "set feed_refresh_hours=24",
                                "log INFO cloud: policy feed_refresh_hours=24",
                                "set rw_sensitivity=aggressive",
                                "log INFO cloud: policy ransomware_sensitivity=aggressive",
                                "set quar_action=delete",
                                "log INFO cloud: policy quarantine_action=delete",
                                "set heur_action=report",
                                "log INFO cloud: policy heur_action=report",
                                "set tamper_required=1",
                                "log INFO cloud: policy tamper_pin=1"}));
}

TEST(FleetHeartbeatPlan, ValuesOutsideTheirRangeAreIgnored)
{
    // Scan hours of 0 or 169, feed hours of 25, a sensitivity in the wrong case, an unknown
    // quarantine action and heur_action delete are all dropped without a log line.
    PlanRun r("{\"ok\":true,\"policy_scan_hours\":0,\"policy_feed_hours\":25,"
              "\"policy_rw_sens\":\"Normal\",\"policy_quar_action\":\"shred\","
              "\"policy_heur_action\":\"delete\",\"policy_scan_hours\":169}");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.actions.empty());
    // 1 is the lowest scan interval accepted. Feed hours sent as the string "5" are ignored,
    // because a number is required.
    PlanRun low("{\"ok\":true,\"policy_scan_hours\":1,\"policy_feed_hours\":\"5\"}");
    EXPECT_EQ(low.steps(),
              (Steps{"set scan_interval_hours=1", "log INFO cloud: policy scan_interval_hours=1"}));
    // The protocol's boolean rules: 1 and strings beginning with T are true.
    PlanRun b("{\"ok\":true,\"policy_realtime\":\"True\",\"policy_tamper_pin\":null}");
    EXPECT_EQ(b.steps(), (Steps{"realtime 1", "log INFO cloud: policy realtime=1",
                                "set tamper_required=0", "log INFO cloud: policy tamper_pin=0"}));
}

TEST(FleetHeartbeatPlan, GuardsSwitchOnlyOnAChangeAndSyncWhenSwitchedOn)
{
    // firewall and webprotect default to on: true changes nothing.
    PlanRun same("{\"ok\":true,\"policy_firewall\":true,\"policy_webprotect\":true}");
    EXPECT_TRUE(same.actions.empty());
    // With the config holding each guard off, a true policy switches it on, and the number 1
    // counts as true. Switching on firewall or webprotect also plans a feed sync; usb_guard does
    // not.
    PlanRun on("{\"ok\":true,\"policy_firewall\":true,\"policy_webprotect\":1,\"policy_usb\":true}",
               "firewall=0\nwebprotect=0\nusb_guard=0\n");
    EXPECT_EQ(on.steps(), (Steps{"log INFO cloud: policy firewall=1", "guard 0 1", "feed",
                                 "log INFO cloud: policy webprotect=1", "guard 1 1", "feed",
                                 "log INFO cloud: policy usb_guard=1", "guard 3 1"}));
}

TEST(FleetHeartbeatPlan, ManagedScheduleAndItsRelease)
{
    const std::string local = "scan_days=2\nscan_time=04:00\nscan_freq=monthly\n";
    // On taking the schedule, the user's days, time and frequency are first saved under _local
    // keys. The days are then sorted, deduplicated and limited to 0 to 6 ("7,1,1, 3" becomes
    // "1,3"), the time is normalised ("1:5" becomes "01:05"), and the managed flag is set before
    // the schedule log. The frequency gets its own write and log line after that.
    PlanRun take("{\"ok\":true,\"policy_scan_days\":\"7,1,1, 3\",\"policy_scan_time\":\"1:5\","
                 "\"policy_scan_frequency\":\"biweekly\"}",
                 local);
    EXPECT_EQ(take.steps(),
              (Steps{"set scan_days_local=2", "set scan_time_local=04:00",
                     "set scan_freq_local=monthly", "set scan_days=1,3", "set scan_time=01:05",
                     "set scan_sched_managed=1", "log INFO cloud: policy scan schedule 1,3 @ 01:05",
                     "set scan_freq=biweekly", "log INFO cloud: policy scan_frequency=biweekly"}));
    // Already managed: the user's own values are not saved again.
    PlanRun again("{\"ok\":true,\"policy_scan_days\":\"5\",\"policy_scan_time\":\"23:59\","
                  "\"policy_scan_frequency\":\"daily\"}",
                  "scan_sched_managed=1\nscan_days=1,3\n");
    // "daily" is not an accepted frequency, so no scan_freq step follows.
    EXPECT_EQ(again.steps(),
              (Steps{"set scan_days=5", "set scan_time=23:59", "set scan_sched_managed=1",
                     "log INFO cloud: policy scan schedule 5 @ 23:59"}));
    // A bad or missing time changes nothing of the schedule.
    for (const char* t : {",\"policy_scan_time\":\"24:00\"", ",\"policy_scan_time\":5", ""}) {
        PlanRun bad(std::string("{\"ok\":true,\"policy_scan_days\":\"1\"") + t +
                        ",\"policy_scan_frequency\":\"weekly\"}",
                    local);
        // A bad or missing time blocks the days and the frequency too, not just the time.
        EXPECT_TRUE(bad.actions.empty()) << t;
    }
    // Released: the saved values come back.
    PlanRun rel("{\"ok\":true,\"policy_scan_days\":\"\"}",
                "scan_sched_managed=1\nscan_days=1,3\nscan_days_local=2\nscan_time_local=04:00\n");
    // Release restores the saved days and time. No saved frequency exists, so scan_freq falls back
    // to weekly, and the log quotes the restored days.
    EXPECT_EQ(rel.steps(),
              (Steps{"set scan_days=2", "set scan_time=04:00", "set scan_freq=weekly",
                     "set scan_sched_managed=0",
                     "log INFO cloud: policy released scan schedule to local control (restored "
                     "'2')"}));
    // A schedule that is the user's already is left alone.
    PlanRun idle("{\"ok\":true,\"policy_scan_days\":\"9\"}", local);
    EXPECT_TRUE(idle.actions.empty());
}

TEST(FleetHeartbeatPlan, ManagedExclusionsAndTheirRelease)
{
    // Entries are trimmed and empty ones dropped before the list is written, after the user's list
    // has been saved under exclusions_local.
    PlanRun take("{\"ok\":true,\"policy_exclusions\":\"C:\\\\first ; ; D:\\\\second  \"}",
                 "exclusions=E:\\mine\n");
    EXPECT_EQ(take.steps(),
              (Steps{"set exclusions_local=E:\\mine", "set exclusions=C:\\first;D:\\second",
                     "set exclusions_managed=1", "log INFO cloud: policy exclusions=2 entries"}));
    // A list that is empty after trimming releases management and restores the saved list.
    PlanRun rel("{\"ok\":true,\"policy_exclusions\":\" ; \"}",
                "exclusions_managed=1\nexclusions=C:\\x\nexclusions_local=E:\\mine\n");
    EXPECT_EQ(rel.steps(), (Steps{"set exclusions=E:\\mine", "set exclusions_managed=0",
                                  "log INFO cloud: policy released exclusions to local control"}));
    // config.ini holds lines of up to 1023 bytes: whole entries are kept,
    // never a cut path (which would exclude more than the path).
    std::string many;
    // Twenty entries, each of a drive prefix plus 97 repeated letters (100 bytes once the JSON's
    // doubled backslash is read as one), joined by ';'. The letter changes with each entry.
    for (int i = 0; i < 20; i++)
        many += (many.empty() ? "" : ";") + std::string("C:\\\\") + std::string(97, 'a' + i);
    PlanRun big("{\"ok\":true,\"policy_exclusions\":\"" + many + "\"}");
    Steps steps = big.steps();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0],
              "log WARN cloud: policy exclusions: only the first 9 entries fit config.ini");
    EXPECT_EQ(steps[4], "log INFO cloud: policy exclusions=9 entries");
    std::string value = big.actions[2].text;
    // Nine 100-byte entries and eight separators make 908 bytes. The list ends with the ninth
    // entry, and the warning is logged before any other step.
    EXPECT_EQ(value.size(), 9u * 100 + 8);
    EXPECT_EQ(value.substr(value.size() - 97), std::string(97, 'a' + 8));

    // A path the code page cannot spell is not applied, and says so.
    PlanRun wide("{\"ok\":true,\"policy_exclusions\":\"C:\\\\caf\xc3\xa9\"}", "", ascii_only);
    // The plan holds only a WARN log line; nothing is written.
    ASSERT_EQ(wide.actions.size(), 1u);
    EXPECT_EQ(wide.actions[0].op, FleetOp::Log);
    EXPECT_STREQ(wide.actions[0].level, "WARN");
}

TEST(FleetHeartbeatPlan, CommandsFromTheTopLevelListOnly)
{
    // Commands come only from a top-level array of strings. Unknown names, repeats, numbers and
    // nested arrays are skipped, and a commands key inside another object is ignored.
    PlanRun r("{\"ok\":true,\"commands\":[\"scan-now\",\"bogus\",\"scan-now\",7,[\"uninstall\"],"
              "\"reboot-now\"],\"x\":{\"commands\":[\"uninstall\"]}}");
    EXPECT_EQ(r.steps(), (Steps{"log INFO cloud: remote command queued: scan-now",
                                "log INFO cloud: remote command queued: reboot-now"}));
    EXPECT_EQ(r.queue.count, 2u);
    // A commands value that is a string or an object, and the word appearing only inside string
    // values, queue nothing.
    for (const char* a : {"{\"ok\":true,\"commands\":\"scan-now\"}",
                          "{\"ok\":true,\"commands\":{\"a\":\"scan-now\"}}",
                          "{\"ok\":true,\"note\":\"commands\",\"y\":\"[\\\"scan-now\\\"]\"}"}) {
        PlanRun none(a);
        EXPECT_EQ(none.queue.count, 0u) << a;
    }
    // A policy key inside a string or a nested object is not a policy.
    PlanRun nested("{\"ok\":true,\"msg\":\"\\\"policy_realtime\\\":false\","
                   "\"inner\":{\"policy_realtime\":false}}");
    EXPECT_TRUE(nested.actions.empty());
}

TEST(FleetHeartbeatPlan, CommandIdsQueueEachIdOnceAndSkipWhatRan)
{
    CommandLedger ledger = {};
    command_ledger_record(&ledger, 7, true, "0 files, 0 threats");
    // Id 7 is recorded and its acknowledgement confirmed, so it starts out as already run and
    // already reported.
    command_ledger_confirm(&ledger, command_ledger_pending(&ledger));
    // command_ids pairs with commands by position. Ids 5 and 6 queue scan-now, 8 names an unknown
    // command, 7 has already run, and the second 5 is a repeat.
    PlanRun r("{\"ok\":true,\"commands\":[\"scan-now\",\"scan-now\",\"format-c\","
              "\"uninstall\",\"scan-now\"],\"command_ids\":[5,6,8,7,5]}",
              "", nullptr, &ledger);
    // Two scan-now under two ids are both queued; id 5 once; 7 ran already.
    EXPECT_EQ(r.steps(), (Steps{"log INFO cloud: remote command queued: scan-now",
                                "log INFO cloud: remote command queued: scan-now",
                                "log INFO cloud: remote command 7 ran already"}));
    long long id = 0;
    char name[32];
    std::vector<long long> popped;
    while (command_queue_pop_id(&r.queue, name, sizeof(name), &id))
        popped.push_back(id);
    EXPECT_EQ(popped, (std::vector<long long>{5, 6}));
    // The unknown name is answered as failed; the one that ran is acknowledged again.
    std::vector<FleetAck> acks = command_ledger_pending(&ledger);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].id, 7);
    EXPECT_TRUE(acks[0].ok);
    EXPECT_EQ(acks[1].id, 8);
    EXPECT_FALSE(acks[1].ok);
    EXPECT_EQ(acks[1].text, "unknown command");

    // Each list below is refused whole: ids of a different length, a string id, a fraction, a
    // non-string command with matching ids, and ids that are not an array. Nothing is then queued
    // or recorded.
    for (const char* bad : {"{\"ok\":true,\"commands\":[\"scan-now\"],\"command_ids\":[]}",
                            "{\"ok\":true,\"commands\":[\"scan-now\"],\"command_ids\":[\"1\"]}",
                            "{\"ok\":true,\"commands\":[\"scan-now\"],\"command_ids\":[1.5]}",
                            "{\"ok\":true,\"commands\":[\"scan-now\",7],\"command_ids\":[1,2]}",
                            "{\"ok\":true,\"commands\":[\"scan-now\"],\"command_ids\":1}"}) {
        CommandLedger l = {};
        PlanRun none(bad, "", nullptr, &l);
        EXPECT_EQ(none.queue.count, 0u) << bad;
        EXPECT_EQ(l.count, 0u) << bad;
    }
    // Without a ledger (a one-off heartbeat) ids still queue once.
    PlanRun plain("{\"ok\":true,\"commands\":[\"reboot-now\"],\"command_ids\":[3]}");
    EXPECT_EQ(plain.queue.count, 1u);
    EXPECT_EQ(plain.queue.ids[0], 3);
}

TEST(CommandLedger, RemembersTheLast64AndConfirmsWhatWasSent)
{
    CommandLedger l = {};
    // Even ids are recorded as done and odd ids as failed.
    for (long long id = 1; id <= 70; id++)
        command_ledger_record(&l, id, id % 2 == 0, "t");
    // Only the newest 64 are kept, so ids 1 to 6 are dropped and 7 to 70 remain.
    EXPECT_EQ(l.count, TG_COMMANDS_REMEMBERED);
    EXPECT_FALSE(command_ledger_has(&l, 6));
    EXPECT_TRUE(command_ledger_has(&l, 7));
    EXPECT_TRUE(command_ledger_has(&l, 70));
    std::vector<FleetAck> sent = command_ledger_pending(&l);
    EXPECT_EQ(sent.size(), TG_COMMANDS_REMEMBERED);
    // Recorded anew between sending and the answer: still pending afterwards.
    command_ledger_record(&l, 70, false, "finished later");
    // Confirm clears only entries that still match what was sent. Id 70 was recorded again with
    // new text, so it stays pending.
    command_ledger_confirm(&l, sent);
    std::vector<FleetAck> left = command_ledger_pending(&l);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, 70);
    EXPECT_EQ(left[0].text, "finished later");
    // reack makes a remembered id pending again, and it fails for an id that has been dropped.
    EXPECT_TRUE(command_ledger_reack(&l, 9));
    EXPECT_FALSE(command_ledger_reack(&l, 2));
    EXPECT_EQ(command_ledger_pending(&l).size(), 2u);
}

TEST(CommandLedger, FileFormRoundTripsAndRefusesWhatDoesNotFit)
{
    CommandLedger l = {};
    command_ledger_record(&l, 12, true, "12 files, 1 threats");
    command_ledger_record(&l, 9000000000LL, false, "line\nbreak\x1b");
    command_ledger_confirm(&l, {FleetAck{12, true, "12 files, 1 threats"}});
    std::string text = command_ledger_format(&l);
    // Each line is id, done or failed, the confirmed flag as 1 or 0, and the text. Control
    // characters in the text become spaces: the newline and ESC each become one space. The
    // 9000000000 id shows that ids wider than 32 bits are kept.
    EXPECT_EQ(text, "12 done 1 12 files, 1 threats\n9000000000 failed 0 line break \n");
    CommandLedger back = {};
    command_ledger_parse(text.data(), text.size(), &back);
    EXPECT_EQ(command_ledger_format(&back), text);

    // Parsing keeps only well-formed lines: a positive id that fits, an outcome of done or failed,
    // and a flag of 0 or 1. A line missing its flag and text is dropped. CRLF is trimmed, the
    // final line needs no line break, and a 300-byte text is cut to TG_COMMAND_TEXT_MAX.
    std::string hostile = "5 done 1 ok\r\n"
                          "x done 1 bad id\n"
                          "0 done 1 zero\n"
                          "-3 done 1 negative\n"
                          "6 maybe 1 outcome\n"
                          "7 done 2 flag\n"
                          "8 done\n"
                          "99999999999999999999 done 1 too long\n"
                          "9 failed 0 " +
                          std::string(300, 'y') +
                          "\n"
                          "10 done 0 last";
    CommandLedger h = {};
    command_ledger_parse(hostile.data(), hostile.size(), &h);
    ASSERT_EQ(h.count, 3u);
    EXPECT_EQ(h.ran[0].id, 5);
    EXPECT_STREQ(h.ran[0].text, "ok");
    EXPECT_EQ(h.ran[1].id, 9);
    EXPECT_EQ(strlen(h.ran[1].text), TG_COMMAND_TEXT_MAX);
    EXPECT_EQ(h.ran[2].id, 10);
    EXPECT_FALSE(h.ran[2].confirmed);
}

TEST(FleetBodies, AcknowledgementsAndStopReason)
{
    std::vector<FleetAck> acks = {{4, true, "3 files, 0 threats"}, {9, false, "x\"y"}};
    HeartbeatFields f = {"id1", "tok", "PC", "1.4.4", 3, 10, 1, "", "", &acks, "service stop"};
    // acked is an array of objects holding id, outcome done or failed, and the escaped text, and
    // stopping follows it.
    EXPECT_EQ(fleet_heartbeat_body(f),
              "{\"install_id\":\"id1\",\"token\":\"tok\",\"hostname\":\"PC\",\"version\":\"1.4.4\","
              "\"sigs_version\":3,\"scanned\":10,\"detected\":1,\"last_quick\":\"\","
              "\"last_full\":\"\",\"acked\":[{\"id\":4,\"outcome\":\"done\",\"text\":\"3 files, 0 "
              "threats\"},{\"id\":9,\"outcome\":\"failed\",\"text\":\"x\\\"y\"}],"
              "\"stopping\":\"service stop\"}");
    std::vector<FleetAck> none;
    f.acked = &none;
    // A null stop reason leaves the stopping key out, while an empty list is still sent as acked:
    // [].
    f.stopping = nullptr;
    std::string b = fleet_heartbeat_body(f);
    EXPECT_NE(b.find(",\"acked\":[]}"), std::string::npos) << b;
}
