// Child roles that drive the program's windows from another process without
// a mouse, for the end-to-end UI tests (tests/e2e/uiharness.py):
//   ui-post CLASS MSG WPARAM LPARAM   post a message to the window of CLASS
//   ui-click CLASS ID                 press the button ID of that window
//   ui-settext CLASS ID TEXT          set the text of the control ID
//   ui-controls CLASS                 print the window and every control
//   ui-key CLASS ID VK                a key press (WM_KEYDOWN, WM_KEYUP) on
//                                     the control ID (0: the window)
//   ui-foreground                     print the foreground window's class,
//                                     title and outer rectangle
//   fullscreen SECONDS                show a full-screen window in front
//   desktop-start CMDLINE             start a program as a double-click on
//                                     the desktop would (no console, no
//                                     standard handles), wait for it and
//                                     exit with its exit code
// A window of CLASS is looked for among the top-level windows first, then
// among the message-only ones (the tray and the notifier). Numbers may be
// written in decimal or 0x hex. Exit code 0 when it was done, 2 when no
// window of the class exists, 3 when the control is missing.
#include "shell_test.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static HWND find_ui_window(const char* cls)
{
    HWND w = FindWindowA(cls, nullptr);
    if (w == nullptr)
        w = FindWindowExA(HWND_MESSAGE, nullptr, cls, nullptr);
    return w;
}

static LONG_PTR number(const char* s)
{
    return static_cast<LONG_PTR>(strtoll(s, nullptr, 0));
}

static int ui_post(int argc, char** argv)
{
    if (argc < 4)
        return 1;
    HWND w = find_ui_window(argv[0]);
    if (w == nullptr)
        return 2;
    return PostMessageA(w, static_cast<UINT>(number(argv[1])), static_cast<WPARAM>(number(argv[2])),
                        static_cast<LPARAM>(number(argv[3])))
               ? 0
               : 1;
}
ChildRole ui_post_role("ui-post", ui_post);

static int ui_click(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    HWND w = find_ui_window(argv[0]);
    if (w == nullptr)
        return 2;
    HWND c = GetDlgItem(w, static_cast<int>(number(argv[1])));
    if (c == nullptr)
        return 3;
    // Posted: a click that opens a modal loop must not hold this process.
    return PostMessageA(c, BM_CLICK, 0, 0) ? 0 : 1;
}
ChildRole ui_click_role("ui-click", ui_click);

static int ui_settext(int argc, char** argv)
{
    if (argc < 3)
        return 1;
    HWND w = find_ui_window(argv[0]);
    if (w == nullptr)
        return 2;
    HWND c = GetDlgItem(w, static_cast<int>(number(argv[1])));
    if (c == nullptr)
        return 3;
    DWORD_PTR res = 0;
    return SendMessageTimeoutA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[2]),
                               SMTO_ABORTIFHUNG, 5000, &res)
               ? 0
               : 1;
}
ChildRole ui_settext_role("ui-settext", ui_settext);

// Posted into the window's queue, where its message loop sees it as it
// would see a typed key (dialog keys: Tab, Enter, Esc).
static int ui_key(int argc, char** argv)
{
    if (argc < 3)
        return 1;
    HWND w = find_ui_window(argv[0]);
    if (w == nullptr)
        return 2;
    const int id = static_cast<int>(number(argv[1]));
    HWND target = id == 0 ? w : GetDlgItem(w, id);
    if (target == nullptr)
        return 3;
    const WPARAM vk = static_cast<WPARAM>(number(argv[2]));
    const UINT scan = MapVirtualKeyA(static_cast<UINT>(vk), MAPVK_VK_TO_VSC);
    const LPARAM down = 1 | (static_cast<LPARAM>(scan) << 16);
    const LPARAM up = down | (static_cast<LPARAM>(3) << 30);
    return PostMessageA(target, WM_KEYDOWN, vk, down) && PostMessageA(target, WM_KEYUP, vk, up) ? 0
                                                                                                : 1;
}
ChildRole ui_key_role("ui-key", ui_key);

// Text with TAB, CR, LF and backslash written as escapes: one record a line.
static std::string escaped(const char* s)
{
    std::string out;
    for (; *s; s++) {
        switch (*s) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += *s;
        }
    }
    return out;
}

static std::string text_of(HWND w)
{
    // WM_GETTEXT is marshalled between processes; GetWindowText of another
    // process's control would give only its caption, not an edit box's text.
    char buf[16384] = "";
    DWORD_PTR res = 0;
    if (!SendMessageTimeoutA(w, WM_GETTEXT, sizeof(buf), reinterpret_cast<LPARAM>(buf),
                             SMTO_ABORTIFHUNG, 5000, &res))
        buf[0] = '\0';
    buf[sizeof(buf) - 1] = '\0';
    return escaped(buf);
}

