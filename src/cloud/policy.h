// The fleet policies a heartbeat answer may carry: their JSON keys, kinds
// and accepted values, in the order the agent applies them. Shared by the
// agent (which ignores a value outside its range) and the fleet server
// (which refuses to store one).
#pragma once

#include "detect/limits_scan.h"

#include <cstddef>
#include <string>

enum class PolicyKind {
    Bool,      // true / false (the agent also reads 1 and strings beginning with T or t)
    Int,       // an integer from min to max
    Choice,    // one of `choices` exactly, at most max_len characters
    Days,      // policy_scan_days: weekday numbers 0-6 joined by ","; "" releases the schedule
    Time,      // policy_scan_time: "H:M" with hour 0-23 and minute 0-59
    Exclusions // policy_exclusions: paths joined by ";"; "" releases the exclusions
};

struct PolicyInfo {
    const char* key; // JSON key of the heartbeat answer
    PolicyKind kind;
    long min, max;              // Int only
    const char* const* choices; // Choice only: null-terminated
    size_t max_len;             // string kinds: the longest value read (longer is cut)
};

// The table, in the order of processing. *count gets its length.
const PolicyInfo* policy_table(size_t* count);
// The entry for `key`, or null.
const PolicyInfo* policy_find(const char* key);

// Limits of the string policies.
constexpr size_t TG_POLICY_DAYS_MAX = 63;
constexpr size_t TG_POLICY_TIME_MAX = 15;
constexpr size_t TG_POLICY_CHOICE_MAX = 15;
constexpr size_t TG_POLICY_EXCLUSIONS_MAX = 4095;
// Managed exclusions: entries of 1 to 260 characters (the scanner's longest),
// at most 64 of them, joined into at most 4096 characters (an entry that
// would not fit ends the list).
constexpr size_t TG_EXCLUSION_ENTRY_MAX = TG_EXCL_ENTRY_MAX_CHARS;
constexpr size_t TG_EXCLUSION_ENTRIES_MAX = 64;
constexpr size_t TG_EXCLUSION_LIST_MAX = 4096;

// Normalises a days list: spaces and commas skipped, each base-10 number
// kept when 0 to 6 and not seen before; the walk stops at the first
// character after a number that is not a comma. The kept days joined by ","
// in the order first seen ("" when none).
std::string policy_normalise_days(const char* text);
// Reads "H:M" (hour 0-23, minute 0-59) into "HH:MM"; false when invalid.
bool policy_normalise_time(const char* text, std::string* out);
// Splits an exclusions value into its kept entries (see the limits above).
// *joined gets them joined by ";".
size_t policy_split_exclusions(const char* text, std::string* joined);

// Whether `json_value_text` (one JSON value: true, 5, "normal", "1,3,5") is a
// value the agent applies for `key`. false with a reason in *why (when given)
// for an unknown key, text that is not one JSON value, the wrong kind, a
// value outside the range or choices, or a string over its limit. An empty
// days list or exclusions list is valid: it hands the setting back to the
// user.
bool policy_value_valid(const char* key, const char* json_value_text, std::string* why);
