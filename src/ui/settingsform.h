// The settings window's decisions: which keys a save writes, whether the
// values are valid, whether the fleet policy manages them, and what the
// tamper PIN asks for. The shell (settingswin_win32.cpp) fills the form
// from config.ini, checks the PIN itself and writes what this returns.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The user-facing keys as the form shows them (already normalised when the
// form was filled: an empty scan_time shows "02:00").
struct SettingsValues {
    std::string scan_days; // "0,1,5": weekday numbers, 0 = Sunday
    std::string scan_time; // "hh:mm"
    std::string scan_freq; // "weekly", "biweekly", "monthly"
    std::string scan_interval_hours;
    std::string exclusions;     // entries separated by ';'
    std::string quar_action;    // "quarantine" or "delete"
    std::string heur_action;    // "quarantine" or "report"
    std::string rw_sensitivity; // "off", "normal", "aggressive"
};

// What the fleet policy manages at the time of saving (config.ini values
// "1"): policy_lock locks the protection keys the policy sets (scan
// interval, quarantine and heuristic actions, ransomware sensitivity); the other two lock
// the schedule and the exclusions.
struct SettingsManaged {
    bool policy_lock;
    bool schedule;
    bool exclusions;
};

// The PIN part of the form.
struct SettingsPin {
    bool is_set;         // a tamper PIN is stored
    std::string current; // typed into "Current PIN"
    std::string new_pin; // typed into "New PIN" (empty: no change)
    std::string confirm; // typed into "Confirm PIN"
};

struct SettingsPlan {
    bool ok;                                                 // false: refused, see message
    std::string message;                                     // why it was refused, or what happens
    std::vector<std::pair<std::string, std::string>> writes; // config.ini keys and values, in order
    bool verify_current_pin; // the shell must verify pin.current before writing anything
    bool set_new_pin;        // the shell stores pin.new_pin after the writes
};

// Days mask (bit w = weekday w listed) of a scan_days value, read with the
// schedule's own day rule; and the value written for a mask ("0,3,5", "" for
// none).
unsigned settings_days_mask(const char* scan_days);
std::string settings_days_text(unsigned mask);

// Parses "h:mm" or "hh:mm" strictly (digits only, hour 0..23, minute
// 0..59) into the "hh:mm" form; false for anything else.
bool settings_parse_time(const std::string& text, std::string* normalised);
// Parses a whole number of hours 1..168 (digits only, blanks around
// allowed); false for anything else.
bool settings_parse_interval(const std::string& text, long* hours);
// Checks an exclusion list: no line breaks, at most TG_SETTINGS_LINE_CHARS
// minus the key's length in all, at most TG_EXCL_MAX_ENTRIES entries of at
// most TG_EXCL_ENTRY_MAX_CHARS characters each (the scanner's limits). Empty
// message when valid.
std::string settings_check_exclusions(const std::string& list);

// Compares the edited form with the one shown and plans the save. Only
// changed keys are written; a change to a managed key, an invalid value, a
// missing current PIN (whenever a PIN is set), a new PIN of bad length or a
// confirmation that differs refuses the whole save with a message.
SettingsPlan settings_plan(const SettingsValues& shown, const SettingsValues& edited,
                           const SettingsManaged& managed, const SettingsPin& pin);
