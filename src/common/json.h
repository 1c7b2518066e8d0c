// Reading fleet-server answers (and the threat feed): a strict JSON parse, then fields taken only
// from the top-level object. The value rules are the fleet protocol's:
// booleans true for true, a number written with a leading 1, or a string
// that begins with T or t; integers as strtol over a number's text; strings
// cut to their limits. Anything that is not one JSON object is refused whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct JsonDocData;

// One parsed answer. Empty (ok == false) when the text was not a JSON object.
struct JsonDoc {
    std::shared_ptr<const JsonDocData> data;
    bool ok = false;
};

// Whether no array or object in `len` bytes of `text` is nested deeper than
// `max_depth` (strings skipped), without parsing it: a check to make before
// a parser or a document's destruction may recurse that far.
bool json_depth_within(const char* text, size_t len, size_t max_depth);

// Parses `len` bytes of `text`. Refuses (ok false) what is not exactly one
// JSON object (trailing bytes, invalid UTF-8, nesting deeper than 64 levels).
JsonDoc json_parse_object(const char* text, size_t len);

// Whether the top-level object has `key` (any value, null included).
bool json_has(const JsonDoc& doc, const char* key);

// A string field copied into dest (at most cap - 1 bytes, always terminated).
// false, dest untouched, when the field is missing or is not a string.
// *cut (when given) says whether the value was longer than the room.
bool json_string(const JsonDoc& doc, const char* key, char* dest, size_t cap, bool* cut = nullptr);

// A boolean field by the protocol's rules: true; a number whose text begins
// with "1"; a string beginning with "T" or "t". false for every other value.
// Returns false (out untouched) when the field is missing.
bool json_bool(const JsonDoc& doc, const char* key, int* out);

// An integer field: a number read as strtol reads its decimal text (1.9 -> 1).
// false when the field is missing or is not a number, or the number is out
// of long's range.
bool json_long(const JsonDoc& doc, const char* key, long* out);

// An integer field written as a whole number (no fraction, no exponent)
// that fits a long long. false otherwise, or when the field is missing.
bool json_long_long(const JsonDoc& doc, const char* key, long long* out);

// The success flag: "ok" present and exactly the JSON literal true.
bool json_ok(const JsonDoc& doc);

// The string elements of an array field, in order, each at most max_len
// bytes and at most max_items of them; other elements are skipped. A longer
// string is skipped, or cut to max_len bytes when `cut_long` is set. false
// when the field is missing or not an array.
bool json_string_list(const JsonDoc& doc, const char* key, size_t max_items, size_t max_len,
                      std::vector<std::string>* out, bool cut_long = false);

// The elements of an array field, each as a document of its own: an object
// element gives an ok document, any other element one with ok false. false
// when the field is missing, is not an array or has more than max_items
// elements.
bool json_object_list(const JsonDoc& doc, const char* key, size_t max_items,
                      std::vector<JsonDoc>* out);

// The elements of an array field as integers, in order. false when the
// field is missing, is not an array, has more than max_items elements or
// holds anything but integers that fit a long long.
bool json_integer_list(const JsonDoc& doc, const char* key, size_t max_items,
                       std::vector<long long>* out);

// Writes `src` as a JSON string literal body (no surrounding quotes) onto
// `out`: quote, backslash and control characters escaped (\n \r \t, the
// rest as \u00XX). Bytes that are not valid UTF-8 are written as U+FFFD so
// that the body stays valid JSON for a strict server.
void json_escape_append(std::string* out, const char* src);
