/*
 * Reads and writes the update manifest. manifest_parse fills a Manifest from a JSON object and
 * manifest_to_json writes one back. manifest_canonical_text lays out version, both hashes,
 * sigs_version and expiry one field per line, leaving out the URLs and the signature. The rest
 * compares and checks dotted version strings, converts "YYYY-MM-DDTHH:MM:SSZ" times to and from
 * seconds since 1970, and decodes fixed-length hex.
 */
#include "cloud/manifest.h"

#include "common/json.h"
#include "common/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool manifest_parse(const char* text, size_t len, Manifest* out)
{
    // Zeroing first leaves every field not set below as an empty string, and sigs_version as 0.
    memset(out, 0, sizeof(*out));
    JsonDoc d = json_parse_object(text, len);
    if (!d.ok)
        return false;
    // The string lookups' results are not checked, so a missing key never fails the parse; only
    // input that is not a JSON object does.
    json_string(d, "version", out->version, sizeof out->version);
    json_string(d, "exe_url", out->exe_url, sizeof out->exe_url);
    json_string(d, "exe_sha256", out->exe_sha256, sizeof out->exe_sha256);
    json_string(d, "sigs_url", out->sigs_url, sizeof out->sigs_url);
    json_string(d, "sigs_sha256", out->sigs_sha256, sizeof out->sigs_sha256);
    if (!json_long(d, "sigs_version", &out->sigs_version))
        out->sigs_version = 0;
    json_string(d, "expires", out->expires, sizeof out->expires);
    json_string(d, "signature", out->signature, sizeof out->signature);
    return true;
}

std::string manifest_canonical_text(const Manifest& m)
{
    std::string s = "tallowguard-manifest-v1\n";
    s += "version=";
    s += m.version;
    s += "\nexe_sha256=";
    s += m.exe_sha256;
    s += "\nsigs_version=";
    s += std::to_string(m.sigs_version);
    s += "\nsigs_sha256=";
    s += m.sigs_sha256;
    s += "\nexpires=";
    s += m.expires;
    s += "\n";
    return s;
}

static void add_field(std::string* s, const char* name, const char* value)
{
    // A size above 1 means a field already follows the "{", so the comma goes only before the
    // second and later fields.
    if (s->size() > 1)
        *s += ",";
    *s += "\"";
    *s += name;
    *s += "\":\"";
    json_escape_append(s, value);
    *s += "\"";
}

std::string manifest_to_json(const Manifest& m)
{
    std::string s = "{";
    add_field(&s, "version", m.version);
    add_field(&s, "exe_url", m.exe_url);
    add_field(&s, "exe_sha256", m.exe_sha256);
    add_field(&s, "sigs_url", m.sigs_url);
    add_field(&s, "sigs_sha256", m.sigs_sha256);
    // sigs_version is written as a bare number; five fields precede it, so the leading comma is
    // always right.
    s += ",\"sigs_version\":" + std::to_string(m.sigs_version);
    // An empty expires or signature is left out of the JSON entirely.
    if (m.expires[0] != '\0')
        add_field(&s, "expires", m.expires);
    if (m.signature[0] != '\0')
        add_field(&s, "signature", m.signature);
    s += "}";
    return s;
}

bool version_newer(const char* offered, const char* current)
{
    const char* a = offered;
    const char* b = current;
    // Components compare as numbers, so "1.10" against "1.9" is 1 = 1, then 10 > 9, giving true. A
    // side that has run out reads as 0, so "1.2" against "1.2.0" is equal and gives false.
    while (*a != '\0' || *b != '\0') {
        char* end = nullptr;
        long x = strtol(a, &end, 10);
        a = end;
        if (*a == '.')
            a++;
        long y = strtol(b, &end, 10);
        b = end;
        if (*b == '.')
            b++;
        if (x != y)
            return x > y;
        // A component that is no number ends the walk of that side.
        if (*a != '\0' && (*a < '0' || *a > '9'))
            a += strlen(a);
        if (*b != '\0' && (*b < '0' || *b > '9'))
            b += strlen(b);
    }
    return false;
}

bool version_valid(const char* v)
{
    size_t parts = 0, digits = 0;
    for (const char* p = v;; p++) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > 9)
                return false;
            continue;
        }
        // Each component needs 1 to 9 digits, with at most 8 components. "1..2" fails at the
        // second dot (no digits), and "1.2a" fails at the 'a'.
        if (digits == 0 || ++parts > 8 || (*p != '.' && *p != '\0'))
            return false;
        if (*p == '\0')
            return p - v < static_cast<long>(sizeof(Manifest::version));
        digits = 0;
    }
}

// Counts days from 1970-01-01 in the Gregorian calendar, so 1970-01-01 gives 0. The year is taken
// to start in March, which puts February's leap day last.
static long long days_from_civil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

static bool digits(const char* p, int n, int* out)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

long long manifest_time_parse(const char* t)
{
    if (t == nullptr || strlen(t) != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' ||
        t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return -1;
    int y, mo, d, h, mi, s;
    if (!digits(t, 4, &y) || !digits(t + 5, 2, &mo) || !digits(t + 8, 2, &d) ||
        !digits(t + 11, 2, &h) || !digits(t + 14, 2, &mi) || !digits(t + 17, 2, &s))
        return -1;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Rejects years before 1970, out-of-range fields, and day numbers past the month's end;
    // February 29 passes only in a leap year.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] + (mo == 2 && leap ? 1 : 0) ||
        h > 23 || mi > 59 || s > 59)
        return -1;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + s;
}

void manifest_time_format(long long t, char* out, size_t size)
{
    // Floor division keeps secs within 0..86399 for negative t as well.
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    // civil_from_days
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    // For example, t = 86400 gives days 1 and secs 0, formatted as "1970-01-02T00:00:00Z".
    bounded_format(out, size, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, secs / 3600,
                   (secs / 60) % 60, secs % 60);
}

bool hex_decode(const char* hex, unsigned char* out, size_t n)
{
    // The input must be exactly 2n characters. On a bad digit, the bytes decoded before it have
    // already been written to out.
    if (hex == nullptr || strlen(hex) != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit_value(hex[2 * i]), lo = hex_digit_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}
