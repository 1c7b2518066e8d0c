/*
 * Validates and normalises the IP addresses the firewall guard blocks, judges whether a block may
 * be applied, and builds the advfirewall rule arguments and the saved list. fw_canonical_address
 * parses IPv4 or IPv6 with an optional prefix, zeroes the host bits and reprints the result in one
 * canonical form; fw_list_parse keeps only lines already in that form. fw_block_refusal reads a
 * block into 16 bytes and rejects wide ranges, reserved ranges and anything overlapping the fleet
 * server's addresses, also comparing IPv4-mapped IPv6 blocks in their IPv4 form.
 */
#include "guard/firewall.h"

#include "common/text.h"
#include "guard/limits.h"

#include <cstdio>
#include <cstring>

// Decimal without sign or leading zeros (a lone "0" is fine), at most `max`.
static bool read_decimal(const char* s, size_t n, unsigned max, unsigned* out)
{
    // Three digits cover every max used here (255, 32, 128) and keep v from overflowing; refusing
    // leading zeros means "010" is never accepted as 10.
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0'))
        return false;
    unsigned v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

static bool parse_v4(const char* s, size_t n, unsigned char out[4])
{
    size_t part = 0, start = 0;
    for (size_t i = 0; i <= n; i++) {
        if (i < n && s[i] != '.')
            continue;
        unsigned v;
        if (part >= 4 || !read_decimal(s + start, i - start, 255, &v))
            return false;
        out[part++] = static_cast<unsigned char>(v);
        start = i + 1;
    }
    return part == 4;
}

// Eight 16-bit groups; one "::" at most; an IPv4 tail in the last 32 bits.
static bool parse_v6(const char* s, size_t n, unsigned short out[8])
{
    // Groups before the "::" go to head and those after it to tail; the gap between them is filled
    // with zeros at the end.
    unsigned short head[8], tail[8];
    size_t nh = 0, nt = 0;
    bool gap = false;
    size_t i = 0;
    // A leading "::" opens the gap at once and "::" alone is the all-zero address; a single
    // leading ':' is refused.
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        gap = true;
        i = 2;
        if (i == n) {
            memset(out, 0, 8 * sizeof(unsigned short));
            return true;
        }
    } else if (n >= 1 && s[0] == ':') {
        return false;
    }
    while (i < n) {
        unsigned short* groups = gap ? tail : head;
        size_t* count = gap ? &nt : &nh;
        size_t j = i;
        while (j < n && s[j] != ':' && s[j] != '.')
            j++;
        if (j < n && s[j] == '.') {
            // The IPv4 tail: the rest of the text, two groups.
            unsigned char v4[4];
            if (nh + nt + 2 > 8 || !parse_v4(s + i, n - i, v4))
                return false;
            groups[(*count)++] = static_cast<unsigned short>(v4[0] << 8 | v4[1]);
            groups[(*count)++] = static_cast<unsigned short>(v4[2] << 8 | v4[3]);
            break;
        }
        // Each group has 1 to 4 hex digits, and no more than eight groups are allowed in total.
        if (j == i || j - i > 4 || nh + nt >= 8)
            return false;
        unsigned v = 0;
        for (size_t k = i; k < j; k++) {
            int d = hex_digit_value(s[k]);
            if (d < 0)
                return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        groups[(*count)++] = static_cast<unsigned short>(v);
        if (j == n)
            break;
        // s[j] == ':'
        if (j + 1 < n && s[j + 1] == ':') {
            // A second "::" is refused because the number of zeros each one stands for would be
            // ambiguous.
            if (gap)
                return false;
            gap = true;
            i = j + 2;
            if (i == n)
                break;
        } else {
            if (j + 1 == n)
                return false; // ends in a single ':'
            i = j + 1;
        }
    }
    // With a gap, at least one group must be zero-filled, so seven written groups is the limit;
    // without one, exactly eight are needed. For example, "1::2" gives head {1}, tail {2} and six
    // zeros.
    if (gap ? nh + nt > 7 : nh != 8)
        return false;
    size_t zeros = 8 - nh - nt;
    size_t k = 0;
    for (size_t a = 0; a < nh; a++)
        out[k++] = head[a];
    for (size_t a = 0; a < zeros; a++)
        out[k++] = 0;
    for (size_t a = 0; a < nt; a++)
        out[k++] = tail[a];
    return true;
}

static void format_v6(const unsigned short g[8], std::string* out)
{
    // The longest run of two or more zero groups (the first of equals) is "::".
    int best = -1, best_len = 1;
    // best_len starts at 1, so a single zero group is never shortened; only a strictly longer run
    // replaces the best, so 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            j++;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // IPv4-mapped addresses keep their dotted tail (::ffff:a.b.c.d).
    bool mapped = best == 0 && best_len == 5 && g[5] == 0xffff;
    char buf[8];
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            *out += "::";
            // Skips the rest of the zero run; the group after it gets no extra ':' because it sits
            // at best + best_len.
            i += best_len - 1;
            continue;
        }
        if (i > 0 && i != best + best_len)
            *out += ":";
        // mapped requires groups 0 to 4 to be zero and group 5 to be 0xffff; groups 6 and 7 then
        // print as four dotted bytes.
        if (mapped && i == 6) {
            snprintf(buf, sizeof(buf), "%u.%u", g[6] >> 8, g[6] & 0xff);
            *out += buf;
            snprintf(buf, sizeof(buf), ".%u.%u", g[7] >> 8, g[7] & 0xff);
            *out += buf;
            break;
        }
        snprintf(buf, sizeof(buf), "%x", g[i]);
        *out += buf;
    }
}

