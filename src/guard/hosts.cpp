#include "guard/hosts.h"

const char* const TG_HOSTS_BEGIN = "# >>> Tallowguard Web Protection BEGIN";
const char* const TG_HOSTS_END = "# <<< Tallowguard Web Protection END";

bool hosts_domain_ok(const std::string& domain)
{
    if (domain.empty())
        return false;
    for (unsigned char c : domain)
        if (c < 33 || c > 127 || c == '#')
            return false;
    return true;
}

// The first line at or after `from` that begins with `marker`; npos if none.
static size_t find_line(const std::string& text, const char* marker, size_t from)
{
    for (size_t at = text.find(marker, from); at != std::string::npos;
         at = text.find(marker, at + 1))
        if (at == 0 || text[at - 1] == '\n')
            return at;
    return std::string::npos;
}

// The start of the line after the one holding `at` (text.size() at the end).
static size_t next_line(const std::string& text, size_t at)
{
    size_t nl = text.find('\n', at);
    return nl == std::string::npos ? text.size() : nl + 1;
}

// Whether the line at `at` is one the agent writes into its section.
static bool own_line(const std::string& text, size_t at)
{
    static const char prefix[] = "0.0.0.0 ";
    if (text.compare(at, sizeof(prefix) - 1, prefix) != 0)
        return false;
    size_t start = at + sizeof(prefix) - 1;
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
        end = text.size();
    else if (end > start && text[end - 1] == '\r')
        end--;
    return hosts_domain_ok(text.substr(start, end - start));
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
            end = next_line(out, begin);
            while (end < out.size() && own_line(out, end))
                end = next_line(out, end);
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
