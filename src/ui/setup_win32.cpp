/*
 * Builds and runs the setup window. A table of rows becomes DPI-scaled child controls, and Install
 * copies the URL, key and mode into a heap request that a worker thread hands to the
 * SetupInstaller. Progress lines from that thread reach the window as posted kWmLogLine messages
 * carrying malloc'd copies, which the UI thread appends and frees. kWmFinished carries the result,
 * ends the busy state and re-enables Close. g_setup is touched only on the UI thread, while
 * g_setup_window is the one value the worker reads; started stays set until the next
 * setup_window_run, so one run installs at most once.
 */
#include "ui/setup_win32.h"

#include "cloud/cloud.h"
#include "cloud/fleet.h"
#include "common/limits.h"
#include "common/text.h"
#include "ui/limits.h"
#include "ui/setup.h"
#include "ui/ui_win32.h"
#include "ui/winkit_win32.h"

#include <commctrl.h>
#include <cstdlib>
#include <cstring>
#include <string>

// IDs the controls are created with, looked up by GetDlgItem and matched in WM_COMMAND.
enum : int {
    kIdUrl = 101,
    kIdInstall = 103,
    kIdCancel = 104,
    kIdProgress = 105,
    kIdService = 106,
    kIdTray = 107,
    kIdKey = 108,
};
// kWmLogLine carries a malloc'd string in lParam that the window frees; kWmFinished carries the
// installer's result in wParam.
static const UINT kWmLogLine = WM_APP + 1;
static const UINT kWmFinished = WM_APP + 2;
static const char kClass[] = "TallowguardSetup";
// Client size in 96-DPI pixels, scaled like the rows; the lowest row ends at 394 + 28 = 422,
// inside 440.
static const int kClientW = 460, kClientH = 440;

// The window's state; the UI thread alone reads and writes it.
struct SetupState {
    HWND window;
    HFONT font;
    HFONT heading_font;
    // busy is true from Install until kWmFinished and blocks closing; started stays true
    // afterwards so a second Install is ignored.
    bool busy;
    bool started;
    // Returned by setup_window_run; it stays 1 unless a kWmFinished sets it.
    int result;
    // Vertical screen DPI, raised to at least 96, read once per run for scaled and make_font.
    int dpi;
    SetupInstaller install;
    std::string progress; // the progress box's text, below TG_SETUP_LOG_SIZE
};
static SetupState g_setup = {};
// Read by setup_log_line on the install thread.
static HWND volatile g_setup_window = nullptr;

// Everything the worker needs, copied out of the controls so the thread never touches them;
// start_install allocates it and install_thread frees it.
struct InstallRequest {
    HWND window;
    char server_url[TG_SERVER_URL_SIZE];        // as cloud_server_url_read stores it
    char enrol_secret[TG_ENROL_SECRET_MAX + 2]; // one more than allowed: too long is seen
    bool tray;
    SetupInstaller install;
};

// One row of the layout, in 96-DPI pixels of the client area. The tray
// choice's description ends at 160, so the server label starts below it.
struct Row {
    const char* cls;
    const char* text;
    int id;
    int x, y, w, h;
    DWORD style;
    bool heading;
};
static const Row kRows[] = {
    {"STATIC", "Tallowguard Setup", 0, 20, 14, 420, 26, 0, true},
    {"STATIC", "Protection mode:", 0, 20, 44, 420, 18, 0, false},
    {"BUTTON", "Windows service (recommended) - silent, protects all users,", kIdService, 24, 64,
     416, 20, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, false},
    {"STATIC", "runs even when nobody is logged in. A notifier pops up scan", 0, 44, 84, 400, 16, 0,
     false},
    {"STATIC", "results and threat alerts at logon.", 0, 44, 100, 400, 16, 0, false},
    {"BUTTON", "User interface (system tray) - clickable Tallowguard icon with", kIdTray, 24, 124,
     416, 20, BS_AUTORADIOBUTTON, false},
    {"STATIC", "status, scans and quarantine. Protects only while you are logged in.", 0, 44, 144,
     400, 16, 0, false},
    {"STATIC", "Update && monitoring server URL (optional):", 0, 20, 170, 420, 18, 0, false},
    {"EDIT", "", kIdUrl, 20, 190, 420, 26, WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP | WS_GROUP,
     false},
    {"STATIC", "Enrolment key (if the server asks for one):", 0, 20, 224, 420, 18, 0, false},
    {"EDIT", "", kIdKey, 20, 244, 420, 26, WS_BORDER | ES_AUTOHSCROLL | WS_TABSTOP | WS_GROUP,
     false},
    {"EDIT", "", kIdProgress, 20, 284, 420, 96,
     WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, false},
    {"BUTTON", "Install", kIdInstall, 264, 394, 88, 28, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP,
     false},
    {"BUTTON", "Cancel", kIdCancel, 360, 394, 80, 28, BS_PUSHBUTTON | WS_TABSTOP, false},
};

// Turns 96-DPI layout pixels into screen pixels: at 144 DPI a width of 420 becomes 630.
static int scaled(int v)
{
    return MulDiv(v, g_setup.dpi, 96);
}

