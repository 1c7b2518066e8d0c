/*
 * Settings window for the scan schedule, protection, exclusions and protection PIN. fill_form
 * reads config.ini through read_values, shows it and keeps it in g_shown. save reads the form back
 * with form_values, asks settings_plan what to do, verifies the current PIN and writes the planned
 * keys with config_set_keys. It then stores any new PIN and refills the form. g_message_ok records
 * whether the last message was a success, and WM_CTLCOLORSTATIC colours the message line from it.
 */
#include "ui/settingswin_win32.h"

#include "common/paths_win32.h"
#include "common/settings_table.h"
#include "common/settings_win32.h"
#include "engine/limits.h"
#include "engine/pin_win32.h"
#include "ui/limits.h"
#include "ui/settingsform.h"
#include "ui/uiwindows_win32.h"
#include "ui/winkit_win32.h"

#include <cstring>
#include <string>
#include <vector>

// Client size passed to ui_create_top and ui_refit_top with g_dpi. Save and Close end at x = 504
// and y = 458, inside it.
constexpr int kClientW = 520, kClientH = 470;

// Headers and labels take 401..409. The inputs and later controls count up from 417.
enum {
    kIdSchedHead = 401,
    kIdTimeLabel,
    kIdFreqLabel,
    kIdSchedNote,
    kIdProtHead,
    kIdIntervalLabel,
    kIdHoursLabel,
    kIdActionLabel,
    kIdRwLabel,
    // Must stay seven consecutive ids, because every loop addresses the boxes as kIdDayFirst +
    // weekday.
    kIdDayFirst = 410, // 410..416, Sunday first
    kIdTime = 417,
    kIdFreq,
    kIdInterval,
    kIdAction,
    kIdRw,
    kIdLockNote,
    kIdExclLabel,
    kIdExcl,
    kIdExclNote,
    kIdPinHead,
    kIdCurLabel,
    kIdCurPin,
    kIdNewLabel,
    kIdNewPin,
    kIdConfLabel,
    kIdConfPin,
    kIdPinNote,
    kIdMessage,
    kIdHeurLabel,
    kIdHeur,
};

// Two columns below the schedule (protection | PIN), so that the window
// fits a 768-pixel screen at 150 %.
static const UiPlace kPlaces[] = {
    {kIdSchedHead, 16, 10, 488, 18},
    {kIdDayFirst + 0, 16, 32, 62, 22},
    {kIdDayFirst + 1, 84, 32, 62, 22},
    {kIdDayFirst + 2, 152, 32, 62, 22},
    {kIdDayFirst + 3, 220, 32, 62, 22},
    {kIdDayFirst + 4, 288, 32, 62, 22},
    {kIdDayFirst + 5, 356, 32, 62, 22},
    {kIdDayFirst + 6, 424, 32, 62, 22},
    {kIdTimeLabel, 16, 64, 110, 20},
    {kIdTime, 130, 60, 70, 26},
    {kIdFreqLabel, 220, 64, 80, 20},
    {kIdFreq, 304, 60, 150, 200},
    {kIdSchedNote, 16, 92, 488, 18},
    {kIdProtHead, 16, 120, 234, 18},
    {kIdIntervalLabel, 16, 146, 120, 20},
    {kIdInterval, 140, 142, 50, 26},
    {kIdHoursLabel, 196, 146, 54, 20},
    {kIdActionLabel, 16, 178, 120, 20},
    {kIdAction, 140, 174, 110, 200},
    {kIdRwLabel, 16, 210, 120, 20},
    {kIdRw, 140, 206, 110, 200},
    {kIdHeurLabel, 16, 242, 120, 20},
    {kIdHeur, 140, 238, 110, 200},
    {kIdLockNote, 16, 270, 234, 34},
    {kIdPinHead, 270, 120, 234, 18},
    {kIdCurLabel, 270, 146, 100, 20},
    {kIdCurPin, 374, 142, 130, 26},
    {kIdNewLabel, 270, 178, 100, 20},
    {kIdNewPin, 374, 174, 130, 26},
    {kIdConfLabel, 270, 210, 100, 20},
    {kIdConfPin, 374, 206, 130, 26},
    {kIdPinNote, 270, 238, 234, 34},
    {kIdExclLabel, 16, 312, 488, 20},
    {kIdExcl, 16, 334, 488, 26},
    {kIdExclNote, 16, 364, 488, 18},
    {kIdMessage, 16, 388, 488, 36},
    {IDOK, 296, 428, 100, 30},
    {IDCANCEL, 404, 428, 100, 30},
};

