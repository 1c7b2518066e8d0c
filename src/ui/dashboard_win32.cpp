/*
 * Runs the main dashboard: a top-level window, hidden at first, whose client area holds one child
 * pane of the full 540 by 830 layout carrying every control. Scrolling moves that pane up inside
 * the window. g_scroll, g_view_h and g_scrolls hold this state, and place_window, scroll_to and
 * update_scrollbar must keep them in step. dashboard_create builds the window, pane and controls,
 * lays them out, fits the window to a monitor and starts a timer. dashboard_refresh then rewrites
 * every changing text on each tick, on TG_WM_REFRESH and after each switch. Clicks reach
 * on_command, which toggles a guard or opens another window.
 */
#include "ui/dashboard_win32.h"

#include "cloud/cloud_win32.h"
#include "common/build.h"
#include "common/clock_win32.h"
#include "common/files_win32.h"
#include "common/paths_win32.h"
#include "common/settings.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "engine/actions_win32.h"
#include "guard/firewall_win32.h"
#include "guard/rtp_win32.h"
#include "guard/webprotect_win32.h"
#include "ui/bugreport_win32.h"
#include "ui/dashboard.h"
#include "ui/quarwin_win32.h"
#include "ui/settingswin_win32.h"
#include "ui/uiactions_win32.h"
#include "ui/winkit_win32.h"

#include <commctrl.h>

#include <cstring>
#include <string>

// The content lives in a pane of the full layout size inside the window's
// client area; when the monitor's work area is too short for it the window
// gets a vertical scroll bar and scrolling moves the pane.
static HWND g_pane = nullptr;
// The DPI that every 96-DPI unit here is scaled by. kUiWmDpiChanged replaces it.
static UINT g_dpi = 96;
static int g_scroll = 0; // pixels the pane is scrolled up
static int g_view_h = 0; // visible client height
// True only when the client area is shorter than the scaled layout. While false, scroll_to clamps
// every position to 0 and the mouse wheel does nothing.
static bool g_scrolls = false;

constexpr int kLayoutW = 540;
constexpr int kLayoutH = 830;
constexpr UINT_PTR kRefreshTimer = 1;
// The dashboard is refreshed this often while the window exists, whether it is shown or hidden.
constexpr UINT kRefreshMs = 5000;

constexpr int kIdLogo = 250, kIdTitle = 230, kIdStatus = 231, kIdProduct = 232;
constexpr int kIdProtection = 247, kIdStatistics = 254, kIdFeed = 246, kIdRecent = 260;
// The four switches take ids 241..244. switch_on and on_command test these literal values, so they
// must change together with this constant.
constexpr int kIdSwitchFirst = 241;
constexpr int kIdSwitchTitleFirst = 271, kIdSwitchDescFirst = 281; // labels of the switch rows
constexpr int kIdCardCaptionFirst = 255;                           // 255..257
constexpr int kIdStatFirst = 251;                                  // 251..253
constexpr int kIdScanNow = 211, kIdUpdates = 212, kIdQuarantine = 213, kIdSettings = 214;
constexpr int kIdClose = 216, kIdBug = 217, kIdNote = 218;
constexpr int kIdRecentFirst = 261; // 261..268

// The layout in 96-DPI units of the 540 by 830 content.
static const UiPlace kPlaces[] = {
    {kIdLogo, 24, 16, 64, 64},
    {kIdTitle, 104, 16, 412, 34},
    {kIdStatus, 104, 52, 412, 20},
    {kIdProduct, 104, 74, 412, 18},
    {kIdProtection, 24, 108, 492, 18},
    {kIdSwitchTitleFirst + 0, 24, 134, 400, 20},
    {kIdSwitchDescFirst + 0, 24, 158, 400, 18},
    {kIdSwitchFirst + 0, 462, 149, 54, 30},
    {kIdSwitchTitleFirst + 1, 24, 190, 400, 20},
    {kIdSwitchDescFirst + 1, 24, 214, 400, 18},
    {kIdSwitchFirst + 1, 462, 205, 54, 30},
    {kIdSwitchTitleFirst + 2, 24, 246, 400, 20},
    {kIdSwitchDescFirst + 2, 24, 270, 400, 18},
    {kIdSwitchFirst + 2, 462, 261, 54, 30},
    {kIdSwitchTitleFirst + 3, 24, 302, 400, 20},
    {kIdSwitchDescFirst + 3, 24, 326, 400, 18},
    {kIdSwitchFirst + 3, 462, 317, 54, 30},
    {kIdStatistics, 24, 364, 492, 18},
    {kIdCardCaptionFirst + 0, 36, 400, 136, 16},
    {kIdStatFirst + 0, 36, 420, 136, 34},
    {kIdCardCaptionFirst + 1, 202, 400, 136, 16},
    {kIdStatFirst + 1, 202, 420, 136, 34},
    {kIdCardCaptionFirst + 2, 368, 400, 136, 16},
    {kIdStatFirst + 2, 368, 420, 136, 34},
    {kIdFeed, 24, 478, 492, 18},
    {kIdScanNow, 24, 506, 240, 36},
    {kIdUpdates, 276, 506, 240, 36},
    {kIdQuarantine, 24, 550, 240, 36},
    {kIdSettings, 276, 550, 240, 36},
    {kIdRecent, 24, 608, 492, 18},
    {kIdRecentFirst + 0, 24, 632, 492, 16},
    {kIdRecentFirst + 1, 24, 648, 492, 16},
    {kIdRecentFirst + 2, 24, 664, 492, 16},
    {kIdRecentFirst + 3, 24, 680, 492, 16},
    {kIdRecentFirst + 4, 24, 696, 492, 16},
    {kIdRecentFirst + 5, 24, 712, 492, 16},
    {kIdRecentFirst + 6, 24, 728, 492, 16},
    {kIdRecentFirst + 7, 24, 744, 492, 16},
    {kIdNote, 24, 768, 492, 18},
    {kIdBug, 24, 792, 150, 30},
    {kIdClose, 366, 792, 150, 30},
};