struct ControlsCtx {
    HWND top;
};

static BOOL CALLBACK print_control(HWND c, LPARAM lp)
{
    const ControlsCtx* ctx = reinterpret_cast<const ControlsCtx*>(lp);
    HWND parent = GetParent(c);
    char cls[128] = "";
    GetClassNameA(c, cls, sizeof(cls));
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
    LONG style = GetWindowLongA(c, GWL_STYLE);
    printf("control\t%p\t%p\t%s\t%d\t0x%08lx\t%d\t%d\t%ld\t%ld\t%ld\t%ld\t%s\n",
           static_cast<void*>(c), static_cast<void*>(parent == ctx->top ? nullptr : parent), cls,
           GetDlgCtrlID(c), static_cast<unsigned long>(style), IsWindowVisible(c) ? 1 : 0,
           IsWindowEnabled(c) ? 1 : 0, r.left, r.top, r.right - r.left, r.bottom - r.top,
           text_of(c).c_str());
    return TRUE;
}

// window <TAB> class <TAB> title <TAB> x y w h (outer, screen) <TAB> client
// origin x y (screen) <TAB> client w h <TAB> visible; then one line a control
// (descendants too): handle, parent handle (0 for the window itself), class,
// id, style, visible, enabled, x y w h within the parent's client area, text.
static int ui_controls(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    HWND w = find_ui_window(argv[0]);
    if (w == nullptr)
        return 2;
    char cls[128] = "";
    GetClassNameA(w, cls, sizeof(cls));
    RECT r, cr;
    GetWindowRect(w, &r);
    GetClientRect(w, &cr);
    POINT origin = {0, 0};
    ClientToScreen(w, &origin);
    printf("window\t%s\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%d\n", cls, text_of(w).c_str(),
           r.left, r.top, r.right - r.left, r.bottom - r.top, origin.x, origin.y, cr.right,
           cr.bottom, IsWindowVisible(w) ? 1 : 0);
    ControlsCtx ctx = {w};
    EnumChildWindows(w, print_control, reinterpret_cast<LPARAM>(&ctx));
    fflush(stdout);
    return 0;
}
ChildRole ui_controls_role("ui-controls", ui_controls);

static int ui_foreground(int, char**)
{
    HWND w = GetForegroundWindow();
    if (w == nullptr)
        return 2;
    char cls[128] = "";
    GetClassNameA(w, cls, sizeof(cls));
    RECT r = {};
    GetWindowRect(w, &r);
    printf("%s\t%s\t%ld\t%ld\t%ld\t%ld\n", cls, text_of(w).c_str(), r.left, r.top, r.right - r.left,
           r.bottom - r.top);
    fflush(stdout);
    return 0;
}
ChildRole ui_foreground_role("ui-foreground", ui_foreground);

static LRESULT CALLBACK fullscreen_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_CLOSE) {
        DestroyWindow(w);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

// A window of another process that covers the whole primary screen, as a
// game or a presentation would, until WM_CLOSE or SECONDS have passed.
static int fullscreen(int argc, char** argv)
{
    const UINT seconds = argc >= 1 ? static_cast<UINT>(number(argv[0])) : 60;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = fullscreen_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = "TgTestFullscreen";
    RegisterClassA(&wc);
    HWND w = CreateWindowExA(WS_EX_TOPMOST, wc.lpszClassName, "Full screen", WS_POPUP | WS_VISIBLE,
                             0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                             nullptr, nullptr, wc.hInstance, nullptr);
    if (w == nullptr)
        return 1;
    SetForegroundWindow(w);
    SetTimer(w, 1, seconds * 1000, nullptr);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        if (m.message == WM_TIMER && m.hwnd == w)
            DestroyWindow(w);
        DispatchMessageA(&m);
    }
    return 0;
}
ChildRole fullscreen_role("fullscreen", fullscreen);

// Under Wine a program started from a Linux shell always has standard
// handles (the shell's files), which the program takes for a console; one
// started here has none, as after a double-click in Explorer.
static int desktop_start(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
    PROCESS_INFORMATION pi{};
    std::string cmd = argv[0];
    std::vector<char> buf(cmd.begin(), cmd.end());
    buf.push_back('\0');
    if (!CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                        nullptr, &si, &pi))
        return 98;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 97;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}
ChildRole desktop_start_role("desktop-start", desktop_start);