// Indexed by weekday, Sunday 0, like the bits of a days mask.
static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

static HWND g_set = nullptr;
static UINT g_dpi = 96;
// The values of the last fill. save compares the form against them, so only changed keys are
// written.
static SettingsValues g_shown;
// True gives the accent colour on the message line, false the warning colour.
static bool g_message_ok = true;

static HWND item(int id)
{
    return GetDlgItem(g_set, id);
}

static void apply_layout()
{
    ui_layout(g_set, kPlaces, sizeof(kPlaces) / sizeof(kPlaces[0]), g_dpi);
    const UiFonts& f = ui_fonts(g_dpi);
    for (const UiPlace& p : kPlaces) {
        // The three section headers get the section font, every other control the normal font.
        const bool head = p.id == kIdSchedHead || p.id == kIdProtHead || p.id == kIdPinHead;
        SendMessageW(item(p.id), WM_SETFONT, reinterpret_cast<WPARAM>(head ? f.section : f.normal),
                     TRUE);
    }
}

static void set_message(const std::string& text, bool ok)
{
    g_message_ok = ok;
    ui_set_text(item(kIdMessage), text.c_str());
    // Repaints the line even when its text has not changed, so a new colour shows.
    InvalidateRect(item(kIdMessage), nullptr, TRUE);
}

// `values`: the setting's words from the settings table, null-terminated.
static void fill_combo(int id, const char* const* values, const std::string& current)
{
    // Clears the box, adds each word and selects the one equal to current. An empty current
    // selects the first word, which form_values then returns, so a save sees that key as changed
    // and writes it.
    HWND c = item(id);
    SendMessageA(c, CB_RESETCONTENT, 0, 0);
    int pick = -1;
    for (size_t i = 0; values[i] != nullptr; i++) {
        SendMessageA(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(values[i]));
        if (current == values[i])
            pick = static_cast<int>(i);
    }
    if (pick < 0 && !current.empty()) {
        // A value the lists do not know (hand-edited): shown as it is, so
        // that saving other keys does not change it.
        pick = static_cast<int>(
            SendMessageA(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(current.c_str())));
    }
    // When nothing matched and current is empty, index 0 is selected.
    SendMessageA(c, CB_SETCURSEL, static_cast<WPARAM>(pick < 0 ? 0 : pick), 0);
}

