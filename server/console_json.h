// JSON in and out of the console's endpoints, over nlohmann::json: a
// request body read strictly (one object, bounded nesting, only the
// members an endpoint knows), typed members taken with their limits, and
// answers written so that any bytes an agent sent stay valid JSON.
#pragma once

#include "console.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <vector>

using Json = nlohmann::json;

// The body as a JSON object whose members are all in `allowed`. false with
// a 400 in *refusal when it is not one JSON object, nests deeper than 16
// levels, or has any other member.
bool console_body(const ConsoleRequest& req, std::initializer_list<const char*> allowed, Json* out,
                  ConsoleAnswer* refusal);

// A string member of at most `max` bytes without control characters.
// `present` nullptr: the member is required. Otherwise a missing member is
// fine (*present false, *out left as it is). false with a 400 in *refusal
// when it is required and missing, of another type, or too long.
bool console_text(const Json& body, const char* key, size_t max, bool* present, std::string* out,
                  ConsoleAnswer* refusal);
// A boolean member; the same rules.
bool console_flag(const Json& body, const char* key, bool* present, bool* out,
                  ConsoleAnswer* refusal);
// An array of strings (each checked as console_text does), at most `items`.
bool console_text_list(const Json& body, const char* key, size_t items, size_t max, bool* present,
                       std::vector<std::string>* out, ConsoleAnswer* refusal);
// Whether `body` has `key`.
bool console_has(const Json& body, const char* key);

// The JSON text of `v`; bytes that are not UTF-8 become U+FFFD.
std::string console_dump(const Json& v);
// An answer of `v` with status 200.
ConsoleAnswer console_reply(const Json& v);

// The paging of a list: page (from 1) and per_page (1..200, default 50)
// from the query. false with a 400 in *refusal when either is not a number
// in range.
struct ConsolePage {
    long long page = 1, per_page = 50;
    long long offset() const { return (page - 1) * per_page; }
};
bool console_paging(const ConsoleRequest& req, ConsolePage* out, ConsoleAnswer* refusal);
// The list answer {"total","page","per_page","items"} of `items` (JSON
// objects), sorted by the query's `sort` (one of `fields`, or "-field" for
// descending; without it the items stay in their order) and paged. false
// with a 400 in *refusal for another field or a bad page.
bool console_list(const ConsoleRequest& req, std::initializer_list<const char*> fields,
                  std::vector<Json> items, Json* out, ConsoleAnswer* refusal);

// A positive id written in a path (decimal digits only, at most 18 of them);
// false for anything else.
bool console_path_id(const std::string& text, long long* out);

// A whole number from the query in [lo, hi]; missing leaves *out as it is.
bool console_query_number(const ConsoleRequest& req, const char* key, long long lo, long long hi,
                          long long* out, ConsoleAnswer* refusal);
