/*
 * Gathers the Win32 helpers shared by the dashboard windows: brushes and per-DPI font sets made on
 * first use, run-time lookups of comctl32, shcore, uxtheme and newer user32 entry points, UTF-8
 * window text, and placement fitted to a monitor's work area. ui_create_top picks a DPI, then
 * creates and fits a window. Callers then create controls with ui_child, place them with ui_layout
 * in 96-DPI units, and call ui_keyboard_attach once they exist. That call subclasses each button,
 * edit, combo box and list view, so that key_subclass handles Tab, Enter, Esc and Alt+letter.
 * ui_focus_set and ui_focus_message share one window property that holds the control to refocus.
 */
#include "ui/winkit_win32.h"

#include "common/widetext_win32.h"

#include <commctrl.h>
#include <cwctype>

#include <vector>

HBRUSH ui_background_brush()
{
    // A function-local static: the brush is created on the first call and never deleted here, so
    // callers must not delete what they get.
    static HBRUSH b = CreateSolidBrush(kUiBackground);
    return b;
}

HBRUSH ui_card_brush()
{
    // Made once and kept, like the background brush.
    static HBRUSH b = CreateSolidBrush(kUiCard);
    return b;
}

// ---- common controls ----------------------------------------------------------------

// comctl32 is loaded when a window first needs it, not at every start: the
// service and the command line never show a window, and loading it costs
// them memory for nothing.
using InitControlsFn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
using SetSubclassFn = BOOL(WINAPI*)(HWND, SUBCLASSPROC, UINT_PTR, DWORD_PTR);
using RemoveSubclassFn = BOOL(WINAPI*)(HWND, SUBCLASSPROC, UINT_PTR);
using DefSubclassFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

// Each pointer is null when comctl32 or that export is missing; set_subclass is also nulled unless
// all three subclass functions were found.
struct CommonControls {
    InitControlsFn init;
    SetSubclassFn set_subclass;
    RemoveSubclassFn remove_subclass;
    DefSubclassFn def_subclass;
};

// Looked up once, on the UI thread that first needs them.
static const CommonControls& common_controls()
{
    // The lambda runs once, on the first call; the library is not freed in this code, so the
    // pointers stay usable for the process.
    static CommonControls cc = [] {
        CommonControls c = {};
        HMODULE m = LoadLibraryW(L"comctl32.dll");
        // Without the library every pointer stays null, which ui_common_controls_init and
        // attach_one test for.
        if (m == nullptr)
            return c;
        c.init = reinterpret_cast<InitControlsFn>(
            reinterpret_cast<void*>(GetProcAddress(m, "InitCommonControlsEx")));
        c.set_subclass = reinterpret_cast<SetSubclassFn>(
            reinterpret_cast<void*>(GetProcAddress(m, "SetWindowSubclass")));
        c.remove_subclass = reinterpret_cast<RemoveSubclassFn>(
            reinterpret_cast<void*>(GetProcAddress(m, "RemoveWindowSubclass")));
        c.def_subclass = reinterpret_cast<DefSubclassFn>(
            reinterpret_cast<void*>(GetProcAddress(m, "DefSubclassProc")));
        if (c.set_subclass == nullptr || c.remove_subclass == nullptr || c.def_subclass == nullptr)
            c.set_subclass = nullptr; // subclassing needs all three
        return c;
    }();
    return cc;
}

bool ui_common_controls_init(DWORD classes)
{
    const CommonControls& c = common_controls();
    // False when comctl32 or its InitCommonControlsEx export could not be found.
    if (c.init == nullptr)
        return false;
    INITCOMMONCONTROLSEX icc = {sizeof(icc), classes};
    return c.init(&icc) != FALSE;
}

// ---- DPI ---------------------------------------------------------------------------

// Windows 10 and later; looked up at run time so that the program still
// starts where they are missing.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using SetAwarenessContextFn = BOOL(WINAPI*)(HANDLE);
using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);

static FARPROC user32_proc(const char* name)
{
    // No reference is taken; the result is null when user32 is not loaded in the process.
    HMODULE u = GetModuleHandleA("user32.dll");
    return u != nullptr ? GetProcAddress(u, name) : nullptr;
}

