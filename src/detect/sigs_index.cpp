// The signature index file: writing a table's image, and the checks that
// let a mapped image be used in place.
#include "detect/sigs_index.h"

#include <cstring>
#include <new>

#include "detect/sigs_internal.h"

namespace {

constexpr char kMagic[8] = {'T', 'G', 'S', 'I', 'G', 'I', 'X', '1'};
constexpr uint32_t kVersion = 2;
// sig_index_open turns away any file with another version, and so does sig_index_source, so a file
// written under an older layout is never read with a newer one.
constexpr size_t kAlign = 64;
// This matches the number of Block values, and each block takes 16 bytes of the header's block
// table.
constexpr size_t kBlocks = 8;

// This is both the order of the blocks in the file and their index into the size, offset, data and
// used arrays. layout places the blocks in this order, so reordering it changes the file format.
enum Block { kLines, kEntries, kRanks, kFilter, kNames, kStems, kStemIndex, kSrcLines };

// Header offsets.
constexpr size_t kOffVersion = 8;
constexpr size_t kOffHeaderSize = 12;
constexpr size_t kOffFileSize = 16;
constexpr size_t kOffSrcSize = 24;
constexpr size_t kOffSrcTime = 32;
constexpr size_t kOffSrcSha = 40;
constexpr size_t kOffCount = 72;
constexpr size_t kOffHomeRange = 76;
constexpr size_t kOffDistinct = 80;
constexpr size_t kOffLineCount = 88;
constexpr size_t kOffRankBits = 96;
constexpr size_t kOffFilterBits = 100;
constexpr size_t kOffNamesLen = 104;
constexpr size_t kOffStemsLen = 112;
constexpr size_t kOffStemCount = 120;
constexpr size_t kOffBlocks = 128; // kBlocks x (offset, size), 16 bytes each
// The checksum comes after the block table at byte 256. The sum covers the header only up to this
// field, so the field's own 8 bytes are never summed.
constexpr size_t kOffChecksum = kOffBlocks + kBlocks * 16;
// kHeaderUsed is 264. The checksum does not cover bytes 264 to 319, so sig_index_open requires
// them to be zero instead.
constexpr size_t kHeaderUsed = kOffChecksum + 8;
static_assert(kHeaderUsed <= SIG_INDEX_HEADER_SIZE, "header fits");

constexpr uint64_t kP1 = 0x9e3779b185ebca87ull;
constexpr uint64_t kP2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kP3 = 0x165667b19e3779f9ull;

inline uint64_t rotl(uint64_t v, unsigned r)
{
    // The calls here pass r values from 1 to 31. An r of 0 would shift by 64, which C++ leaves
    // undefined.
    return (v << r) | (v >> (64 - r));
}

// A 64-bit checksum of a byte stream fed in pieces of any size: four lanes
// over 32-byte blocks, so that a whole index is summed at memory speed.
// Any change of a byte changes its lane's value.
struct Checksum {
    // The starting lane values. 0 - kP1 wraps modulo 2^64 because the type is unsigned.
    uint64_t lane[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
    uint8_t buf[32] = {};
    // buffered counts the bytes held in buf, from 0 to 31 between calls to feed.
    size_t buffered = 0;
    // total counts every byte fed in, and finish mixes it in, so two streams that differ only in
    // length give different sums.
    uint64_t total = 0;

    void block(const uint8_t* p)
    {
        for (int i = 0; i < 4; ++i) {
            // Lane i takes bytes 8i to 8i+7 of each 32-byte block, read in host byte order through
            // load_u64.
            lane[i] = rotl(lane[i] + load_u64(p + 8 * i) * kP2, 31) * kP1;
        }
    }
    void feed(const void* data, size_t len)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        total += len;
        // A partial block is topped up first, so blocks form in stream order however the stream is
        // cut. For example, feeding 20 bytes and then 20 more buffers 20, then completes one block
        // with 12 and keeps 8, which is the same result as feeding all 40 at once.
        if (buffered > 0) {
            const size_t take = len < 32 - buffered ? len : 32 - buffered;
            memcpy(buf + buffered, p, take);
            buffered += take;
            p += take;
            len -= take;
            // If the block is still not full, all of len went into buf and len is now 0.
            if (buffered < 32) {
                return;
            }
            block(buf);
            buffered = 0;
        }
        for (; len >= 32; len -= 32, p += 32) {
            block(p);
        }
        // Fewer than 32 bytes remain here. They wait for the next feed or for finish.
        memcpy(buf, p, len);
        buffered = len;
    }
    void zeros(size_t len)
    {
        // Padding is summed in pieces of at most 64 bytes. This matches the zero bytes actually
        // written without needing a buffer as large as the padding.
        static const uint8_t kZero[kAlign] = {};
        while (len > 0) {
            const size_t n = len < sizeof(kZero) ? len : sizeof(kZero);
            feed(kZero, n);
            len -= n;
        }
    }
    uint64_t finish() const
    {
        // finish is const and leaves the state unchanged. It folds the four lanes, the length and
        // the tail bytes into a single value.
        uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
        for (int i = 0; i < 4; ++i) {
            h = (h ^ (rotl(lane[i] * kP2, 31) * kP1)) * kP1 + kP3;
        }
        h ^= total * kP3;
        // Tail bytes that never filled a block are mixed in one at a time.
        for (size_t i = 0; i < buffered; ++i) {
            h = rotl(h ^ (buf[i] * kP3), 11) * kP1;
        }
        h ^= h >> 33;
        h *= kP2;
        h ^= h >> 29;
        return h;
    }
};

// The lowest byte is written first, so the file is little-endian on any host. For example, 2 is
// written as 02 00 00 00.
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint32_t get32(const uint8_t* p)
{
    uint32_t v = 0;
    // Reading from p[3] down to p[0] rebuilds the value in the same byte order put32 used.
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline uint64_t get64(const uint8_t* p)
{
    return (static_cast<uint64_t>(get32(p + 4)) << 32) | get32(p);
}

inline uint64_t align_up(uint64_t v)
{
    // This rounds up to the next multiple of 64. For example, 320 stays 320 and 321 becomes 384.
    return (v + kAlign - 1) / kAlign * kAlign;
}

// What the header says of the table, in the file's terms.
struct Shape {
    // count is stored in 32 bits in the header, and block_sizes rejects any value above
    // 0x7fffffff.
    uint64_t count = 0;
    uint64_t distinct = 0;
    uint64_t line_count = 0;
    uint32_t home_range = 0;
    uint32_t rank_bits = 0;
    uint32_t filter_bits = 0;
    uint64_t names_len = 0;
    uint64_t stems_len = 0;
    uint64_t stem_count = 0;
};

// The size of each block for a table of this shape; false when a number is
// out of the range a table can have (the sizes would be meaningless).
bool block_sizes(const Shape& s, uint64_t size[kBlocks])
{
    // A table with no digests must have every other number at zero. All its blocks then have size
    // 0, and its index is just the 320-byte header.
    if (s.distinct == 0) {
        if (s.line_count != 0 || s.home_range != 0 || s.rank_bits != 0 || s.filter_bits != 0 ||
            s.names_len != 0 || s.stems_len != 0 || s.stem_count != 0) {
            return false;
        }
        for (size_t i = 0; i < kBlocks; ++i) {
            size[i] = 0;
        }
        return true;
    }
    // These bounds keep each block size product and each shift in range. filter_bits must be at
    // least 6 because the filter holds 2^(filter_bits - 6) words of 64 bits.
    if (s.distinct > TG_SIG_MAX_ENTRIES || s.line_count > (1ull << 40) || s.rank_bits < 1 ||
        s.rank_bits > 24 || s.filter_bits < 6 || s.filter_bits > 40 ||
        s.names_len > TG_SIG_NAMES_MAX || s.stems_len > TG_SIG_NAMES_MAX ||
        s.stem_count > (1u << 16) || s.count > 0x7fffffffull) {
        return false;
    }
    size[kLines] = s.line_count * sizeof(IndexLine);
    size[kEntries] = s.distinct * sizeof(SigEntry);
    // The ranks block has one more entry than there are buckets. For example, rank_bits of 3 gives
    // 9 entries, or 36 bytes, and the last entry holds distinct.
    size[kRanks] = ((1ull << s.rank_bits) + 1) * sizeof(uint32_t);
    // For example, filter_bits of 20 gives 2^14 words, or 131072 bytes.
    size[kFilter] = (1ull << (s.filter_bits - 6)) * sizeof(uint64_t);
    // The kNamePad spare bytes after the names and after the stems are part of each block, and
    // they are stored as zeros.
    size[kNames] = s.names_len + kNamePad;
    size[kStems] = s.stems_len + kNamePad;
    size[kStemIndex] = s.stem_count * sizeof(uint32_t);
    size[kSrcLines] = s.distinct * sizeof(uint32_t);
    return true;
}

Shape shape_of(const SigTable* t)
{
    Shape s;
    // A null or empty table gives the all-zero Shape, which block_sizes accepts with every size at
    // zero.
    if (t == nullptr || t->distinct == 0) {
        return s;
    }
    s.count = static_cast<uint64_t>(t->count);
    s.distinct = t->distinct;
    s.line_count = t->line_count;
    s.home_range = t->home_range;
    s.rank_bits = t->rank_bits;
    s.filter_bits = t->filter_bits;
    s.names_len = t->names_len;
    s.stems_len = t->stems_len;
    s.stem_count = t->stem_count;
    return s;
}

// The blocks' offsets for these sizes, in file order; returns the file size.
uint64_t layout(const uint64_t size[kBlocks], uint64_t offset[kBlocks])
{
    // Each block starts at the next 64-byte boundary after the previous one. For example, sizes of
    // 640 and 100 put the second block at 960, end it at 1060, and start the third block at 1088.
    // The returned size ends at the last block's end with no padding after it.
    uint64_t at = SIG_INDEX_HEADER_SIZE;
    for (size_t i = 0; i < kBlocks; ++i) {
        offset[i] = align_up(at);
        at = offset[i] + size[i];
    }
    return at;
}

// The bytes of each block of an in-memory table (names and stems without
// their spare bytes, which the file holds as zeros).
void block_data(const SigTable* t, const void* data[kBlocks], uint64_t used[kBlocks])
{
    // used is the number of real bytes in each block. It is below the block size only for names
    // and stems (which lack kNamePad) and for any block whose array is null (used is 0).
    data[kLines] = t->lines;
    used[kLines] = t->line_count * sizeof(IndexLine);
    data[kEntries] = t->entries;
    used[kEntries] = t->distinct * sizeof(SigEntry);
    data[kRanks] = t->ranks;
    used[kRanks] = ((1ull << t->rank_bits) + 1) * sizeof(uint32_t);
    data[kFilter] = t->filter;
    used[kFilter] = (1ull << (t->filter_bits - 6)) * sizeof(uint64_t);
    data[kNames] = t->names;
    used[kNames] = t->names != nullptr ? t->names_len : 0;
    data[kStems] = t->stems;
    used[kStems] = t->stems != nullptr ? t->stems_len : 0;
    data[kStemIndex] = t->stem_index;
    used[kStemIndex] = t->stem_index != nullptr ? t->stem_count * sizeof(uint32_t) : 0;
    data[kSrcLines] = t->src_lines;
    used[kSrcLines] = t->src_lines != nullptr ? t->distinct * sizeof(uint32_t) : 0;
}

void fill_header(uint8_t* h, const Shape& s, const SigIndexSource& src, uint64_t file_size,
                 const uint64_t offset[kBlocks], const uint64_t size[kBlocks])
{
    // The header is cleared first so its unused tail is zero and the checksum field reads zero
    // until sig_index_write sets it.
    memset(h, 0, SIG_INDEX_HEADER_SIZE);
    memcpy(h, kMagic, sizeof(kMagic));
    put32(h + kOffVersion, kVersion);
    put32(h + kOffHeaderSize, static_cast<uint32_t>(SIG_INDEX_HEADER_SIZE));
    put64(h + kOffFileSize, file_size);
    put64(h + kOffSrcSize, src.size);
    put64(h + kOffSrcTime, src.write_time);
    memcpy(h + kOffSrcSha, src.sha256, SHA256_DIGEST_SIZE);
    // count is narrowed to 32 bits here, which is the same width sig_index_open reads it back as.
    put32(h + kOffCount, static_cast<uint32_t>(s.count));
    put32(h + kOffHomeRange, s.home_range);
    put64(h + kOffDistinct, s.distinct);
    put64(h + kOffLineCount, s.line_count);
    put32(h + kOffRankBits, s.rank_bits);
    put32(h + kOffFilterBits, s.filter_bits);
    put64(h + kOffNamesLen, s.names_len);
    put64(h + kOffStemsLen, s.stems_len);
    put64(h + kOffStemCount, s.stem_count);
    for (size_t i = 0; i < kBlocks; ++i) {
        put64(h + kOffBlocks + 16 * i, offset[i]);
        put64(h + kOffBlocks + 16 * i + 8, size[i]);
    }
}

// Feeds the body (everything after the header) to `emit`, block by block
// with the zeros between them.
template <typename Emit>
bool emit_body(const SigTable* t, const uint64_t offset[kBlocks], const uint64_t size[kBlocks],
               Emit&& emit)
{
    // An empty table has an empty body, so nothing is emitted after the header.
    if (t == nullptr || t->distinct == 0) {
        return true;
    }
    const void* data[kBlocks];
    uint64_t used[kBlocks];
    block_data(t, data, used);
    // at tracks the end of what has been emitted so far. The gap up to offset[i] is the alignment
    // padding and may be 0.
    uint64_t at = SIG_INDEX_HEADER_SIZE;
    for (size_t i = 0; i < kBlocks; ++i) {
        // Calling emit with a null data pointer and a length n stands for n zero bytes.
        if (!emit(nullptr, offset[i] - at)) {
            return false;
        }
        // Zero-length pieces are skipped, so a null array with used of 0 is never passed on.
        if (used[i] > 0 && !emit(data[i], used[i])) {
            return false;
        }
        // This writes the rest of the block past its used bytes, such as the kNamePad spare bytes.
        if (!emit(nullptr, size[i] - used[i])) {
            return false;
        }
        at = offset[i] + size[i];
    }
    return true;
}

// Bytes a name record takes, from its header (as sigs_names.cpp reads it).
inline uint64_t record_size(const uint8_t* rec)
{
    // The length depends on the high bit of the first byte. When it is set, the record is 1 header
    // byte plus the length in the low bits. Otherwise it is 3 header bytes plus (rec[0] + 1) / 2
    // bytes, so a rec[0] of 4 gives 5 bytes.
    return (rec[0] & 0x80u) != 0 ? 1u + (rec[0] & kNameMax) : 3u + (rec[0] + 1u) / 2;
}

// Checks what lookups and sig_builder_add_table read through offsets and
// counts: line bases and masks, the last line empty, the ranks, every
// entry's name record and every stem. Wrong digests are the checksum's
// business; these are what would read outside the blocks.
bool content_sound(const SigTable* t)
{
    // block_sizes has already required every number of an empty table to be zero.
    if (t->distinct == 0) {
        return true;
    }
    // Every home slot lies in a line before the last, which is empty, so a
    // walk from any home slot ends inside the index.
    if (t->line_count < 2 || t->home_range == 0 ||
        (static_cast<uint64_t>(t->home_range) - 1) / kLineSlots + 1 >= t->line_count ||
        t->lines[t->line_count - 1].mask != 0) {
        return false;
    }
    uint64_t base = 0;
    for (size_t l = 0; l < t->line_count; ++l) {
        const IndexLine& line = t->lines[l];
        // Each line's base must equal the number of used slots before it. Mask bits at or above
        // bit 14 must be clear.
        if (line.base != base || (line.mask >> kLineSlots) != 0) {
            return false;
        }
        base += popcount32(line.mask);
    }
    // The used slots must add up to distinct so every used slot maps to exactly one entry.
    if (base != t->distinct) {
        return false;
    }
    const size_t buckets = static_cast<size_t>(1) << t->rank_bits;
    // The ranks must be non-decreasing, with the last one equal to distinct, so every guess made
    // from a rank lies between 0 and distinct. This reads buckets + 1 values, which is exactly the
    // ranks block.
    for (size_t i = 0; i < buckets; ++i) {
        if (t->ranks[i] > t->ranks[i + 1]) {
            return false;
        }
    }
    if (t->ranks[buckets] != t->distinct) {
        return false;
    }
    for (size_t i = 0; i < t->stem_count; ++i) {
        // A stem_index entry holds the stem's offset shifted left by 7 and its length in the low
        // bits. The whole stem must lie within stems_len.
        const uint64_t off = t->stem_index[i] >> 7;
        const uint64_t len = t->stem_index[i] & kNameMax;
        if (off + len > t->stems_len) {
            return false;
        }
    }
    for (size_t i = 0; i < t->distinct; ++i) {
        const uint64_t off = t->entries[i].name;
        // The offset is checked before anything is read at it. The 3 header bytes can then run at
        // most into the kNamePad spare bytes, which the block holds.
        if (off >= t->names_len) {
            return false;
        }
        const uint8_t* rec = t->names + off;
        if (off + record_size(rec) > t->names_len) {
            return false;
        }
        if ((rec[0] & 0x80u) == 0) {
            const size_t stem = rec[1] | (static_cast<size_t>(rec[2]) << 8);
            // A record that uses a stem must name a stem that exists. The stem's length plus
            // rec[0] must not exceed kNameMax.
            if (stem >= t->stem_count || (t->stem_index[stem] & kNameMax) + rec[0] > kNameMax) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

uint64_t sig_index_size(const SigTable* table)
{
    uint64_t size[kBlocks];
    uint64_t offset[kBlocks];
    // sig_index_size uses the same sizes and layout as sig_index_write. A null table gives 320.
    block_sizes(shape_of(table), size);
    return layout(size, offset);
}

bool sig_index_write(const SigTable* table, const SigIndexSource& source,
                     bool (*emit)(void* ctx, const void* data, size_t len), void* ctx)
{
    const Shape s = shape_of(table);
    uint64_t size[kBlocks];
    uint64_t offset[kBlocks];
    block_sizes(s, size);
    // The body is walked twice. The header, which holds the checksum, comes first in the stream,
    // so the sum must be complete before anything is emitted. The table must not change between
    // the two passes.
    const uint64_t file_size = layout(size, offset);
    uint8_t header[SIG_INDEX_HEADER_SIZE];
    fill_header(header, s, source, file_size, offset, size);
    Checksum sum;
    // This sums the header up to the checksum field, which is still zero at this point.
    // sig_index_open and sig_index_seal sum the same range.
    sum.feed(header, kOffChecksum);
    emit_body(table, offset, size, [&sum](const void* data, uint64_t len) {
        if (data == nullptr) {
            // In the summing pass, padding is summed as zeros, just as the writing pass below will
            // write it.
            sum.zeros(static_cast<size_t>(len));
        } else {
            sum.feed(data, static_cast<size_t>(len));
        }
        return true;
    });
    put64(header + kOffChecksum, sum.finish());
    // The header goes out before any body bytes.
    if (!emit(ctx, header, sizeof(header))) {
        return false;
    }
    return emit_body(table, offset, size, [emit, ctx](const void* data, uint64_t len) {
        // The writing pass emits padding in pieces of at most 64 bytes.
        static const uint8_t kZero[kAlign] = {};
        if (data != nullptr) {
            return len == 0 || emit(ctx, data, static_cast<size_t>(len));
        }
        while (len > 0) {
            const size_t n = len < sizeof(kZero) ? static_cast<size_t>(len) : sizeof(kZero);
            if (!emit(ctx, kZero, n)) {
                return false;
            }
            len -= n;
        }
        return true;
    });
}

bool sig_index_source(const void* data, size_t size, SigIndexSource* out)
{
    const uint8_t* h = static_cast<const uint8_t*>(data);
    // Only the magic and the version are checked before the source fields are read.
    if (data == nullptr || size < SIG_INDEX_HEADER_SIZE || memcmp(h, kMagic, sizeof(kMagic)) != 0 ||
        get32(h + kOffVersion) != kVersion) {
        return false;
    }
    out->size = get64(h + kOffSrcSize);
    out->write_time = get64(h + kOffSrcTime);
    memcpy(out->sha256, h + kOffSrcSha, SHA256_DIGEST_SIZE);
    return true;
}

bool sig_index_seal(void* data, size_t size)
{
    uint8_t* h = static_cast<uint8_t*>(data);
    if (data == nullptr || size < SIG_INDEX_HEADER_SIZE) {
        return false;
    }
    Checksum sum;
    sum.feed(h, kOffChecksum);
    // The checksum skips only its own field and the header's tail. Every byte after the header is
    // summed.
    sum.feed(h + SIG_INDEX_HEADER_SIZE, size - SIG_INDEX_HEADER_SIZE);
    put64(h + kOffChecksum, sum.finish());
    return true;
}

SigIndexCheck sig_index_open(const void* data, size_t size, SigSnapshot* out,
                             void (*release)(void* ctx), void* release_ctx)
{
    *out = SigSnapshot();
    // The header is read only after size has been checked against the header's length.
    const uint8_t* h = static_cast<const uint8_t*>(data);
    if (data == nullptr || size < SIG_INDEX_HEADER_SIZE) {
        return SigIndexCheck::TooShort;
    }
    if (memcmp(h, kMagic, sizeof(kMagic)) != 0 || get32(h + kOffVersion) != kVersion ||
        get32(h + kOffHeaderSize) != SIG_INDEX_HEADER_SIZE) {
        return SigIndexCheck::Foreign;
    }
    // A file of any length other than the one recorded, whether shorter or longer, is reported as
    // TooShort.
    if (get64(h + kOffFileSize) != size) {
        return SigIndexCheck::TooShort;
    }
    for (size_t i = kHeaderUsed; i < SIG_INDEX_HEADER_SIZE; ++i) {
        if (h[i] != 0) {
            return SigIndexCheck::BadLayout;
        }
    }
    Shape s;
    s.count = get32(h + kOffCount);
    s.home_range = get32(h + kOffHomeRange);
    s.distinct = get64(h + kOffDistinct);
    s.line_count = get64(h + kOffLineCount);
    s.rank_bits = get32(h + kOffRankBits);
    s.filter_bits = get32(h + kOffFilterBits);
    s.names_len = get64(h + kOffNamesLen);
    s.stems_len = get64(h + kOffStemsLen);
    s.stem_count = get64(h + kOffStemCount);
    uint64_t want[kBlocks];
    // block_sizes derives each block's size from the header's numbers. A recorded size that
    // differs from the derived one is rejected below.
    if (!block_sizes(s, want)) {
        return SigIndexCheck::BadLayout;
    }
    uint64_t offset[kBlocks];
    uint64_t end = SIG_INDEX_HEADER_SIZE;
    for (size_t i = 0; i < kBlocks; ++i) {
        offset[i] = get64(h + kOffBlocks + 16 * i);
        const uint64_t len = get64(h + kOffBlocks + 16 * i + 8);
        // In file order, after the header, aligned, inside the file: the
        // comparisons cannot wrap, since every term is below 2^42 or
        // compared before it is added.
        if (len != want[i] || offset[i] % kAlign != 0 || offset[i] < end || offset[i] > size ||
            len > size - offset[i]) {
            return SigIndexCheck::BadLayout;
        }
        end = offset[i] + len;
    }
    // No bytes may follow the last block, which matches what layout produces.
    if (end != size) {
        return SigIndexCheck::BadLayout;
    }
    // The checksum is checked before the content, so content_sound reads only bytes that were
    // written as they are now.
    Checksum sum;
    sum.feed(h, kOffChecksum);
    sum.feed(h + SIG_INDEX_HEADER_SIZE, size - SIG_INDEX_HEADER_SIZE);
    if (sum.finish() != get64(h + kOffChecksum)) {
        return SigIndexCheck::BadChecksum;
    }
    // With nothrow, a failed allocation is reported as BadContent rather than thrown.
    SigTable* t = new (std::nothrow) SigTable;
    if (t == nullptr) {
        return SigIndexCheck::BadContent;
    }
    t->count = static_cast<int>(s.count);
    t->distinct = static_cast<size_t>(s.distinct);
    // bytes counts only the struct. The blocks stay in the caller's mapping, and since every mem
    // pointer is null, the destructor frees nothing from the mapping.
    t->bytes = sizeof(SigTable);
    if (s.distinct > 0) {
        t->lines = reinterpret_cast<const IndexLine*>(h + offset[kLines]);
        t->line_count = static_cast<size_t>(s.line_count);
        t->home_range = s.home_range;
        t->entries = reinterpret_cast<const SigEntry*>(h + offset[kEntries]);
        t->ranks = reinterpret_cast<const uint32_t*>(h + offset[kRanks]);
        t->rank_bits = s.rank_bits;
        t->filter = reinterpret_cast<const uint64_t*>(h + offset[kFilter]);
        t->filter_bits = s.filter_bits;
        t->names = h + offset[kNames];
        t->names_len = static_cast<size_t>(s.names_len);
        t->stems = reinterpret_cast<const char*>(h + offset[kStems]);
        t->stems_len = static_cast<size_t>(s.stems_len);
        t->stem_index = reinterpret_cast<const uint32_t*>(h + offset[kStemIndex]);
        t->stem_count = static_cast<size_t>(s.stem_count);
        t->src_lines = reinterpret_cast<const uint32_t*>(h + offset[kSrcLines]);
    }
    // The table is deleted before its release hook is set, so a failed check never lets the
    // caller's mapping go.
    if (!content_sound(t)) {
        delete t;
        return SigIndexCheck::BadContent;
    }
    // The hook is set only after every check has passed. From here on, the table's destructor ends
    // the mapping.
    t->release = release;
    t->release_ctx = release_ctx;
    *out = SigSnapshot(t);
    return SigIndexCheck::Ok;
}
