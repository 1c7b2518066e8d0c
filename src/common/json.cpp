/*
 * Wraps nlohmann::json behind the opaque JsonDoc. json_parse_object first bounds nesting with
 * json_depth_within, then parses with exceptions off and keeps the result only when it is an
 * object, held in a shared JsonDocData. Every field reader goes through field(), which yields null
 * for an empty document or an absent key, so no reader touches doc.data unless ok is set. Where
 * the protocol's rules are defined over a number's text, number_text supplies it.
 * json_escape_append is the writing side: it needs no document and checks UTF-8 with utf8_len.
 */
#include "common/json.h"

// The agent is built without exception handling in mind: every call below is
// one of nlohmann's non-throwing forms, and types are checked before values
// are read.
#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

struct JsonDocData {
    nlohmann::json value;
};

// Bounds the recursion of nlohmann's parser and of the parsed value's destruction;
// json_parse_object checks it before parsing.
static const size_t kMaxDepth = 64;

bool json_depth_within(const char* text, size_t len, size_t max_depth)
{
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (in_string) {
            // A backslash skips the next byte, so an escaped quote does not end the string, and
            // brackets inside strings are never counted.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > max_depth)
                return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            depth--;
        }
    }
    return true;
}

JsonDoc json_parse_object(const char* text, size_t len)
{
    JsonDoc doc;
    if (text == nullptr || !json_depth_within(text, len, kMaxDepth))
        return doc;
    auto data = std::make_shared<JsonDocData>();
    // The last argument false makes parse return a discarded value instead of throwing; the null
    // callback keeps every value.
    data->value = nlohmann::json::parse(text, text + len, nullptr, false);
    if (data->value.is_discarded() || !data->value.is_object())
        return doc;
    doc.data = data;
    doc.ok = true;
    return doc;
}

static const nlohmann::json* field(const JsonDoc& doc, const char* key)
{
    if (!doc.ok || key == nullptr)
        return nullptr;
    // Only reached with ok set, which json_parse_object and json_object_list set only for objects,
    // so find runs on an object.
    auto it = doc.data->value.find(key);
    if (it == doc.data->value.end())
        return nullptr;
    return &*it;
}

bool json_has(const JsonDoc& doc, const char* key)
{
    return field(doc, key) != nullptr;
}

bool json_string(const JsonDoc& doc, const char* key, char* dest, size_t cap, bool* cut)
{
    const nlohmann::json* v = field(doc, key);
    // cap 0 is refused because there would be no room even for the terminator.
    if (v == nullptr || !v->is_string() || dest == nullptr || cap == 0)
        return false;
    const std::string& s = v->get_ref<const std::string&>();
    // With cap 4 and the value "hello", n is 3, dest gets "hel" and *cut is true.
    size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    memcpy(dest, s.data(), n);
    dest[n] = '\0';
    if (cut != nullptr)
        *cut = n < s.size();
    return true;
}

// The decimal text of a number as the server wrote it (nlohmann keeps
// integers exactly; a float is written back in its shortest form).
static std::string number_text(const nlohmann::json& v)
{
    if (v.is_number_unsigned())
        return std::to_string(v.get<unsigned long long>());
    if (v.is_number_integer())
        return std::to_string(v.get<long long>());
    return v.dump();
}

bool json_bool(const JsonDoc& doc, const char* key, int* out)
{
    const nlohmann::json* v = field(doc, key);
    if (v == nullptr)
        return false;
    int value = 0;
    if (v->is_boolean()) {
        value = v->get<bool>() ? 1 : 0;
    } else if (v->is_number()) {
        // The number's text decides: 1, 10 and 1.5 read as 1, while 0, 2 and -1 read as 0.
        value = number_text(*v)[0] == '1' ? 1 : 0;
    } else if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        // Null, arrays and objects fall through with value 0, so any present field returns true
        // with *out set.
        value = (!s.empty() && (s[0] == 'T' || s[0] == 't')) ? 1 : 0;
    }
    *out = value;
    return true;
}

bool json_long(const JsonDoc& doc, const char* key, long* out)
{
    const nlohmann::json* v = field(doc, key);
    if (v == nullptr || !v->is_number())
        return false;
    long value;
    if (v->is_number_float()) {
        // Read as strtol reads the decimal text: the integral part, when it
        // fits.
        double d = v->get<double>();
        // The negated test also refuses NaN, and the bound stays inside long long, so the cast
        // below is defined.
        if (!(d > -9.2e18 && d < 9.2e18))
            return false;
        // The cast truncates toward zero, as strtol stops at the decimal point: 1.9 gives 1, -1.9
        // gives -1.
        long long whole = static_cast<long long>(d);
        if (whole < LONG_MIN || whole > LONG_MAX)
            return false;
        value = static_cast<long>(whole);
    } else {
        std::string s = number_text(*v);
        errno = 0;
        char* end = nullptr;
        value = strtol(s.c_str(), &end, 10);
        // errno is cleared first because strtol sets it only on failure; ERANGE catches integers
        // past long's range, unsigned ones included.
        if (end == s.c_str() || errno == ERANGE)
            return false;
    }
    *out = value;
    return true;
}

