// The signature index image: a table written and opened in place answers
// every lookup as the built table does, and every kind of damage is refused
// (cut, foreign, other checksum, and, behind a fitting checksum, offsets and
// counts that would read outside the image).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "detect/sigs.h"
#include "detect/sigs_index.h"
#include "detect/sigs_internal.h"

namespace {

std::string random_hex(std::mt19937& rng)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s(64, '0');
    for (char& c : s) {
        c = kHex[rng() % 16];
    }
    return s;
}

// An image at a 64-byte boundary, as a mapping gives it (the fuzz target
// keeps it in a block of its exact size, where a read past it is seen).
struct Image {
    std::vector<uint8_t> store;
    uint8_t* at = nullptr;
    size_t size = 0;
    explicit Image(const std::vector<uint8_t>& b)
    {
        size = b.size();
        store.resize(size + 64);
        at = store.data() + (64 - reinterpret_cast<uintptr_t>(store.data()) % 64) % 64;
        if (size > 0) {
            memcpy(at, b.data(), size);
        }
    }
    uint8_t* data() { return at; }
};

bool append(void* ctx, const void* data, size_t len)
{
    auto* out = static_cast<std::vector<uint8_t>*>(ctx);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + len);
    return true;
}

std::vector<uint8_t> image_of(const SigTable* t, const SigIndexSource& src)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(sig_index_write(t, src, append, &out));
    EXPECT_EQ(out.size(), sig_index_size(t));
    return out;
}

SigIndexCheck check(const std::vector<uint8_t>& bytes, bool seal = false)
{
    Image img(bytes);
    if (seal) {
        sig_index_seal(img.data(), img.size);
    }
    SigSnapshot t;
    return sig_index_open(img.data(), img.size, &t, nullptr, nullptr);
}

// The name listed for `hex` and its line of signatures.db ("name@line"),
// or "<none>".
std::string name_in(const SigTable* t, const std::string& hex)
{
    uint8_t d[32];
    EXPECT_EQ(sha256_parse_hex(hex.c_str(), d), 1);
    char name[TG_SIG_NAME_SIZE];
    uint32_t line = 0;
    if (!sig_table_lookup(t, d, name, sizeof(name), &line)) {
        return "<none>";
    }
    return std::string(name) + "@" + std::to_string(line);
}

// signatures.db text with stemmed names ("Win.Trojan.Agent-123-0"), whole
// names, a duplicate, and crowded prefixes.
std::string sample_text(std::mt19937& rng, std::vector<std::string>* digests, int n)
{
    std::string text = "# comment\n";
    for (int i = 0; i < n; ++i) {
        std::string hex = random_hex(rng);
        if (i % 7 == 0) {
            hex.replace(0, 8, "00000000");
        }
        digests->push_back(hex);
        text += hex + (i % 3 == 0 ? " Win.Trojan.Agent-" + std::to_string(i) + "-0\n"
                                  : " Whole name " + std::string(i % 40, 'x') + "\n");
    }
    text += (*digests)[5] + " Later.Wins\n";
    return text;
}

void fill_source(SigIndexSource* src)
{
    src->size = 123456789;
    src->write_time = 0x01d9aabbccddeeffull;
    for (size_t i = 0; i < sizeof(src->sha256); ++i) {
        src->sha256[i] = static_cast<uint8_t>(i * 7);
    }
}

int g_released = 0;
void count_release(void*)
{
    ++g_released;
}

} // namespace