// Returns "" when nothing is selected or when the item's text would not fit the 64-byte buffer.
static std::string combo_text(int id)
{
    HWND c = item(id);
    LRESULT i = SendMessageA(c, CB_GETCURSEL, 0, 0);
    if (i < 0)
        return "";
    char buf[64] = "";
    if (SendMessageA(c, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0) >=
        static_cast<LRESULT>(sizeof(buf)))
        return "";
    SendMessageA(c, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
    return buf;
}

// The values as config.ini holds them now, normalised the way the form
// shows them.
static SettingsValues read_values()
{
    char days[128], time[32], freq[32], interval[32], action[32], heur[32], rw[32];
    std::vector<char> excl(4096);
    config_get("scan_days", days, sizeof(days));
    config_get("scan_time", time, sizeof(time));
    config_get("scan_freq", freq, sizeof(freq));
    config_get("scan_interval_hours", interval, sizeof(interval));
    config_get("exclusions", excl.data(), excl.size());
    config_get("quar_action", action, sizeof(action));
    config_get("heur_action", heur, sizeof(heur));
    config_get("rw_sensitivity", rw, sizeof(rw));
    SettingsValues v;
    // The days go through a mask and back, so they match the form's own format. scan_time and
    // scan_freq fall back to their table defaults. The other keys are taken as read.
    v.scan_days = settings_days_text(settings_days_mask(days));
    v.scan_time = setting_or_default("scan_time", time);
    v.scan_freq = setting_or_default("scan_freq", freq);
    v.scan_interval_hours = interval;
    v.exclusions = excl.data();
    v.quar_action = action;
    v.heur_action = heur;
    v.rw_sensitivity = rw;
    return v;
}

// Builds the same shape as read_values. The ticked boxes become a mask and then text, so an
// unchanged day set compares equal to g_shown.
static SettingsValues form_values()
{
    SettingsValues v;
    unsigned mask = 0;
    for (int i = 0; i < 7; i++)
        if (SendMessageW(item(kIdDayFirst + i), BM_GETCHECK, 0, 0) == BST_CHECKED)
            mask |= 1u << i;
    v.scan_days = settings_days_text(mask);
    v.scan_time = ui_text_ansi(item(kIdTime));
    v.scan_freq = combo_text(kIdFreq);
    v.scan_interval_hours = ui_text_ansi(item(kIdInterval));
    v.exclusions = ui_text_ansi(item(kIdExcl));
    v.quar_action = combo_text(kIdAction);
    v.heur_action = combo_text(kIdHeur);
    v.rw_sensitivity = combo_text(kIdRw);
    return v;
}

// Fills the form from config.ini; what the fleet policy manages is shown
// greyed with a note.
static void fill_form()
{
    // g_shown is set before the controls, so a later save compares against exactly what this fill
    // shows.
    g_shown = read_values();
    const unsigned mask = settings_days_mask(g_shown.scan_days.c_str());
    for (int i = 0; i < 7; i++)
        SendMessageW(item(kIdDayFirst + i), BM_SETCHECK,
                     (mask >> i) & 1 ? BST_CHECKED : BST_UNCHECKED, 0);
    SetWindowTextA(item(kIdTime), g_shown.scan_time.c_str());
    fill_combo(kIdFreq, TG_SCAN_FREQ_CHOICES, g_shown.scan_freq);
    SetWindowTextA(item(kIdInterval), g_shown.scan_interval_hours.c_str());
    SetWindowTextA(item(kIdExcl), g_shown.exclusions.c_str());
    fill_combo(kIdAction, TG_QUAR_ACTION_CHOICES, g_shown.quar_action);
    fill_combo(kIdRw, TG_SENSITIVITY_CHOICES, g_shown.rw_sensitivity);
    fill_combo(kIdHeur, TG_HEUR_ACTION_CHOICES, g_shown.heur_action);

    // These flags only grey the controls. save reads them again, so a policy that changes while
    // the window is open is still enforced.
    const bool sched = config_switch("scan_sched_managed");
    const bool excl = config_switch("exclusions_managed");
    const bool lock = config_switch("policy_lock");
    for (int i = 0; i < 7; i++)
        EnableWindow(item(kIdDayFirst + i), !sched);
    EnableWindow(item(kIdTime), !sched);
    EnableWindow(item(kIdFreq), !sched);
    EnableWindow(item(kIdInterval), !lock);
    EnableWindow(item(kIdAction), !lock);
    EnableWindow(item(kIdRw), !lock);
    EnableWindow(item(kIdHeur), !lock);
    EnableWindow(item(kIdExcl), !excl);
    const char* managed = "Managed by your fleet administrator.";
    ui_set_text(item(kIdSchedNote), sched ? managed : "No day ticked: no scheduled scan.");
    ui_set_text(item(kIdLockNote), lock ? managed : "");
    ui_set_text(item(kIdExclNote), excl ? managed : "Example: D:\\Builds; *.iso");

    // The Current PIN box is usable only while a PIN is stored.
    const bool pin = tamper_pin_is_set();
    EnableWindow(item(kIdCurPin), pin);
    ui_set_text(item(kIdPinNote), pin ? "Needed to save any change. Leave New PIN empty to keep it."
                                      : "No PIN set. A PIN guards pausing and settings.");
    // Every fill, including the one after a save, empties the three PIN boxes.
    SetWindowTextW(item(kIdCurPin), L"");
    SetWindowTextW(item(kIdNewPin), L"");
    SetWindowTextW(item(kIdConfPin), L"");
}

// Steps run in order: plan, verify the current PIN, write the keys, store the new PIN, then
// refill. Nothing is written before the PIN verifies, and the new PIN is stored only after the
// keys are written.
static void save()
{
    // The initialiser follows the struct's field order: policy_lock, schedule, exclusions.
    SettingsManaged managed = {config_switch("policy_lock"), config_switch("scan_sched_managed"),
                               config_switch("exclusions_managed")};
    SettingsPin pin;
    pin.is_set = tamper_pin_is_set();
    pin.current = ui_text_ansi(item(kIdCurPin));
    pin.new_pin = ui_text_ansi(item(kIdNewPin));
    pin.confirm = ui_text_ansi(item(kIdConfPin));
    SettingsValues edited = form_values();
    SettingsPlan plan = settings_plan(g_shown, edited, managed, pin);
    if (!plan.ok) {
        MessageBeep(MB_ICONWARNING);
        set_message(plan.message, false);
        return;
    }
    // A wrong PIN writes nothing. The Current PIN box is cleared and focused for another try.
    if (plan.verify_current_pin && !tamper_pin_verify(pin.current.c_str())) {
        MessageBeep(MB_ICONWARNING);
        set_message("The current PIN is not correct. Nothing was changed.", false);
        SetWindowTextW(item(kIdCurPin), L"");
        SetFocus(item(kIdCurPin));
        return;
    }
    if (!plan.writes.empty()) {
        // The pointers lead into plan.writes, which lives until save returns.
        std::vector<const char*> keys, values;
        for (const auto& kv : plan.writes) {
            keys.push_back(kv.first.c_str());
            values.push_back(kv.second.c_str());
        }
        if (!config_set_keys(keys.data(), values.data(), keys.size())) {
            set_message("The settings could not be written. Nothing was changed.", false);
            return;
        }
    }
    // If storing the PIN fails after a write, the keys stay written and the message says so. The
    // form is not refilled.
    if (plan.set_new_pin && !tamper_pin_set(pin.new_pin.c_str())) {
        set_message(plan.writes.empty() ? "The PIN could not be saved."
                                        : "Settings saved, but the PIN could not be saved.",
                    false);
        return;
    }
    // Zeroes the typed current PIN before the string is dropped.
    SecureZeroMemory(&pin.current[0], pin.current.size());
    fill_form();
    set_message(plan.message, true);
    dashboard_post_refresh();
}

static LRESULT CALLBACK settings_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (ui_focus_message(w, msg, wp))
        return 0;
    switch (msg) {
    case WM_COMMAND:
        // Save runs on a button click, or when lp is 0, meaning the IDOK did not come from the
        // button control.
        if (LOWORD(wp) == IDOK && (HIWORD(wp) == BN_CLICKED || lp == 0))
            save();
        else if (LOWORD(wp) == IDCANCEL)
            DestroyWindow(w);
        return 0;
    case WM_CTLCOLORSTATIC: {
        // The message line uses the success or warning colour, headers and notes are muted, and
        // every other label gets the text colour.
        const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lp));
        COLORREF c = kUiText;
        if (id == kIdMessage)
            c = g_message_ok ? kUiAccent : kUiWarning;
        else if (id == kIdSchedHead || id == kIdProtHead || id == kIdPinHead ||
                 id == kIdSchedNote || id == kIdLockNote || id == kIdExclNote || id == kIdPinNote)
            c = kUiMuted;
        return ui_color_label(reinterpret_cast<HDC>(wp), c);
    }
    case WM_DRAWITEM: {
        const DRAWITEMSTRUCT* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        // Only Save gets true as the second argument.
        ui_draw_button(di, di->CtlID == IDOK, g_dpi);
        return TRUE;
    }
    case kUiWmDpiChanged:
        g_dpi = HIWORD(wp);
        apply_layout();
        ui_refit_top(w, kClientW, kClientH, g_dpi);
        return 0;
    case WM_DESTROY:
        // Only the handle is reset. g_shown is replaced at the next fill_form.
        g_set = nullptr;
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

