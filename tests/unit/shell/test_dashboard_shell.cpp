// The dashboard and its windows in a process of their own, for the
// end-to-end UI tests (tests/e2e/test_dashboard.py), and the roles that read
// and press controls nested below a window's own children:
//   dash-host DATA_DIR [--realtime-off] [--exe EXE]
//       points the data paths at DATA_DIR, shows the dashboard and runs a
//       message loop until its host window (class "TgDashHost") gets
//       WM_CLOSE. The host window stands in for the tray window: balloon
//       requests are printed ("balloon\t<title>\t<text>"), WM_APP+16
//       refreshes the dashboard, WM_APP+100 (wParam: row, lParam: 1 to add
//       to the selection) selects a row of the quarantine list, WM_APP+101
//       opens the PIN prompt and prints "pin\t1" or "pin\t0", WM_APP+102
//       shows the dashboard as the tray's "Open Tallowguard" does. With --exe the
//       program's manifest (common controls 6) is activated as the program
//       itself would have it.
//   dash-texts CLASS       one line per control below the window:
//                          id <TAB> UTF-8 text (TAB, CR, LF, '\' escaped)
//   dash-click CLASS ID    posts BM_CLICK to the control ID found at any depth
//   dash-focus CLASS       prints the id of the control with the keyboard
//                          focus in the window's thread (0: none)
//   dash-awareness CLASS   prints the DPI awareness of the window's thread
//                          when it was made (0 unaware, 1 system, 2 per
//                          monitor) and the window's DPI
//   dash-move CLASS X Y    moves the window to X, Y (screen)
//   dash-switch CLASS ID   what assistive technology learns of the button ID
//                          found at any depth: BM_GETCHECK, then through
//                          Active Accessibility its role, state (hex) and
//                          name: check <TAB> role <TAB> state <TAB> name
//   dash-open-time DATA_DIR   prints the milliseconds the dashboard takes to
//                          open (created, shown, painted) and the quarantine
//                          window with every record of DATA_DIR's quarantine.db
#include "shell_test.h"

#include "common/widetext_win32.h"
#include "ui/dashboard_win32.h"
#include "ui/pindialog_win32.h"
#include "ui/quarwin_win32.h"
#include "ui/ui_win32.h"
#include "ui/winkit_win32.h"

#include "cloud/cloud_win32.h"

#include <commctrl.h>
#include <oleacc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr UINT kSelectRow = WM_APP + 100;
constexpr UINT kPinPrompt = WM_APP + 101;
constexpr UINT kShowMain = WM_APP + 102;

LRESULT CALLBACK host_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case TG_WM_BALLOON:
    case TG_WM_ALERT: {
        const char* block = reinterpret_cast<const char*>(lp);
        if (block != nullptr) {
            printf("balloon\t%s\t%s\n", block, block + strlen(block) + 1);
            fflush(stdout);
            free(reinterpret_cast<void*>(lp));
        }
        return 0;
    }
    case TG_WM_REFRESH:
        dashboard_refresh();
        return 0;
    case kSelectRow: {
        HWND q = FindWindowA("TallowguardQuar", nullptr);
        HWND list = q != nullptr ? GetDlgItem(q, 601) : nullptr;
        if (list == nullptr)
            return 0;
        LVITEMW it = {};
        it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        if (lp == 0)
            SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1),
                         reinterpret_cast<LPARAM>(&it));
        it.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list, LVM_SETITEMSTATE, wp, reinterpret_cast<LPARAM>(&it));
        return 0;
    }
    case kPinPrompt: {
        bool ok = pin_prompt(main_window);
        printf("pin\t%d\n", ok ? 1 : 0);
        fflush(stdout);
        return 0;
    }
    case kShowMain:
        dashboard_show();
        return 0;
    case WM_CLOSE:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

// The program's manifest (resource 1 of its file) as this thread's
// activation context: common controls 6, as in the program.
void activate_manifest(const char* exe)
{
    ACTCTXA ctx = {};
    ctx.cbSize = sizeof(ctx);
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = exe;
    ctx.lpResourceName = MAKEINTRESOURCEA(1);
    HANDLE h = CreateActCtxA(&ctx);
    ULONG_PTR cookie = 0;
    if (h != INVALID_HANDLE_VALUE)
        ActivateActCtx(h, &cookie);
}

HWND host_window()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = host_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "TgDashHost";
    RegisterClassA(&wc);
    return CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                           nullptr);
}

