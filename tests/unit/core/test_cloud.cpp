/*
 * Tests the URL handling for the fleet server. cloud_parse_url splits an http or https URL into
 * host, port, secure flag and path, with fixed limits. cloud_url_acceptable adds a ban on control
 * characters, and cloud_server_url_read tidies what a user typed or refuses it outright. Further
 * tests cover joining a server with a relative or absolute value, percent-encoding of text, and
 * recognising dotted IPv4 hosts.
 */
#include "cloud/cloud.h"

#include <gtest/gtest.h>

#include <string>

TEST(CloudParseUrl, SplitsAndRejects)
{
    // Only lowercase http and https are accepted, with ports defaulting to 80 and 443 and an empty
    // path becoming "/". A port must be 1 to 65535. On refusal the host and path must be empty and
    // port and secure zero; port is preset to -1 to catch a parser that skips it.
    struct {
        const char* url;
        int ok;
        const char* host;
        int port;
        int secure;
        const char* path;
    } cases[] = {
        {"https://host", 1, "host", 443, 1, "/"},
        {"http://host:8080", 1, "host", 8080, 0, "/"},
        {"http://host/a:b", 1, "host", 80, 0, "/a:b"},
        {"https://10.0.0.1:8443/api/v1?x=1", 1, "10.0.0.1", 8443, 1, "/api/v1?x=1"},
        {"http://host:65535/", 1, "host", 65535, 0, "/"},
        {"http://host:0/x", 0, "", 0, 0, ""},
        {"http://host:65536/x", 0, "", 0, 0, ""},
        {"http://host:99999999999999999999/x", 0, "", 0, 0, ""},
        {"http://host:abc", 0, "", 0, 0, ""},
        {"http://:80/x", 0, "", 0, 0, ""},
        {"http:///x", 0, "", 0, 0, ""},
        {"https://", 0, "", 0, 0, ""},
        {"ftp://host/", 0, "", 0, 0, ""},
        {"HTTPS://host", 0, "", 0, 0, ""},
        {"host", 0, "", 0, 0, ""},
        {"", 0, "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        ParsedUrl u;
        u.port = -1;
        EXPECT_EQ(cloud_parse_url(c.url, &u), c.ok) << c.url;
        EXPECT_STREQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.secure, c.secure) << c.url;
        EXPECT_STREQ(u.path, c.path) << c.url;
    }
}

TEST(CloudParseUrl, HostAndPathLimits)
{
    ParsedUrl u;
    // A 255-character host fits and 256 is refused. A long path is instead cut to its first 1023
    // characters.
    std::string host255(255, 'h');
    EXPECT_EQ(cloud_parse_url(("http://" + host255 + "/p").c_str(), &u), 1);
    EXPECT_EQ(std::string(u.host), host255);
    EXPECT_EQ(cloud_parse_url(("http://" + host255 + "h:80/p").c_str(), &u), 0);
    std::string path = "/" + std::string(2000, 'p');
    EXPECT_EQ(cloud_parse_url(("https://h" + path).c_str(), &u), 1);
    EXPECT_EQ(std::string(u.path), path.substr(0, 1023));
}

TEST(CloudUrlAcceptable, NoControlCharactersAndAParsableUrl)
{
    struct {
        const char* url;
        int ok;
    } cases[] = {
        {"https://fleet.example.org", 1},
        {"http://10.0.0.1:8080", 1},
        {"https://fleet.example.org/tenant", 1},
        {"https://fleet\texample.org", 0},
        {"https://fleet.example.org\x7f", 0},
        {"https://fleet.example.org\x1b[0m", 0},
        {"fleet.example.org", 0},
        {"ftp://fleet.example.org", 0},
        {"http://", 0},
        {"https://fleet.example.org:0", 0},
        {"", 0},
    };
    // Acceptable means parsable by cloud_parse_url and free of control bytes such as tab, ESC and
    // DEL.
    for (const auto& c : cases)
        EXPECT_EQ(cloud_url_acceptable(c.url), c.ok) << c.url;
    EXPECT_EQ(cloud_url_acceptable(nullptr), 0);
}