// Cards (left, top, right, bottom) and divider lines (y) drawn by the pane.
static const RECT kCards[] = {{24, 392, 184, 466}, {190, 392, 350, 466}, {356, 392, 516, 466}};
// Horizontal lines from x 24 to 516: under the header, above the statistics and above the recent
// scans.
static const int kDividers[] = {98, 354, 598};

struct SwitchText {
    const char* title;
    const char* desc;
};
// Each row's title and description, in switch order. The title also names the switch button
// itself.
static const SwitchText kSwitches[4] = {
    {"Real-time protection", "Scans files the moment they appear or change"},
    {"Firewall", "Blocks malicious IPs via Windows Firewall"},
    {"Web Protection", "Blocks malicious websites on this PC"},
    {"Advanced Real-Time Protection",
     "Process guard \xC2\xB7 ransomware heuristic (beta) \xC2\xB7 USB guard"},
};

static HWND item(int id)
{
    return g_pane != nullptr ? GetDlgItem(g_pane, id) : nullptr;
}

// Switch 241 reads as on while the engine is not paused. An unknown id reads as off.
static bool switch_on(int id)
{
    switch (id) {
    case 241:
        return !engine_is_paused();
    case 242:
        return firewall_enabled();
    case 243:
        return webprotect_enabled();
    case 244:
        return advanced_rtp_enabled();
    }
    return false;
}

// ---- layout ------------------------------------------------------------------------

