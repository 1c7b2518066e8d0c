/*
 * Holds the fleet policy table and decides whether a JSON value is one the agent will apply.
 * policy_value_valid finds the key's entry, parses the text as exactly one JSON value, and checks
 * it by the entry's kind. Booleans and integers are checked directly. Strings are checked first
 * against max_len and embedded NULs, then against the choice list or a strict days, time or
 * exclusions form. The lenient readers the agent uses (policy_normalise_days,
 * policy_normalise_time, policy_split_exclusions) are run on top of the strict forms, so a stored
 * value is also one those readers accept.
 */
#include "cloud/policy.h"

#include "common/settings_table.h"

// Defined before the include so nlohmann::json is built without exceptions; a parse failure then
// shows as a discarded value rather than a throw.
#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The words of the choice policies are those of the settings they set.
static const char* const* const kSensitivity = TG_SENSITIVITY_CHOICES;
static const char* const* const kQuarAction = TG_QUAR_ACTION_CHOICES;
static const char* const* const kHeurAction = TG_HEUR_ACTION_CHOICES;
static const char* const* const kFrequency = TG_SCAN_FREQ_CHOICES;

// Rows are in processing order. Int rows use min and max, Choice rows use a null-terminated choice
// list with max_len, and the other string kinds use only max_len. Bool rows leave all of these
// zero because their values never reach the string checks.
static const PolicyInfo kPolicies[] = {
    {"policy_realtime", PolicyKind::Bool, 0, 0, nullptr, 0},
    {"policy_scan_hours", PolicyKind::Int, 1, 168, nullptr, 0},
    {"policy_firewall", PolicyKind::Bool, 0, 0, nullptr, 0},
    {"policy_webprotect", PolicyKind::Bool, 0, 0, nullptr, 0},
    {"policy_rtp", PolicyKind::Bool, 0, 0, nullptr, 0},
    {"policy_usb", PolicyKind::Bool, 0, 0, nullptr, 0},
    {"policy_lock_toggles", PolicyKind::Bool, 0, 0, nullptr, 0},
    {"policy_feed_hours", PolicyKind::Int, 1, 24, nullptr, 0},
    {"policy_rw_sens", PolicyKind::Choice, 0, 0, kSensitivity, TG_POLICY_CHOICE_MAX},
    {"policy_quar_action", PolicyKind::Choice, 0, 0, kQuarAction, TG_POLICY_CHOICE_MAX},
    {"policy_heur_action", PolicyKind::Choice, 0, 0, kHeurAction, TG_POLICY_CHOICE_MAX},
    {"policy_scan_days", PolicyKind::Days, 0, 0, nullptr, TG_POLICY_DAYS_MAX},
    {"policy_scan_time", PolicyKind::Time, 0, 0, nullptr, TG_POLICY_TIME_MAX},
    {"policy_scan_frequency", PolicyKind::Choice, 0, 0, kFrequency, TG_POLICY_CHOICE_MAX},
    {"policy_exclusions", PolicyKind::Exclusions, 0, 0, nullptr, TG_POLICY_EXCLUSIONS_MAX},
    {"policy_tamper_pin", PolicyKind::Bool, 0, 0, nullptr, 0},
};

// The count is taken from the array size, so a new row needs no other change here.
const PolicyInfo* policy_table(size_t* count)
{
    *count = sizeof(kPolicies) / sizeof(kPolicies[0]);
    return kPolicies;
}

// Linear search by exact, case-sensitive key; a null or unknown key gives null.
const PolicyInfo* policy_find(const char* key)
{
    if (key == nullptr)
        return nullptr;
    for (const PolicyInfo& p : kPolicies)
        if (strcmp(p.key, key) == 0)
            return &p;
    return nullptr;
}

