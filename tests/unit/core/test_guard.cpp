/*
 * Checks the guard layer's text functions against exact strings: putting firewall addresses in one
 * canonical form and refusing everything else, the netsh arguments of a block rule, the agent's
 * list of blocked addresses, which addresses may be blocked, the agent's marked section of the
 * hosts file, and threat feed JSON. canon folds a call's success flag and its buffer into one
 * string, so each address case also checks that a refusal empties the buffer. The hosts tests
 * build their expected files from the shared marker lines B and E.
 */
#include "guard/feed.h"
#include "guard/firewall.h"
#include "guard/hosts.h"
#include "guard/limits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The buffer starts as "junk" so that a refusal which leaves it untouched is caught. "<refused>"
// can equal no canonical address, so accepted and refused inputs are compared the same way.
static std::string canon(const char* text)
{
    char out[TG_FW_ADDRESS_SIZE] = "junk";
    bool ok = fw_canonical_address(text, out, sizeof(out));
    EXPECT_EQ(ok, out[0] != '\0') << text;
    return ok ? std::string(out) : std::string("<refused>");
}

// A host's /32 or /128 is dropped and host bits under a prefix are cleared. IPv6 is lower-cased
// with leading zeros removed and its longest zero run written as ::, while a lone zero group is
// written out, as in 1:2:3:4:5:6:7:0.
TEST(FirewallAddress, LiteralsAreWrittenInTheirCanonicalForm)
{
    const char* cases[][2] = {
        {"1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"203.0.113.9/32", "203.0.113.9"},
        {"203.0.113.9/24", "203.0.113.0/24"},
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"128.0.0.1/1", "128.0.0.0/1"},
        {"::1", "::1"},
        {"::", "::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1::", "1::"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
        {"64:ff9b::198.51.100.7", "64:ff9b::c633:6407"},
        {"2001:db8:abcd:1234::1/48", "2001:db8:abcd::/48"},
        {"2001:db8::1/128", "2001:db8::1"},
        {"fe80::1/10", "fe80::/10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canon(c[0]), c[1]) << c[0];
}

// Refused: any space, quote, comma or line end that could add words to a netsh command, leading
// zeros in an octet or prefix, /0 or over-long prefixes, names, ranges, zone ids, hex octets, and
// IPv6 with the wrong group count or a misplaced ::.
TEST(FirewallAddress, AnythingElseIsRefused)
{
    const char* refused[] = {"",
                             "1.2.3.4 action=allow",
                             "1.2.3.4\" dir=in",
                             "1.2.3.4 ",
                             " 1.2.3.4",
                             "1.2.3",
                             "1.2.3.4.5",
                             "256.1.1.1",
                             "01.2.3.4",
                             "1.2.3.04",
                             "1..3.4",
                             "1.2.3.4/",
                             "1.2.3.4/0",
                             "1.2.3.4/33",
                             "1.2.3.4/08",
                             "1.2.3.4/24/8",
                             "1.2.3.4,5.6.7.8",
                             "evil.example",
                             "localhost",
                             "any",
                             "LocalSubnet",
                             "1.2.3.4-1.2.3.9",
                             ":::",
                             ":1::2",
                             "1::2::3",
                             "1:2:3:4:5:6:7:8:9",
                             "1:2:3:4:5:6:7",
                             "1:2:3:4:5:6:7:8::",
                             "12345::",
                             "fe80::1%eth0",
                             "::1/129",
                             "::1/0",
                             "::g",
                             "1:",
                             "::ffff:1.2.3",
                             "::1.2.3.4:5",
                             "0x7f.0.0.1",
                             "1.2.3.4\n",
                             "-1.2.3.4"};
    for (const char* s : refused)
        EXPECT_EQ(canon(s), "<refused>") << s;
    std::string longest(200, '1');
    EXPECT_EQ(canon(longest.c_str()), "<refused>");
    // The canonical form that does not fit the caller's room is refused.
    char small[8];
    // The canonical text needs 12 bytes with its terminator, so an 8-byte buffer refuses it, and
    // the buffer is still emptied.
    EXPECT_FALSE(fw_canonical_address("203.0.113.9", small, sizeof(small)));
    EXPECT_EQ(small[0], '\0');
}

// The rule name carries the canonical address, so delete arguments built from the same address
// name exactly the rule that the add created.
TEST(FirewallAddress, NetshArgumentsNameTheRuleByTheAddress)
{
    EXPECT_EQ(fw_add_args("203.0.113.0/24"),
              "advfirewall firewall add rule name=\"Tallowguard Block 203.0.113.0/24\" dir=out "
              "action=block remoteip=203.0.113.0/24 enable=yes profile=any");
    EXPECT_EQ(fw_delete_args("2001:db8::1"),
              "advfirewall firewall delete rule name=\"Tallowguard Block 2001:db8::1\"");
}

TEST(FirewallList, ReadsOnlyWhatTheAgentWrites)
{
    std::string text = "1.2.3.4\r\n2001:db8::1\n1.2.3.4\r\n 5.6.7.8\r\n2001:DB8::2\r\n"
                       "1.2.3.4 action=allow\r\n\r\n10.0.0.0/8";
    std::vector<std::string> want = {"1.2.3.4", "2001:db8::1", "10.0.0.0/8"};
    EXPECT_EQ(fw_list_parse(text.data(), text.size()), want);
    EXPECT_TRUE(fw_list_parse("", 0).empty());
    EXPECT_TRUE(fw_list_parse(nullptr, 0).empty());
    std::string nul("1.2.3.4\0x\r\n5.6.7.8\r\n", 19);
    EXPECT_EQ(fw_list_parse(nul.data(), nul.size()), std::vector<std::string>{"5.6.7.8"});
}

// Each address is 38 characters with no zero group, so it is already canonical. Of the
// TG_FW_MAX_BLOCKED + 5 written, the first TG_FW_MAX_BLOCKED come back, in order.
TEST(FirewallList, HoldsEveryAddressWholeUpToItsLimit)
{
    // 128 of the longest addresses there are: each comes back whole.
    std::vector<std::string> list;
    for (unsigned i = 0; i < TG_FW_MAX_BLOCKED + 5; i++) {
        char a[TG_FW_ADDRESS_SIZE];
        snprintf(a, sizeof(a), "2001:db8:1111:2222:3333:4444:%x:ffff", 0x1000 + i);
        list.push_back(a);
    }
    std::string text = fw_list_format(list);
    std::vector<std::string> back = fw_list_parse(text.data(), text.size());
    ASSERT_EQ(back.size(), TG_FW_MAX_BLOCKED);
    for (size_t i = 0; i < back.size(); i++)
        EXPECT_EQ(back[i], list[i]);
    EXPECT_EQ(fw_list_format({"1.2.3.4", "::1"}), "1.2.3.4\r\n::1\r\n");
}

// Feed addresses that would cut the PC off from itself, its network or its
// fleet server are never blocked; everything else is.
TEST(FirewallList, RefusesBroadRangesReservedAddressesAndTheFleetServer)
{
    const std::vector<std::string> server = {"198.51.100.20", "2001:db8:5::7"};
    struct Case {
        const char* address; // canonical
        const char* why;     // null: blocked
    } cases[] = {
        {"203.0.113.9", nullptr},
        {"203.0.0.0/16", nullptr},
        {"2001:db9::/32", nullptr},
        {"2001:db8::/32", "the fleet server's address"},
        {"2001:db8::1", nullptr},
        {"198.51.100.21", nullptr},
        {"198.51.101.0/24", nullptr},
        {"::ffff:203.0.113.9", nullptr},
        {"0.0.0.0/1", "a range wider than /16"},
        {"128.0.0.0/1", "a range wider than /16"},
        {"10.0.0.0/8", "a range wider than /16"},
        {"10.1.0.0/15", "a range wider than /16"},
        {"::/1", "a range wider than /32"},
        {"2001::/16", "a range wider than /32"},
        {"127.0.0.1", "loopback"},
        {"127.5.0.0/16", "loopback"},
        {"::1", "loopback"},
        {"::ffff:127.0.0.1", "loopback"},
        {"0.0.0.0", "unspecified"},
        {"::", "unspecified"},
        {"224.0.0.251", "multicast"},
        {"239.255.0.0/16", "multicast"},
        {"ff02::1", "multicast"},
        {"169.254.10.1", "link-local"},
        {"fe80::1", "link-local"},
        {"255.255.255.255", "broadcast"},
        {"198.51.100.20", "the fleet server's address"},
        {"198.51.100.0/24", "the fleet server's address"},
        {"::ffff:198.51.100.20", "the fleet server's address"},
        {"2001:db8:5::/48", "the fleet server's address"},
        {"2001:db8:5::7", "the fleet server's address"},
        // IPv4 written as IPv6 is judged as IPv4, its width included.
        {"::ffff:203.0.0.0/112", nullptr},
        {"::ffff:10.0.0.0/104", "a range wider than /16"},
        {"::ffff:128.0.0.0/97", "a range wider than /16"},
        {"::ffff:0.0.0.0/96", "a range wider than /16"},
        {"::ffff:198.51.100.0/120", "the fleet server's address"},
    };
    for (const Case& c : cases) {
        const char* why = fw_block_refusal(c.address, server);
        EXPECT_STREQ(why != nullptr ? why : "(blocked)", c.why != nullptr ? c.why : "(blocked)")
            << c.address;
    }
    EXPECT_EQ(fw_block_refusal("198.51.100.20", {}), nullptr);
    // The server's address as the resolver may give it, IPv4 written as IPv6.
    EXPECT_STREQ(fw_block_refusal("198.51.100.20", {"::ffff:198.51.100.20"}),
                 "the fleet server's address");
    EXPECT_STREQ(fw_block_refusal("198.51.100.0/24", {"::ffff:198.51.100.20"}),
                 "the fleet server's address");
}

// Marker lines of the agent's section in the hosts file, each a whole line ending in CRLF.
static const std::string B = "# >>> Tallowguard Web Protection BEGIN\r\n";
static const std::string E = "# <<< Tallowguard Web Protection END\r\n";

// The section always goes at the end. A last user line without a line end gets CRLF before BEGIN,
// one ending in LF stays as it is, and an empty domain list still writes both markers.
TEST(HostsSection, WrittenAfterTheUsersLines)
{
    struct Case {
        std::string before;
        std::vector<std::string> domains;
        std::string after;
    } cases[] = {
        {"", {"evil.example"}, B + "0.0.0.0 evil.example\r\n" + E},
        {"127.0.0.1 localhost", {}, "127.0.0.1 localhost\r\n" + B + E},
        {"127.0.0.1 localhost\n",
         {"a.example"},
         "127.0.0.1 localhost\n" + B + "0.0.0.0 a.example\r\n" + E},
        // Skipped: empty, blank, control, "#" anywhere, bytes past ASCII.
        {"x\r\n",
         {"", "a b.example", "tab\t.example", "ok.example", "c#d.example", "#x", "\xc3\xa9.example",
          "del\x7f.example", "last.example"},
         "x\r\n" + B + "0.0.0.0 ok.example\r\n0.0.0.0 last.example\r\n" + E},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hosts_with_section(c.before, c.domains), c.after) << c.before;
}

// A feed domain is taken only as a host name: what else a feed may send
// would break name resolution or reach the hosts file's other lines.
TEST(HostsSection, OnlyHostNamesAreDomains)
{
    const std::string label63(63, 'a');
    // Three labels of 63, one of 61 and three dots make exactly 253. One more character, or a
    // 64-character label, is refused.
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string domain;
        bool ok;
    } cases[] = {
        {"evil.example", true},
        {"Mixed-Case.Example.COM", true},
        {"a.b", true},
        {"xn--bcher-kva.example", true},
        {"1password.com", true},
        {"123.example", true},
        {name253, true},
        {label63 + ".example", true},
        {name253 + "c", false},
        {"a" + label63 + ".example", false},
        {"localhost", false},
        {"com", false},
        {"127.0.0.1", false},
        {"0.0.0.0", false},
        {"::1", false},
        {"[::1]", false},
        {"*.example", false},
        {"-flag.example", false},
        {"-flag", false},
        {"evil-.example", false},
        {"evil.example.", false},
        {".evil.example", false},
        {"evil..example", false},
        {"under_score.example", false},
        {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hosts_domain_ok(c.domain), c.ok) << c.domain;
}

// A refused domain is named whole in its WARN line, a NUL inside it too.
TEST(HostsSection, RefusedDomainsAreNamedWhole)
{
    // Bytes below 0x20, and 0x7f, become \x with two lower-case hex digits, while bytes from 0x80
    // up are kept. The 17-byte length keeps the NUL, so the text after it is shown as well.
    const std::string cases[][2] = {
        {"*.example", "*.example"},
        {std::string("evil.example\0.bad", 17), "evil.example\\x00.bad"},
        {"a\r\nb\x1b[2J\x7f", "a\\x0d\\x0ab\\x1b[2J\\x7f"},
        {"tab\there", "tab\\x09here"},
        {"\xc3\xa9.example", "\xc3\xa9.example"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hosts_domain_shown(c[0]), c[1]) << c[1];
}

// The old section is removed where it stands and the new one is appended, so user_after moves
// ahead of it. Writing the same domains a second time changes nothing.
TEST(HostsSection, RewritingKeepsOneSectionAndTheUsersLines)
{
    std::string user_before = "# user\r\n127.0.0.1 localhost\r\n";
    std::string user_after = "10.0.0.5 nas.local\r\n";
    // A section in the middle: the user's lines before and after it stay.
    std::string text = user_before + "\r\n" + B + "0.0.0.0 old.example\r\n" + E + user_after;
    std::string once = hosts_with_section(text, {"new.example"});
    EXPECT_EQ(once, user_before + "\r\n" + user_after + B + "0.0.0.0 new.example\r\n" + E);
    std::string twice = hosts_with_section(once, {"new.example"});
    EXPECT_EQ(twice, once);
    EXPECT_EQ(hosts_cut_section(twice), user_before + "\r\n" + user_after);
    // Two sections (a writer that died half way) become one.
    std::string two = B + "0.0.0.0 a.example\r\n" + E + "u\r\n" + B + E;
    // Both sections go, the user's line between them stays, and one empty section is written at
    // the end.
    EXPECT_EQ(hosts_with_section(two, {}), "u\r\n" + B + E);
    // An END without BEGIN, or markers that are not lines of their own, are the user's.
    std::string odd = "x # >>> Tallowguard Web Protection BEGIN\r\n" + E;
    EXPECT_FALSE(hosts_has_section(odd));
    EXPECT_EQ(hosts_cut_section(odd), odd);
}

// Without an END, the following lines cannot be told from the user's, so only the BEGIN line is
// removed.
TEST(HostsSection, WithoutEndOnlyTheMarkerGoes)
{
    // The user's lines after a BEGIN whose END was deleted stay, their own
    // "0.0.0.0" lines among them.
    std::string text = "127.0.0.1 localhost\r\n" + B + "0.0.0.0 mine.example\r\n" +
                       "10.0.0.5 nas.local\r\n# my note\r\n";
    EXPECT_EQ(hosts_cut_section(text),
              "127.0.0.1 localhost\r\n0.0.0.0 mine.example\r\n10.0.0.5 nas.local\r\n# my note\r\n");
    // A section at the very end takes the blank lines before it along.
    EXPECT_EQ(hosts_cut_section("a\r\n\r\n" + B + E), "a\r\n");
    EXPECT_EQ(hosts_cut_section("a\n\n" + B + E), "a\n");
    EXPECT_EQ(hosts_cut_section("a\r\r\n" + B + E), "a\r");
    // A BEGIN with no line end, standing at the very end of the file, still counts as a marker.
    EXPECT_EQ(hosts_cut_section(B.substr(0, B.size() - 2)), "");
    // A comment that begins with the marker's text is the user's.
    const std::string note =
        "# >>> Tallowguard Web Protection BEGIN was here\r\n0.0.0.0 a.example\r\n";
    // Text after the marker words makes the line a user comment, so the new section is appended
    // after it.
    EXPECT_FALSE(hosts_has_section(note));
    EXPECT_EQ(hosts_cut_section(note), note);
    EXPECT_EQ(hosts_with_section(note, {"b.example"}), note + B + "0.0.0.0 b.example\r\n" + E);
}

// A hosts file in UTF-16 (or holding NUL bytes) is not rewritten.
TEST(HostsSection, OnlyTextIsRewritten)
{
    EXPECT_TRUE(hosts_text_ok(""));
    EXPECT_TRUE(hosts_text_ok("127.0.0.1 localhost\r\n"));
    EXPECT_TRUE(hosts_text_ok("\xef\xbb\xbf"
                              "127.0.0.1 localhost\r\n")); // UTF-8 with its mark
    EXPECT_FALSE(hosts_text_ok(std::string("\xff\xfe"
                                           "1\0"
                                           "2\0",
                                           6)));
    EXPECT_FALSE(hosts_text_ok(std::string("\xfe\xff"
                                           "\0"
                                           "1",
                                           4)));
    EXPECT_FALSE(hosts_text_ok(std::string("1\0"
                                           "2\0"
                                           "7\0",
                                           6))); // UTF-16 without a mark
}

// Only the root object's own domains and ips arrays are read. The nested n.domains and other keys
// are passed over, non-string and empty entries are skipped, and the escaped quote is decoded.
TEST(ThreatFeed, ReadsBothArraysWithTheirLimits)
{
    std::vector<std::string> d, i;
    std::string text = "{\"ok\":true,\"domains\":[\"a.example\",\"\",7,null,\"b\\\"q\"],"
                       "\"ips\":[\"1.2.3.4\"],\"n\":{\"domains\":[\"inner\"]}}";
    ASSERT_TRUE(feed_read(text.data(), text.size(), &d, &i));
    EXPECT_EQ(d, (std::vector<std::string>{"a.example", "b\"q"}));
    EXPECT_EQ(i, std::vector<std::string>{"1.2.3.4"});

    // Entries of 300 bytes are cut to TG_FEED_ENTRY_MAX rather than dropped. The list stops at
    // TG_FEED_MAX_ENTRIES, and more reports that entries were left out.
    std::string many = "{\"domains\":[";
    for (int k = 0; k < 300; k++)
        many += std::string(k ? "," : "") + "\"" + std::string(300, 'a') + "\"";
    many += "],\"ips\":[]}";
    bool more = false;
    ASSERT_TRUE(feed_read(many.data(), many.size(), &d, &i, &more));
    EXPECT_EQ(d.size(), TG_FEED_MAX_ENTRIES);
    EXPECT_EQ(d[0].size(), TG_FEED_ENTRY_MAX);
    EXPECT_TRUE(i.empty());
    EXPECT_TRUE(more); // said, so that the rest is not dropped unnoticed
    // Exactly the cap (empty strings not counted) is not more.
    std::string full = "{\"domains\":[\"\"";
    for (size_t k = 0; k < TG_FEED_MAX_ENTRIES; k++)
        full += ",\"d" + std::to_string(k) + ".example\"";
    full += "]}";
    ASSERT_TRUE(feed_read(full.data(), full.size(), &d, &i, &more));
    EXPECT_EQ(d.size(), TG_FEED_MAX_ENTRIES);
    EXPECT_FALSE(more);

    // Only "ips": no domains. Empty arrays are a feed that blocks nothing.
    ASSERT_TRUE(feed_read("{\"ips\":[\"::1\"]}", 15, &d, &i));
    EXPECT_TRUE(d.empty());
    ASSERT_TRUE(feed_read("{\"domains\":[],\"ips\":[]}", 23, &d, &i));
}

TEST(ThreatFeed, WhatIsNoFeedIsRefused)
{
    const char* bad[] = {"",
                         "not json",
                         "{\"domains\":[\"a\"]",
                         "[\"a\"]",
                         "{\"ok\":false,\"error\":\"bad token\"}",
                         "{\"domains\":\"a.example\"}",
                         "{\"domains\":[],\"ips\":{\"x\":\"1.2.3.4\"}}"};
    for (const char* s : bad) {
        // Both outputs start as "stale", so a refusal is seen to empty them.
        std::vector<std::string> d = {"stale"}, i = {"stale"};
        EXPECT_FALSE(feed_read(s, strlen(s), &d, &i)) << s;
        EXPECT_TRUE(d.empty() && i.empty()) << s;
    }
}