// A negative height asks for that character height: 9 points at 96 DPI gives MulDiv(9, 96, 72) =
// 12, so -12.
static HFONT make_font(int points, bool bold)
{
    return CreateFontA(-MulDiv(points, g_setup.dpi, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE,
                       FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, "Segoe UI");
}

static void create_controls(HWND w)
{
    // Made on each WM_CREATE and deleted by setup_window_run after its message loop ends.
    g_setup.font = make_font(9, false);
    g_setup.heading_font = make_font(13, true);
    HINSTANCE inst = GetModuleHandleA(nullptr);
    for (const Row& r : kRows) {
        HWND c =
            CreateWindowExA(0, r.cls, r.text, WS_CHILD | WS_VISIBLE | r.style, scaled(r.x),
                            scaled(r.y), scaled(r.w), scaled(r.h), w,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(r.id)), inst, nullptr);
        // A control that fails to be made is skipped; the others still get their font.
        if (c != nullptr)
            SendMessageA(c, WM_SETFONT,
                         reinterpret_cast<WPARAM>(r.heading ? g_setup.heading_font : g_setup.font),
                         FALSE);
    }
    // The service mode is the default choice.
    CheckRadioButton(w, kIdService, kIdTray, kIdService);
    SendDlgItemMessageA(w, kIdUrl, EM_LIMITTEXT, TG_SERVER_URL_SIZE, 0);
    // The key field takes one character over TG_ENROL_SECRET_MAX, and req->enrol_secret holds that
    // plus the terminator, so an overlong key reaches the installer at its over-limit length
    // rather than cut to the limit.
    SendDlgItemMessageA(w, kIdKey, EM_LIMITTEXT, TG_ENROL_SECRET_MAX + 1, 0);
    SetFocus(GetDlgItem(w, kIdUrl));
}

// Rebuilds the box from g_setup.progress and moves the caret to the end so the newest line is in
// view.
static void append_progress(HWND w, const char* text)
{
    if (!setup_progress_append(&g_setup.progress, text))
        return; // dropped: the box keeps what it has
    HWND box = GetDlgItem(w, kIdProgress);
    SetWindowTextA(box, g_setup.progress.c_str());
    const WPARAM end = static_cast<WPARAM>(g_setup.progress.size());
    SendMessageA(box, EM_SETSEL, end, static_cast<LPARAM>(end));
    SendMessageA(box, EM_SCROLLCARET, 0, 0);
}

// Runs on the worker: empty fields become null arguments, the result is posted back as
// kWmFinished, and the key buffer is zeroed before the request is freed.
static DWORD WINAPI install_thread(LPVOID p)
{
    InstallRequest* req = static_cast<InstallRequest*>(p);
    const int rc = req->install(req->server_url[0] != '\0' ? req->server_url : nullptr,
                                req->enrol_secret[0] != '\0' ? req->enrol_secret : nullptr,
                                req->tray, setup_log_line);
    PostMessageA(req->window, kWmFinished, static_cast<WPARAM>(rc), 0);
    SecureZeroMemory(req->enrol_secret, sizeof(req->enrol_secret));
    free(req);
    return 0;
}

static void start_install(HWND w)
{
    // Enter arrives here as IDOK too, so a press during or after an install does nothing.
    if (g_setup.busy || g_setup.started)
        return;
    // The URL by the rule --set-server follows: one it would refuse is
    // said so, and the form stays open for another.
    char typed[TG_SERVER_URL_SIZE + 1]; // one more than the field takes: too long is seen
    GetWindowTextA(GetDlgItem(w, kIdUrl), typed, sizeof(typed));
    std::string url;
    // A refused URL replaces the progress text with the refusal message and returns before
    // anything is allocated or disabled.
    if (!cloud_server_url_read(typed, &url)) {
        g_setup.progress.clear();
        append_progress(w, TG_SERVER_URL_REFUSED_TEXT);
        SetFocus(GetDlgItem(w, kIdUrl));
        return;
    }
    // calloc zeroes the request, so both strings start empty; if it fails the form stays as it
    // was.
    InstallRequest* req = static_cast<InstallRequest*>(calloc(1, sizeof(InstallRequest)));
    if (req == nullptr)
        return;
    req->window = w;
    req->install = g_setup.install;
    // Copies the URL as cloud_server_url_read returned it, not the raw typed text.
    bounded_copy(req->server_url, url.c_str(), sizeof(req->server_url));
    GetWindowTextA(GetDlgItem(w, kIdKey), req->enrol_secret, sizeof(req->enrol_secret));
    req->tray = IsDlgButtonChecked(w, kIdTray) == BST_CHECKED;
    g_setup.progress.clear();
    SetWindowTextA(GetDlgItem(w, kIdProgress), "");
    // Set before the thread starts, so Enter, Esc and closing are refused until kWmFinished.
    g_setup.busy = true;
    g_setup.started = true;
    // Cancel is disabled for the run too; kWmFinished re-enables it, by then labelled Close.
    for (int id : {kIdInstall, kIdUrl, kIdKey, kIdService, kIdTray, kIdCancel})
        EnableWindow(GetDlgItem(w, id), FALSE);
    SetWindowTextA(GetDlgItem(w, kIdCancel), "Close");
    append_progress(w, "Starting install...");
    HANDLE t = CreateThread(nullptr, 0, install_thread, req, 0, nullptr);
    // If the thread cannot start, the request is freed here and a result of 1 is posted, so the
    // window leaves the busy state with the failure text; started stays set.
    if (t == nullptr) {
        free(req);
        PostMessageA(w, kWmFinished, 1, 0);
        return;
    }
    // The handle is not kept: completion arrives as kWmFinished.
    CloseHandle(t);
}