TEST(SigIndex, OpenedImageAnswersAsTheTable)
{
    std::mt19937 rng(7);
    std::vector<std::string> digests;
    const std::string text = sample_text(rng, &digests, 3000);
    SigSnapshot built = sig_table_from_text(text.data(), text.size(), true);
    ASSERT_TRUE(built);
    SigIndexSource src;
    fill_source(&src);
    const std::vector<uint8_t> bytes = image_of(built.get(), src);
    SigIndexSource back;
    ASSERT_TRUE(sig_index_source(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.size, src.size);
    EXPECT_EQ(back.write_time, src.write_time);
    EXPECT_EQ(0, memcmp(back.sha256, src.sha256, sizeof(src.sha256)));

    Image img(bytes);
    SigSnapshot t;
    g_released = 0;
    ASSERT_EQ(sig_index_open(img.data(), img.size, &t, count_release, nullptr), SigIndexCheck::Ok);
    EXPECT_EQ(sig_table_count(t.get()), sig_table_count(built.get()));
    EXPECT_EQ(sig_table_distinct(t.get()), sig_table_distinct(built.get()));
    // The table reads the image in place.
    EXPECT_GE(reinterpret_cast<const uint8_t*>(t->entries), img.data());
    EXPECT_LT(reinterpret_cast<const uint8_t*>(t->entries), img.data() + img.size);
    for (const std::string& d : digests) {
        ASSERT_EQ(name_in(t.get(), d), name_in(built.get(), d)) << d;
    }
    // The comment is line 1, digest i line i + 2, the duplicate the last.
    EXPECT_EQ(name_in(t.get(), digests[5]), "Later.Wins@3002");
    EXPECT_EQ(name_in(t.get(), digests[6]), name_in(built.get(), digests[6]));
    EXPECT_EQ(name_in(t.get(), SIG_EICAR_SHA256), std::string(SIG_EICAR_NAME) + "@0");
    for (int i = 0; i < 2000; ++i) {
        const std::string miss = random_hex(rng);
        ASSERT_EQ(name_in(t.get(), miss), name_in(built.get(), miss));
    }
    // A reload copies every entry of it.
    SigBuilderPtr b(sig_builder_new(0));
    ASSERT_TRUE(sig_builder_add_table(b.get(), t.get()));
    SigSnapshot copy = sig_builder_finish(b.get());
    EXPECT_EQ(sig_table_distinct(copy.get()), sig_table_distinct(built.get()));
    EXPECT_EQ(name_in(copy.get(), digests[7]), name_in(built.get(), digests[7]));
    EXPECT_EQ(name_in(copy.get(), digests[7]).substr(name_in(copy.get(), digests[7]).find('@')),
              "@9");
    t.reset();
    EXPECT_EQ(g_released, 1);
}

TEST(SigIndex, EmptyAndBuiltinOnlyTables)
{
    SigIndexSource src;
    for (const SigSnapshot& built :
         {SigSnapshot(), sig_table_from_text("", 0, false), sig_table_from_text("", 0, true)}) {
        const std::vector<uint8_t> bytes = image_of(built.get(), src);
        Image img(bytes);
        SigSnapshot t;
        ASSERT_EQ(sig_index_open(img.data(), img.size, &t, nullptr, nullptr), SigIndexCheck::Ok);
        EXPECT_EQ(sig_table_count(t.get()), sig_table_count(built.get()));
        EXPECT_EQ(name_in(t.get(), SIG_EICAR_SHA256), name_in(built.get(), SIG_EICAR_SHA256));
    }
}

TEST(SigIndex, DamageIsRefused)
{
    std::mt19937 rng(11);
    std::vector<std::string> digests;
    const std::string text = sample_text(rng, &digests, 500);
    SigSnapshot built = sig_table_from_text(text.data(), text.size(), true);
    SigIndexSource src;
    const std::vector<uint8_t> good = image_of(built.get(), src);
    ASSERT_EQ(check(good), SigIndexCheck::Ok);

    // Cut anywhere, down to nothing.
    for (size_t keep :
         {size_t(0), size_t(1), size_t(255), size_t(256), good.size() / 2, good.size() - 1}) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(keep));
        EXPECT_EQ(check(cut), SigIndexCheck::TooShort) << keep;
    }
    // One more byte than the header says.
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_NE(check(longer), SigIndexCheck::Ok);
    // Another format, another version, text.
    std::vector<uint8_t> foreign = good;
    foreign[0] = 'X';
    EXPECT_EQ(check(foreign), SigIndexCheck::Foreign);
    foreign = good;
    foreign[8] = 1; // the format before the entries' lines
    EXPECT_EQ(check(foreign), SigIndexCheck::Foreign);
    std::vector<uint8_t> textfile(text.begin(), text.end());
    EXPECT_EQ(check(textfile), SigIndexCheck::Foreign);
    // A flipped bit anywhere: in the header's numbers, the source, a block,
    // the zeros between blocks.
    for (size_t at = 0; at < good.size(); at += good.size() / 97 + 1) {
        for (unsigned bit : {0u, 7u}) {
            std::vector<uint8_t> flipped = good;
            flipped[at] ^= static_cast<uint8_t>(1u << bit);
            ASSERT_NE(check(flipped), SigIndexCheck::Ok) << at;
        }
    }
}

