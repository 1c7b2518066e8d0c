/*
 * Asks for the protection PIN in a modal top-level window and returns whether tamper_pin_verify
 * accepted it. pin_prompt keeps the prompt's state on its own stack and publishes it through
 * g_pin, which the window procedure reads. check_pin, Cancel and closing the window all end the
 * prompt by setting done, and the local loop checks that flag after each message. A second prompt
 * is refused while one is already up.
 */
#include "ui/pindialog_win32.h"

#include "engine/limits.h"
#include "engine/pin_win32.h"
#include "ui/winkit_win32.h"

#include <cstring>

// A modal window of its own: the owner is disabled while it is up and the
// prompt runs its own message loop until the PIN is accepted or the user
// gives up. Three wrong PINs refuse.
constexpr int kIdPrompt = 301, kIdEdit = 302, kIdMessage = 303;
constexpr int kClientW = 340, kClientH = 150;
constexpr int kMaxTries = 3;

// The client-area place of each control, passed to ui_layout with the current DPI; together they
// fit the 340x150 client size.
static const UiPlace kPlaces[] = {
    {kIdPrompt, 16, 14, 308, 20}, {kIdEdit, 16, 38, 308, 26},    {kIdMessage, 16, 72, 308, 20},
    {IDOK, 118, 106, 100, 30},    {IDCANCEL, 224, 106, 100, 30},
};

struct PinState {
    bool done;
    bool accepted;
    int tries;
    UINT dpi;
};
// Points at pin_prompt's local state only while that call runs and is null otherwise, so the
// procedure checks it before each use.
static PinState* g_pin = nullptr;

static void apply_layout(HWND w)
{
    ui_layout(w, kPlaces, sizeof(kPlaces) / sizeof(kPlaces[0]), g_pin->dpi);
    const UiFonts& f = ui_fonts(g_pin->dpi);
    for (const UiPlace& p : kPlaces)
        SendMessageW(GetDlgItem(w, p.id), WM_SETFONT,
                     reinterpret_cast<WPARAM>(p.id == kIdPrompt ? f.bold : f.normal), TRUE);
}

static void check_pin(HWND w)
{
    // The edit box is limited to TG_PIN_MAX_LENGTH characters, so this buffer holds a full PIN,
    // its NUL and one spare byte.
    char pin[TG_PIN_MAX_LENGTH + 2] = "";
    GetWindowTextA(GetDlgItem(w, kIdEdit), pin, sizeof(pin));
    const bool ok = tamper_pin_verify(pin);
    // The typed PIN is wiped from the stack before either branch runs, whether it matched or not.
    SecureZeroMemory(pin, sizeof(pin));
    if (ok) {
        g_pin->accepted = true;
        g_pin->done = true;
        return;
    }
    g_pin->tries++;
    // Only wrong PINs are counted. The first and second show the warning and clear the box; the
    // third ends the prompt with accepted still false.
    if (g_pin->tries >= kMaxTries) {
        g_pin->done = true;
        return;
    }
    ui_set_text(GetDlgItem(w, kIdMessage), "That PIN is not correct. Try again.");
    SetWindowTextW(GetDlgItem(w, kIdEdit), L"");
    SetFocus(GetDlgItem(w, kIdEdit));
}

static LRESULT CALLBACK pin_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (ui_focus_message(w, msg, wp))
        return 0;
    switch (msg) {
    case WM_COMMAND:
        if (g_pin == nullptr)
            break;
        if (LOWORD(wp) == IDOK && HIWORD(wp) == BN_CLICKED)
            check_pin(w);
        else if (LOWORD(wp) == IDCANCEL)
            g_pin->done = true;
        return 0;
    case WM_CLOSE:
        if (g_pin != nullptr)
            g_pin->done = true;
        return 0;
    case WM_CTLCOLORSTATIC:
        return ui_color_label(reinterpret_cast<HDC>(wp),
                              GetDlgCtrlID(reinterpret_cast<HWND>(lp)) == kIdMessage ? kUiWarning
                                                                                     : kUiText);
    case WM_DRAWITEM: {
        const DRAWITEMSTRUCT* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        ui_draw_button(di, di->CtlID == IDOK, g_pin != nullptr ? g_pin->dpi : 96);
        return TRUE;
    }
    case kUiWmDpiChanged:
        if (g_pin != nullptr) {
            // The new DPI is taken from the high word of wParam. The controls are then laid out
            // again and the window is refitted to the same client size at that DPI.
            g_pin->dpi = HIWORD(wp);
            apply_layout(w);
            ui_refit_top(w, kClientW, kClientH, g_pin->dpi);
        }
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

bool pin_prompt(HWND owner)
{
    if (g_pin != nullptr || !ui_register_class("TallowguardPin", pin_proc, true))
        return false; // one prompt at a time
    PinState state = {false, false, 0, 96};
    g_pin = &state;
    HWND w =
        ui_create_top(L"TallowguardPin", L"Tallowguard - Protection PIN",
                      WS_POPUP | WS_CAPTION | WS_SYSMENU, kClientW, kClientH, owner, &state.dpi);
    if (w == nullptr) {
        g_pin = nullptr;
        return false;
    }
    const DWORD button = BS_OWNERDRAW | WS_TABSTOP;
    ui_child(w, "Static", "Enter your protection &PIN:", SS_LEFT, kIdPrompt, nullptr);
    HWND edit = ui_child(w, "Edit", "", ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP,
                         kIdEdit, nullptr);
    // Input is capped at the PIN length that check_pin's buffer is sized for.
    SendMessageW(edit, EM_LIMITTEXT, TG_PIN_MAX_LENGTH, 0);
    ui_child(w, "Static", "", SS_LEFT | SS_NOPREFIX, kIdMessage, nullptr);
    ui_child(w, "Button", "OK", button, IDOK, nullptr);
    ui_child(w, "Button", "Cancel", button, IDCANCEL, nullptr);
    apply_layout(w);
    ui_keyboard_attach(w);

    // Only an owner that was enabled gets disabled here and re-enabled later, so an owner that was
    // already disabled stays that way.
    const bool owner_enabled = owner != nullptr && IsWindowEnabled(owner);
    if (owner_enabled)
        EnableWindow(owner, FALSE);
    ShowWindow(w, SW_SHOW);
    SetForegroundWindow(w);
    ui_focus_set(w, edit);

    MSG m;
    bool quit = false;
    int quit_code = 0;
    while (!state.done) {
        BOOL r = GetMessageW(&m, nullptr, 0, 0);
        if (r <= 0) {
            // WM_QUIT belongs to the outer loop: give it back after closing.
            quit = r == 0;
            quit_code = static_cast<int>(m.wParam);
            break;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    // Re-enabled before the prompt goes, so that the owner gets the
    // activation back.
    if (owner_enabled)
        EnableWindow(owner, TRUE);
    DestroyWindow(w);
    // g_pin is cleared only after DestroyWindow, so messages sent during destruction still find
    // valid state.
    g_pin = nullptr;
    if (owner != nullptr)
        SetForegroundWindow(owner);
    if (quit)
        PostQuitMessage(quit_code);
    // True only if check_pin found a match; Cancel, closing, three wrong PINs or a quit all give
    // false.
    return state.accepted;
}