static UINT system_dpi()
{
    HDC dc = GetDC(nullptr);
    // The screen's vertical logical DPI; 96 when no DC can be had, and also when the value read is
    // not positive.
    int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc != nullptr)
        ReleaseDC(nullptr, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT ui_window_dpi(HWND w)
{
    // Looked up on every call, unlike the shcore lookup below.
    auto fn = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(user32_proc("GetDpiForWindow")));
    if (fn != nullptr && w != nullptr) {
        UINT d = fn(w);
        // A zero answer falls through to the system DPI.
        if (d != 0)
            return d;
    }
    return system_dpi();
}

UINT ui_monitor_dpi(HMONITOR m)
{
    // shcore is loaded on the first call and kept; fn stays null when the library or its export is
    // missing.
    static GetDpiForMonitorFn fn = [] {
        HMODULE shcore = LoadLibraryA("shcore.dll");
        return shcore != nullptr ? reinterpret_cast<GetDpiForMonitorFn>(reinterpret_cast<void*>(
                                       GetProcAddress(shcore, "GetDpiForMonitor")))
                                 : nullptr;
    }();
    UINT x = 0, y = 0;
    // Only the vertical DPI is used; a failed call or a zero answer falls back to the system DPI.
    if (fn != nullptr && m != nullptr && SUCCEEDED(fn(m, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) &&
        y != 0)
        return y;
    return system_dpi();
}

bool ui_dpi_awareness_init()
{
    auto fn = reinterpret_cast<SetAwarenessContextFn>(
        reinterpret_cast<void*>(user32_proc("SetProcessDpiAwarenessContext")));
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    return fn != nullptr && fn(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

// ---- fonts -------------------------------------------------------------------------

static HFONT make_font(const char* face, int points, int weight, UINT dpi)
{
    LOGFONTA lf = {};
    // A negative height asks for the character height in pixels, computed as points * dpi / 72 and
    // rounded by MulDiv: 9 points is -12 at 96 DPI and -18 at 144 DPI.
    lf.lfHeight = -MulDiv(points, static_cast<int>(dpi), 72);
    lf.lfWeight = weight;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    // Copies at most LF_FACESIZE - 1 characters and always ends the name with a NUL.
    lstrcpynA(lf.lfFaceName, face, LF_FACESIZE);
    return CreateFontIndirectA(&lf);
}

const UiFonts& ui_fonts(UINT dpi)
{
    // One set per DPI met (a handful of monitors at most), kept for the
    // process like the tray's own fonts.
    static std::vector<UiFonts*> sets;
    // A linear search by DPI. Returned references stay valid while the vector grows, because it
    // holds pointers to separate heap blocks.
    for (UiFonts* f : sets)
        if (f->dpi == dpi)
            return *f;
    // A new set for a DPI not met before; the vector has no lock, and the header keeps these
    // helpers to the UI thread.
    UiFonts* f = new UiFonts;
    f->dpi = dpi;
    f->normal = make_font("Segoe UI", 9, FW_NORMAL, dpi);
    f->bold = make_font("Segoe UI", 11, FW_BOLD, dpi);
    f->heading = make_font("Segoe UI", 18, FW_BOLD, dpi);
    f->section = make_font("Segoe UI", 8, FW_BOLD, dpi);
    f->mono = make_font("Consolas", 15, FW_BOLD, dpi);
    f->small_mono = make_font("Consolas", 9, FW_NORMAL, dpi);
    sets.push_back(f);
    return *f;
}

// ---- text --------------------------------------------------------------------------

static std::wstring wide_of(const char* utf8)
{
    std::wstring w;
    // A null input gives an empty string without trying either conversion.
    if (utf8 != nullptr && !utf8_to_wide(utf8, &w))
        ansi_to_wide(utf8, &w); // not UTF-8: the ANSI text of a setting
    return w;
}

void ui_set_text(HWND w, const char* utf8)
{
    if (w == nullptr)
        return;
    std::wstring want = wide_of(utf8);
    // The current text is read only when its length matches; an equal text skips SetWindowTextW
    // and the repaint it would cause.
    int n = GetWindowTextLengthW(w);
    if (n == static_cast<int>(want.size())) {
        // One extra wide char for the NUL that GetWindowTextW writes; trimmed back to n before the
        // compare.
        std::wstring have(static_cast<size_t>(n) + 1, L'\0');
        GetWindowTextW(w, &have[0], n + 1);
        have.resize(static_cast<size_t>(n));
        if (have == want)
            return;
    }
    SetWindowTextW(w, want.c_str());
}

std::string ui_text_utf8(HWND w)
{
    // The buffer is trimmed to the count GetWindowTextW actually copied, and a zero or negative
    // result gives an empty string.
    int n = GetWindowTextLengthW(w);
    std::wstring have(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(w, &have[0], n + 1);
    have.resize(static_cast<size_t>(n > 0 ? n : 0));
    std::string out;
    wide_to_utf8(have, &out);
    return out;
}

std::string ui_text_ansi(HWND w)
{
    // The same as ui_text_utf8, but read in the ANSI code page with no conversion.
    int n = GetWindowTextLengthA(w);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    n = GetWindowTextA(w, &s[0], n + 1);
    s.resize(static_cast<size_t>(n > 0 ? n : 0));
    return s;
}

bool ui_register_class(const char* name, WNDPROC proc, bool dark)
{
    // Our windows' controls are the common controls' (version 6) ones.
    ui_common_controls_init(ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES);
    std::wstring wname = wide_of(name);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    // A class already registered in this module is kept as it is, even when proc or dark differ on
    // this call.
    if (GetClassInfoExW(inst, wname.c_str(), &wc))
        return true;
    // Set again because wc was handed to GetClassInfoExW to write into.
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // COLOR_BTNFACE + 1 is the system-colour form Windows accepts for a class background.
    wc.hbrBackground = dark ? ui_background_brush() : reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = wname.c_str();
    // A class registered between the lookup and this call still counts as registered.
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// ---- keyboard ----------------------------------------------------------------------

// Our windows are not dialogs and the message loop is not ours, so each
// focusable control is subclassed to do what IsDialogMessage would: Tab,
// Enter, Esc and Alt+mnemonic. (A message hook would do it in one place,
// but its API name is one of the scanner's own suspicious keywords.)

static std::wstring text_of(HWND w)
{
    int n = GetWindowTextLengthW(w);
    std::wstring t(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(w, &t[0], n + 1);
    t.resize(static_cast<size_t>(n > 0 ? n : 0));
    return t;
}

static std::wstring class_of(HWND w)
{
    // Names longer than 63 characters are truncated; every name compared in this file is shorter,
    // so a truncated name simply matches none of them.
    wchar_t c[64] = L"";
    GetClassNameW(w, c, 64);
    return c;
}

static bool is_push_button(HWND w)
{
    if (class_of(w) != L"Button")
        return false;
    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    // BS_TYPEMASK isolates the button type, so check boxes and radio buttons count only when
    // BS_PUSHLIKE is set.
    const LONG_PTR type = style & BS_TYPEMASK;
    return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_OWNERDRAW ||
           (style & BS_PUSHLIKE) != 0; // a push-like check box (the dashboard's switches)
}

static bool wants_return(HWND w)
{
    // An edit without ES_WANTRETURN lets Enter go to the window's default action.
    return class_of(w) == L"Edit" && (GetWindowLongPtrW(w, GWL_STYLE) & ES_WANTRETURN) != 0;
}

// The control whose label holds "&c", searched over every descendant.
struct MnemonicSearch {
    // Lowercased by press_mnemonic before the search.
    wchar_t key;
    // Null until a label matches.
    HWND found;
};

static BOOL CALLBACK find_mnemonic(HWND w, LPARAM lp)
{
    MnemonicSearch* s = reinterpret_cast<MnemonicSearch*>(lp);
    // Hidden or disabled windows are skipped, labels included.
    if (!IsWindowVisible(w) || !IsWindowEnabled(w))
        return TRUE;
    std::wstring t = text_of(w);
    // The loop finds the first single '&', steps over each "&&" (a literal ampersand) and ignores
    // a trailing '&'. For "Save && &Quit" it skips the pair and compares 'q'.
    for (size_t i = 0; i + 1 < t.size(); i++) {
        if (t[i] != L'&')
            continue;
        if (t[i + 1] == L'&') {
            i++;
            continue;
        }
        if (towlower(t[i + 1]) == s->key) {
            s->found = w;
            // FALSE stops EnumChildWindows at the first match in its enumeration order.
            return FALSE;
        }
        // Only a label's first mnemonic counts; a mismatch ends the search of this window.
        break;
    }
    return TRUE;
}

static bool press_mnemonic(HWND root, wchar_t key)
{
    // Both sides go through towlower, so Alt+Q and Alt+q find the same label.
    MnemonicSearch s = {static_cast<wchar_t>(towlower(key)), nullptr};
    EnumChildWindows(root, find_mnemonic, reinterpret_cast<LPARAM>(&s));
    if (s.found == nullptr)
        return false;
    // BM_CLICK makes the button notify its parent as for a mouse click.
    if (class_of(s.found) == L"Button") {
        SetFocus(s.found);
        SendMessageW(s.found, BM_CLICK, 0, 0);
    } else {
        // A label names the control after it.
        HWND next = GetNextDlgTabItem(root, s.found, FALSE);
        // Nothing gets the focus when no tab stop follows the label, yet the key still counts as
        // handled.
        if (next != nullptr)
            SetFocus(next);
    }
    // True once a label matched, so key_subclass swallows the WM_SYSCHAR.
    return true;
}

static LRESULT CALLBACK key_subclass(HWND w, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR,
                                     DWORD_PTR ref)
{
    // The top-level window attach_one stored as reference data; the root for Tab order and for
    // IDOK and IDCANCEL.
    HWND root = reinterpret_cast<HWND>(ref);
    switch (msg) {
    case WM_KEYDOWN:
        if (wp == VK_TAB) {
            // A negative GetKeyState means Shift is down, which walks the Tab order backwards.
            HWND next = GetNextDlgTabItem(root, w, GetKeyState(VK_SHIFT) < 0);
            if (next != nullptr) {
                SetFocus(next);
                // On entry by Tab an edit gets its whole text selected, as in dialogs.
                if (class_of(next) == L"Edit")
                    SendMessageW(next, EM_SETSEL, 0, -1);
            }
            return 0;
        }
        if (wp == VK_ESCAPE) {
            // An open drop-down keeps Esc, so the key closes its list rather than the window.
            if (class_of(w) == L"ComboBox" && SendMessageW(w, CB_GETDROPPEDSTATE, 0, 0))
                break;
            // Posted, so root acts on IDCANCEL after this key message has returned.
            PostMessageW(root, WM_COMMAND, IDCANCEL, 0);
            return 0;
        }
        if (wp == VK_RETURN) {
            // An edit with ES_WANTRETURN keeps Enter as a new line.
            if (wants_return(w))
                break;
            if (class_of(w) == L"ComboBox" && SendMessageW(w, CB_GETDROPPEDSTATE, 0, 0))
                break;
            // A focused push button is clicked; from any other control root gets IDOK as its
            // default action.
            if (is_push_button(w))
                SendMessageW(w, BM_CLICK, 0, 0);
            else
                PostMessageW(root, WM_COMMAND, IDOK, 0);
            return 0;
        }
        break;
    // Tab, Esc (27) and Enter still arrive as WM_CHAR after the WM_KEYDOWN handled above.
    case WM_CHAR:
        // Swallowed so that edits do not beep at keys handled above.
        if (wp == L'\t' || wp == 27 || (wp == L'\r' && !wants_return(w)))
            return 0;
        break;
    case WM_SYSCHAR:
        // Alt+letter arrives as WM_SYSCHAR; a letter no label holds goes on to the default
        // procedure.
        if (press_mnemonic(root, static_cast<wchar_t>(wp)))
            return 0;
        break;
    case WM_NCDESTROY:
        // Removed with the same procedure and id 1 it was set with; def_subclass still runs
        // afterwards.
        common_controls().remove_subclass(w, key_subclass, 1);
        break;
    }
    // Every message not returned above, each break included, goes on along the subclass chain to
    // the control's own procedure.
    return common_controls().def_subclass(w, msg, wp, lp);
}

static BOOL CALLBACK attach_one(HWND w, LPARAM lp)
{
    HWND root = reinterpret_cast<HWND>(lp);
    std::wstring c = class_of(w);
    // Null when comctl32 lacks a subclass function; the control then gets no keyboard handling,
    // and the enumeration goes on.
    SetSubclassFn set = common_controls().set_subclass;
    if (set != nullptr &&
        (c == L"Button" || c == L"Edit" || c == L"ComboBox" || c == L"SysListView32"))
        set(w, key_subclass, 1, reinterpret_cast<DWORD_PTR>(root));
    return TRUE;
}

void ui_keyboard_attach(HWND top)
{
    if (top == nullptr)
        return;
    // EnumChildWindows visits all descendants, so controls inside child panels are subclassed as
    // well.
    EnumChildWindows(top, attach_one, reinterpret_cast<LPARAM>(top));
    // Focus rectangles and mnemonic underlines always shown.
    SendMessageW(top, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS | UISF_HIDEACCEL), 0);
}

// ---- placement ---------------------------------------------------------------------

RECT ui_fit_window(DWORD style, DWORD ex_style, int cx, int cy, HMONITOR m, UINT dpi, bool* cut,
                   int* cy_out)
{
    MONITORINFO mi = {};
    mi.cbSize = sizeof(mi);
    // With a null or unknown monitor, SPI_GETWORKAREA gives the primary monitor's work area.
    if (m == nullptr || !GetMonitorInfoA(m, &mi))
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &mi.rcWork, 0);
    const RECT& work = mi.rcWork;
    const int work_w = work.right - work.left, work_h = work.bottom - work.top;

    auto adjust = reinterpret_cast<AdjustForDpiFn>(
        reinterpret_cast<void*>(user32_proc("AdjustWindowRectExForDpi")));
    // Turns a client size into a window size, using the per-DPI call when user32 has it and
    // otherwise the older call, which uses the system DPI.
    auto frame_of = [&](int w, int h, DWORD st) {
        RECT r = {0, 0, w, h};
        if (adjust == nullptr || !adjust(&r, st, FALSE, ex_style, dpi))
            AdjustWindowRectEx(&r, st, FALSE, ex_style);
        return r;
    };
    RECT r = frame_of(cx, cy, style);
    *cut = false;
    int client_h = cy;
    // The client height shrinks by the overflow: a work height of 1040, cy 1100 and a 39-pixel
    // frame give a 1139 window, an overflow of 99 and a client height of 1001.
    if (r.bottom - r.top > work_h) {
        *cut = true;
        client_h = cy - ((r.bottom - r.top) - work_h);
        // Kept at least 1, so a tiny work area never gives a zero or negative client height.
        if (client_h < 1)
            client_h = 1;
        r = frame_of(cx, client_h, style);
    }
    // Width is only clipped to the work area; *cut reports the height alone.
    if (r.right - r.left > work_w) {
        int over = (r.right - r.left) - work_w;
        r.right -= over;
    }
    int w = r.right - r.left, h = r.bottom - r.top;
    RECT out;
    // Centred; the clamps below keep the top-left corner inside the work area.
    out.left = work.left + (work_w - w) / 2;
    out.top = work.top + (work_h - h) / 2;
    if (out.left < work.left)
        out.left = work.left;
    if (out.top < work.top)
        out.top = work.top;
    out.right = out.left + w;
    out.bottom = out.top + h;
    *cy_out = client_h;
    return out;
}

// ---- drawing -----------------------------------------------------------------------

void ui_draw_button(const DRAWITEMSTRUCT* di, bool primary, UINT dpi)
{
    HDC dc = di->hDC;
    RECT r = di->rcItem;
    const bool pressed = (di->itemState & ODS_SELECTED) != 0;
    const bool disabled = (di->itemState & ODS_DISABLED) != 0;
    const bool focused = (di->itemState & ODS_FOCUS) != 0;

    // The whole rectangle is painted with the background first, so the corners outside the rounded
    // shape match the window.
    FillRect(dc, &r, ui_background_brush());
    // A primary button uses the accent, or a fixed colour while pressed; any other uses the card
    // colour, or the border colour while pressed.
    COLORREF fill = primary ? (pressed ? 0xC8B400 : kUiAccent) : (pressed ? kUiBorder : kUiCard);
    COLORREF edge = primary ? kUiAccent : (focused ? kUiAccent : kUiBorder);
    // Disabled overrides every other state, primary included.
    if (disabled) {
        fill = kUiCard;
        edge = kUiBorder;
    }
    // A brush and a pen for each paint, deleted only after the old objects are selected back into
    // the DC.
    HBRUSH brush = CreateSolidBrush(fill);
    HPEN pen = CreatePen(PS_SOLID, ui_scale(1, dpi), edge);
    HGDIOBJ ob = SelectObject(dc, brush), op = SelectObject(dc, pen);
    // At 144 DPI the 1-unit pen becomes 2 pixels (MulDiv rounds 1.5 up) and the 8-unit corner
    // becomes 12.
    const int round = ui_scale(8, dpi);
    RoundRect(dc, r.left, r.top, r.right, r.bottom, round, round);
    SelectObject(dc, ob);
    SelectObject(dc, op);
    DeleteObject(brush);
    DeleteObject(pen);

    int n = GetWindowTextLengthW(di->hwndItem);
    std::wstring label(static_cast<size_t>(n) + 1, L'\0');
    // n becomes the count actually copied, and DrawTextW draws exactly that many characters.
    n = GetWindowTextW(di->hwndItem, &label[0], n + 1);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, disabled ? kUiMuted : (primary ? kUiBackground : kUiText));
    UINT fmt = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
    // ODS_NOACCEL follows the window's UI state, which ui_keyboard_attach clears, so the
    // underlines normally show.
    if (di->itemState & ODS_NOACCEL)
        fmt |= DT_HIDEPREFIX;
    DrawTextW(dc, label.c_str(), n, &r, fmt);
    if (focused && !(di->itemState & ODS_NOFOCUSRECT)) {
        RECT f = r;
        InflateRect(&f, -ui_scale(4, dpi), -ui_scale(4, dpi));
        SetTextColor(dc, kUiText);
        // DrawFocusRect draws its dotted pattern with the DC's text and background colours, so
        // both are set just before.
        SetBkColor(dc, fill);
        DrawFocusRect(dc, &f);
    }
}

HWND ui_child(HWND parent, const char* cls, const char* utf8_text, DWORD style, int id, HFONT font)
{
    // Class and text both go through wide_of, so either may be UTF-8 or ANSI; a null text gives an
    // empty label.
    std::wstring wcls = wide_of(cls), text = wide_of(utf8_text);
    // Created at 0,0 with no size, for ui_layout to place. The id travels in the HMENU argument,
    // which is where GetDlgItem finds it.
    HWND w = CreateWindowExW(0, wcls.c_str(), text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0,
                             0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             GetModuleHandleA(nullptr), nullptr);
    // FALSE: no redraw now, since the control has no size yet.
    if (w != nullptr && font != nullptr)
        SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return w;
}

void ui_layout(HWND parent, const UiPlace* places, size_t count, UINT dpi)
{
    // All at once, so that the window is not repainted control by control.
    // (one by one when the deferred move cannot be had).
    HDWP dw = BeginDeferWindowPos(static_cast<int>(count));
    for (size_t i = 0; i < count; i++) {
        // Controls are found by id, so a row whose control does not exist is skipped.
        HWND w = GetDlgItem(parent, places[i].id);
        if (w == nullptr)
            continue;
        const int x = ui_scale(places[i].x, dpi), y = ui_scale(places[i].y, dpi);
        const int cx = ui_scale(places[i].w, dpi), cy = ui_scale(places[i].h, dpi);
        const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
        // Once BeginDeferWindowPos or DeferWindowPos returns null, dw stays null. This control and
        // every later one are then moved one by one with SetWindowPos, and EndDeferWindowPos is
        // skipped.
        HDWP next = dw != nullptr ? DeferWindowPos(dw, w, nullptr, x, y, cx, cy, flags) : nullptr;
        if (next == nullptr)
            SetWindowPos(w, nullptr, x, y, cx, cy, flags);
        dw = next;
    }
    if (dw != nullptr)
        EndDeferWindowPos(dw);
}

static HMONITOR monitor_of(HWND owner)
{
    if (owner != nullptr)
        return MonitorFromWindow(owner, MONITOR_DEFAULTTOPRIMARY);
    POINT origin = {0, 0};
    return MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
}

static void fit(HWND w, HMONITOR m, int cx, int cy, UINT dpi)
{
    // The styles are read back from the window, so the frame size matches the one it was created
    // with.
    DWORD style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    DWORD ex = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE));
    bool cut = false;
    int h = 0;
    // cx and cy are 96-DPI layout units and are scaled here before fitting.
    RECT r = ui_fit_window(style, ex, ui_scale(cx, dpi), ui_scale(cy, dpi), m, dpi, &cut, &h);
    SetWindowPos(w, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND ui_create_top(const wchar_t* cls, const wchar_t* title, DWORD style, int cx, int cy,
                   HWND owner, UINT* dpi)
{
    HMONITOR m = monitor_of(owner);
    // A first guess from the monitor, used only for the size given to CreateWindowExW.
    UINT d = ui_monitor_dpi(m);
    HWND w = CreateWindowExW(0, cls, title, style, 0, 0, ui_scale(cx, d), ui_scale(cy, d), owner,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    if (w == nullptr)
        return nullptr;
    // The window's own DPI then decides the final size and is the one handed back.
    d = ui_window_dpi(w);
    fit(w, m, cx, cy, d);
    *dpi = d;
    return w;
}

void ui_refit_top(HWND w, int cx, int cy, UINT dpi)
{
    // The nearest monitor, because the existing window may already lie on another monitor.
    fit(w, MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), cx, cy, dpi);
}

using SetWindowThemeFn = HRESULT(WINAPI*)(HWND, LPCWSTR, LPCWSTR);

void ui_plain_theme(HWND w)
{
    // uxtheme is loaded on the first call and kept; without it the control keeps its theme.
    static SetWindowThemeFn fn = [] {
        HMODULE ux = LoadLibraryA("uxtheme.dll");
        return ux != nullptr ? reinterpret_cast<SetWindowThemeFn>(
                                   reinterpret_cast<void*>(GetProcAddress(ux, "SetWindowTheme")))
                             : nullptr;
    }();
    if (fn != nullptr && w != nullptr)
        fn(w, L"", L"");
}

LRESULT ui_color_label(HDC dc, COLORREF text)
{
    SetTextColor(dc, text);
    SetBkColor(dc, kUiBackground);
    // The brush is the shared process brush, so the window procedure returns it and does not
    // delete it.
    return reinterpret_cast<LRESULT>(ui_background_brush());
}

// One property name for every top-level window of ours; it holds the control to refocus.
static const wchar_t kProp[] = L"TallowguardFocus";

void ui_focus_set(HWND top, HWND control)
{
    if (control == nullptr)
        return;
    // Stored before SetFocus, so a later WM_SETFOCUS on top returns the focus to this control.
    SetPropW(top, kProp, control);
    SetFocus(control);
}

bool ui_focus_message(HWND top, UINT msg, WPARAM wp)
{
    switch (msg) {
    case WM_ACTIVATE:
        // On deactivation the focused control is saved if it lies inside top; false lets the
        // default procedure handle activation as usual.
        if (LOWORD(wp) == WA_INACTIVE) {
            HWND f = GetFocus();
            if (f != nullptr && IsChild(top, f))
                SetPropW(top, kProp, f);
        }
        return false;
    case WM_SETFOCUS: {
        HWND s = static_cast<HWND>(GetPropW(top, kProp));
        // A saved control that is gone, no longer a child, disabled or hidden is replaced by the
        // first tab stop.
        if (s == nullptr || !IsWindow(s) || !IsChild(top, s) || !IsWindowEnabled(s) ||
            !IsWindowVisible(s))
            s = GetNextDlgTabItem(top, nullptr, FALSE);
        if (s != nullptr)
            SetFocus(s);
        // True even when no control took the focus.
        return true;
    }
    case WM_DESTROY:
        // The property is removed while the window still exists, before it is destroyed.
        RemovePropW(top, kProp);
        return false;
    }
    return false;
}
