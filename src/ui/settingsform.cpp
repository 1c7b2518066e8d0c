/*
 * Pure decision logic for the settings form, with no window calls. settings_plan compares the
 * values shown with the edited ones and checks only the keys that changed. It refuses a managed or
 * invalid change and returns the config keys to write, in order, plus what the shell must do with
 * the PIN. The other functions are the parsers and checks it uses: day masks, the time, the
 * interval and the exclusion list.
 */
#include "ui/settingsform.h"

#include "common/settings_table.h"
#include "detect/limits_scan.h"
#include "engine/pin.h"
#include "engine/schedule.h"
#include "ui/limits.h"

#include <cstring>

// Bit w is set when schedule_day_listed accepts weekday w. If it accepts 0, 1 and 5 for "0,1,5",
// the mask is 1 + 2 + 32 = 35.
unsigned settings_days_mask(const char* scan_days)
{
    unsigned mask = 0;
    for (int w = 0; w < 7; w++)
        if (schedule_day_listed(scan_days, w))
            mask |= 1u << w;
    return mask;
}

// Mask 35 gives "0,1,5" and mask 0 gives "". Bits above 6 are ignored.
std::string settings_days_text(unsigned mask)
{
    std::string s;
    for (int w = 0; w < 7; w++) {
        if (!(mask & (1u << w)))
            continue;
        if (!s.empty())
            s += ',';
        s += static_cast<char>('0' + w);
    }
    return s;
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Trims only spaces and tabs. An all-blank string gives "".
static std::string trimmed(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool settings_parse_time(const std::string& text, std::string* normalised)
{
    std::string t = trimmed(text);
    size_t colon = t.find(':');
    // The colon must sit at index 1 or 2, with exactly two characters after it. "7:05" passes,
    // while "07:5" and "007:00" fail.
    if (colon == std::string::npos || colon < 1 || colon > 2 || t.size() != colon + 3)
        return false;
    for (size_t i = 0; i < t.size(); i++)
        if (i != colon && !is_digit(t[i]))
            return false;
    int hour = 0;
    for (size_t i = 0; i < colon; i++)
        hour = hour * 10 + (t[i] - '0');
    int minute = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
    if (hour > 23 || minute > 59)
        return false;
    // "7:05" gives hour 7 and minute 5, which becomes "07:05". The buffer holds those five
    // characters plus a NUL.
    char buf[8] = {
        static_cast<char>('0' + hour / 10),   static_cast<char>('0' + hour % 10),   ':',
        static_cast<char>('0' + minute / 10), static_cast<char>('0' + minute % 10), '\0'};
    *normalised = buf;
    return true;
}

// The refusal of an interval outside the setting's range, naming the range.
static std::string interval_refusal()
{
    const SettingRow* row = setting_row("scan_interval_hours");
    return "Enter the quick-scan interval as a whole number of hours from " +
           std::to_string(row->min) + " to " + std::to_string(row->max) + ".";
}

bool settings_parse_interval(const std::string& text, long* hours)
{
    std::string t = trimmed(text);
    // At most three digits are read, so v stays at or below 999 before the range check. Leading
    // zeros pass, so " 024 " gives 24.
    if (t.empty() || t.size() > 3)
        return false;
    long v = 0;
    for (char c : t) {
        if (!is_digit(c))
            return false;
        v = v * 10 + (c - '0');
    }
    const SettingRow* row = setting_row("scan_interval_hours");
    // The bounds come from the scan_interval_hours row of the settings table.
    if (v < row->min || v > row->max)
        return false;
    *hours = v;
    return true;
}

std::string settings_check_exclusions(const std::string& list)
{
    // The list is kept on one key=value line of config.ini, so a line break would split it.
    if (list.find_first_of("\r\n") != std::string::npos)
        return "An exclusion list cannot hold line breaks.";
    // This leaves room for the 11 characters of "exclusions=" on the line.
    const size_t max = TG_SETTINGS_LINE_CHARS - strlen("exclusions=");
    if (list.size() > max)
        return "The exclusion list is too long: at most " + std::to_string(max) +
               " characters can be kept.";
    size_t entries = 0;
    size_t at = 0;
    // Entries are split at ';' and trimmed, and empty ones are neither checked nor counted.
    // "D:\Builds; *.iso;;" gives two entries. at runs past the end after the last piece, which
    // stops the loop.
    while (at < list.size()) {
        size_t end = list.find(';', at);
        if (end == std::string::npos)
            end = list.size();
        std::string e = trimmed(list.substr(at, end - at));
        if (!e.empty()) {
            if (e.size() > TG_EXCL_ENTRY_MAX_CHARS)
                return "An exclusion can be at most " + std::to_string(TG_EXCL_ENTRY_MAX_CHARS) +
                       " characters long: " + e.substr(0, 40) + "...";
            if (++entries > static_cast<size_t>(TG_EXCL_MAX_ENTRIES))
                return "At most " + std::to_string(TG_EXCL_MAX_ENTRIES) +
                       " exclusions can be kept.";
        }
        at = end + 1;
    }
    return "";
}

// A refused plan has no writes and clears both PIN flags, so the shell does nothing but show the
// message.
static SettingsPlan refused(const std::string& message)
{
    SettingsPlan p;
    p.ok = false;
    p.message = message;
    p.verify_current_pin = false;
    p.set_new_pin = false;
    return p;
}

static const char kManagedSchedule[] =
    "The scan schedule is managed by your fleet administrator and cannot be changed here.";
static const char kManagedExclusions[] =
    "The exclusions are managed by your fleet administrator and cannot be changed here.";
static const char kManagedLock[] =
    "The scan interval, quarantine action and ransomware sensitivity are managed by your fleet "
    "administrator and cannot be changed here.";

// The checks run in a fixed order: schedule, interval, exclusions, quarantine action, heuristic
// action, sensitivity, then the PIN. The first refusal ends the plan, so writes follow the same
// order. policy_lock alone guards the interval and all three actions.
SettingsPlan settings_plan(const SettingsValues& shown, const SettingsValues& edited,
                           const SettingsManaged& managed, const SettingsPin& pin)
{
    SettingsPlan plan;
    plan.ok = true;
    plan.verify_current_pin = false;
    plan.set_new_pin = false;

    // The schedule is one unit: a change to any of its three keys writes all three. Times are
    // compared trimmed, so " 02:00" against "02:00" is no change. The days are written back in
    // their normalised mask form.
    const bool schedule_changed = shown.scan_days != edited.scan_days ||
                                  trimmed(shown.scan_time) != trimmed(edited.scan_time) ||
                                  shown.scan_freq != edited.scan_freq;
    if (schedule_changed) {
        if (managed.schedule)
            return refused(kManagedSchedule);
        std::string time;
        if (!settings_parse_time(edited.scan_time, &time))
            return refused("Enter the scan time as hh:mm, from 00:00 to 23:59.");
        if (!setting_choice_ok("scan_freq", edited.scan_freq.c_str()))
            return refused("Choose how often the scheduled scan runs: weekly, biweekly or "
                           "monthly.");
        std::string days = settings_days_text(settings_days_mask(edited.scan_days.c_str()));
        plan.writes.push_back({"scan_days", days});
        plan.writes.push_back({"scan_time", time});
        plan.writes.push_back({"scan_freq", edited.scan_freq});
    }

    // The interval is written as the parsed number, so "024" is stored as "24".
    if (trimmed(shown.scan_interval_hours) != trimmed(edited.scan_interval_hours)) {
        if (managed.policy_lock)
            return refused(kManagedLock);
        long hours = 0;
        if (!settings_parse_interval(edited.scan_interval_hours, &hours))
            return refused(interval_refusal());
        plan.writes.push_back({"scan_interval_hours", std::to_string(hours)});
    }

    // Exclusions are compared and written exactly as typed, without trimming.
    if (shown.exclusions != edited.exclusions) {
        if (managed.exclusions)
            return refused(kManagedExclusions);
        std::string why = settings_check_exclusions(edited.exclusions);
        if (!why.empty())
            return refused(why);
        plan.writes.push_back({"exclusions", edited.exclusions});
    }

    if (shown.quar_action != edited.quar_action) {
        if (managed.policy_lock)
            return refused(kManagedLock);
        if (!setting_choice_ok("quar_action", edited.quar_action.c_str()))
            return refused("Choose what happens to a threat: quarantine or delete.");
        plan.writes.push_back({"quar_action", edited.quar_action});
    }

    if (shown.heur_action != edited.heur_action) {
        if (managed.policy_lock)
            return refused(kManagedLock);
        if (!setting_choice_ok("heur_action", edited.heur_action.c_str()))
            return refused("Choose what happens to a heuristic detection: quarantine or report.");
        plan.writes.push_back({"heur_action", edited.heur_action});
    }

    if (shown.rw_sensitivity != edited.rw_sensitivity) {
        if (managed.policy_lock)
            return refused(kManagedLock);
        if (!setting_choice_ok("rw_sensitivity", edited.rw_sensitivity.c_str()))
            return refused("Choose a ransomware sensitivity: off, normal or aggressive.");
        plan.writes.push_back({"rw_sensitivity", edited.rw_sensitivity});
    }

    // Typing in either box counts as a PIN change. pin_length_ok checks the new PIN before the two
    // boxes are compared.
    const bool pin_change = !pin.new_pin.empty() || !pin.confirm.empty();
    if (pin_change) {
        if (!pin_length_ok(pin.new_pin.c_str()))
            return refused("A PIN is 1 to 64 characters long.");
        if (pin.new_pin != pin.confirm)
            return refused("The new PIN and its confirmation differ.");
        plan.set_new_pin = true;
    }

    // Nothing changed is still an ok plan. No current PIN is needed for it, even when one is set.
    if (plan.writes.empty() && !plan.set_new_pin) {
        plan.message = "Nothing was changed.";
        return plan;
    }
    // This only checks that a current PIN was typed. Whether it is right is left to the shell,
    // through verify_current_pin.
    if (pin.is_set) {
        if (pin.current.empty())
            return refused("A protection PIN is set: enter your current PIN to change settings.");
        plan.verify_current_pin = true;
    }
    // The PIN message is used only when the PIN is the sole change.
    plan.message = plan.set_new_pin && plan.writes.empty() ? "The protection PIN was saved."
                                                           : "Settings saved.";
    return plan;
}
