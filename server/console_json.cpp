/*
 * Reads console request bodies strictly and writes JSON answers for the console's endpoints.
 * console_body bounds nesting on the raw bytes, then parses and refuses unknown members. The typed
 * getters then take members from that object, sharing one rule: a null `present` makes the member
 * required. console_list sorts and pages a caller's items into the list answer, using
 * console_paging and console_query_number for its query values.
 */
#include "console_json.h"

#include "common/json.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Checked on the raw bytes before parsing, so a deeply nested body is refused without being parsed
// at all.
static const size_t kMaxDepth = 16;

bool console_body(const ConsoleRequest& req, std::initializer_list<const char*> allowed, Json* out,
                  ConsoleAnswer* refusal)
{
    if (!json_depth_within(req.body.data(), req.body.size(), kMaxDepth)) {
        *refusal = console_error(400, "the body nests too deep");
        return false;
    }
    // No callback and exceptions off: a malformed body yields a discarded value instead of
    // throwing.
    Json v = Json::parse(req.body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) {
        *refusal = console_error(400, "the body is not a JSON object");
        return false;
    }
    // Each member name is compared against every allowed name, so duplicates in `allowed` are
    // harmless.
    for (auto it = v.begin(); it != v.end(); ++it) {
        bool known = false;
        for (const char* k : allowed)
            known = known || it.key() == k;
        if (!known) {
            // The member's name is not echoed: it is the sender's text.
            *refusal = console_error(400, "the body has a member this endpoint does not take");
            return false;
        }
    }
    *out = std::move(v);
    return true;
}

bool console_has(const Json& body, const char* key)
{
    return body.is_object() && body.find(key) != body.end();
}