void prepare(int argc, char** argv)
{
    use_data_dir(argv[0]);
    // The fleet client's state, as the tray has it loaded.
    cloud_load_state();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--realtime-off") == 0)
            cloud_set_realtime_allowed(0);
        else if (strcmp(argv[i], "--exe") == 0 && i + 1 < argc)
            activate_manifest(argv[++i]);
    }
    ui_dpi_awareness_init();
    ui_common_controls_init(ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES);
}

int dash_host(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    prepare(argc, argv);
    // A top-level (not message-only) window, so that the driver's FindWindow
    // finds it on Windows as well.
    ui_window = host_window();
    if (ui_window == nullptr)
        return 1;
    dashboard_show();
    if (main_window == nullptr)
        return 1;
    printf("ready\n");
    fflush(stdout);
    SetTimer(ui_window, 1, 300000, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (m.message == WM_TIMER && m.hwnd == ui_window)
            break;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
ChildRole dash_host_role("dash-host", dash_host);

HWND find_top(const char* cls)
{
    return FindWindowA(cls, nullptr);
}

struct Find {
    int id;
    HWND found;
};

BOOL CALLBACK find_id(HWND c, LPARAM lp)
{
    Find* f = reinterpret_cast<Find*>(lp);
    if (GetDlgCtrlID(c) == f->id) {
        f->found = c;
        return FALSE;
    }
    return TRUE;
}

// The control whose id is argv[1] in the top window of class argv[0]: 0
// with *out set, or the exit code of the role (2: no such window, 3: no
// such control).
int find_control(char** argv, HWND* out)
{
    HWND w = find_top(argv[0]);
    if (w == nullptr)
        return 2;
    Find f = {atoi(argv[1]), nullptr};
    EnumChildWindows(w, find_id, reinterpret_cast<LPARAM>(&f));
    if (f.found == nullptr)
        return 3;
    *out = f.found;
    return 0;
}

std::string escaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

BOOL CALLBACK print_text(HWND c, LPARAM)
{
    // WM_GETTEXT in its wide form is marshalled between processes whole.
    static wchar_t buf[16384];
    buf[0] = L'\0';
    DWORD_PTR res = 0;
    if (!SendMessageTimeoutW(c, WM_GETTEXT, sizeof(buf) / sizeof(buf[0]),
                             reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, &res))
        buf[0] = L'\0';
    buf[sizeof(buf) / sizeof(buf[0]) - 1] = L'\0';
    std::string utf8;
    wide_to_utf8(buf, &utf8);
    printf("%d\t%s\n", GetDlgCtrlID(c), escaped(utf8).c_str());
    return TRUE;
}

int dash_texts(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    HWND w = find_top(argv[0]);
    if (w == nullptr)
        return 2;
    EnumChildWindows(w, print_text, 0);
    fflush(stdout);
    return 0;
}
ChildRole dash_texts_role("dash-texts", dash_texts);

int dash_click(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    HWND control = nullptr;
    if (int err = find_control(argv, &control))
        return err;
    return PostMessageA(control, BM_CLICK, 0, 0) ? 0 : 1;
}
ChildRole dash_click_role("dash-click", dash_click);

int dash_focus(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    HWND w = find_top(argv[0]);
    if (w == nullptr)
        return 2;
    GUITHREADINFO gi = {};
    gi.cbSize = sizeof(gi);
    int id = 0;
    if (GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &gi) && gi.hwndFocus != nullptr)
        id = GetDlgCtrlID(gi.hwndFocus);
    printf("%d\n", id);
    fflush(stdout);
    return 0;
}
ChildRole dash_focus_role("dash-focus", dash_focus);

int dash_awareness(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    HWND w = find_top(argv[0]);
    if (w == nullptr)
        return 2;
    using ContextFn = HANDLE(WINAPI*)(HWND);
    using AwarenessFn = int(WINAPI*)(HANDLE);
    using DpiFn = UINT(WINAPI*)(HWND);
    HMODULE u = GetModuleHandleA("user32.dll");
    auto context = reinterpret_cast<ContextFn>(
        reinterpret_cast<void*>(GetProcAddress(u, "GetWindowDpiAwarenessContext")));
    auto awareness = reinterpret_cast<AwarenessFn>(
        reinterpret_cast<void*>(GetProcAddress(u, "GetAwarenessFromDpiAwarenessContext")));
    auto dpi =
        reinterpret_cast<DpiFn>(reinterpret_cast<void*>(GetProcAddress(u, "GetDpiForWindow")));
    if (context == nullptr || awareness == nullptr || dpi == nullptr)
        return 4;
    printf("%d %u\n", awareness(context(w)), dpi(w));
    fflush(stdout);
    return 0;
}
ChildRole dash_awareness_role("dash-awareness", dash_awareness);

int dash_move(int argc, char** argv)
{
    if (argc < 3)
        return 1;
    HWND w = find_top(argv[0]);
    if (w == nullptr)
        return 2;
    return SetWindowPos(w, nullptr, atoi(argv[1]), atoi(argv[2]), 0, 0,
                        SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)
               ? 0
               : 1;
}
ChildRole dash_move_role("dash-move", dash_move);

int dash_switch(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    HWND control = nullptr;
    if (int err = find_control(argv, &control))
        return err;
    DWORD_PTR check = 0;
    if (!SendMessageTimeoutW(control, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &check))
        return 4;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IAccessible* acc = nullptr;
    long role = -1, state = -1;
    std::string name;
    if (SUCCEEDED(AccessibleObjectFromWindow(control, static_cast<DWORD>(OBJID_CLIENT),
                                             __uuidof(IAccessible),
                                             reinterpret_cast<void**>(&acc))) &&
        acc != nullptr) {
        VARIANT self, v;
        VariantInit(&self);
        self.vt = VT_I4;
        self.lVal = CHILDID_SELF;
        VariantInit(&v);
        if (SUCCEEDED(acc->get_accRole(self, &v)) && v.vt == VT_I4)
            role = v.lVal;
        VariantClear(&v);
        if (SUCCEEDED(acc->get_accState(self, &v)) && v.vt == VT_I4)
            state = v.lVal;
        VariantClear(&v);
        BSTR bname = nullptr;
        if (SUCCEEDED(acc->get_accName(self, &bname)) && bname != nullptr) {
            wide_to_utf8(bname, &name);
            SysFreeString(bname);
        }
        acc->Release();
    }
    printf("%lu\t%ld\t%lx\t%s\n", static_cast<unsigned long>(check), role,
           static_cast<unsigned long>(state), escaped(name).c_str());
    fflush(stdout);
    CoUninitialize();
    return 0;
}
ChildRole dash_switch_role("dash-switch", dash_switch);

double ms_since(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 /
           static_cast<double>(freq.QuadPart);
}

void pump()
{
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// The baseline: a plain window with as many static labels as the
// dashboard has controls, created, shown and painted the same way.
double baseline_open()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "TgBaseline";
    RegisterClassA(&wc); // the second call fails harmlessly: the class is there
    LARGE_INTEGER t0;
    QueryPerformanceCounter(&t0);
    HWND w = CreateWindowExA(0, "TgBaseline", "Baseline", WS_CAPTION | WS_SYSMENU, 0, 0, 540, 830,
                             nullptr, nullptr, wc.hInstance, nullptr);
    for (int i = 0; i < 48; i++)
        CreateWindowExA(0, "Static", "A label of some length", WS_CHILD | WS_VISIBLE, 10,
                        10 + i * 16, 400, 16, w, nullptr, wc.hInstance, nullptr);
    ShowWindow(w, SW_SHOW);
    UpdateWindow(w);
    pump();
    double ms = ms_since(t0);
    DestroyWindow(w);
    return ms;
}

int dash_open_time(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    prepare(argc, argv);
    // The first window of a process pays for loading fonts and classes;
    // the baseline is the second, so that the dashboard is measured against
    // a warm process and still pays its own first-use costs.
    baseline_open();
    double base = baseline_open();
    LARGE_INTEGER t0;
    QueryPerformanceCounter(&t0);
    dashboard_show();
    UpdateWindow(main_window);
    pump();
    double dash = ms_since(t0);
    QueryPerformanceCounter(&t0);
    quarantine_window_open(main_window);
    HWND q = FindWindowA("TallowguardQuar", nullptr);
    if (q != nullptr)
        UpdateWindow(q);
    pump();
    double quar = ms_since(t0);
    // Scrolling to the end of the list: the rows shown are asked for then.
    QueryPerformanceCounter(&t0);
    HWND list = q != nullptr ? GetDlgItem(q, 601) : nullptr;
    int rows = list != nullptr ? static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)) : 0;
    if (rows > 0) {
        SendMessageW(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(rows - 1), FALSE);
        UpdateWindow(list);
        pump();
    }
    double scroll = ms_since(t0);
    printf("baseline_ms %.1f\ndashboard_ms %.1f\nquarantine_ms %.1f\nquarantine_rows %d\n"
           "scroll_end_ms %.1f\n",
           base, dash, quar, rows, scroll);
    fflush(stdout);
    return main_window != nullptr && q != nullptr ? 0 : 1;
}
ChildRole dash_open_time_role("dash-open-time", dash_open_time);

} // namespace