static LRESULT CALLBACK setup_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        create_controls(w);
        return 0;
    case WM_COMMAND:
        // IDOK and IDCANCEL: Enter and Esc, as the dialog keys send them.
        if (LOWORD(wp) == kIdInstall || LOWORD(wp) == IDOK)
            start_install(w);
        else if ((LOWORD(wp) == kIdCancel || LOWORD(wp) == IDCANCEL) && !g_setup.busy)
            DestroyWindow(w);
        return 0;
    case WM_CTLCOLORSTATIC:
        // Labels on the window's own background, not grey boxes.
        SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_CLOSE:
        if (!g_setup.busy)
            DestroyWindow(w);
        return 0; // refused while the install runs
    // Clearing g_setup_window makes later setup_log_line calls drop their lines instead of posting
    // to a destroyed window; PostQuitMessage ends the loop in setup_window_run.
    case WM_DESTROY:
        g_setup_window = nullptr;
        g_setup.window = nullptr;
        PostQuitMessage(0);
        return 0;
    // The window takes over the copy setup_log_line made and frees it after appending.
    case kWmLogLine: {
        char* text = reinterpret_cast<char*>(lp);
        if (text != nullptr) {
            append_progress(w, text);
            free(text);
        }
        return 0;
    }
    case kWmFinished:
        // The installer's return value; 0 selects the success text.
        g_setup.result = static_cast<int>(wp);
        g_setup.busy = false;
        EnableWindow(GetDlgItem(w, kIdCancel), TRUE);
        append_progress(w, g_setup.result == 0
                               ? "Done. Tallowguard is now protecting this PC in the background."
                               : "Install did not complete. See the log above.");
        SetFocus(GetDlgItem(w, kIdCancel));
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

// Copies the text because the caller's buffer may not outlive the post; if the post fails the copy
// is freed here, otherwise setup_proc frees it.
void setup_log_line(const char* text)
{
    HWND w = g_setup_window;
    if (w == nullptr || text == nullptr)
        return;
    const size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy == nullptr)
        return;
    memcpy(copy, text, n);
    if (!PostMessageA(w, kWmLogLine, 0, reinterpret_cast<LPARAM>(copy)))
        free(copy);
}

int setup_window_run(SetupInstaller install)
{
    g_setup.busy = false;
    g_setup.started = false;
    // Stays 1 when the window closes before any install finishes.
    g_setup.result = 1;
    g_setup.install = install;
    g_setup.progress.clear();
    HDC dc = GetDC(nullptr);
    g_setup.dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc != nullptr)
        ReleaseDC(nullptr, dc);
    // Below 96 DPI the layout keeps its design size instead of shrinking.
    if (g_setup.dpi < 96)
        g_setup.dpi = 96;
    ui_common_controls_init(ICC_STANDARD_CLASSES);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = setup_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClass;
    RegisterClassA(&wc);
    const DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // Starts from the scaled client area and grows it by caption and border so the client area
    // keeps that size.
    RECT r = {0, 0, scaled(kClientW), scaled(kClientH)};
    AdjustWindowRect(&r, style, FALSE);
    const int ww = r.right - r.left, wh = r.bottom - r.top;
    // Centres the window, clamped to 0 when it is larger than the screen.
    int x = (GetSystemMetrics(SM_CXSCREEN) - ww) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - wh) / 2;
    HWND w = CreateWindowExA(0, kClass, "Tallowguard Setup", style, x < 0 ? 0 : x, y < 0 ? 0 : y,
                             ww, wh, nullptr, nullptr, wc.hInstance, nullptr);
    if (w == nullptr)
        return 1;
    g_setup.window = w;
    // Set only once the window exists; until then setup_log_line drops its lines.
    g_setup_window = w;
    ShowWindow(w, SW_SHOWNORMAL);
    UpdateWindow(w);
    MSG m;
    // Ends on WM_QUIT from WM_DESTROY, or on an error from GetMessageA.
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        // Tab, Enter for Install and Esc for Cancel, as in a dialog.
        if (IsDialogMessageA(w, &m))
            continue;
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    // The fonts are deleted only after the loop, when the controls using them have been destroyed.
    if (g_setup.font != nullptr)
        DeleteObject(g_setup.font);
    if (g_setup.heading_font != nullptr)
        DeleteObject(g_setup.heading_font);
    g_setup.font = g_setup.heading_font = nullptr;
    return g_setup.result;
}