static void create_controls()
{
    const DWORD label = SS_LEFT;
    const DWORD note = SS_LEFT | SS_NOPREFIX;
    const DWORD edit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
    const DWORD combo = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
    ui_child(g_set, "Static", "SCHEDULED FULL SCAN", note, kIdSchedHead, nullptr);
    for (int i = 0; i < 7; i++)
        ui_plain_theme(ui_child(g_set, "Button", kDays[i],
                                BS_AUTOCHECKBOX | WS_TABSTOP | (i == 0 ? WS_GROUP : 0),
                                kIdDayFirst + i, nullptr));
    ui_child(g_set, "Static", "&Time (hh:mm):", label, kIdTimeLabel, nullptr);
    ui_child(g_set, "Edit", "", edit | WS_GROUP, kIdTime, nullptr);
    ui_child(g_set, "Static", "&Frequency:", label, kIdFreqLabel, nullptr);
    ui_child(g_set, "ComboBox", "", combo, kIdFreq, nullptr);
    ui_child(g_set, "Static", "", note, kIdSchedNote, nullptr);
    ui_child(g_set, "Static", "PROTECTION", note, kIdProtHead, nullptr);
    ui_child(g_set, "Static", "&Quick scan every:", label, kIdIntervalLabel, nullptr);
    // ES_NUMBER lets only digits be typed. settings_parse_interval still checks the value on save.
    ui_child(g_set, "Edit", "", edit | ES_NUMBER, kIdInterval, nullptr);
    ui_child(g_set, "Static", "hours", note, kIdHoursLabel, nullptr);
    ui_child(g_set, "Static", "If a threat is foun&d:", label, kIdActionLabel, nullptr);
    ui_child(g_set, "ComboBox", "", combo, kIdAction, nullptr);
    ui_child(g_set, "Static", "&Ransomware:", label, kIdRwLabel, nullptr);
    ui_child(g_set, "ComboBox", "", combo, kIdRw, nullptr);
    ui_child(g_set, "Static", "&Heuristic verdict:", label, kIdHeurLabel, nullptr);
    ui_child(g_set, "ComboBox", "", combo, kIdHeur, nullptr);
    ui_child(g_set, "Static", "", note, kIdLockNote, nullptr);
    ui_child(g_set, "Static", "PROTECTION PIN", note, kIdPinHead, nullptr);
    ui_child(g_set, "Static", "C&urrent PIN:", label, kIdCurLabel, nullptr);
    ui_child(g_set, "Edit", "", edit | ES_PASSWORD, kIdCurPin, nullptr);
    ui_child(g_set, "Static", "Ne&w PIN:", label, kIdNewLabel, nullptr);
    ui_child(g_set, "Edit", "", edit | ES_PASSWORD, kIdNewPin, nullptr);
    ui_child(g_set, "Static", "Confir&m PIN:", label, kIdConfLabel, nullptr);
    ui_child(g_set, "Edit", "", edit | ES_PASSWORD, kIdConfPin, nullptr);
    for (int id : {kIdCurPin, kIdNewPin, kIdConfPin})
        SendMessageW(item(id), EM_LIMITTEXT, TG_PIN_MAX_LENGTH + 1, 0);
    ui_child(g_set, "Static", "", note, kIdPinNote, nullptr);
    ui_child(g_set, "Static", "E&xclusions (folders or *.ext, separated by ;):", label,
             kIdExclLabel, nullptr);
    HWND excl = ui_child(g_set, "Edit", "", edit, kIdExcl, nullptr);
    // Typing is capped at the whole line length. settings_check_exclusions applies the smaller
    // limit that leaves room for the key.
    SendMessageW(excl, EM_LIMITTEXT, TG_SETTINGS_LINE_CHARS, 0);
    ui_child(g_set, "Static", "", note, kIdExclNote, nullptr);
    ui_child(g_set, "Static", "", note, kIdMessage, nullptr);
    ui_child(g_set, "Button", "&Save", BS_OWNERDRAW | WS_TABSTOP, IDOK, nullptr);
    ui_child(g_set, "Button", "&Close", BS_OWNERDRAW | WS_TABSTOP, IDCANCEL, nullptr);
}

void settings_window_open(HWND owner)
{
    // An open window is only raised. Unlike the quarantine window, its form is not refilled.
    if (g_set != nullptr) {
        ShowWindow(g_set, IsIconic(g_set) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(g_set);
        return;
    }
    if (!ui_register_class("TallowguardSettings", settings_proc, true))
        return;
    g_set = ui_create_top(L"TallowguardSettings", L"Tallowguard - Settings",
                          WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, kClientW,
                          kClientH, owner, &g_dpi);
    if (g_set == nullptr)
        return;
    // Controls are created before apply_layout and fill_form, since both address them by id.
    g_message_ok = true;
    create_controls();
    apply_layout();
    fill_form();
    ui_keyboard_attach(g_set);
    ShowWindow(g_set, SW_SHOW);
    SetForegroundWindow(g_set);
    // Focus starts on Sunday's box.
    ui_focus_set(g_set, item(kIdDayFirst));
}