bool fw_canonical_address(const char* text, char* out, size_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (text == nullptr || out == nullptr || size == 0)
        return false;
    // strnlen is bounded by TG_FW_ADDRESS_SIZE, so overlong input is rejected without reading past
    // that size.
    size_t n = strnlen(text, TG_FW_ADDRESS_SIZE);
    if (n == 0 || n >= TG_FW_ADDRESS_SIZE)
        return false;
    const char* slash = static_cast<const char*>(memchr(text, '/', n));
    size_t alen = slash != nullptr ? static_cast<size_t>(slash - text) : n;
    // The family is chosen by any ':' before the slash; dotted text without one is parsed as IPv4.
    bool v6 = memchr(text, ':', alen) != nullptr;
    unsigned bits = v6 ? 128 : 32;
    unsigned prefix = bits;
    // A prefix of 0 is refused; no prefix means the full width, which is a single address.
    if (slash != nullptr && (!read_decimal(slash + 1, n - alen - 1, bits, &prefix) || prefix == 0))
        return false;
    std::string canon;
    if (v6) {
        unsigned short g[8];
        if (!parse_v6(text, alen, g))
            return false;
        // Groups wholly past the prefix become zero and the group holding the boundary keeps only
        // its high bits: prefix 20 on group 1 (bits 16 to 31) uses the mask 0xffff << 12, which
        // keeps the top 4 bits.
        for (unsigned i = 0; i < 8; i++) {
            unsigned first = i * 16;
            if (prefix <= first)
                g[i] = 0;
            else if (prefix < first + 16)
                g[i] = static_cast<unsigned short>(g[i] & (0xffffu << (first + 16 - prefix)));
        }
        format_v6(g, &canon);
    } else {
        unsigned char b[4];
        if (!parse_v4(text, alen, b))
            return false;
        unsigned long v = static_cast<unsigned long>(b[0]) << 24 |
                          static_cast<unsigned long>(b[1]) << 16 |
                          static_cast<unsigned long>(b[2]) << 8 | b[3];
        if (prefix < 32)
            v &= 0xffffffffUL << (32 - prefix) & 0xffffffffUL;
        char buf[16];
        snprintf(buf, sizeof(buf), "%lu.%lu.%lu.%lu", v >> 24, v >> 16 & 255, v >> 8 & 255,
                 v & 255);
        canon = buf;
    }
    if (prefix < bits)
        canon += "/" + std::to_string(prefix);
    // If the result would not fit with its terminator, the call fails and out is left empty.
    if (canon.size() >= size)
        return false;
    memcpy(out, canon.c_str(), canon.size() + 1);
    return true;
}

