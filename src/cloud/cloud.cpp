/*
 * Parses and checks fleet server URLs and builds request URLs from them. cloud_parse_url splits a
 * URL into fixed buffers. cloud_url_acceptable adds a control-character test on top of that parse,
 * and cloud_server_url_read trims typed text and runs that test before a URL is stored.
 * cloud_join_url, cloud_percent_encode_append and cloud_host_is_ipv4 are separate helpers that
 * work on plain strings.
 */
#include "cloud/cloud.h"

#include "common/limits.h"
#include "common/text.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Zeroes *out again because secure and port may already be set when a later check refuses the URL,
// so a refused URL leaves nothing behind.
static int reject(ParsedUrl* out)
{
    memset(out, 0, sizeof(*out));
    return 0;
}

int cloud_parse_url(const char* url, ParsedUrl* out)
{
    // The zeroed buffers also give host and path their terminators, since each copy below writes
    // at most one byte less than its buffer.
    memset(out, 0, sizeof(*out));
    if (url == nullptr)
        return 0;
    const char* rest = nullptr;
    if (strncmp(url, "https://", 8) == 0) {
        out->secure = 1;
        out->port = 443;
        rest = url + 8;
    } else if (strncmp(url, "http://", 7) == 0) {
        out->port = 80;
        rest = url + 7;
    } else {
        return 0;
    }
    const char* slash = strchr(rest, '/');
    const char* colon = strchr(rest, ':');
    size_t host_len = 0;
    if (colon != nullptr && (slash == nullptr || colon < slash)) {
        // The number after the colon as atoi reads it; strtol holds an
        // overlong one at LONG_MAX, which the range refuses.
        long port = strtol(colon + 1, nullptr, 10);
        // strtol stops at the first non-digit, so "h:8443/x" reads 8443. An empty port reads 0 and
        // is refused.
        if (port < 1 || port > 65535)
            return reject(out);
        out->port = static_cast<int>(port);
        host_len = static_cast<size_t>(colon - rest);
    } else {
        host_len = slash != nullptr ? static_cast<size_t>(slash - rest) : strlen(rest);
    }
    // The host needs 1 to 255 bytes so that the 256-byte buffer keeps its NUL.
    if (host_len == 0 || host_len >= sizeof(out->host))
        return reject(out);
    for (size_t i = 0; i < host_len; i++)
        if (rest[i] == '@' || rest[i] == '[' || rest[i] == ']')
            return reject(out);
    memcpy(out->host, rest, host_len);
    if (slash == nullptr) {
        out->path[0] = '/';
    } else {
        size_t n = strlen(slash);
        // A path of 1024 bytes or more keeps only its first 1023.
        memcpy(out->path, slash, n < sizeof(out->path) ? n : sizeof(out->path) - 1);
    }
    return 1;
}

int cloud_url_acceptable(const char* url)
{
    if (url == nullptr)
        return 0;
    // The bytes are checked before parsing, so a URL holding a tab or a line end is refused even
    // when it would split.
    for (const char* p = url; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
            return 0;
    }
    ParsedUrl u;
    return cloud_parse_url(url, &u);
}

bool cloud_server_url_read(const char* typed, std::string* url)
{
    const char* s = typed != nullptr ? typed : "";
    while (*s == ' ' || *s == '\t')
        s++;
    // A setting's value ends at its line end: what follows would not be stored.
    std::string u(s, strcspn(s, "\r\n"));
    while (!u.empty() && (u.back() == '/' || u.back() == ' '))
        u.pop_back();
    // Cleared first, so every refusal leaves *url empty, while an empty result still returns true.
    url->clear();
    if (u.size() > TG_SERVER_URL_SIZE - 1 || (!u.empty() && !cloud_url_acceptable(u.c_str())))
        return false;
    *url = u;
    return true;
}

void cloud_join_url(const char* server_url, const char* path_or_url, char* out, size_t size)
{
    const char* v = path_or_url != nullptr ? path_or_url : "";
    if (strncmp(v, "http://", 7) == 0 || strncmp(v, "https://", 8) == 0)
        bounded_copy(out, v, size);
    else
        bounded_format(out, size, "%s%s%s", server_url != nullptr ? server_url : "",
                       v[0] == '/' ? "" : "/", v);
}

void cloud_percent_encode_append(std::string* out, const char* value)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const char* p = value != nullptr ? value : ""; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out->push_back(static_cast<char>(c));
        } else {
            out->push_back('%');
            // One byte becomes two hex digits, high half first: a space (0x20) gives "%20" and the
            // byte 0xC3 gives "%C3".
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 15]);
        }
    }
}

bool cloud_host_is_ipv4(const char* host)
{
    if (host == nullptr)
        return false;
    const char* p = host;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.')
            return false;
        int digits = 0, value = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            p++;
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
    }
    return *p == '\0';
}
