/*
 * Parses, formats, searches and edits allow lists held as vectors of entries sorted by SHA-256
 * digest. allow_parse keeps the lines that allow_parse_line accepts, up to the entry limit, then
 * sorts them stably and merges duplicates so that the longest-lasting entry wins. allow_find,
 * allow_put and allow_remove rely on that order through lower_bound with the same comparison. The
 * EICAR digest is parsed once and refused by parsing, putting and allowing. The remaining
 * functions write entries as file text, as terminal listing lines and as UTC expiry dates.
 */
#include "detect/allowlist.h"

#include "common/text.h"
#include "detect/sigs_builder.h"

#include <algorithm>
#include <cstring>

namespace {

bool digest_less(const AllowEntry& a, const AllowEntry& b)
{
    return memcmp(a.digest, b.digest, SHA256_DIGEST_SIZE) < 0;
}

bool lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether `a` lasts at least as long as `b`.
bool lasts_as_long(long long a, long long b)
{
    // 0 means never, so it outlasts anything. lasts_as_long(0, 5) and lasts_as_long(9, 5) are
    // true; lasts_as_long(5, 0) is false.
    return a == 0 || (b != 0 && a >= b);
}

const uint8_t* eicar_digest()
{
    static uint8_t d[SHA256_DIGEST_SIZE];
    // Parsed once per process. If the constant does not parse, null is returned and allow_is_eicar
    // is false for every digest.
    static const bool parsed = sha256_parse_hex(SIG_EICAR_SHA256, d) == 1;
    return parsed ? d : nullptr;
}

} // namespace

bool allow_is_eicar(const uint8_t digest[SHA256_DIGEST_SIZE])
{
    const uint8_t* e = eicar_digest();
    return e != nullptr && memcmp(digest, e, SHA256_DIGEST_SIZE) == 0;
}

bool allow_parse_line(const char* line, size_t len, AllowEntry* out)
{
    if (line == nullptr)
        return false;
    // The CR is dropped before the length check, so a CRLF line gets the full TG_ALLOW_LINE_MAX
    // for its content.
    if (len > 0 && line[len - 1] == '\r')
        len--;
    // 66 bytes is the least a line can hold: 64 digits, a blank and one expiry digit.
    if (len > TG_ALLOW_LINE_MAX || len < 64 + 2 || line[0] == '#')
        return false;
    // An embedded NUL fails the whole line rather than cutting the note short.
    if (memchr(line, '\0', len) != nullptr)
        return false;
    for (size_t i = 0; i < 64; i++)
        if (!lower_hex(line[i]))
            return false;
    if (line[64] != ' ')
        return false;
    size_t at = 65;
    long long expires = 0;
    size_t digits = 0;
    for (; at < len && line[at] >= '0' && line[at] <= '9'; at++, digits++) {
        // At most 18 digits are read, so expires stays below 10^18; a 19th digit fails the line.
        if (digits == 18)
            return false; // beyond any time worth writing, and long long's reach
        expires = expires * 10 + (line[at] - '0');
    }
    if (digits == 0)
        return false;
    // The note follows one blank; "<digest> <expiry>" alone has an empty one.
    if (at < len && line[at] != ' ')
        return false;
    AllowEntry e;
    // The EICAR digest is rejected here, so no parsed file ever contributes it.
    if (sha256_parse_hex(line, e.digest) != 1 || allow_is_eicar(e.digest))
        return false;
    e.expires = expires;
    // The note starts after one blank, and any further blanks belong to it: "<digest> 0 a b" gives
    // "a b".
    e.note = at < len ? std::string(line + at + 1, len - at - 1) : std::string();
    *out = std::move(e);
    return true;
}

AllowList allow_parse(const char* text, size_t len)
{
    AllowList list;
    if (text == nullptr)
        len = 0;
    std::vector<AllowEntry> read;
    // Stops after TG_ALLOW_MAX_ENTRIES accepted lines; rejected lines do not count. A last line
    // without an LF runs to len.
    for (size_t at = 0; at < len && read.size() < TG_ALLOW_MAX_ENTRIES;) {
        const void* nl = memchr(text + at, '\n', len - at);
        const size_t end =
            nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text) : len;
        AllowEntry e;
        if (allow_parse_line(text + at, end - at, &e))
            read.push_back(std::move(e));
        // Steps past the LF. After the last line this exceeds len and ends the loop.
        at = end + 1;
    }
    // stable_sort keeps file order among equal digests. The merge replaces the kept entry only
    // when it does not last as long, so of two equal expiries the first line's note stays.
    std::stable_sort(read.begin(), read.end(), digest_less);
    for (AllowEntry& e : read) {
        if (!list.entries.empty() &&
            memcmp(list.entries.back().digest, e.digest, SHA256_DIGEST_SIZE) == 0) {
            if (!lasts_as_long(list.entries.back().expires, e.expires))
                list.entries.back() = std::move(e);
            continue;
        }
        list.entries.push_back(std::move(e));
    }
    return list;
}

std::string allow_format(const AllowList& list)
{
    std::string out = "# Tallowguard allow list: <sha256> <expiry, Unix seconds, 0 = never> "
                      "<note>\n";
    char hex[65];
    for (const AllowEntry& e : list.entries) {
        sha256_digest_hex(e.digest, hex);
        out += hex;
        out += ' ';
        out += std::to_string(e.expires);
        out += ' ';
        out += e.note;
        out += '\n';
    }
    return out;
}

