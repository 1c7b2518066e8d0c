/*
 * Shows quarantine.db in an owner-data list view and acts on its selection. quarantine_window_open
 * creates the window, or raises it if it exists, and reload reads the file into g_rows. The list
 * asks for each visible cell through LVN_GETDISPINFOW, which fill_cell answers from g_rows. The
 * buttons run act, which sends each selected id to a quarantine call, reloads the rows and writes
 * the outcome to the status line. g_quar, g_rows, g_dpi and g_cell are shared by every function
 * here, and WM_DESTROY resets g_quar and g_rows.
 */
#include "ui/quarwin_win32.h"

#include "common/files_win32.h"
#include "common/paths_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/quarantine_win32.h"
#include "engine/pin_win32.h"
#include "ui/dashboard.h"
#include "ui/pindialog_win32.h"
#include "ui/quarlist.h"
#include "ui/uiwindows_win32.h"
#include "ui/winkit_win32.h"

#include <commctrl.h>

#include <cwchar>
#include <string>
#include <vector>

// The list is a virtual list view: it asks for the text of the rows it
// shows, so 10,000 records cost one read of quarantine.db and no more.
constexpr int kIdList = 601, kIdStatus = 602, kIdRestore = 603, kIdDelete = 604, kIdClose = 605,
              kIdAllow = 606;
// Client size passed to ui_create_top and ui_refit_top with g_dpi. kPlaces fits inside it: its
// widest control ends at x = 548 and the buttons end at y = 292.
constexpr int kClientW = 560, kClientH = 300;

static const UiPlace kPlaces[] = {
    {kIdList, 12, 12, 536, 206},    {kIdStatus, 12, 224, 536, 34}, {kIdRestore, 12, 262, 110, 30},
    {kIdDelete, 130, 262, 110, 30}, {kIdAllow, 248, 262, 150, 30}, {kIdClose, 438, 262, 110, 30},
};

// Null while no window exists. quarantine_window_open checks it to choose between creating and
// reloading.
static HWND g_quar = nullptr;
static UINT g_dpi = 96;
// Row i of the list is g_rows[i]. fill_cell and selected_ids both check the index against its
// size.
static std::vector<QuarRow> g_rows;
static std::wstring g_cell; // the text handed to the list view, kept until the next ask

static HWND item(int id)
{
    return GetDlgItem(g_quar, id);
}

// Runs on every layout, so a DPI change rescales the widths. LVM_SETCOLUMNW returns 0 while a
// column does not exist yet, so the first call inserts the five columns and later calls only
// update them. Column 3 is the original path, which fill_cell reaches through its default case.
static void set_columns()
{
    HWND list = item(kIdList);
    static const struct {
        const wchar_t* name;
        int width;
    } kCols[] = {
        {L"ID", 56}, {L"Date", 130}, {L"Threat", 150}, {L"Original path", 196}, {L"Rule", 150}};
    for (int i = 0; i < 5; i++) {
        LVCOLUMNW c = {};
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        c.pszText = const_cast<wchar_t*>(kCols[i].name);
        c.cx = ui_scale(kCols[i].width, g_dpi);
        c.iSubItem = i;
        if (SendMessageW(list, LVM_SETCOLUMNW, static_cast<WPARAM>(i),
                         reinterpret_cast<LPARAM>(&c)) == 0)
            SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i),
                         reinterpret_cast<LPARAM>(&c));
    }
}

static void apply_layout()
{
    ui_layout(g_quar, kPlaces, sizeof(kPlaces) / sizeof(kPlaces[0]), g_dpi);
    // The fonts and column widths both follow g_dpi, so this must run again after each DPI change.
    const UiFonts& f = ui_fonts(g_dpi);
    for (const UiPlace& p : kPlaces)
        SendMessageW(item(p.id), WM_SETFONT, reinterpret_cast<WPARAM>(f.normal), TRUE);
    set_columns();
}