static bool text_ok(const std::string& t, size_t max)
{
    if (t.size() > max)
        return false;
    // Only C0 controls and DEL are refused; bytes from 0x80 up pass, so `max` counts bytes and not
    // characters.
    for (unsigned char c : t) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// Whether `key` is there; when it is not, true for an optional one and
// false with the refusal for a required one (*ok).
static bool member(const Json& body, const char* key, bool* present, ConsoleAnswer* refusal,
                   Json::const_iterator* it, bool* ok)
{
    *it = body.find(key);
    bool there = *it != body.end();
    if (present != nullptr)
        *present = there;
    *ok = there || present != nullptr;
    if (!*ok)
        *refusal = console_error(400, std::string(key) + " is missing");
    return there;
}

bool console_text(const Json& body, const char* key, size_t max, bool* present, std::string* out,
                  ConsoleAnswer* refusal)
{
    Json::const_iterator it;
    bool ok;
    // For an absent member this returns true for an optional one, leaving *out untouched, and
    // false for a required one, with *refusal already set.
    if (!member(body, key, present, refusal, &it, &ok))
        return ok;
    if (!it->is_string() || !text_ok(it->get_ref<const std::string&>(), max)) {
        *refusal =
            console_error(400, std::string(key) + " must be a string of at most " +
                                   std::to_string(max) + " bytes without control characters");
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

bool console_flag(const Json& body, const char* key, bool* present, bool* out,
                  ConsoleAnswer* refusal)
{
    Json::const_iterator it;
    bool ok;
    if (!member(body, key, present, refusal, &it, &ok))
        return ok;
    if (!it->is_boolean()) {
        *refusal = console_error(400, std::string(key) + " must be true or false");
        return false;
    }
    *out = it->get<bool>();
    return true;
}

bool console_text_list(const Json& body, const char* key, size_t items, size_t max, bool* present,
                       std::vector<std::string>* out, ConsoleAnswer* refusal)
{
    Json::const_iterator it;
    bool ok;
    if (!member(body, key, present, refusal, &it, &ok))
        return ok;
    // The size is checked first, and the element loop stops at the first element that is not an
    // acceptable string.
    ok = it->is_array() && it->size() <= items;
    for (size_t i = 0; ok && i < it->size(); i++)
        ok = (*it)[i].is_string() && text_ok((*it)[i].get_ref<const std::string&>(), max);
    if (!ok) {
        *refusal = console_error(400, std::string(key) + " must be a list of at most " +
                                          std::to_string(items) + " strings");
        return false;
    }
    // *out is replaced only after every element passed, so a refused list leaves the caller's
    // vector as it was.
    out->clear();
    for (const Json& e : *it)
        out->push_back(e.get<std::string>());
    return true;
}

std::string console_dump(const Json& v)
{
    // Indent -1 gives compact output, and `replace` swaps invalid UTF-8 for U+FFFD instead of
    // throwing.
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ConsoleAnswer console_reply(const Json& v)
{
    return console_json(console_dump(v));
}

bool console_path_id(const std::string& text, long long* out)
{
    // Eighteen digits always fit in a long long, so stoll cannot overflow here; all-zero text such
    // as "000" parses to 0 and is refused by the final check.
    if (text.empty() || text.size() > 18)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    *out = std::stoll(text);
    return *out > 0;
}

bool console_query_number(const ConsoleRequest& req, const char* key, long long lo, long long hi,
                          long long* out, ConsoleAnswer* refusal)
{
    const std::string* v = console_query(req, key);
    if (v == nullptr)
        return true;
    errno = 0;
    char* end = nullptr;
    // When the text is over 20 characters, strtoll is skipped and `end` stays null; the size test
    // before `*end` keeps it from being read. Empty text needs its own test because strtoll leaves
    // `end` at the terminator. errno catches overflow, as in "99999999999999999999".
    long long n = v->size() <= 20 ? strtoll(v->c_str(), &end, 10) : 0;
    if (v->empty() || v->size() > 20 || *end != '\0' || errno != 0 || n < lo || n > hi) {
        *refusal = console_error(400, std::string(key) + " takes a whole number from " +
                                          std::to_string(lo) + " to " + std::to_string(hi));
        return false;
    }
    *out = n;
    return true;
}

bool console_paging(const ConsoleRequest& req, ConsolePage* out, ConsoleAnswer* refusal)
{
    // The page is read before per_page; the first bad one sets the refusal and stops.
    return console_query_number(req, "page", 1, 1000000000, &out->page, refusal) &&
           console_query_number(req, "per_page", 1, 200, &out->per_page, refusal);
}

bool console_list(const ConsoleRequest& req, std::initializer_list<const char*> fields,
                  std::vector<Json> items, Json* out, ConsoleAnswer* refusal)
{
    ConsolePage page;
    if (!console_paging(req, &page, refusal))
        return false;
    const std::string* sort = console_query(req, "sort");
    if (sort != nullptr) {
        // A lone "-" leaves an empty field name, which is refused unless `fields` names one.
        bool descending = !sort->empty() && (*sort)[0] == '-';
        std::string field = descending ? sort->substr(1) : *sort;
        bool known = false;
        for (const char* f : fields)
            known = known || field == f;
        if (!known) {
            std::string names;
            for (const char* f : fields)
                names += (names.empty() ? "" : ", ") + std::string(f);
            *refusal = console_error(400, "sort takes " + names + " (with - for descending)");
            return false;
        }
        // The stable sort keeps equal keys in their given order, and an item without the field
        // sorts as null.
        std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
            const Json& x = a.contains(field) ? a[field] : Json();
            const Json& y = b.contains(field) ? b[field] : Json();
            return descending ? y < x : x < y;
        });
    }
    Json list = Json::array();
    long long n = static_cast<long long>(items.size());
    // With page 3 and per_page 50 the offset is 100, so items 100 to 149 are taken; a page past
    // the end gives an empty list, while total still counts every item.
    for (long long i = page.offset(); i < n && i < page.offset() + page.per_page; i++)
        list.push_back(std::move(items[static_cast<size_t>(i)]));
    *out = Json{
        {"total", items.size()}, {"page", page.page}, {"per_page", page.per_page}, {"items", list}};
    return true;
}
