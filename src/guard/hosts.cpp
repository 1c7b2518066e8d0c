#include "guard/hosts.h"

#include "guard/limits.h"

#include <cstdio>
#include <cstring>

const char* const TG_HOSTS_BEGIN = "# >>> Tallowguard Web Protection BEGIN";
const char* const TG_HOSTS_END = "# <<< Tallowguard Web Protection END";

bool hosts_domain_ok(const std::string& domain)
{
    if (domain.empty() || domain.size() > TG_HOST_NAME_MAX)
        return false;
    size_t labels = 0;
    bool last_all_digits = false;
    for (size_t start = 0;;) {
        size_t end = domain.find('.', start);
        if (end == std::string::npos)
            end = domain.size();
        const size_t n = end - start;
        if (n == 0 || n > TG_HOST_LABEL_MAX || domain[start] == '-' || domain[end - 1] == '-')
            return false;
        last_all_digits = true;
        for (size_t i = start; i < end; i++) {
            const char c = domain[i];
            const bool digit = c >= '0' && c <= '9';
            if (!digit && c != '-' && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))
                return false;
            last_all_digits = last_all_digits && digit;
        }
        labels++;
        if (end == domain.size())
            break;
        start = end + 1;
    }
    // No top-level domain is all digits: such a name is an IPv4 address.
    return labels >= 2 && !last_all_digits;
}

std::string hosts_domain_shown(const std::string& domain)
{
    std::string out;
    for (const char ch : domain) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char buf[5];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

// The first line at or after `from` that is `marker` and nothing else (a
// CR before its line feed aside); npos if none. A comment that only begins
// with the marker's text is the user's.
static size_t find_line(const std::string& text, const char* marker, size_t from)
{
    const size_t n = strlen(marker);
    for (size_t at = text.find(marker, from); at != std::string::npos;
         at = text.find(marker, at + 1)) {
        if (at != 0 && text[at - 1] != '\n')
            continue;
        size_t end = at + n;
        if (end < text.size() && text[end] == '\r')
            end++;
        if (end == text.size() || text[end] == '\n')
            return at;
    }
    return std::string::npos;
}

// The start of the line after the one holding `at` (text.size() at the end).
static size_t next_line(const std::string& text, size_t at)
{
    size_t nl = text.find('\n', at);
    return nl == std::string::npos ? text.size() : nl + 1;
}

bool hosts_has_section(const std::string& text)
{
    return find_line(text, TG_HOSTS_BEGIN, 0) != std::string::npos;
}

std::string hosts_cut_section(const std::string& text)
{
    std::string out = text;
    for (size_t begin = find_line(out, TG_HOSTS_BEGIN, 0); begin != std::string::npos;
         begin = find_line(out, TG_HOSTS_BEGIN, 0)) {
        size_t start = begin;
        while (start > 0 && (out[start - 1] == '\r' || out[start - 1] == '\n'))
            start--;
        size_t end;
        size_t end_marker = find_line(out, TG_HOSTS_END, begin);
        // Another BEGIN before the END: this section has lost its END.
        size_t other = find_line(out, TG_HOSTS_BEGIN, begin + 1);
        if (end_marker != std::string::npos && (other == std::string::npos || other > end_marker)) {
            end = next_line(out, end_marker);
        } else {
            // No END: the BEGIN line alone goes. What follows it may be the
            // user's (the agent writes its section whole, END included).
            end = next_line(out, begin);
        }
        // With the user's lines after the section, the line breaks before
        // BEGIN stay. Without them, blank lines before it go too, but the
        // user's last line keeps the line break that ends it.
        if (end < out.size())
            start = begin;
        else if (start < begin)
            start += (out[start] == '\r' && out[start + 1] == '\n') ? 2 : 1;
        out.erase(start, end - start);
    }
    return out;
}

std::string hosts_with_section(const std::string& text, const std::vector<std::string>& domains)
{
    std::string out = hosts_cut_section(text);
    if (!out.empty() && out.back() != '\n')
        out += "\r\n";
    out += TG_HOSTS_BEGIN;
    out += "\r\n";
    for (const std::string& d : domains) {
        if (!hosts_domain_ok(d))
            continue;
        out += "0.0.0.0 ";
        out += d;
        out += "\r\n";
    }
    out += TG_HOSTS_END;
    out += "\r\n";
    return out;
}

bool hosts_text_ok(const std::string& text)
{
    if (text.size() >= 2 && ((static_cast<unsigned char>(text[0]) == 0xff &&
                              static_cast<unsigned char>(text[1]) == 0xfe) ||
                             (static_cast<unsigned char>(text[0]) == 0xfe &&
                              static_cast<unsigned char>(text[1]) == 0xff)))
        return false;
    return text.find('\0') == std::string::npos;
}