namespace {

// An address block as bits: 16 bytes (an IPv4 address in the first 4).
struct Block {
    bool v6;
    unsigned char b[16];
    unsigned prefix;
};

// Unlike fw_canonical_address, host bits are kept; comparisons use only the prefix's leading bits.
bool read_block(const std::string& text, Block* out)
{
    const size_t n = text.size();
    const size_t slash = text.find('/');
    const size_t alen = slash == std::string::npos ? n : slash;
    memset(out, 0, sizeof(*out));
    out->v6 = text.find(':') != std::string::npos;
    const unsigned bits = out->v6 ? 128 : 32;
    out->prefix = bits;
    if (slash != std::string::npos &&
        (!read_decimal(text.c_str() + slash + 1, n - slash - 1, bits, &out->prefix) ||
         out->prefix == 0))
        return false;
    if (!out->v6)
        return parse_v4(text.c_str(), alen, out->b);
    unsigned short g[8];
    if (!parse_v6(text.c_str(), alen, g))
        return false;
    for (int i = 0; i < 8; i++) {
        out->b[2 * i] = static_cast<unsigned char>(g[i] >> 8);
        out->b[2 * i + 1] = static_cast<unsigned char>(g[i] & 0xff);
    }
    return true;
}

// Whether the first `bits` bits of a and b are equal.
bool same_bits(const unsigned char* a, const unsigned char* b, unsigned bits)
{
    for (unsigned i = 0; i < bits; i++) {
        const unsigned char m = static_cast<unsigned char>(0x80u >> (i % 8));
        if ((a[i / 8] & m) != (b[i / 8] & m))
            return false;
    }
    return true;
}

// Whether two blocks of one family share an address.
bool overlap(const Block& x, const Block& y)
{
    return x.v6 == y.v6 && same_bits(x.b, y.b, x.prefix < y.prefix ? x.prefix : y.prefix);
}

struct Reserved {
    const char* block;
    const char* what;
};

// Ranges a block may never touch; each entry is parsed again by read_block on every check.
const Reserved kReserved[] = {
    {"0.0.0.0/8", "unspecified"},     {"127.0.0.0/8", "loopback"},
    {"169.254.0.0/16", "link-local"}, {"224.0.0.0/4", "multicast"},
    {"255.255.255.255", "broadcast"}, {"::/128", "unspecified"},
    {"::1/128", "loopback"},          {"fe80::/10", "link-local"},
    {"ff00::/8", "multicast"},
};

// An IPv4 address or block written as IPv6 (::ffff:a.b.c.d, from /96 on) as
// the IPv4 block it names; any other block as it is.
Block unmapped(const Block& a)
{
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!a.v6 || a.prefix < 96 || memcmp(a.b, kMapped, sizeof(kMapped)) != 0)
        return a;
    Block v4 = a;
    v4.v6 = false;
    memmove(v4.b, a.b + 12, 4);
    memset(v4.b + 4, 0, 12);
    v4.prefix = a.prefix - 96;
    return v4;
}

} // namespace

const char* fw_block_refusal(const std::string& address, const std::vector<std::string>& keep)
{
    Block a;
    if (!read_block(address, &a))
        return "not an address";
    if (a.prefix < (a.v6 ? 32u : 16u))
        return a.v6 ? "a range wider than /32" : "a range wider than /16";
    // An IPv4 block written as IPv6 is judged as itself: its width too.
    const Block v4 = unmapped(a);
    if (v4.v6 != a.v6 && v4.prefix < 16u)
        return "a range wider than /16";
    for (const Reserved& r : kReserved) {
        Block b;
        if (read_block(r.block, &b) && (overlap(a, b) || overlap(v4, b)))
            return r.what;
    }
    for (const std::string& k : keep) {
        Block b;
        // Keep entries that fail to parse are ignored; a mapped keep entry is unmapped too, so it
        // is matched against the IPv4 form.
        if (read_block(k, &b) && (overlap(a, b) || overlap(v4, unmapped(b))))
            return "the fleet server's address";
    }
    return nullptr;
}

std::string fw_rule_name(const std::string& address)
{
    // Delete finds the rule by this name, so add and delete must be given the same address text.
    return "Tallowguard Block " + address;
}

std::string fw_delete_args(const std::string& address)
{
    return "advfirewall firewall delete rule name=\"" + fw_rule_name(address) + "\"";
}

std::string fw_add_args(const std::string& address)
{
    // The rule blocks outbound traffic only, on every profile.
    return "advfirewall firewall add rule name=\"" + fw_rule_name(address) +
           "\" dir=out action=block remoteip=" + address + " enable=yes profile=any";
}

std::vector<std::string> fw_list_parse(const char* text, size_t len)
{
    std::vector<std::string> list;
    size_t start = 0;
    // Stops once TG_FW_MAX_BLOCKED addresses are accepted; i reaches len so a last line without a
    // newline is still read.
    for (size_t i = 0; text != nullptr && i <= len && list.size() < TG_FW_MAX_BLOCKED; i++) {
        if (i < len && text[i] != '\n')
            continue;
        size_t end = i;
        // CRLF line ends, as fw_list_format writes them, lose their '\r' here.
        if (end > start && text[end - 1] == '\r')
            end--;
        std::string line(text + start, end - start);
        start = i + 1;
        char canon[TG_FW_ADDRESS_SIZE];
        // Only a line that is its own canonical form: whatever else stands
        // in the file was not written by the agent.
        if (line.find('\0') != std::string::npos ||
            !fw_canonical_address(line.c_str(), canon, sizeof(canon)) || line != canon)
            continue;
        // Duplicates are dropped; the first occurrence keeps its place in the list.
        bool seen = false;
        for (const std::string& a : list)
            seen = seen || a == line;
        if (!seen)
            list.push_back(line);
    }
    return list;
}

std::string fw_list_format(const std::vector<std::string>& list)
{
    std::string out;
    // Each entry ends in CRLF, which fw_list_parse strips off again.
    for (const std::string& a : list)
        out += a + "\r\n";
    return out;
}
