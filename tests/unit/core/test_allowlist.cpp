/*
 * Checks the allow list of SHA-256 digests, starting with how one text line of digest, expiry and
 * note is parsed. It then checks how a whole file becomes a digest-ordered list with duplicate
 * digests merged and a cap on entries, and how put, remove and lookups treat expiry. Notes are
 * checked so that, written back, they cannot add a line and their control bytes are escaped for a
 * terminal. The EICAR test digest is refused by put and by lookup, even when placed in the list by
 * hand. The texts for expiry times and for the combined local and fleet listing are pinned to the
 * character.
 */
#include "detect/allowlist.h"

#include "detect/sigs_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// kA and kB are two valid lowercase digests, with kA sorting before kB; the ordering checks below
// rely on that.
const std::string kA(64, 'a');
const std::string kB = std::string(63, 'b') + "0";

// Fills only the digest, failing the test if sha256_parse_hex does not return 1; expires and note
// keep their defaults.
AllowEntry entry_of(const std::string& hex)
{
    AllowEntry e;
    EXPECT_EQ(sha256_parse_hex(hex.c_str(), e.digest), 1);
    return e;
}

// Renders the digest as 64 lowercase hex digits plus the terminator, which is why the buffer holds
// 65 bytes.
std::string hex_of(const AllowEntry& e)
{
    char hex[65];
    sha256_digest_hex(e.digest, hex);
    return hex;
}

} // namespace

TEST(AllowList, Lines)
{
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        long long expires;
        std::string note;
    };
    // The 64 digits and " 0 " take 67 bytes, and the note fills the rest up to TG_ALLOW_LINE_MAX.
    // One byte more must be refused.
    const std::string longest = kA + " 0 " + std::string(TG_ALLOW_LINE_MAX - 67, 'n');
    // A line is accepted only as 64 lowercase hex digits, one space, a decimal expiry and
    // optionally one space and a note. A trailing CR is dropped. Tabs, NULs, negative, glued or
    // 19-digit expiries, and the EICAR digest are all refused.
    const Case cases[] = {
        {"never expires, with a note", kA + " 0 C:\\tools\\x.exe", true, 0, "C:\\tools\\x.exe"},
        {"expiry, note with blanks", kA + " 1700000000 restored from quarantine id 4", true,
         1700000000, "restored from quarantine id 4"},
        {"empty note after its blank", kA + " 0 ", true, 0, ""},
        {"no note at all", kA + " 5", true, 5, ""},
        {"CR before the LF dropped", kA + " 0 n\r", true, 0, "n"},
        {"longest line", longest, true, 0, longest.substr(67)},
        {"overlong line", longest + "n", false, 0, ""},
        {"upper-case hex", std::string(64, 'A') + " 0 x", false, 0, ""},
        {"short digest", std::string(63, 'a') + " 0 x", false, 0, ""},
        {"long digest", std::string(65, 'a') + " 0 x", false, 0, ""},
        {"bad hex", std::string(63, 'a') + "g 0 x", false, 0, ""},
        {"comment", "#" + kA.substr(1) + " 0 x", false, 0, ""},
        {"no expiry", kA + "  x", false, 0, ""},
        {"negative expiry", kA + " -1 x", false, 0, ""},
        {"expiry glued to the note", kA + " 12x", false, 0, ""},
        {"tab for the blank", kA + "\t0 x", false, 0, ""},
        {"19-digit expiry", kA + " 1234567890123456789 x", false, 0, ""},
        {"NUL inside", kA + " 0 a" + std::string(1, '\0') + "b", false, 0, ""},
        {"EICAR digest", std::string(SIG_EICAR_SHA256) + " 0 test", false, 0, ""},
        {"empty", "", false, 0, ""},
    };
    for (const Case& c : cases) {
        AllowEntry e;
        // ASSERT ends the test at the first wrongly judged line, since the checks after it would
        // read an entry that was never filled.
        ASSERT_EQ(allow_parse_line(c.line.data(), c.line.size(), &e), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(hex_of(e), kA) << c.name;
        EXPECT_EQ(e.expires, c.expires) << c.name;
        EXPECT_EQ(e.note, c.note) << c.name;
    }
}