// Example: "3, 1,3,9,x" gives "3,1". 3 and 1 are kept, the second 3 is dropped as seen, 9 is
// dropped as out of range, and the walk ends at x, where strtol reads nothing.
std::string policy_normalise_days(const char* text)
{
    std::string out;
    bool seen[7] = {};
    const char* p = text != nullptr ? text : "";
    for (;;) {
        while (*p == ' ' || *p == ',')
            p++;
        char* end = nullptr;
        errno = 0;
        // strtol also skips leading whitespace and accepts a sign, so "-1" is read and then
        // dropped by the range check.
        long d = strtol(p, &end, 10);
        if (end == p)
            break;
        if (d >= 0 && d <= 6 && !seen[d]) {
            seen[d] = true;
            if (!out.empty())
                out += ',';
            out += static_cast<char>('0' + d);
        }
        p = end;
        // Only a comma lets the walk go on, so "1 2" gives "1".
        if (*p != ',')
            break;
    }
    return out;
}

// strtol accepts a sign and leading whitespace, and nothing after the minutes is checked: "7:5"
// and "7:05pm" both give "07:05".
bool policy_normalise_time(const char* text, std::string* out)
{
    if (text == nullptr)
        return false;
    char* end = nullptr;
    long h = strtol(text, &end, 10);
    if (end == text || *end != ':')
        return false;
    const char* m_text = end + 1;
    long m = strtol(m_text, &end, 10);
    if (end == m_text || h < 0 || h > 23 || m < 0 || m > 59)
        return false;
    // The range checks leave hour and minute at 0 to 59, so two digits each always suffice.
    char buf[8];
    buf[0] = static_cast<char>('0' + h / 10);
    buf[1] = static_cast<char>('0' + h % 10);
    buf[2] = ':';
    buf[3] = static_cast<char>('0' + m / 10);
    buf[4] = static_cast<char>('0' + m % 10);
    buf[5] = '\0';
    *out = buf;
    return true;
}

// Entries are split on ';'. Leading spaces, tabs and semicolons are skipped and trailing spaces
// and tabs are trimmed, but inner whitespace is kept. *joined is cleared first, and the return
// value counts the entries kept in it.
size_t policy_split_exclusions(const char* text, std::string* joined)
{
    joined->clear();
    size_t kept = 0;
    const char* p = text != nullptr ? text : "";
    while (*p != '\0' && kept < TG_EXCLUSION_ENTRIES_MAX) {
        while (*p == ' ' || *p == '\t' || *p == ';')
            p++;
        if (*p == '\0')
            break;
        const char* start = p;
        while (*p != '\0' && *p != ';')
            p++;
        const char* end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
            end--;
        size_t n = static_cast<size_t>(end - start);
        // An over-long entry is dropped and the walk goes on with the next one, since p already
        // stands on its ';' or the end.
        if (n < 1 || n > TG_EXCLUSION_ENTRY_MAX)
            continue;
        // Example: with 4090 bytes already joined, a 5-character entry needs 6 with its ';'. 4090
        // + 6 + 1 = 4097 is over 4096, so the list ends there.
        size_t need = n + (joined->empty() ? 0 : 1);
        // The list and its terminator fit TG_EXCLUSION_LIST_MAX bytes.
        if (joined->size() + need + 1 > TG_EXCLUSION_LIST_MAX)
            break;
        if (!joined->empty())
            *joined += ';';
        joined->append(start, n);
        kept++;
    }
    return kept;
}

// What the fleet stores: weekday digits 0-6, each once, joined by single
// commas ("1,3,5"), and nothing else.
static bool days_strict(const std::string& s)
{
    // Even positions must be unseen digits 0-6 and odd positions commas, with no comma last.
    // "1,3,5" passes, while "1,3,", "1,,3", "13" and "1,1" fail. An empty string passes, so the
    // caller handles "" itself.
    bool seen[7] = {};
    for (size_t i = 0; i < s.size(); i += 2) {
        if (s[i] < '0' || s[i] > '6' || seen[s[i] - '0'])
            return false;
        seen[s[i] - '0'] = true;
        if (i + 1 < s.size() && (s[i + 1] != ',' || i + 2 == s.size()))
            return false;
    }
    return true;
}

// "H:MM" or "HH:MM", digits only.
static bool time_strict(const std::string& s)
{
    // The colon must be at index 1 or 2 with exactly two characters after it, and every other
    // character a digit. "9:05" passes; "09:5", ":30" and "1:2:3" fail. The range is left to
    // policy_normalise_time.
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon < 1 || colon > 2 || s.size() != colon + 3)
        return false;
    for (size_t i = 0; i < s.size(); i++)
        if (i != colon && (s[i] < '0' || s[i] > '9'))
            return false;
    return true;
}