// Behind a fitting checksum: numbers and offsets that would send a lookup
// or a copy outside the image.
TEST(SigIndex, SealedBadContentIsRefused)
{
    std::mt19937 rng(13);
    std::vector<std::string> digests;
    const std::string text = sample_text(rng, &digests, 400);
    SigSnapshot built = sig_table_from_text(text.data(), text.size(), true);
    SigIndexSource src;
    const std::vector<uint8_t> good = image_of(built.get(), src);
    auto u64 = [&](size_t off) {
        uint64_t v;
        memcpy(&v, good.data() + off, 8);
        return v;
    };
    const size_t lines = static_cast<size_t>(u64(128));
    const size_t entries = static_cast<size_t>(u64(144));
    const size_t names = static_cast<size_t>(u64(128 + 4 * 16));
    const size_t names_len = static_cast<size_t>(u64(104));
    const size_t line_count = static_cast<size_t>(u64(88));
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
        SigIndexCheck want;
    };
    auto le32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                    uint8_t(v >> 24)};
    };
    const std::vector<Case> cases = {
        {"distinct one more", 80, le32(static_cast<uint32_t>(u64(80) + 1)),
         SigIndexCheck::BadLayout},
        {"rank bits out of range", 96, le32(30), SigIndexCheck::BadLayout},
        {"filter bits smaller", 100, le32(6), SigIndexCheck::BadLayout},
        {"block offset misaligned", 128, le32(static_cast<uint32_t>(lines + 8)),
         SigIndexCheck::BadLayout},
        {"block offset past the end", 144, le32(0xfffffff0u), SigIndexCheck::BadLayout},
        {"reserved header byte", 300, {1}, SigIndexCheck::BadLayout},
        {"home range past the lines", 76, le32(static_cast<uint32_t>(line_count * 14 + 100)),
         SigIndexCheck::BadContent},
        {"line base wrong", lines + 64, le32(99999), SigIndexCheck::BadContent},
        {"slot past the line", lines + 4, le32(0xffffffffu), SigIndexCheck::BadContent},
        {"last line used", lines + (line_count - 1) * 64 + 4, le32(1), SigIndexCheck::BadContent},
        {"name offset past the names", entries + 28, le32(static_cast<uint32_t>(names_len)),
         SigIndexCheck::BadContent},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        ASSERT_LE(c.at + c.bytes.size(), bad.size()) << c.what;
        memcpy(bad.data() + c.at, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(check(bad, true), c.want) << c.what;
    }
    // A record that starts inside the names and runs past them.
    std::vector<uint8_t> past = good;
    memcpy(past.data() + entries + 28, le32(static_cast<uint32_t>(names_len - 1)).data(), 4);
    past[names + names_len - 1] = 0x80 | 20;
    EXPECT_EQ(check(past, true), SigIndexCheck::BadContent);
    // A stem record naming a stem that does not exist: find one and point
    // it past the dictionary.
    SigSnapshot t;
    Image img(good);
    ASSERT_EQ(sig_index_open(img.data(), img.size, &t, nullptr, nullptr), SigIndexCheck::Ok);
    bool found = false;
    for (size_t i = 0; i < t->distinct && !found; ++i) {
        const size_t off = t->entries[i].name;
        if ((good[names + off] & 0x80) == 0) {
            std::vector<uint8_t> bad = good;
            bad[names + off + 1] = 0xff;
            bad[names + off + 2] = 0xff;
            EXPECT_EQ(check(bad, true), SigIndexCheck::BadContent);
            // A stem and run longer together than a name may be.
            bad = good;
            bad[names + off] = 127;
            EXPECT_NE(check(bad, true), SigIndexCheck::Ok);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// Digests crowded at the bottom of the key range (a hand-made
// signatures.db can list any digests): a lookup far above them starts at a
// home slot past every used slot, which must still lie inside the index.
TEST(SigIndex, LookupsAboveCrowdedLowDigests)
{
    std::mt19937 rng(17);
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        std::string hex = random_hex(rng);
        hex.replace(0, 8, "00000000");
        text += hex + " Low\n";
    }
    SigSnapshot built = sig_table_from_text(text.data(), text.size(), false);
    ASSERT_TRUE(built);
    EXPECT_EQ(name_in(built.get(), std::string(64, 'f')), "<none>");
    EXPECT_EQ(name_in(built.get(), "fffffff0" + std::string(56, '1')), "<none>");
    SigIndexSource src;
    EXPECT_EQ(check(image_of(built.get(), src)), SigIndexCheck::Ok);
}