bool allow_entry_active(const AllowEntry& e, long long now)
{
    // At now == expires the entry has already expired, matching the " (expired)" of
    // allow_expiry_text.
    return e.expires == 0 || e.expires > now;
}

const AllowEntry* allow_find(const AllowList& list, const uint8_t digest[SHA256_DIGEST_SIZE])
{
    AllowEntry key;
    memcpy(key.digest, digest, SHA256_DIGEST_SIZE);
    // The binary search is valid only because entries are sorted by digest_less, one per digest.
    auto it = std::lower_bound(list.entries.begin(), list.entries.end(), key, digest_less);
    if (it == list.entries.end() || memcmp(it->digest, digest, SHA256_DIGEST_SIZE) != 0)
        return nullptr;
    return &*it;
}

bool allow_allows(const AllowList& list, const uint8_t digest[SHA256_DIGEST_SIZE], long long now)
{
    const AllowEntry* e = allow_find(list, digest);
    // The EICAR check repeats here, so even a list built without allow_parse or allow_put never
    // allows that digest.
    return e != nullptr && allow_entry_active(*e, now) && !allow_is_eicar(digest);
}

bool allow_put(AllowList* list, const uint8_t digest[SHA256_DIGEST_SIZE], long long expires,
               const char* note)
{
    if (allow_is_eicar(digest) || expires < 0)
        return false;
    AllowEntry e;
    memcpy(e.digest, digest, SHA256_DIGEST_SIZE);
    e.expires = expires;
    e.note = allow_clean_note(note);
    // lower_bound gives both the existing entry and the insertion point that keeps the order.
    auto it = std::lower_bound(list->entries.begin(), list->entries.end(), e, digest_less);
    if (it != list->entries.end() && memcmp(it->digest, digest, SHA256_DIGEST_SIZE) == 0) {
        *it = std::move(e);
        return true;
    }
    // The size limit applies only to new digests; an existing entry can be replaced even on a full
    // list.
    if (list->entries.size() >= TG_ALLOW_MAX_ENTRIES)
        return false;
    list->entries.insert(it, std::move(e));
    return true;
}

bool allow_remove(AllowList* list, const uint8_t digest[SHA256_DIGEST_SIZE])
{
    const AllowEntry* e = allow_find(*list, digest);
    if (e == nullptr)
        return false;
    // The index comes from the element pointer that allow_find returned into this same vector.
    list->entries.erase(list->entries.begin() + (e - list->entries.data()));
    return true;
}

std::string allow_clean_note(const char* note)
{
    std::string out = note != nullptr ? note : "";
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass unchanged, so ANSI text in the agent's code page is kept.
        if (u < 0x20 || u == 0x7f)
            c = ' ';
    }
    if (out.size() > TG_ALLOW_NOTE_MAX)
        out.resize(TG_ALLOW_NOTE_MAX);
    return out;
}

bool allow_parse_digest_arg(const char* text, uint8_t digest[SHA256_DIGEST_SIZE])
{
    // Exactly 64 characters are required; any other length fails before hex parsing.
    if (text == nullptr || strlen(text) != 64)
        return false;
    return sha256_parse_hex(text, digest) == 1;
}

std::string allow_terminal_text(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Tab is kept, while other control bytes and DEL become "\x" and two lower-case digits,
        // e.g. ESC becomes "\x1b".
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
static void civil_from_days(long long z, long long* y, unsigned* m, unsigned* d)
{
    z += 719468;
    // Floor division: for negative z the subtraction rounds down, so days before the era's start
    // fall into the previous era.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, since mp 0 gives month 3 and mp 10 gives January. *y adds one
    // year for January and February.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

std::string allow_expiry_text(long long expires, long long now)
{
    if (expires == 0)
        return "never";
    // Division truncates toward zero, so a negative remainder is moved into the day. -1 gives days
    // -1 and secs 86399, which is 1969-12-31 23:59.
    long long days = expires / 86400, secs = expires % 86400;
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    long long y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, &y, &m, &d);
    char buf[64];
    bounded_format(buf, sizeof(buf), "%04lld-%02u-%02u %02lld:%02lld UTC%s", y, m, d, secs / 3600,
                   (secs / 60) % 60, expires <= now ? " (expired)" : "");
    return buf;
}

std::string allow_listing_text(const AllowList& local, const AllowList& fleet, long long now)
{
    if (local.entries.empty() && fleet.entries.empty())
        return "The allow lists are empty.\n";
    // Sized for a note that allow_terminal_text can grow fourfold (each byte to "\xNN"), plus room
    // for the other columns.
    char line[TG_ALLOW_LINE_MAX * 4 + 256];
    bounded_format(line, sizeof(line), "%-64s  %-26s  %-5s  %s\n", "SHA-256", "Expires", "List",
                   "Note");
    std::string out = line;
    const struct {
        const AllowList* list;
        const char* name;
    } lists[] = {{&local, "local"}, {&fleet, "fleet"}};
    char hex[65];
    for (const auto& l : lists) {
        for (const AllowEntry& e : l.list->entries) {
            sha256_digest_hex(e.digest, hex);
            bounded_format(line, sizeof(line), "%-64s  %-26s  %-5s  %s\n", hex,
                           allow_expiry_text(e.expires, now).c_str(), l.name,
                           allow_terminal_text(e.note).c_str());
            out += line;
        }
    }
    return out;
}