bool json_ok(const JsonDoc& doc)
{
    const nlohmann::json* v = field(doc, "ok");
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool json_string_list(const JsonDoc& doc, const char* key, size_t max_items, size_t max_len,
                      std::vector<std::string>* out, bool cut_long)
{
    const nlohmann::json* v = field(doc, key);
    if (v == nullptr || !v->is_array())
        return false;
    out->clear();
    // Unlike json_object_list, a long array is not refused: reading stops once max_items strings
    // are kept, and skipped elements do not count.
    for (const auto& e : *v) {
        if (out->size() >= max_items)
            break;
        if (!e.is_string())
            continue;
        const std::string& s = e.get_ref<const std::string&>();
        if (s.size() <= max_len)
            out->push_back(s);
        else if (cut_long)
            out->push_back(s.substr(0, max_len));
    }
    return true;
}

bool json_long_long(const JsonDoc& doc, const char* key, long long* out)
{
    const nlohmann::json* v = field(doc, key);
    if (v == nullptr || !v->is_number() || v->is_number_float())
        return false;
    const std::string s = number_text(*v);
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(s.c_str(), &end, 10);
    // *end must be the terminator, so only the whole text is accepted; an unsigned value above
    // LLONG_MAX fails with ERANGE.
    if (end == s.c_str() || *end != '\0' || errno == ERANGE)
        return false;
    *out = value;
    return true;
}

bool json_object_list(const JsonDoc& doc, const char* key, size_t max_items,
                      std::vector<JsonDoc>* out)
{
    const nlohmann::json* v = field(doc, key);
    if (v == nullptr || !v->is_array() || v->size() > max_items)
        return false;
    out->clear();
    for (const auto& e : *v) {
        JsonDoc d;
        if (e.is_object()) {
            auto data = std::make_shared<JsonDocData>();
            // Each object element is copied into its own JsonDocData, so each returned document
            // stands on its own.
            data->value = e;
            d.data = data;
            d.ok = true;
        }
        out->push_back(d);
    }
    return true;
}

bool json_integer_list(const JsonDoc& doc, const char* key, size_t max_items,
                       std::vector<long long>* out)
{
    const nlohmann::json* v = field(doc, key);
    if (v == nullptr || !v->is_array() || v->size() > max_items)
        return false;
    // Collected locally so *out stays unchanged when a later element is refused.
    std::vector<long long> got;
    for (const auto& e : *v) {
        if (e.is_number_unsigned()) {
            unsigned long long u = e.get<unsigned long long>();
            // An unsigned value above LLONG_MAX refuses the whole list instead of wrapping to a
            // negative number.
            if (u > static_cast<unsigned long long>(LLONG_MAX))
                return false;
            got.push_back(static_cast<long long>(u));
        } else if (e.is_number_integer()) {
            got.push_back(e.get<long long>());
        } else {
            return false;
        }
    }
    *out = got;
    return true;
}

// Length of the valid UTF-8 sequence at p (at most `left` bytes), 0 if none.
static size_t utf8_len(const unsigned char* p, size_t left)
{
    unsigned char c = p[0];
    size_t n;
    unsigned int cp;
    if (c < 0x80)
        return 1;
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, reach the final else
    // and give 0.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is invalid, so no byte past the terminator is
    // read.
    if (n > left)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong three- and four-byte forms and UTF-16 surrogates: ED A0 80 decodes to D800
    // and gives 0.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

void json_escape_append(std::string* out, const char* src)
{
    if (src == nullptr)
        return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
    // Only text up to the first NUL is written; strlen gives the bound that utf8_len must not
    // cross.
    size_t left = strlen(src);
    while (left > 0) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out->append("\\n");
        } else if (c == '\r') {
            out->append("\\r");
        } else if (c == '\t') {
            out->append("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out->append("\\u00");
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 15]);
        } else if (c >= 0x80) {
            size_t n = utf8_len(p, left);
            if (n == 0) {
                // One bad byte becomes one U+FFFD and scanning resumes at the next byte, so a
                // valid sequence right after it is kept.
                out->append("\xEF\xBF\xBD");
                n = 1;
            } else {
                out->append(reinterpret_cast<const char*>(p), n);
            }
            p += n;
            left -= n;
            // p and left have already moved by n, so the single-byte step below is skipped.
            continue;
        } else {
            out->push_back(static_cast<char>(c));
        }
        p++;
        left--;
    }
}