static int selected_count()
{
    return static_cast<int>(SendMessageW(item(kIdList), LVM_GETSELECTEDCOUNT, 0, 0));
}

// The three action buttons are enabled only while at least one row is selected. This runs after
// each reload and on the list's selection notifications.
static void update_buttons()
{
    const bool any = selected_count() > 0;
    EnableWindow(item(kIdRestore), any);
    EnableWindow(item(kIdDelete), any);
    EnableWindow(item(kIdAllow), any);
}

// Called only when the window opens or is raised. After an action, the status line keeps act's
// outcome instead. With one row it reads "... 1 item in quarantine ...", and with more it says
// "items".
static void show_count()
{
    char n[TG_COUNT_TEXT_SIZE], text[128];
    dash_format_count(n, sizeof(n), static_cast<long>(g_rows.size()));
    if (g_rows.empty())
        bounded_copy(text, "Quarantine is empty.", sizeof(text));
    else
        bounded_format(text, sizeof(text),
                       "%s %s in quarantine. Select one or more to restore "
                       "or delete.",
                       n, g_rows.size() == 1 ? "item" : "items");
    ui_set_text(item(kIdStatus), text);
}

// Reads quarantine.db again and shows every record; the selection is
// cleared (the ids under it may have gone).
static void reload()
{
    // db.data() is never null, even for an empty string, so quar_rows simply gets len 0.
    std::string db;
    file_read_all(g_app.paths.quarantine_db, &db);
    g_rows = quar_rows(db.data(), db.size());
    HWND list = item(kIdList);
    LVITEMW none = {};
    none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    // Index -1 applies the state to every item. A zero state under this mask clears both selection
    // and focus, so old selections do not land on new rows that happen to share an index.
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    // The owner-data list holds only this count. Its text is asked for later, cell by cell.
    SendMessageW(list, LVM_SETITEMCOUNT, g_rows.size(), 0);
    InvalidateRect(list, nullptr, TRUE);
    update_buttons();
}

static std::vector<long> selected_ids()
{
    std::vector<long> ids;
    HWND list = item(kIdList);
    int i = -1;
    // Starting from -1 finds the first selected item, and each result is the start of the next
    // search. The loop ends when -1 comes back.
    while ((i = static_cast<int>(
                SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(i), LVNI_SELECTED))) >= 0)
        if (static_cast<size_t>(i) < g_rows.size())
            ids.push_back(g_rows[static_cast<size_t>(i)].id);
    return ids;
}

// Chooses between quarantine_restore_ex, quarantine_restore_allow_ex and quarantine_delete_ex in
// act.
enum class QuarAct { Restore, RestoreAllow, Delete };