TEST(AllowList, FileSortsMergesAndRoundTrips)
{
    // The text mixes a comment, a junk line and three lines for kA with different expiries.
    // Parsing must skip the lines it cannot read and keep one entry per digest.
    const std::string text = "# comment\n" + kB + " 100 later\n" + "junk line\n" + kA +
                             " 50 short\n" + kA + " 0 forever\n" + kA + " 70 middle";
    const AllowList l = allow_parse(text.data(), text.size());
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(hex_of(l.entries[0]), kA); // in digest order
    EXPECT_EQ(hex_of(l.entries[1]), kB);
    EXPECT_EQ(l.entries[0].expires, 0); // of one digest's lines, the one that lasts longest
    EXPECT_EQ(l.entries[0].note, "forever");

    // Formatting the merged list and parsing it again must give back the same text, so format and
    // parse agree on every field.
    const std::string again = allow_format(l);
    const AllowList back = allow_parse(again.data(), again.size());
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(allow_format(back), again);
    EXPECT_EQ(back.entries[1].note, "later");
}

TEST(AllowList, AtMostTenThousandEntries)
{
    std::string text;
    char hex[65];
    // Writes one line more than TG_ALLOW_MAX_ENTRIES, each line the digest of its index written in
    // decimal. The checks below show that lines past the cap are dropped in file order.
    for (size_t i = 0; i <= TG_ALLOW_MAX_ENTRIES; i++) {
        const std::string seed = std::to_string(i);
        sha256_hex(seed.data(), seed.size(), hex);
        text += std::string(hex) + " 0 " + seed + "\n";
    }
    const AllowList l = allow_parse(text.data(), text.size());
    ASSERT_EQ(l.entries.size(), TG_ALLOW_MAX_ENTRIES);
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256("9999", 4, d);
    EXPECT_TRUE(allow_allows(l, d, 0)); // the 10,000th is read
    sha256("10000", 5, d);
    EXPECT_FALSE(allow_allows(l, d, 0)); // the 10,001st is not

    // A full list refuses a new digest. A put on a digest already present replaces that entry in
    // place, so the count does not grow.
    AllowList full = l;
    EXPECT_FALSE(allow_put(&full, d, 0, "one more"));
    sha256("5", 1, d);
    EXPECT_TRUE(allow_put(&full, d, 9, "replaced")); // an entry of its own digest still is
    EXPECT_EQ(allow_find(full, d)->note, "replaced");
}

TEST(AllowList, LookupAndExpiry)
{
    AllowList l;
    const AllowEntry a = entry_of(kA), b = entry_of(kB);
    ASSERT_TRUE(allow_put(&l, a.digest, 0, "never"));
    ASSERT_TRUE(allow_put(&l, b.digest, 1000, "until 1000"));
    // An expiry of 0 never lapses, even at a far-off time. Otherwise an entry allows only while
    // now is below expires, so with 1000 the time 999 allows and 1000 does not.
    EXPECT_TRUE(allow_allows(l, a.digest, 1LL << 40));
    EXPECT_TRUE(allow_allows(l, b.digest, 999));
    EXPECT_FALSE(allow_allows(l, b.digest, 1000)); // expired at its second
    EXPECT_NE(allow_find(l, b.digest), nullptr);   // still listed, for the listing

    const AllowEntry c = entry_of(std::string(64, 'c'));
    EXPECT_FALSE(allow_allows(l, c.digest, 0));
    // Removing a digest that is not listed returns false and leaves the list unchanged.
    EXPECT_FALSE(allow_remove(&l, c.digest));
    EXPECT_TRUE(allow_remove(&l, a.digest));
    EXPECT_FALSE(allow_allows(l, a.digest, 0));
    EXPECT_TRUE(allow_allows(l, b.digest, 0));

    const AllowEntry eicar = entry_of(SIG_EICAR_SHA256);
    EXPECT_FALSE(allow_put(&l, eicar.digest, 0, "never"));
    AllowList forced = l; // however it got there, EICAR's digest is not allowed
    forced.entries.push_back(eicar);
    // The hand-added entry is sorted into digest order, as parse and put leave the list. The
    // refusal then comes from the EICAR rule and not from a misplaced entry.
    std::sort(forced.entries.begin(), forced.entries.end(),
              [](const AllowEntry& x, const AllowEntry& y) {
                  return memcmp(x.digest, y.digest, SHA256_DIGEST_SIZE) < 0;
              });
    EXPECT_FALSE(allow_allows(forced, eicar.digest, 0));
    // A negative expiry is refused by put, as it is by the line parser.
    EXPECT_FALSE(allow_put(&l, c.digest, -1, "negative expiry"));
}

