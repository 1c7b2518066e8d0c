// Every setting of config.ini and stats.ini in one table: its key, file,
// kind, default, range and the fleet policy that manages it. Readers and
// writers name a setting by its key and take its default from here, so no
// default is written anywhere else.
//
// To add a setting: add its row to the table in settings_table.cpp, then read
// it with config_get / config_number / config_switch (or stats_get). For a
// setting a fleet policy manages, the row names the policy's JSON key
// (cloud/policy.cpp) and the name the agent's log lines give it.
#pragma once

#include <cstddef>
#include <string>

enum class SettingFile {
    Config, // config.ini
    Stats,  // stats.ini
};

enum class SettingKind {
    Switch, // "1" is on, any other text off
    Number, // decimal text (settings_atol), held within min..max
    Choice, // one of a few words; an unknown word is left to the reader's rule
    Text,   // free text: paths, URLs, dates, identities, lists
};

struct SettingRow {
    const char* key; // as written in the file: exact and case-sensitive
    SettingFile file;
    SettingKind kind;
    const char* def;            // the value when the file or the line is missing
    long min, max;              // Number only: a value outside is held at the nearer bound
    const char* const* choices; // Choice only: the words, null-terminated
    const char* policy;         // the fleet policy key that sets it, or null
    // The name log lines and the fleet give the setting when a policy sets
    // it (e.g. "ransomware_sensitivity" for rw_sensitivity); null: the key.
    const char* policy_name;
    bool initial; // written into a new config.ini
};

// The words of the Choice settings, null-terminated, in the order offered.
extern const char* const TG_SENSITIVITY_CHOICES[];  // rw_sensitivity
extern const char* const TG_QUAR_ACTION_CHOICES[];  // quar_action
extern const char* const TG_HEUR_ACTION_CHOICES[];  // heur_action
extern const char* const TG_SCAN_FREQ_CHOICES[];    // scan_freq, scan_freq_local
extern const char* const TG_INSTALL_MODE_CHOICES[]; // install_mode

// The whole table; *count gets its length.
const SettingRow* settings_rows(size_t* count);
// The row of `key`, or null for a key the table does not hold.
const SettingRow* setting_row(const char* key);
// The row that the fleet policy `policy` (e.g. "policy_rw_sens") sets, or null.
const SettingRow* setting_for_policy(const char* policy);
// The default of `key`; "" for a key the table does not hold.
const char* setting_default(const char* key);
// `value`, or the default of `key` when value is null or empty: for settings
// whose empty line counts as unset (scan_time, scan_freq).
const char* setting_or_default(const char* key, const char* value);
// Whether `value` is one of the words of the Choice setting `key`.
bool setting_choice_ok(const char* key, const char* value);
// The name a policy's log line gives the setting (policy_name, else the key).
const char* setting_policy_name(const SettingRow& row);

// Readers over the text of a settings file (null when the file is missing),
// with the table's default: the value as settings_get reads it, cut to size.
void setting_text(const char* text, size_t len, const char* key, char* out, size_t size);
// A Number setting held within its row's range.
long setting_number(const char* text, size_t len, const char* key);
// A Switch setting: on when the value is exactly "1".
bool setting_on(const char* text, size_t len, const char* key);
// A Number value held within the row's range (the rule setting_number uses).
long setting_clamp(const SettingRow& row, const char* value);

// The content of a new config.ini: a comment line and the rows marked
// `initial`, each with its default.
std::string settings_initial_config();