static void apply_fonts()
{
    const UiFonts& f = ui_fonts(g_dpi);
    // Fonts go by control group: heading for the title, bold for the status and switch titles,
    // section for headings and card captions, mono for the statistics and small mono for the
    // recent-scan rows. Every other control gets the normal font.
    for (const UiPlace& p : kPlaces) {
        HFONT font = f.normal;
        if (p.id == kIdTitle)
            font = f.heading;
        else if (p.id == kIdStatus ||
                 (p.id >= kIdSwitchTitleFirst && p.id < kIdSwitchTitleFirst + 4))
            font = f.bold;
        else if (p.id == kIdProtection || p.id == kIdStatistics || p.id == kIdRecent ||
                 (p.id >= kIdCardCaptionFirst && p.id < kIdCardCaptionFirst + 3))
            font = f.section;
        else if (p.id >= kIdStatFirst && p.id < kIdStatFirst + 3)
            font = f.mono;
        else if (p.id >= kIdRecentFirst && p.id < kIdRecentFirst + 8)
            font = f.small_mono;
        // FALSE avoids a redraw per control; layout_pane invalidates the whole pane afterwards.
        SendMessageW(item(p.id), WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
}

static void layout_pane()
{
    // Positions are set first, then fonts. The invalidate below redraws cards and dividers at the
    // new scale.
    if (g_pane != nullptr)
        ui_layout(g_pane, kPlaces, sizeof(kPlaces) / sizeof(kPlaces[0]), g_dpi);
    apply_fonts();
    InvalidateRect(g_pane, nullptr, TRUE);
}

static void update_scrollbar()
{
    SCROLLINFO si = {};
    si.cbSize = sizeof(si);
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMin = 0;
    // While the content scrolls, the range spans the scaled layout height and the page is the
    // visible height, so the thumb's size shows the visible share. Otherwise both are 0.
    si.nMax = g_scrolls ? ui_scale(kLayoutH, g_dpi) - 1 : 0;
    si.nPage = g_scrolls ? static_cast<UINT>(g_view_h) : 0;
    si.nPos = g_scroll;
    SetScrollInfo(main_window, SB_VERT, &si, TRUE);
    ShowScrollBar(main_window, SB_VERT, g_scrolls);
}

static void scroll_to(int y)
{
    // At 96 DPI with 600 visible pixels the limit is 830 - 600 = 230. A request for 300 becomes
    // 230, and the pane moves to y -230.
    const int max = g_scrolls ? ui_scale(kLayoutH, g_dpi) - g_view_h : 0;
    if (y > max)
        y = max;
    if (y < 0)
        y = 0;
    g_scroll = y;
    // Moving the pane, rather than scrolling inside it, keeps every control's pane coordinates
    // fixed whatever the scroll.
    SetWindowPos(g_pane, nullptr, 0, -g_scroll, ui_scale(kLayoutW, g_dpi),
                 ui_scale(kLayoutH, g_dpi), SWP_NOZORDER | SWP_NOACTIVATE);
    update_scrollbar();
}

// Sizes the window for its DPI and fits it into the work area of monitor
// `m`: centred, never larger than the work area; the content scrolls when
// the work area is shorter than the layout.
static void place_window(HMONITOR m)
{
    const DWORD base = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    const int cx = ui_scale(kLayoutW, g_dpi), cy = ui_scale(kLayoutH, g_dpi);
    bool cut = false;
    int view_h = cy;
    // The first fit is made without a scroll bar. cut tells whether the height had to be reduced
    // to the work area.
    RECT r = ui_fit_window(base, 0, cx, cy, m, g_dpi, &cut, &view_h);
    if (cut) {
        // Room for the scroll bar beside the content.
        const int bar = GetSystemMetrics(SM_CXVSCROLL) * static_cast<int>(g_dpi) / 96;
        // With a bar, the width grows by the bar's DPI-scaled width, so the content keeps its full
        // layout width beside it.
        r = ui_fit_window(base | WS_VSCROLL, 0, cx + bar, cy, m, g_dpi, &cut, &view_h);
    }
    g_scrolls = cut;
    g_view_h = view_h;
    LONG_PTR style = GetWindowLongPtrW(main_window, GWL_STYLE);
    style = cut ? (style | WS_VSCROLL) : (style & ~static_cast<LONG_PTR>(WS_VSCROLL));
    SetWindowLongPtrW(main_window, GWL_STYLE, style);
    SetWindowPos(main_window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    RECT client;
    GetClientRect(main_window, &client);
    // The real client height after the frame change decides. If the whole layout fits, scrolling
    // is turned off again.
    g_view_h = client.bottom - client.top;
    if (g_view_h >= cy)
        g_scrolls = false;
    // Clamps the current position to the new view height and syncs the bar.
    scroll_to(g_scroll);
}

// Keeps the control with the keyboard focus in view.
static void scroll_into_view(HWND w)
{
    // Only controls on the pane can need scrolling, and there is nothing to do while the content
    // fits.
    if (!g_scrolls || w == nullptr || GetParent(w) != g_pane)
        return;
    RECT r;
    GetWindowRect(w, &r);
    // Pane coordinates are content coordinates, so they compare directly with g_scroll.
    MapWindowPoints(nullptr, g_pane, reinterpret_cast<POINT*>(&r), 2);
    const int margin = ui_scale(8, g_dpi);
    // With the 8-pixel margin at 96 DPI, a control at 620..656 seen through a view of 0..600
    // scrolls to 664 - 600 = 64.
    if (r.top - margin < g_scroll)
        scroll_to(r.top - margin);
    else if (r.bottom + margin > g_scroll + g_view_h)
        scroll_to(r.bottom + margin - g_view_h);
}

// ---- refresh -----------------------------------------------------------------------

static void set_item(int id, const char* utf8)
{
    ui_set_text(item(id), utf8);
}

static long stat_value(const char* key)
{
    char v[64];
    stats_get(key, v, sizeof(v));
    // Each statistic is stored as text and turned into a long here.
    return settings_atol(v);
}

static void refresh_recent()
{
    char lines[TG_DASH_RECENT_SCANS][TG_DASH_LINE_SIZE];
    std::string text;
    size_t n = 0;
    // A missing scans log leaves n at 0, and the first row then shows the placeholder.
    bool have_log = file_read_all(g_app.paths.scans_log, &text);
    if (have_log)
        n = dash_recent_scans(text.data(), text.size(), lines);
    for (size_t i = 0; i < TG_DASH_RECENT_SCANS; i++) {
        const char* shown = i < n ? lines[i] : "";
        // Rows past n get empty text, so lines from an earlier refresh do not linger.
        if (i == 0 && n == 0)
            shown = "No scans recorded yet.";
        set_item(kIdRecentFirst + static_cast<int>(i), shown);
    }
}

void dashboard_refresh()
{
    if (main_window == nullptr)
        return;
    const bool paused = engine_is_paused();
    // The nonzero test turns cloud_realtime_allowed's integer into the flag.
    set_item(kIdStatus, dash_status_text(paused, cloud_realtime_allowed() != 0));
    // The literal and TG_VERSION join at compile time.
    set_item(kIdProduct, "Tallowguard \xC2\xB7 " TG_VERSION);

    char num[TG_COUNT_TEXT_SIZE];
    dash_format_count(num, sizeof(num), engine_signature_count());
    set_item(kIdStatFirst + 0, num);
    dash_format_count(num, sizeof(num), stat_value("scanned"));
    set_item(kIdStatFirst + 1, num);
    dash_format_count(num, sizeof(num), stat_value("detected"));
    set_item(kIdStatFirst + 2, num);

    char sync[256], days[128], time[32], freq[32];
    config_get("threat_feed_sync", sync, sizeof(sync));
    config_get("scan_days", days, sizeof(days));
    config_get("scan_time", time, sizeof(time));
    config_get("scan_freq", freq, sizeof(freq));
    LocalTime next = {};
    const bool has_next = dash_next_scan(days, time, freq, clock_now(), &next);
    char feed[TG_DASH_FEED_LINE_SIZE];
    // When no next scan is found, null leaves the next-scan part out of the line.
    dash_feed_line(feed, sizeof(feed), sync, has_next ? &next : nullptr);
    set_item(kIdFeed, feed);

    char lock[8];
    config_get("policy_lock", lock, sizeof(lock));
    set_item(kIdProtection, dash_protection_heading(lock));
    for (int i = 0; i < 4; i++) {
        // The check state follows the setting (the check box does not
        // toggle itself); the switch is drawn from it.
        HWND sw = item(kIdSwitchFirst + i);
        const WPARAM check = switch_on(kIdSwitchFirst + i) ? BST_CHECKED : BST_UNCHECKED;
        // The check is set only when it differs from the setting, so an unchanged state sends no
        // change to the button.
        if (static_cast<WPARAM>(SendMessageW(sw, BM_GETCHECK, 0, 0)) != check)
            SendMessageW(sw, BM_SETCHECK, check, 0);
        // Each switch is still redrawn, since custom draw paints it from the check state.
        InvalidateRect(sw, nullptr, FALSE);
    }
    // Scan now is disabled while a scan runs.
    EnableWindow(item(kIdScanNow), scan_running == 0);
    // Repaints the status so its colour follows the pause state through color_static.
    InvalidateRect(item(kIdStatus), nullptr, TRUE);

    refresh_recent();
}

// ---- switches and buttons ----------------------------------------------------------

static DWORD WINAPI feed_sync_thread(LPVOID)
{
    // The guards read the server from the cloud state; a copy of the URL
    // keeps this thread off the shared one while it waits on the network.
    char url[sizeof(g_cloud.server_url)];
    // The copy is sized to the cloud state's URL buffer.
    config_get("server_url", url, sizeof(url));
    webprotect_feed_sync(url);
    // The refresh is posted to the UI thread so that the new sync marker appears after the sync
    // ends.
    ui_post_refresh();
    return 0;
}

static void start_feed_sync()
{
    // The handle is closed at once. The thread runs detached and ends by itself.
    HANDLE t = CreateThread(nullptr, 0, feed_sync_thread, nullptr, 0, nullptr);
    if (t != nullptr)
        CloseHandle(t);
}

static void on_switch(int id)
{
    char lock[8];
    config_get("policy_lock", lock, sizeof(lock));
    // A policy lock of "1" blocks every switch, and the check states are left as they were.
    if (strcmp(lock, "1") == 0) {
        ui_post_balloon("Tallowguard", "This setting is managed by your fleet administrator.", 1);
        return;
    }
    switch (id) {
    case 241:
        // The balloon appears only when ui_toggle_pause returns true.
        if (ui_toggle_pause(main_window))
            ui_post_balloon("Tallowguard",
                            engine_is_paused() ? "Real-time protection paused."
                                               : "Real-time protection resumed.",
                            1);
        break;
    case 242: {
        // The new state is the opposite of the guard's current one, not of the check box, which
        // does not change by itself.
        const bool on = !firewall_enabled();
        firewall_set_enabled(on ? 1 : 0);
        // Turning either guard on starts a background feed sync. Turning it off does not.
        if (on)
            start_feed_sync();
        break;
    }
    case 243: {
        const bool on = !webprotect_enabled();
        webprotect_set_enabled(on ? 1 : 0);
        if (on)
            start_feed_sync();
        break;
    }
    case 244:
        advanced_rtp_set(advanced_rtp_enabled() ? 0 : 1);
        break;
    }
    // The refresh brings the check states in line with the new settings.
    dashboard_refresh();
}

static void on_command(int id, int code)
{
    // The buttons and switches have BS_NOTIFY, so they report focus, and each focus change scrolls
    // the control into view.
    if (code == BN_SETFOCUS) {
        scroll_into_view(item(id));
        return;
    }
    if (code != BN_CLICKED)
        return;
    switch (id) {
    case 241:
    case 242:
    case 243:
    case 244:
        on_switch(id);
        break;
    case kIdScanNow:
        // A click while a scan runs only refreshes.
        if (scan_running == 0)
            ui_start_scan_now();
        dashboard_refresh();
        break;
    case kIdUpdates:
        ui_start_update_check();
        break;
    case kIdQuarantine:
        quarantine_window_open(main_window);
        break;
    case kIdSettings:
        settings_window_open(main_window);
        break;
    case kIdBug:
        bugreport_window_open(main_window);
        break;
    case kIdClose:
    case IDCANCEL:
        // The window is hidden, not destroyed, so the timer and everything in the tray keep
        // running.
        ShowWindow(main_window, SW_HIDE);
        break;
    }
}

// ---- drawing -----------------------------------------------------------------------

static void draw_logo(const DRAWITEMSTRUCT* di)
{
    HDC dc = di->hDC;
    RECT r = di->rcItem;
    FillRect(dc, &r, ui_background_brush());
    const int w = r.right - r.left;
    // The tray icon's hexagon on 32 units, drawn at the logo's size.
    static const POINT kHex[6] = {{16, 5}, {25, 11}, {25, 21}, {16, 27}, {7, 21}, {7, 11}};
    POINT pts[6];
    for (int i = 0; i < 6; i++)
        pts[i] = {r.left + MulDiv(kHex[i].x, w, 32), r.top + MulDiv(kHex[i].y, w, 32)};
    HPEN pen = CreatePen(PS_SOLID, ui_scale(3, g_dpi), kUiAccent);
    // A hollow brush draws only the outline. The previous objects are selected back before the pen
    // is deleted.
    HGDIOBJ op = SelectObject(dc, pen), ob = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
    Polygon(dc, pts, 6);
    SelectObject(dc, op);
    SelectObject(dc, ob);
    DeleteObject(pen);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kUiAccent);
    HGDIOBJ of = SelectObject(dc, ui_fonts(g_dpi).bold);
    DrawTextW(dc, L"TG", 2, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, of);
    if (di->itemState & ODS_FOCUS)
        DrawFocusRect(dc, &r);
}

// A switch is a push-like check box, so that BM_GETCHECK and assistive
// technology report whether it is on; it is drawn here in full through
// custom draw, from that check state (`focus`: draw the focus ring).
static void draw_switch(HDC dc, RECT r, bool on, bool focus)
{
    FillRect(dc, &r, ui_background_brush());
    // For a 54 by 30 switch at 96 DPI, pad 3 gives a 48 by 24 track and a knob 18 pixels across.
    const int h = r.bottom - r.top, pad = ui_scale(3, g_dpi);
    RECT track = {r.left + pad, r.top + pad, r.right - pad, r.bottom - pad};
    const int th = track.bottom - track.top;
    HBRUSH tb = CreateSolidBrush(on ? kUiAccent : kUiTrackOff);
    HPEN tp = CreatePen(PS_SOLID, 1, on ? kUiAccent : kUiTrackOff);
    HGDIOBJ ob = SelectObject(dc, tb), op = SelectObject(dc, tp);
    // A corner size equal to the track height rounds the ends into a pill.
    RoundRect(dc, track.left, track.top, track.right, track.bottom, th, th);
    SelectObject(dc, ob);
    SelectObject(dc, op);
    DeleteObject(tb);
    DeleteObject(tp);
    const int k = th - 2 * pad;
    // The knob sits pad inside the right end when on and pad inside the left end when off.
    const int kx = on ? track.right - pad - k : track.left + pad;
    HBRUSH kb = CreateSolidBrush(RGB(255, 255, 255));
    HPEN kp = CreatePen(PS_SOLID, 1, kUiKnobBorder);
    ob = SelectObject(dc, kb);
    op = SelectObject(dc, kp);
    Ellipse(dc, kx, track.top + pad, kx + k, track.top + pad + k);
    SelectObject(dc, ob);
    SelectObject(dc, op);
    DeleteObject(kb);
    DeleteObject(kp);
    if (focus) {
        // A ring around the track shows the keyboard focus.
        HPEN fp = CreatePen(PS_SOLID, 1, kUiText);
        op = SelectObject(dc, fp);
        ob = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
        RoundRect(dc, r.left, r.top, r.right, r.bottom, h, h);
        SelectObject(dc, op);
        SelectObject(dc, ob);
        DeleteObject(fp);
    }
}

static LRESULT custom_draw_switch(const NMCUSTOMDRAW* cd)
{
    // Only the prepaint stage draws. Other stages fall back to the default.
    if (cd->dwDrawStage != CDDS_PREPAINT)
        return CDRF_DODEFAULT;
    const bool focus = (cd->uItemState & CDIS_FOCUS) != 0 &&
                       !(SendMessageW(cd->hdr.hwndFrom, WM_QUERYUISTATE, 0, 0) & UISF_HIDEFOCUS);
    const bool on = SendMessageW(cd->hdr.hwndFrom, BM_GETCHECK, 0, 0) == BST_CHECKED;
    draw_switch(cd->hdc, cd->rc, on, focus);
    // CDRF_SKIPDEFAULT keeps the button from painting itself over the switch.
    return CDRF_SKIPDEFAULT;
}

static void paint_pane(HWND w)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    // Only the invalid area is filled. The cards and dividers are drawn in full each time, clipped
    // to it.
    FillRect(dc, &ps.rcPaint, ui_background_brush());
    HPEN border = CreatePen(PS_SOLID, 1, kUiBorder);
    // The border pen outlines the cards and draws the dividers, and the card brush fills the
    // cards.
    HGDIOBJ op = SelectObject(dc, border), ob = SelectObject(dc, ui_card_brush());
    const int round = ui_scale(10, g_dpi);
    for (const RECT& c : kCards)
        RoundRect(dc, ui_scale(c.left, g_dpi), ui_scale(c.top, g_dpi), ui_scale(c.right, g_dpi),
                  ui_scale(c.bottom, g_dpi), round, round);
    for (int y : kDividers) {
        MoveToEx(dc, ui_scale(24, g_dpi), ui_scale(y, g_dpi), nullptr);
        LineTo(dc, ui_scale(516, g_dpi), ui_scale(y, g_dpi));
    }
    SelectObject(dc, op);
    SelectObject(dc, ob);
    DeleteObject(border);
    EndPaint(w, &ps);
}

static LRESULT color_static(HDC dc, HWND ctl)
{
    const int id = GetDlgCtrlID(ctl);
    COLORREF text = kUiText;
    HBRUSH brush = ui_background_brush();
    COLORREF back = kUiBackground;
    if (id == kIdStatus)
        text = engine_is_paused() ? kUiWarning : kUiAccent;
    else if (id == kIdProduct || id == kIdNote || id == kIdFeed ||
             (id >= kIdSwitchDescFirst && id < kIdSwitchDescFirst + 4) ||
             (id >= kIdRecentFirst && id < kIdRecentFirst + 8))
        text = kUiMuted;
    else if (id == kIdProtection || id == kIdStatistics || id == kIdRecent)
        text = kUiMuted;
    else if (id == kIdTitle)
        text = kUiText;
    // Statistics and their captions sit on cards and get the card background: captions (255..257,
    // above the values' 251..253) are muted and values take the accent.
    if ((id >= kIdStatFirst && id < kIdStatFirst + 3) ||
        (id >= kIdCardCaptionFirst && id < kIdCardCaptionFirst + 3)) {
        brush = ui_card_brush();
        back = kUiCard;
        text = id >= kIdCardCaptionFirst ? kUiMuted : kUiAccent;
    }
    SetTextColor(dc, text);
    SetBkColor(dc, back);
    return reinterpret_cast<LRESULT>(brush);
}

// ---- window procedures -------------------------------------------------------------

static LRESULT CALLBACK pane_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_PAINT:
        paint_pane(w);
        return 0;
    case WM_ERASEBKGND:
        // Background erasing is skipped because WM_PAINT fills the area itself.
        return 1;
    case WM_CTLCOLORSTATIC:
        return color_static(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp));
    case WM_DRAWITEM: {
        const DRAWITEMSTRUCT* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        if (di->CtlID == static_cast<UINT>(kIdLogo))
            draw_logo(di);
        else
            ui_draw_button(di, di->CtlID == static_cast<UINT>(kIdScanNow), g_dpi);
        return TRUE;
    }
    case WM_COMMAND:
        on_command(LOWORD(wp), HIWORD(wp));
        return 0;
    case WM_NOTIFY: {
        const NMHDR* h = reinterpret_cast<const NMHDR*>(lp);
        // Only the four switches are custom drawn.
        if (h->code == NM_CUSTOMDRAW && h->idFrom >= static_cast<UINT_PTR>(kIdSwitchFirst) &&
            h->idFrom < static_cast<UINT_PTR>(kIdSwitchFirst + 4))
            return custom_draw_switch(reinterpret_cast<const NMCUSTOMDRAW*>(lp));
        break;
    }
    case WM_MOUSEWHEEL:
        // The wheel goes to the main window, which holds the scroll state.
        return SendMessageW(main_window, msg, wp, lp);
    }
    return DefWindowProcW(w, msg, wp, lp);
}

