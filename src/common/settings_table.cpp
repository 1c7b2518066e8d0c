#include "common/settings_table.h"

#include "common/build.h"
#include "common/limits.h"
#include "common/settings.h"
#include "common/text.h"

#include <cstring>

const char* const TG_SENSITIVITY_CHOICES[] = {"off", "normal", "aggressive", nullptr};
const char* const TG_QUAR_ACTION_CHOICES[] = {"quarantine", "delete", nullptr};
const char* const TG_HEUR_ACTION_CHOICES[] = {"quarantine", "report", nullptr};
const char* const TG_SCAN_FREQ_CHOICES[] = {"weekly", "biweekly", "monthly", nullptr};
const char* const TG_INSTALL_MODE_CHOICES[] = {"service", "tray", nullptr};

namespace {

constexpr SettingFile C = SettingFile::Config;
constexpr SettingFile S = SettingFile::Stats;
constexpr SettingKind kSwitch = SettingKind::Switch;
constexpr SettingKind kNumber = SettingKind::Number;
constexpr SettingKind kChoice = SettingKind::Choice;
constexpr SettingKind kText = SettingKind::Text;

// key, file, kind, default, min, max, choices, policy, policy name, initial. A new
// config.ini holds the `initial` rows in this order.
const SettingRow kRows[] = {
    // Protection and its guards.
    {"realtime", C, kSwitch, "1", 0, 0, nullptr, nullptr, nullptr, true},
    {"paused", C, kSwitch, "0", 0, 0, nullptr, nullptr, nullptr, false},
    {"firewall", C, kSwitch, "1", 0, 0, nullptr, "policy_firewall", nullptr, false},
    {"webprotect", C, kSwitch, "1", 0, 0, nullptr, "policy_webprotect", nullptr, false},
    {"advanced_rtp", C, kSwitch, "1", 0, 0, nullptr, "policy_rtp", nullptr, false},
    {"usb_guard", C, kSwitch, "1", 0, 0, nullptr, "policy_usb", nullptr, false},
    {"rw_sensitivity", C, kChoice, "normal", 0, 0, TG_SENSITIVITY_CHOICES, "policy_rw_sens",
     "ransomware_sensitivity", false},
    {"quar_action", C, kChoice, "quarantine", 0, 0, TG_QUAR_ACTION_CHOICES, "policy_quar_action",
     "quarantine_action", false},
    // What a heuristic verdict does: "report" logs, reports and alerts, and
    // leaves the file where it is.
    {"heur_action", C, kChoice, "quarantine", 0, 0, TG_HEUR_ACTION_CHOICES, "policy_heur_action",
     nullptr, false},
    {"scan_cpu_limit", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},

    // Periods of the engine's duties.
    {"scan_interval_hours", C, kNumber, "6", 1, 168, nullptr, "policy_scan_hours", nullptr, true},
    // Kept for the file's first lines; the action taken is quar_action.
    {"quarantine", C, kSwitch, "1", 0, 0, nullptr, nullptr, nullptr, true},
    {"heartbeat_minutes", C, kNumber, "15", 5, 1440, nullptr, nullptr, nullptr, false},
    {"update_interval_hours", C, kNumber, "6", 1, 168, nullptr, nullptr, nullptr, false},
    {"feed_refresh_hours", C, kNumber, "6", 1, 24, nullptr, "policy_feed_hours", nullptr, false},

    // The scan schedule; the *_local keys keep the user's own while a policy
    // manages it.
    {"scan_days", C, kText, "", 0, 0, nullptr, "policy_scan_days", nullptr, false},
    {"scan_time", C, kText, "02:00", 0, 0, nullptr, "policy_scan_time", nullptr, false},
    {"scan_freq", C, kChoice, "weekly", 0, 0, TG_SCAN_FREQ_CHOICES, "policy_scan_frequency",
     "scan_frequency", false},
    {"scan_sched_managed", C, kSwitch, "0", 0, 0, nullptr, nullptr, nullptr, false},
    {"scan_days_local", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"scan_time_local", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"scan_freq_local", C, kChoice, "weekly", 0, 0, TG_SCAN_FREQ_CHOICES, nullptr, nullptr, false},

    // Exclusions, and the user's own while a policy manages them.
    {"exclusions", C, kText, "", 0, 0, nullptr, "policy_exclusions", nullptr, false},
    {"exclusions_managed", C, kSwitch, "0", 0, 0, nullptr, nullptr, nullptr, false},
    {"exclusions_local", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},

    // Locks.
    {"policy_lock", C, kSwitch, "0", 0, 0, nullptr, "policy_lock_toggles", "lock_toggles", false},
    // Written by the fleet policy, for the console's view: the agent asks for
    // the PIN whenever one is set, so nothing here reads it.
    {"tamper_required", C, kSwitch, "0", 0, 0, nullptr, "policy_tamper_pin", "tamper_pin", false},
    {"tamper_pin_hash", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},

    // The fleet and updates.
    {"server_url", C, kText, TG_BUILD_DEFAULT_SERVER_URL, 0, 0, nullptr, nullptr, nullptr, false},
    {"install_id", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"install_token", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"enrol_secret", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"sigs_version", C, kText, "1", 0, 0, nullptr, nullptr, nullptr, false},
    {"update_pubkey", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"update_refused_version", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"threat_feed_sync", C, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    // The fleet allow list's version held in allow_fleet.db (0: never fetched).
    {"allow_list_version", C, kText, "0", 0, 0, nullptr, nullptr, nullptr, false},
    {"install_mode", C, kChoice, "service", 0, 0, TG_INSTALL_MODE_CHOICES, nullptr, nullptr, false},

    // stats.ini: lifetime counters and when scans last ran.
    {"scanned", S, kNumber, "0", 0, TG_COUNTER_MAX, nullptr, nullptr, nullptr, false},
    {"detected", S, kNumber, "0", 0, TG_COUNTER_MAX, nullptr, nullptr, nullptr, false},
    {"last_quick", S, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"last_full", S, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
    {"scan_sched_last", S, kText, "", 0, 0, nullptr, nullptr, nullptr, false},
};

} // namespace

const SettingRow* settings_rows(size_t* count)
{
    *count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

const SettingRow* setting_row(const char* key)
{
    if (key == nullptr)
        return nullptr;
    for (const SettingRow& r : kRows)
        if (strcmp(r.key, key) == 0)
            return &r;
    return nullptr;
}

const SettingRow* setting_for_policy(const char* policy)
{
    if (policy == nullptr)
        return nullptr;
    for (const SettingRow& r : kRows)
        if (r.policy != nullptr && strcmp(r.policy, policy) == 0)
            return &r;
    return nullptr;
}

const char* setting_default(const char* key)
{
    const SettingRow* r = setting_row(key);
    return r != nullptr ? r->def : "";
}

const char* setting_or_default(const char* key, const char* value)
{
    return value != nullptr && value[0] != '\0' ? value : setting_default(key);
}

bool setting_choice_ok(const char* key, const char* value)
{
    const SettingRow* r = setting_row(key);
    if (r == nullptr || r->choices == nullptr || value == nullptr)
        return false;
    for (const char* const* c = r->choices; *c != nullptr; c++)
        if (strcmp(*c, value) == 0)
            return true;
    return false;
}

const char* setting_policy_name(const SettingRow& row)
{
    return row.policy_name != nullptr ? row.policy_name : row.key;
}

void setting_text(const char* text, size_t len, const char* key, char* out, size_t size)
{
    settings_get(text, len, key, out, size, setting_default(key));
}

long setting_clamp(const SettingRow& row, const char* value)
{
    long v = settings_atol(value);
    if (v < row.min)
        return row.min;
    return v > row.max ? row.max : v;
}

long setting_number(const char* text, size_t len, const char* key)
{
    const SettingRow* r = setting_row(key);
    if (r == nullptr || r->kind != SettingKind::Number)
        return 0;
    char v[TG_SETTING_LINE_SIZE];
    setting_text(text, len, key, v, sizeof v);
    return setting_clamp(*r, v);
}

bool setting_on(const char* text, size_t len, const char* key)
{
    char v[8];
    setting_text(text, len, key, v, sizeof v);
    return strcmp(v, "1") == 0;
}

std::string settings_initial_config()
{
    std::string out = "# Tallowguard configuration\n";
    for (const SettingRow& r : kRows) {
        if (!r.initial)
            continue;
        out += r.key;
        out += '=';
        out += r.def;
        out += '\n';
    }
    return out;
}