// Restores (and allows) or deletes every selected record and shows the
// outcome: the line of the one action, or a count with the last failure.
// Allowing changes a setting of the PC's protection: the tamper PIN, when
// one is set, is asked first.
static void act(QuarAct what)
{
    // Taken first, so an empty selection returns before any PIN or confirmation prompt.
    std::vector<long> ids = selected_ids();
    if (ids.empty())
        return;
    const bool restore = what != QuarAct::Delete;
    // The PIN is asked only for Restore and allow, and only when a PIN is set. A failed or
    // cancelled prompt acts on nothing.
    if (what == QuarAct::RestoreAllow && tamper_pin_is_set() && !pin_prompt(g_quar))
        return;
    // Delete needs a Yes. MB_DEFBUTTON2 makes No the default button, so Enter alone does not
    // delete. For three ids the text reads "Delete the 3 selected items ...". The single-item text
    // has no %u, so the count argument goes unused.
    if (!restore) {
        wchar_t ask[160];
        swprintf(ask, 160,
                 ids.size() == 1 ? L"Delete the selected item for good? This cannot be undone."
                                 : L"Delete the %u selected items for good? This cannot be undone.",
                 static_cast<unsigned>(ids.size()));
        if (MessageBoxW(g_quar, ask, L"Tallowguard - Quarantine",
                        MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
            return;
    }
    size_t done = 0;
    // last holds the message of each call in turn. failure keeps a copy of the most recent message
    // whose call failed.
    char last[TG_PATH_SIZE + 64] = "", failure[TG_PATH_SIZE + 64] = "";
    for (long id : ids) {
        char id_text[24];
        // Each id is passed as decimal text, for example 42 becomes "42".
        bounded_format(id_text, sizeof(id_text), "%ld", id);
        int rc = what == QuarAct::Restore ? quarantine_restore_ex(id_text, last, sizeof(last))
                 : what == QuarAct::RestoreAllow
                     ? quarantine_restore_allow_ex(id_text, last, sizeof(last))
                     : quarantine_delete_ex(id_text, last, sizeof(last));
        // Only a return of 0 counts as done. Any other value copies that call's message into
        // failure.
        if (rc == 0)
            done++;
        else
            bounded_copy(failure, last, sizeof(failure));
    }
    // Runs once after every id has been handled. It clears the selection, which also disables the
    // buttons again.
    reload();
    char text[TG_PATH_SIZE + 160];
    // With one id, that call's own message is shown, whether it succeeded or failed. With 5 ids
    // and 4 done, the text is "Restored 4 of 5 items. " followed by the last failure.
    if (ids.size() == 1)
        bounded_copy(text, last, sizeof(text));
    else if (done == ids.size())
        bounded_format(text, sizeof(text), "%s %lu items.", restore ? "Restored" : "Deleted",
                       static_cast<unsigned long>(done));
    else
        bounded_format(text, sizeof(text), "%s %lu of %lu items. %s",
                       restore ? "Restored" : "Deleted", static_cast<unsigned long>(done),
                       static_cast<unsigned long>(ids.size()), failure);
    ui_set_text(item(kIdStatus), text);
    dashboard_post_refresh();
}

// Answers one LVN_GETDISPINFOW. Requests without LVIF_TEXT and rows outside g_rows are left
// untouched.
static void fill_cell(NMLVDISPINFOW* di)
{
    if (!(di->item.mask & LVIF_TEXT) || di->item.iItem < 0 ||
        static_cast<size_t>(di->item.iItem) >= g_rows.size())
        return;
    const QuarRow& r = g_rows[static_cast<size_t>(di->item.iItem)];
    std::string cell;
    switch (di->item.iSubItem) {
    case 0:
        cell = std::to_string(r.id);
        break;
    case 1:
        cell = r.date;
        break;
    case 2:
        cell = r.threat;
        break;
    case 4:
        cell = r.rule;
        break;
    default:
        cell = r.path;
        break;
    }
    // The record's text is ANSI; a byte that does not convert shows as is.
    if (!ansi_to_wide(cell.c_str(), &g_cell))
        g_cell.assign(cell.begin(), cell.end());
    // Without a buffer, nothing is copied. g_cell still holds the converted text.
    if (di->item.pszText == nullptr || di->item.cchTextMax <= 0)
        return;
    size_t cap = static_cast<size_t>(di->item.cchTextMax);
    // Truncates so the NUL always fits. With cchTextMax 260, a 300-character cell gives 259
    // characters plus NUL, while a 10-character cell is copied whole.
    size_t n = g_cell.size() < cap ? g_cell.size() : cap - 1;
    wmemcpy(di->item.pszText, g_cell.data(), n);
    di->item.pszText[n] = L'\0';
}

static LRESULT CALLBACK quar_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    // ui_focus_message sees every message first. A true result means it handled the message, and
    // nothing else runs.
    if (ui_focus_message(w, msg, wp))
        return 0;
    switch (msg) {
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case kIdRestore:
            act(QuarAct::Restore);
            break;
        case kIdAllow:
            act(QuarAct::RestoreAllow);
            break;
        case kIdDelete:
            act(QuarAct::Delete);
            break;
        case kIdClose:
        // IDCANCEL closes the window just as the Close button does.
        case IDCANCEL:
            DestroyWindow(w);
            break;
        case IDOK:
            // Enter in the list: nothing is done without a button.
            break;
        }
        return 0;
    case WM_NOTIFY: {
        NMHDR* h = reinterpret_cast<NMHDR*>(lp);
        // Only notifications from the list are handled. Owner-data lists report range selections
        // with LVN_ODSTATECHANGED rather than LVN_ITEMCHANGED, so both kinds update the buttons.
        if (h->idFrom == static_cast<UINT_PTR>(kIdList)) {
            if (h->code == LVN_GETDISPINFOW)
                fill_cell(reinterpret_cast<NMLVDISPINFOW*>(lp));
            else if (h->code == LVN_ITEMCHANGED || h->code == LVN_ODSTATECHANGED)
                update_buttons();
        }
        return 0;
    }
    case WM_CTLCOLORSTATIC:
        return ui_color_label(reinterpret_cast<HDC>(wp), kUiText);
    case WM_DRAWITEM: {
        const DRAWITEMSTRUCT* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        // Only the Restore button gets true as the second argument.
        ui_draw_button(di, di->CtlID == static_cast<UINT>(kIdRestore), g_dpi);
        return TRUE;
    }
    case kUiWmDpiChanged:
        // The new DPI is taken from the high word of wp. Fonts, columns and the window size are
        // then recomputed from it.
        g_dpi = HIWORD(wp);
        apply_layout();
        ui_refit_top(w, kClientW, kClientH, g_dpi);
        return 0;
    case WM_DESTROY:
        // Clearing g_quar makes the next open build a new window, and the row memory is released.
        g_quar = nullptr;
        g_rows.clear();
        g_rows.shrink_to_fit();
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// Creating the window goes in this order: register the class, init the list-view controls, create
// the top window and its children, lay out, attach the keyboard, load the rows, show it and focus
// the list. An existing window is reloaded and raised instead.
void quarantine_window_open(HWND owner)
{
    if (g_quar != nullptr) {
        reload();
        show_count();
        ShowWindow(g_quar, IsIconic(g_quar) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(g_quar);
        return;
    }
    if (!ui_register_class("TallowguardQuar", quar_proc, true))
        return;
    ui_common_controls_init(ICC_LISTVIEW_CLASSES);
    g_quar = ui_create_top(L"TallowguardQuar", L"Tallowguard - Quarantine",
                           WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, kClientW,
                           kClientH, owner, &g_dpi);
    if (g_quar == nullptr)
        return;
    HWND list = ui_child(g_quar, "SysListView32", "Quarantined items",
                         LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
                         kIdList, nullptr);
    // Full-row select lets a click on any column select the record. Double buffering cuts redraw
    // flicker.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    SendMessageW(list, LVM_SETBKCOLOR, 0, kUiCard);
    SendMessageW(list, LVM_SETTEXTBKCOLOR, 0, kUiCard);
    SendMessageW(list, LVM_SETTEXTCOLOR, 0, kUiText);
    ui_child(g_quar, "Static", "", SS_LEFT | SS_NOPREFIX, kIdStatus, nullptr);
    const DWORD button = BS_OWNERDRAW | WS_TABSTOP;
    ui_child(g_quar, "Button", "&Restore", button, kIdRestore, nullptr);
    ui_child(g_quar, "Button", "&Delete", button, kIdDelete, nullptr);
    ui_child(g_quar, "Button", "Restore and &allow", button, kIdAllow, nullptr);
    ui_child(g_quar, "Button", "&Close", button, kIdClose, nullptr);
    // Must follow the creation of every child, since it sends fonts and columns to them by id.
    apply_layout();
    ui_keyboard_attach(g_quar);
    reload();
    show_count();
    ShowWindow(g_quar, SW_SHOW);
    SetForegroundWindow(g_quar);
    ui_focus_set(g_quar, list);
}
