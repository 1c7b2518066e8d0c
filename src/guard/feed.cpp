/*
 * Parses the fleet server's threat feed: the text must be one JSON object, and read_array reads
 * each of the two arrays, keeping non-empty strings up to TG_FEED_MAX_ENTRIES and flagging any
 * surplus. Any failure, or a feed with neither array, leaves both outputs empty.
 */
#include "guard/feed.h"

#include "common/json.h"
#include "guard/limits.h"

// One array: false when the field is there but is no array. *more says
// whether it held more usable strings than TG_FEED_MAX_ENTRIES.
static bool read_array(const JsonDoc& doc, const char* key, std::vector<std::string>* out,
                       bool* present, bool* more)
{
    out->clear();
    *more = false;
    *present = json_has(doc, key);
    if (!*present)
        return true;
    std::vector<std::string> all;
    // Twice the cap is fetched so that dropped empty strings still leave room to see a surplus:
    // with a cap of 3, ["a","","b","c","d"] keeps a, b, c and sets *more.
    if (!json_string_list(doc, key, TG_FEED_MAX_ENTRIES * 2, TG_FEED_ENTRY_MAX, &all, true))
        return false;
    for (std::string& s : all) {
        if (s.empty())
            continue;
        if (out->size() == TG_FEED_MAX_ENTRIES) {
            *more = true;
            break;
        }
        out->push_back(std::move(s));
    }
    return true;
}

bool feed_read(const char* text, size_t len, std::vector<std::string>* domains,
               std::vector<std::string>* ips, bool* more_domains)
{
    bool more = false, more_ips = false;
    if (more_domains != nullptr)
        *more_domains = false;
    domains->clear();
    ips->clear();
    JsonDoc doc = json_parse_object(text, len);
    // A parse failure returns here with both lists already cleared above.
    if (!doc.ok)
        return false;
    bool has_domains = false, has_ips = false;
    if (!read_array(doc, "domains", domains, &has_domains, &more) ||
        !read_array(doc, "ips", ips, &has_ips, &more_ips) || (!has_domains && !has_ips)) {
        domains->clear();
        ips->clear();
        return false;
    }
    if (more_domains != nullptr)
        *more_domains = more;
    return true;
}