TEST(AllowList, NotesAndTerminalText)
{
    AllowList l;
    const AllowEntry a = entry_of(kA);
    // The note holds CR LF, a whole valid line and an escape sequence. Formatting must clean it so
    // that parsing yields one entry whose note equals allow_clean_note of the original.
    const std::string hostile = "C:\\x\r\n" + kB + " 0 injected\x1b[2J";
    ASSERT_TRUE(allow_put(&l, a.digest, 0, hostile.c_str()));
    const std::string text = allow_format(l);
    const AllowList back = allow_parse(text.data(), text.size());
    ASSERT_EQ(back.entries.size(), 1u); // the note could not add a line
    EXPECT_EQ(back.entries[0].note, allow_clean_note(hostile.c_str()));

    // A 2000-byte note must be shortened when written, so that its line stays within
    // TG_ALLOW_LINE_MAX and still parses.
    ASSERT_TRUE(allow_put(&l, a.digest, 0, std::string(2000, 'p').c_str()));
    const std::string cut = allow_format(l);
    EXPECT_EQ(allow_parse(cut.data(), cut.size()).entries.size(), 1u); // still within a line

    // Tabs pass through, while ESC and LF become \x escapes with two lowercase hex digits.
    EXPECT_EQ(allow_terminal_text("a\x1b[2Jb\tc\n"), "a\\x1b[2Jb\tc\\x0a");
}

TEST(AllowList, DigestArgument)
{
    uint8_t d[SHA256_DIGEST_SIZE];
    // Unlike a file line, a command-line digest accepts upper case, so 'A' digits give 0xaa. It
    // must still be exactly 64 hex digits, and null is refused.
    EXPECT_TRUE(allow_parse_digest_arg(std::string(64, 'A').c_str(), d));
    EXPECT_EQ(d[0], 0xaa);
    EXPECT_FALSE(allow_parse_digest_arg(std::string(63, 'a').c_str(), d));
    EXPECT_FALSE(allow_parse_digest_arg((kA + "0").c_str(), d));
    EXPECT_FALSE(allow_parse_digest_arg((std::string(63, 'a') + "z").c_str(), d));
    EXPECT_FALSE(allow_parse_digest_arg(nullptr, d));
}

TEST(AllowList, ExpiryText)
{
    const struct {
        long long expires, now;
        const char* want;
    } cases[] = {
        {0, 1LL << 40, "never"},
        {1, 0, "1970-01-01 00:00 UTC"},
        {951782400, 0, "2000-02-29 00:00 UTC"}, // a leap day
        {4102444799, 0, "2099-12-31 23:59 UTC"},
        {1700000000, 1700000000, "2023-11-14 22:13 UTC (expired)"},
        {1700000000, 1699999999, "2023-11-14 22:13 UTC"},
    };
    // The text is UTC to the minute, or "never" for 0, with " (expired)" appended once now has
    // reached expires.
    for (const auto& c : cases)
        EXPECT_EQ(allow_expiry_text(c.expires, c.now), c.want) << c.expires;
}

TEST(AllowList, Listing)
{
    AllowList local, fleet;
    EXPECT_EQ(allow_listing_text(local, fleet, 0), "The allow lists are empty.\n");
    const AllowEntry a = entry_of(kA), b = entry_of(kB);
    ASSERT_TRUE(allow_put(&local, a.digest, 0, "C:\\x.exe"));
    ASSERT_TRUE(allow_put(&fleet, b.digest, 1, "fleet"));
    local.entries[0].note = "bell\x07"; // as a hand-edited file could hold it
    const std::string text = allow_listing_text(local, fleet, 5);
    // A row is the digest, the expiry padded to a fixed width, the source list and the escaped
    // note, each separated by two spaces. Here "never" takes 21 spaces of padding, and the fleet
    // entry expiring at 1 counts as expired at time 5.
    const std::string want_local = kA + "  never" + std::string(21, ' ') + "  local  bell\\x07\n";
    EXPECT_EQ(text.substr(0, 7), "SHA-256");
    EXPECT_NE(text.find(want_local), std::string::npos) << text;
    EXPECT_NE(text.find(kB + "  1970-01-01 00:00 UTC (expired)  fleet  fleet\n"), std::string::npos)
        << text;
    EXPECT_LT(text.find(kA), text.find(kB)); // the local list first
}
