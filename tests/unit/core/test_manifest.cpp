/*
 * Tests the update manifest helpers. These cover version comparison against the build's
 * TG_VERSION, version syntax, and parsing manifest JSON into a Manifest. They also cover the fixed
 * canonical text built from a Manifest, the JSON round trip, UTC timestamp text, and hex decoding.
 */
#include "cloud/manifest.h"
#include "common/build.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Manifest, VersionRule)
{
    // The cases assume TG_VERSION is 1.4.4: parts compare as numbers (1.4.10 is newer), a shorter
    // equal prefix is not newer, and invalid text is never newer.
    struct {
        const char* offered;
        bool newer;
    } cases[] = {{"1.4.10", true}, {"1.4.4", false}, {"1.4", false}, {"2", true},
                 {"1.5", true},    {"1.4.3", false}, {"", false},    {"1.4.4.1", true},
                 {"0.9", false},   {"x", false}};
    for (auto& c : cases)
        EXPECT_EQ(version_newer(c.offered, TG_VERSION), c.newer) << c.offered;
}

TEST(Manifest, VersionsThatCompareAsNumbers)
{
    // A valid version has at most 31 characters, at most 8 parts, at most 9 digits per part, only
    // digits, no empty parts, and no sign or space.
    struct {
        const char* v;
        bool ok;
    } cases[] = {{"1.4.5", true},
                 {"999999999.0", true},
                 {"1.2.3.4.5.6.7.8", true},
                 {"123456789.123456789.123456789.1", true}, // 31 characters
                 {"123456789.123456789.123456789.12", false},
                 {"1.2.3.4.5.6.7.8.9", false},
                 {"1.0000000001", false},
                 {"99999999999999999999", false},
                 {"", false},
                 {"1..2", false},
                 {".1", false},
                 {"1.", false},
                 {"v1", false},
                 {"1.-2", false},
                 {" 1", false}};
    for (auto& c : cases)
        EXPECT_EQ(version_valid(c.v), c.ok) << c.v;
}

TEST(Manifest, ParseCanonicalAndBack)
{
    const char* text = "{\"version\":\"1.5.0\",\"exe_url\":\"updates/x.exe\",\"exe_sha256\":\"ab\","
                       "\"sigs_url\":\"\",\"sigs_sha256\":\"cd\",\"sigs_version\":7,"
                       "\"expires\":\"2027-01-02T03:04:05Z\",\"signature\":\"00\"}";
    Manifest m;
    ASSERT_TRUE(manifest_parse(text, strlen(text), &m));
    EXPECT_STREQ(m.exe_url, "updates/x.exe");
    EXPECT_EQ(m.sigs_version, 7);
    // The canonical text starts with a fixed header line and lists fields in a fixed order,
    // leaving out the URLs and the signature.
    EXPECT_EQ(manifest_canonical_text(m), "tallowguard-manifest-v1\nversion=1.5.0\nexe_sha256=ab\n"
                                          "sigs_version=7\nsigs_sha256=cd\n"
                                          "expires=2027-01-02T03:04:05Z\n");
    std::string back = manifest_to_json(m);
    Manifest m2;
    ASSERT_TRUE(manifest_parse(back.c_str(), back.size(), &m2));
    // Comparing raw bytes requires manifest_parse to set every byte of Manifest, not only the
    // fields the test reads.
    EXPECT_EQ(memcmp(&m, &m2, sizeof m), 0);
    EXPECT_FALSE(manifest_parse("{\"version\":", 11, &m));
    const char* bad_version = "{\"sigs_version\":\"9\"}";
    // A string where a number is expected does not fail the parse; the field is left at 0.
    ASSERT_TRUE(manifest_parse(bad_version, strlen(bad_version), &m));
    EXPECT_EQ(m.sigs_version, 0);
}

TEST(Manifest, TimeTextBothWays)
{
    EXPECT_EQ(manifest_time_parse("1970-01-01T00:00:00Z"), 0);
    // The leap day 2000-02-29 is accepted; 2001-02-29, a space separator, hour 24, a missing Z,
    // times before 1970, trailing text and empty text all give -1.
    EXPECT_EQ(manifest_time_parse("2000-02-29T23:59:59Z"), 951868799);
    const char* bad[] = {"2001-02-29T00:00:00Z",  "2027-13-01T00:00:00Z",
                         "2027-01-01 00:00:00Z",  "2027-01-01T24:00:00Z",
                         "2027-01-01T00:00:00",   "1969-12-31T23:59:59Z",
                         "2027-01-01T00:00:00Z ", ""};
    for (const char* b : bad)
        EXPECT_EQ(manifest_time_parse(b), -1) << b;
    char buf[32];
    manifest_time_format(951868799, buf, sizeof buf);
    EXPECT_STREQ(buf, "2000-02-29T23:59:59Z");
    // 4102444800 is above the signed 32-bit range, so formatting and parsing must use wider
    // integers.
    manifest_time_format(4102444800LL, buf, sizeof buf);
    EXPECT_EQ(manifest_time_parse(buf), 4102444800LL);
}

TEST(Manifest, HexDecode)
{
    unsigned char b[2];
    EXPECT_TRUE(hex_decode("aBff", b, 2));
    EXPECT_EQ(b[0], 0xab);
    // Odd-length input and non-hex characters are refused, while mixed case is accepted.
    EXPECT_FALSE(hex_decode("abf", b, 2));
    EXPECT_FALSE(hex_decode("abfg", b, 2));
}
