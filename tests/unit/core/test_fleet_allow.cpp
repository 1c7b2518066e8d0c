// The fleet allow list: the heartbeat's version and the list's answer.
#include "cloud/fleet.h"

#include "detect/sigs_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The AllowSync steps a heartbeat answer gives with config.ini's text.
std::vector<std::string> allow_steps(const std::string& answer, const std::string& config)
{
    JsonDoc d = json_parse_object(answer.data(), answer.size());
    CommandQueue q{};
    std::vector<FleetAction> actions;
    std::vector<std::string> out;
    // The plan's boolean is the only refusal signal; the "refused" sentinel keeps it apart from an
    // accepted answer that plans no AllowSync step, which returns an empty vector.
    if (!fleet_heartbeat_plan(d, config.data(), config.size(), nullptr, &q, &actions))
        return {"refused"};
    // Only AllowSync actions are kept, so other actions the same heartbeat plans cannot change the
    // expected lists.
    for (const FleetAction& a : actions)
        if (a.op == FleetOp::AllowSync)
            out.push_back(a.text);
    return out;
}

// Derives a reproducible hex digest from an integer, giving each test entry its own well-formed
// sha256 string.
std::string hex_n(int i)
{
    // Room for 64 hex digits plus the terminating NUL written by sha256_hex.
    char hex[65];
    const std::string seed = std::to_string(i);
    sha256_hex(seed.data(), seed.size(), hex);
    return hex;
}

// expires is spliced in raw, not quoted, so callers can pass a number, a negative or an already
// quoted string to exercise type checks.
std::string entry(const std::string& sha, const std::string& expires)
{
    return "{\"sha256\":\"" + sha + "\",\"expires\":" + expires + "}";
}

// Holds everything fleet_read_allow_list reports for one body; version starts at -1 so a read that
// never sets it shows up.
struct Read {
    bool ok;
    long long version = -1;
    AllowList list;
    size_t skipped = 0;
};

Read read(const std::string& body)
{
    Read r;
    r.ok = fleet_read_allow_list(body.data(), body.size(), &r.version, &r.list, &r.skipped);
    return r;
}

} // namespace