// The one rule --set-server, the console setup and the setup window share:
// what is stored is what was typed, tidied, or nothing at all.
TEST(CloudServerUrlRead, TidiedOrRefusedNeverCut)
{
    // Both strings are 511 characters in all: 8 + 503 for the host case, and 26 + 485 for the path
    // case.
    const std::string host_511 = "https://" + std::string(503, 'h');
    const std::string path_511 = "https://fleet.example.org/" + std::string(485, 'p');
    struct {
        std::string typed;
        bool ok;
        std::string stored;
    } cases[] = {
        {"  https://fleet.example.org// ", true, "https://fleet.example.org"},
        {"\thttp://10.0.0.5:8080/", true, "http://10.0.0.5:8080"},
        {"", true, ""},
        {" / /", true, ""},
        // A value ends at its line end, then the "/" after it goes.
        {"https://a/\r\nhttps://b", true, "https://a"},
        {"https://a\n/", true, "https://a"},
        {"https://a/ \rx", true, "https://a"},
        {"\nhttps://a", true, ""},
        // 511 characters are kept whole; one more is refused, not cut to
        // another server.
        {path_511, true, path_511},
        {path_511 + "q", false, ""},
        {path_511 + "q/", false, ""},
        {host_511, false, ""}, // a host of 503 characters
        {std::string(600, 'a'), false, ""},
        {"ftp://fleet.example.org", false, ""},
        {"fleet.example.org", false, ""},
        {"https://fleet\texample", false, ""},
        {"http://", false, ""},
        {"https://fleet.example.org:0", false, ""},
        {"https://user@fleet.example.org", false, ""},
    };
    for (const auto& c : cases) {
        // Starting from "left over" shows that the output is always written: set to the tidied
        // value on success and emptied on refusal.
        std::string url = "left over";
        EXPECT_EQ(cloud_server_url_read(c.typed.c_str(), &url), c.ok) << c.typed;
        EXPECT_EQ(url, c.stored) << c.typed;
    }
    std::string url = "left over";
    // A null input reads as empty: it is accepted and stores an empty URL.
    EXPECT_TRUE(cloud_server_url_read(nullptr, &url));
    EXPECT_EQ(url, "");
}

TEST(CloudParseUrl, UserInformationAndIpv6LiteralsAreRefused)
{
    // A bracketed IPv6 host is refused whole (a fleet server on IPv6 is
    // named by its host name); user information would become part of the
    // host name.
    const char* refused[] = {"http://[::1]:8080/", "http://[::1]/",         "https://[fe80::1]",
                             "http://user@host/",  "http://user:pw@host/x", "https://a@b:443"};
    for (const char* url : refused) {
        ParsedUrl u;
        EXPECT_EQ(cloud_parse_url(url, &u), 0) << url;
        EXPECT_STREQ(u.host, "") << url;
        EXPECT_EQ(cloud_url_acceptable(url), 0) << url;
    }
    ParsedUrl u;
    EXPECT_EQ(cloud_parse_url("http://host/a@b[c]", &u), 1); // in the path they are plain text
    EXPECT_STREQ(u.path, "/a@b[c]");
}

TEST(CloudJoinUrl, AbsoluteValuesStandRelativeOnesJoin)
{
    struct {
        const char* server;
        const char* value;
        const char* want;
    } cases[] = {
        {"https://fleet.example", "/api/register", "https://fleet.example/api/register"},
        {"https://fleet.example", "updates/x.exe", "https://fleet.example/updates/x.exe"},
        {"https://fleet.example/t", "api/heartbeat", "https://fleet.example/t/api/heartbeat"},
        {"https://fleet.example", "http://mirror/x", "http://mirror/x"},
        {"https://fleet.example", "https://mirror/y", "https://mirror/y"},
        {"https://fleet.example", "HTTP://mirror/x", "https://fleet.example/HTTP://mirror/x"},
        {"", "/api/register", "/api/register"},
    };
    for (const auto& c : cases) {
        char out[768];
        // The 768-byte buffer holds at most 767 characters before the terminator, which the last
        // check relies on.
        cloud_join_url(c.server, c.value, out, sizeof(out));
        EXPECT_STREQ(out, c.want) << c.value;
    }
    // Cut, never overrun.
    std::string server(700, 's');
    // A 16-byte buffer keeps only the server's first 15 characters and nothing of the value.
    char small[16];
    cloud_join_url(server.c_str(), "/api/register", small, sizeof(small));
    EXPECT_EQ(std::string(small), server.substr(0, 15));
    std::string longurl = "https://" + std::string(900, 'h');
    char out[768];
    cloud_join_url("x", longurl.c_str(), out, sizeof(out));
    EXPECT_EQ(std::string(out), longurl.substr(0, 767));
}

TEST(CloudPercentEncode, OnlyUnreservedBytesStand)
{
    std::string out = "q=";
    // Each byte outside letters, digits and "-._~" becomes %XX in uppercase hex, so a space is %20
    // rather than "+", and a two-byte UTF-8 character becomes two escapes.
    cloud_percent_encode_append(&out, "a-b._~Z9 &=?#%+/\"\xc3\xa9\x01");
    EXPECT_EQ(out, "q=a-b._~Z9%20%26%3D%3F%23%25%2B%2F%22%C3%A9%01");
    std::string empty;
    cloud_percent_encode_append(&empty, "");
    // Empty and null inputs both append nothing.
    cloud_percent_encode_append(&empty, nullptr);
    EXPECT_EQ(empty, "");
}

TEST(CloudHostIsIpv4, DottedDecimalOnly)
{
    for (const char* yes : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.2.3"})
        EXPECT_TRUE(cloud_host_is_ipv4(yes)) << yes;
    // Exactly four dot-separated parts, each decimal from 0 to 255, with no empty part, no blank
    // and no other character.
    for (const char* no : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", "localhost", "1..2.3", "",
                           "01234.1.1.1", "fleet.example", "1.2.3.a"})
        EXPECT_FALSE(cloud_host_is_ipv4(no)) << no;
    EXPECT_FALSE(cloud_host_is_ipv4(nullptr));
}