static void on_vscroll(int code)
{
    SCROLLINFO si = {};
    si.cbSize = sizeof(si);
    si.fMask = SIF_ALL;
    // The tracking position is read for thumb drags.
    GetScrollInfo(main_window, SB_VERT, &si);
    int y = g_scroll;
    const int line = ui_scale(32, g_dpi);
    switch (code) {
    case SB_LINEUP:
        y -= line;
        break;
    case SB_LINEDOWN:
        y += line;
        break;
    case SB_PAGEUP:
        y -= g_view_h;
        break;
    case SB_PAGEDOWN:
        y += g_view_h;
        break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
        y = si.nTrackPos;
        break;
    case SB_TOP:
        y = 0;
        break;
    case SB_BOTTOM:
        // Past the end on purpose; scroll_to clamps it to the bottom.
        y = ui_scale(kLayoutH, g_dpi);
        break;
    }
    // Codes not listed, such as SB_ENDSCROLL, keep y unchanged, and scroll_to just applies it
    // again.
    scroll_to(y);
}

static LRESULT CALLBACK main_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (ui_focus_message(w, msg, wp))
        return 0;
    switch (msg) {
    case WM_TIMER:
        if (wp == kRefreshTimer)
            dashboard_refresh();
        return 0;
    case TG_WM_REFRESH:
        dashboard_refresh();
        return 0;
    case WM_COMMAND:
        // Esc (IDCANCEL) and Enter (the focused button) from the keyboard.
        if (LOWORD(wp) == IDCANCEL) {
            ShowWindow(w, SW_HIDE);
            return 0;
        }
        if (LOWORD(wp) == IDOK) {
            HWND f = GetFocus();
            // Enter clicks the focused pane control, button or switch, just as a mouse click
            // would.
            if (f != nullptr && GetParent(f) == g_pane)
                SendMessageW(f, BM_CLICK, 0, 0);
            return 0;
        }
        return 0;
    case WM_VSCROLL:
        on_vscroll(LOWORD(wp));
        return 0;
    case WM_MOUSEWHEEL:
        if (g_scrolls)
            scroll_to(g_scroll - GET_WHEEL_DELTA_WPARAM(wp) * ui_scale(48, g_dpi) / WHEEL_DELTA);
        return 0;
    case kUiWmDpiChanged: {
        g_dpi = HIWORD(wp);
        // The pane is laid out at the new DPI first, then the window is fitted to the monitor of
        // the suggested rectangle.
        layout_pane();
        const RECT* suggested = reinterpret_cast<const RECT*>(lp);
        place_window(MonitorFromRect(suggested, MONITOR_DEFAULTTONEAREST));
        return 0;
    }
    case WM_CLOSE:
        // Closing hides the window. Only WM_DESTROY ends it.
        ShowWindow(w, SW_HIDE);
        return 0;
    case WM_DESTROY:
        // The globals are cleared so that item and dashboard_refresh find nothing after
        // destruction.
        KillTimer(w, kRefreshTimer);
        main_window = nullptr;
        g_pane = nullptr;
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// ---- creation ----------------------------------------------------------------------

static void create_controls()
{
    const DWORD label = SS_LEFT | SS_NOPREFIX;
    const DWORD button = BS_OWNERDRAW | BS_NOTIFY | WS_TABSTOP;
    // BS_CHECKBOX is not an auto style, so only BM_SETCHECK in dashboard_refresh changes the
    // state.
    const DWORD switch_style = BS_CHECKBOX | BS_PUSHLIKE | BS_NOTIFY | WS_TABSTOP;
    // The logo is an owner-drawn button without WS_TABSTOP, so tabbing skips it.
    ui_child(g_pane, "Button", "Tallowguard", BS_OWNERDRAW, kIdLogo, nullptr);
    ui_child(g_pane, "Static", "TALLOWGUARD", label, kIdTitle, nullptr);
    ui_child(g_pane, "Static", "", label, kIdStatus, nullptr);
    ui_child(g_pane, "Static", "", label, kIdProduct, nullptr);
    ui_child(g_pane, "Static", "PROTECTION", label, kIdProtection, nullptr);
    for (int i = 0; i < 4; i++) {
        ui_child(g_pane, "Static", kSwitches[i].title, label, kIdSwitchTitleFirst + i, nullptr);
        ui_child(g_pane, "Static", kSwitches[i].desc, label, kIdSwitchDescFirst + i, nullptr);
        // The switch carries its row's title, so that screen readers name
        // it, and its state as a check box's, so that they say on or off.
        ui_child(g_pane, "Button", kSwitches[i].title, switch_style, kIdSwitchFirst + i, nullptr);
    }
    ui_child(g_pane, "Static", "STATISTICS", label, kIdStatistics, nullptr);
    static const char* const kCaptions[3] = {"SIGNATURES LOADED", "FILES SCANNED",
                                             "THREATS STOPPED"};
    for (int i = 0; i < 3; i++) {
        ui_child(g_pane, "Static", kCaptions[i], label, kIdCardCaptionFirst + i, nullptr);
        // Each statistic shows "0" until the first refresh.
        ui_child(g_pane, "Static", "0", label, kIdStatFirst + i, nullptr);
    }
    ui_child(g_pane, "Static", "", label, kIdFeed, nullptr);
    ui_child(g_pane, "Button", "&Scan now", button, kIdScanNow, nullptr);
    ui_child(g_pane, "Button", "Check for &updates", button, kIdUpdates, nullptr);
    ui_child(g_pane, "Button", "&Quarantine", button, kIdQuarantine, nullptr);
    ui_child(g_pane, "Button", "S&ettings", button, kIdSettings, nullptr);
    ui_child(g_pane, "Static", "RECENT SCANS", label, kIdRecent, nullptr);
    for (int i = 0; i < 8; i++)
        ui_child(g_pane, "Static", "", label, kIdRecentFirst + i, nullptr);
    ui_child(g_pane, "Static", "Closing this window keeps protection running in the tray.", label,
             kIdNote, nullptr);
    ui_child(g_pane, "Button", "&Report a bug", button, kIdBug, nullptr);
    ui_child(g_pane, "Button", "&Close", button, kIdClose, nullptr);
}

bool dashboard_create()
{
    // A second call keeps the existing window.
    if (main_window != nullptr)
        return true;
    if (!ui_register_class("TallowguardMain", main_proc, true) ||
        !ui_register_class("TallowguardMainPane", pane_proc, true))
        return false;
    // It opens on the primary monitor (or the one of the cursor when the
    // primary has no work area to give).
    POINT origin = {0, 0};
    // The point (0, 0) lies on the primary monitor.
    HMONITOR mon = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    g_dpi = ui_monitor_dpi(mon);
    // Without WS_VISIBLE the window starts hidden, and dashboard_show makes it visible.
    HWND w = CreateWindowExW(0, L"TallowguardMain", L"Tallowguard",
                             WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, 0, 0,
                             ui_scale(kLayoutW, g_dpi), ui_scale(kLayoutH, g_dpi), nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (w == nullptr)
        return false;
    main_window = w;
    // The window's own DPI decides once it exists (per-monitor awareness).
    g_dpi = ui_window_dpi(w);
    // WS_EX_CONTROLPARENT lets tab navigation step into the pane's controls.
    g_pane =
        CreateWindowExW(WS_EX_CONTROLPARENT, L"TallowguardMainPane", L"",
                        WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, ui_scale(kLayoutW, g_dpi),
                        ui_scale(kLayoutH, g_dpi), w, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (g_pane == nullptr) {
        // With no pane the window is useless, so it is destroyed and main_window is cleared again.
        DestroyWindow(w);
        main_window = nullptr;
        return false;
    }
    create_controls();
    layout_pane();
    g_scroll = 0;
    place_window(mon);
    ui_keyboard_attach(w);
    // "Scan now" has the focus when the window first comes up, unless the
    // content scrolls and it lies below the fold: the window opens at its
    // top, with the first switch focused.
    int first = kIdScanNow;
    // Scan now's bottom edge lies at 542 layout units. When that is below the visible height, the
    // first switch takes the focus instead.
    if (g_scrolls && ui_scale(506 + 36, g_dpi) > g_view_h)
        first = kIdSwitchFirst;
    ui_focus_set(w, GetDlgItem(g_pane, first));
    // Comes after setting the focus, because focusing a control can scroll through BN_SETFOCUS.
    scroll_to(0);
    dashboard_refresh();
    // The timer starts only after the first refresh has filled every text.
    SetTimer(w, kRefreshTimer, kRefreshMs, nullptr);
    return true;
}

void dashboard_show()
{
    // The first show creates the window, and a failed creation shows nothing.
    if (main_window == nullptr && !dashboard_create())
        return;
    dashboard_refresh();
    // A monitor that has gone since (a laptop undocked) would leave the
    // window off screen: it comes back fitted to the primary one.
    if (MonitorFromWindow(main_window, MONITOR_DEFAULTTONULL) == nullptr) {
        POINT origin = {0, 0};
        // The window is refitted, and it keeps its current scroll position, clamped.
        place_window(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY));
    }
    // A minimised window is restored rather than just shown.
    ShowWindow(main_window, IsIconic(main_window) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(main_window);
}