TEST(FleetAllow, HeartbeatVersion)
{
    struct Case {
        const char* name;
        std::string answer;
        std::string config;
        std::vector<std::string> want;
    };
    // In these cases a step appears when the answer's non-negative integer version differs from
    // the stored one, in either direction. A missing or unreadable stored value reads as 0, so an
    // answer of 0 asks for nothing. A string, negative or fractional version is ignored, and a
    // value past 32 bits is passed through as text.
    const Case cases[] = {
        {"new version, never fetched", R"({"ok":true,"allow_list_version":3})", "", {"3"}},
        {"same version as stored",
         R"({"ok":true,"allow_list_version":3})",
         "allow_list_version=3\n",
         {}},
        {"version moved back",
         R"({"ok":true,"allow_list_version":2})",
         "allow_list_version=3\n",
         {"2"}},
        {"0 is the default", R"({"ok":true,"allow_list_version":0})", "", {}},
        {"a damaged stored value counts as 0",
         R"({"ok":true,"allow_list_version":0})",
         "allow_list_version=x7\n",
         {}},
        {"absent", R"({"ok":true})", "", {}},
        {"a string", R"({"ok":true,"allow_list_version":"4"})", "", {}},
        {"negative", R"({"ok":true,"allow_list_version":-1})", "", {}},
        {"fraction", R"({"ok":true,"allow_list_version":1.5})", "", {}},
        {"beyond 32 bits", R"({"ok":true,"allow_list_version":5000000000})", "", {"5000000000"}},
        {"not accepted", R"({"ok":false,"allow_list_version":4})", "", {"refused"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(allow_steps(c.answer, c.config), c.want) << c.name;
}

TEST(FleetAllow, AnswerEntries)
{
    const std::string a = hex_n(1), b = hex_n(2);
    const std::string upper = std::string(64, 'A');
    // Of these thirteen elements only the first two survive. The other 11 are skipped: the
    // all-uppercase digest, the 63- and 65-digit digests, the negative and quoted expiries, the
    // test signature's digest, a numeric sha256, the three non-objects and the object without
    // sha256.
    const std::string body =
        "{\"ok\":true,\"version\":7,\"entries\":[" + entry(a, "0") + "," + entry(b, "4102444800") +
        "," + entry(upper, "0") + "," + entry(a.substr(1), "0") + "," + entry(a + "0", "0") + "," +
        entry(b, "-5") + "," + entry(b, "\"0\"") + "," + entry(SIG_EICAR_SHA256, "0") + "," +
        "{\"sha256\":7,\"expires\":0}," + "\"text\",null,[1]," + "{\"expires\":0}" + "]}";
    const Read r = read(body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, 7);
    EXPECT_EQ(r.skipped, 11u);
    ASSERT_EQ(r.list.entries.size(), 2u);
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_parse_hex(b.c_str(), d);
    // Expiry is exclusive: b is allowed one second before its expires value and refused at it,
    // while a's expires of 0 still allows it at time 0.
    EXPECT_TRUE(allow_allows(r.list, d, 4102444799));
    EXPECT_FALSE(allow_allows(r.list, d, 4102444800));
    sha256_parse_hex(a.c_str(), d);
    EXPECT_TRUE(allow_allows(r.list, d, 0));
}

TEST(FleetAllow, HostileAnswersRefusedWhole)
{
    // i runs from 0 to TG_ALLOW_MAX_ENTRIES inclusive, one entry over the limit.
    std::string many = "{\"ok\":true,\"version\":1,\"entries\":[";
    for (int i = 0; i <= static_cast<int>(TG_ALLOW_MAX_ENTRIES); i++)
        many += (i ? "," : "") + entry(hex_n(i), "0");
    many += "]}";
    std::string most = many;
    // Cutting at the last ",{" drops the final entry and the closing brackets, which are restored
    // next, leaving exactly the limit.
    most.erase(most.rfind(",{"), std::string::npos);
    most += "]}";
    // A large body within the count is read whole (positive control).
    const Read within = read(most);
    ASSERT_TRUE(within.ok);
    EXPECT_EQ(within.list.entries.size(), TG_ALLOW_MAX_ENTRIES);

    // 4u << 20 puts 4,194,304 'a' characters into one digest field.
    const std::string huge_note = "{\"ok\":true,\"version\":1,\"entries\":[{\"sha256\":\"" +
                                  std::string(4u << 20, 'a') + "\",\"expires\":0}]}";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"10,001 entries", many},
        {"not ok", R"({"ok":false,"version":1,"entries":[]})"},
        {"no version", R"({"ok":true,"entries":[]})"},
        {"negative version", R"({"ok":true,"version":-2,"entries":[]})"},
        {"version a string", R"({"ok":true,"version":"1","entries":[]})"},
        {"entries an object", R"({"ok":true,"version":1,"entries":{}})"},
        {"no entries", R"({"ok":true,"version":1})"},
        {"not JSON", "<html>"},
        {"trailing bytes", R"({"ok":true,"version":1,"entries":[]}x)"},
        {"empty", ""},
    };
    // Faults in the envelope (ok, version, entries, JSON syntax, trailing bytes or too many
    // entries) refuse the whole body, unlike faults inside a single entry.
    for (const auto& c : cases)
        EXPECT_FALSE(read(c.body).ok) << c.name;
    const Read big = read(huge_note);
    ASSERT_TRUE(big.ok); // an overlong digest is one skipped entry
    EXPECT_EQ(big.skipped, 1u);
    EXPECT_TRUE(big.list.entries.empty());
    // Version 0 with no entries is still a valid answer.
    const Read empty = read(R"({"ok":true,"version":0,"entries":[]})");
    EXPECT_TRUE(empty.ok);
}

TEST(FleetAllow, Url)
{
    // Query values are percent-encoded: the space, '&' and '=' become %20, %26 and %3D, so the
    // token cannot add parameters of its own.
    EXPECT_EQ(fleet_allow_list_url("https://s", "a b", "t&k="),
              "https://s/api/allow-list?install_id=a%20b&token=t%26k%3D");
}