// Always false, so callers can return its result directly; *why is set only when given.
static bool refuse(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

// Builds the list for messages, e.g. a list of a and b gives "\"a\", \"b\"".
static std::string choices_text(const char* const* c)
{
    std::string s;
    for (; *c != nullptr; c++) {
        if (!s.empty())
            s += ", ";
        s += '"';
        s += *c;
        s += '"';
    }
    return s;
}

bool policy_value_valid(const char* key, const char* json_value_text, std::string* why)
{
    const PolicyInfo* p = policy_find(key);
    if (p == nullptr)
        return refuse(why, std::string("unknown policy key '") + (key ? key : "") + "'");
    const char* text = json_value_text != nullptr ? json_value_text : "";
    // Strict parse with exceptions off: trailing text after the value, or a bare word such as
    // normal, yields a discarded value.
    nlohmann::json v = nlohmann::json::parse(text, text + strlen(text), nullptr, false);
    if (v.is_discarded())
        return refuse(why,
                      std::string(p->key) + ": the value is not JSON (write strings in quotes)");
    switch (p->kind) {
    case PolicyKind::Bool:
        if (v.is_boolean())
            return true;
        // Besides true and false, the integers 0 and 1 are accepted.
        if (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1))
            return true;
        return refuse(why, std::string(p->key) + ": expects true or false");
    case PolicyKind::Int: {
        if (!v.is_number_integer())
            return refuse(why, std::string(p->key) + ": expects an integer");
        // Example: policy_feed_hours with 25 is refused with "expects an integer from 1 to 24".
        long long n = v.get<long long>();
        if (n < p->min || n > p->max)
            return refuse(why, std::string(p->key) + ": expects an integer from " +
                                   std::to_string(p->min) + " to " + std::to_string(p->max));
        return true;
    }
    // The string kinds fall through to the shared string checks below.
    default:
        break;
    }
    if (!v.is_string())
        return refuse(why, std::string(p->key) + ": expects a string");
    const std::string& s = v.get_ref<const std::string&>();
    // A string with an embedded NUL is refused, since the c_str() checks below would see only the
    // part before it.
    if (s.size() > p->max_len || s.find('\0') != std::string::npos)
        return refuse(why, std::string(p->key) + ": longer than " + std::to_string(p->max_len) +
                               " characters");
    switch (p->kind) {
    case PolicyKind::Choice:
        // Exact, case-sensitive match against the entry's null-terminated list.
        for (const char* const* c = p->choices; *c != nullptr; c++)
            if (s == *c)
                return true;
        return refuse(why, std::string(p->key) + ": expects one of " + choices_text(p->choices));
    case PolicyKind::Days:
        // "" is accepted; any other text must have the strict days form.
        if (!s.empty() && (!days_strict(s) || policy_normalise_days(s.c_str()).empty()))
            return refuse(why, std::string(p->key) +
                                   ": expects weekday numbers 0 (Sunday) to 6, each once, joined "
                                   "by commas, "
                                   "or \"\" to hand the schedule back to the user");
        return true;
    case PolicyKind::Time: {
        std::string t;
        // The shape comes from time_strict, the range from policy_normalise_time: "24:00" has the
        // shape but fails the hour range.
        if (!time_strict(s) || !policy_normalise_time(s.c_str(), &t))
            return refuse(why, std::string(p->key) + ": expects a time \"HH:MM\" (00:00 to 23:59)");
        return true;
    }
    case PolicyKind::Exclusions: {
        std::string joined;
        // "" is accepted; other text must keep at least one entry, so "; ;" is refused. Entries
        // dropped for length do not refuse the value when another entry is kept.
        if (!s.empty() && policy_split_exclusions(s.c_str(), &joined) == 0)
            return refuse(why, std::string(p->key) +
                                   ": expects paths joined by ';', or \"\" to hand the exclusions "
                                   "back to the user");
        return true;
    }
    default:
        return true;
    }
}
