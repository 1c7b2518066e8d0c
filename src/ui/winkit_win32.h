// What the dashboard and its windows share: colours, DPI scaling, fonts per
// DPI, wide text from UTF-8, keyboard navigation for windows that are not
// dialogs, fitting a window into its monitor's work area, and the drawing of
// owner-drawn buttons. UI thread only.
#pragma once

#include "common/win.h"

#include <string>

// Colours (COLORREF).
constexpr COLORREF kUiBackground = 0x120B07;
constexpr COLORREF kUiAccent = 0xFFE500;
constexpr COLORREF kUiCard = 0x1D130D;
constexpr COLORREF kUiBorder = 0x34241A;
constexpr COLORREF kUiText = 0xFAF0E8;
constexpr COLORREF kUiMuted = 0xA38F80;
constexpr COLORREF kUiWarning = 0x20B0FF;
constexpr COLORREF kUiTrackOff = 0x5A4C46;
constexpr COLORREF kUiKnobBorder = 0xD7CDC8;

// WM_DPICHANGED, for SDK headers that target older Windows.
constexpr UINT kUiWmDpiChanged = 0x02E0;

// The brushes of the background and the cards, kept for the process.
HBRUSH ui_background_brush();
HBRUSH ui_card_brush();

// The DPI a window is shown at (its monitor's under per-monitor awareness,
// else the system's); 96 when nothing answers.
UINT ui_window_dpi(HWND w);
// The DPI of a monitor (the system's DPI where the per-monitor query is
// missing).
UINT ui_monitor_dpi(HMONITOR m);
// Declares the process per-monitor DPI aware at run time, for programs
// whose manifest does not (the test programs); false when refused or
// unavailable (the manifest has then already decided).
bool ui_dpi_awareness_init();
// Loads the common controls (comctl32) on first use and registers the
// window classes `classes` (ICC_* flags); false when they are missing.
bool ui_common_controls_init(DWORD classes);
// A length in 96-DPI layout units at `dpi`.
inline int ui_scale(int v, UINT dpi)
{
    return MulDiv(v, static_cast<int>(dpi), 96);
}

struct UiFonts {
    UINT dpi;
    HFONT normal;     // Segoe UI 9 pt
    HFONT bold;       // Segoe UI 11 pt bold
    HFONT heading;    // Segoe UI 18 pt bold
    HFONT section;    // Segoe UI 8 pt bold
    HFONT mono;       // Consolas 15 pt bold: the statistics values
    HFONT small_mono; // Consolas 9 pt: the recent scans
};
// The fonts for `dpi`, created on first use and kept for the process.
const UiFonts& ui_fonts(UINT dpi);

// Sets a window's text from UTF-8 (only when it differs, so that refreshes
// do not flicker).
void ui_set_text(HWND w, const char* utf8);
// A window's text as UTF-8 (what tests read back), or its ANSI form.
std::string ui_text_utf8(HWND w);
std::string ui_text_ansi(HWND w);

// Registers a window class of ours once (arrow cursor; a dark background
// brush when `dark`). True when it is registered now or was already.
bool ui_register_class(const char* name, WNDPROC proc, bool dark);

// Keyboard for a top-level window of ours, once its controls exist: Tab and
// Shift+Tab move between controls, Enter presses the focused button or
// sends IDOK (the window's default action), Esc sends IDCANCEL, Alt+letter
// presses the button with that mnemonic (or focuses the control after a
// label with it). Works with any message loop.
void ui_keyboard_attach(HWND top);

// The window rectangle for a client area of cx by cy (already scaled) on
// monitor `m`: centred in its work area, and no larger than it. *cut is set
// when the height had to be reduced (the content then scrolls); cy_out
// receives the client height that fits.
RECT ui_fit_window(DWORD style, DWORD ex_style, int cx, int cy, HMONITOR m, UINT dpi, bool* cut,
                   int* cy_out);

// Draws an owner-drawn push button: rounded, accent-filled when `primary`,
// else a card with a border; pressed, disabled and focused states shown
// (a focus rectangle while it has the keyboard focus). The label is the
// button's own window text, with its mnemonic underlined.
void ui_draw_button(const DRAWITEMSTRUCT* di, bool primary, UINT dpi);

// Creates a child control with our font for `dpi`; position in layout units
// scaled by the caller.
HWND ui_child(HWND parent, const char* cls, const char* utf8_text, DWORD style, int id, HFONT font);

// One control's place in 96-DPI layout units.
struct UiPlace {
    int id;
    int x, y, w, h;
};
// Moves and sizes the controls of `parent` by the table at `dpi`.
void ui_layout(HWND parent, const UiPlace* places, size_t count, UINT dpi);

// Creates a top-level window of one of our classes with a client area of
// cx by cy layout units at the DPI of the monitor of `owner` (the primary
// when null), centred in that monitor's work area and fitted into it.
// *dpi receives the DPI used. Null on failure.
HWND ui_create_top(const wchar_t* cls, const wchar_t* title, DWORD style, int cx, int cy,
                   HWND owner, UINT* dpi);
// Sizes an existing top-level window again for `dpi` (after WM_DPICHANGED).
void ui_refit_top(HWND w, int cx, int cy, UINT dpi);

// Turns visual styles off for one control, so that the colours we give
// check boxes and labels on the dark background apply.
void ui_plain_theme(HWND w);

// The colours of a label or check box on the dark background (the
// WM_CTLCOLORSTATIC answer); `muted` for secondary text.
LRESULT ui_color_label(HDC dc, COLORREF text);

// Call first from a top-level window procedure of ours: remembers the
// focused control when the window is deactivated and gives the focus back
// to it (or to the first control in Tab order) when the window itself gets
// the focus, as dialogs do. True when the message was handled.
bool ui_focus_message(HWND top, UINT msg, WPARAM wp);
// Gives `control` the focus now and whenever `top` gets it back.
void ui_focus_set(HWND top, HWND control);
