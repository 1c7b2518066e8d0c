/*
 * Runs the tray application. tray_main lets one tray run per session by means of a named mutex,
 * then creates the hidden message-only window and the notification icon, starts the engine on
 * engine_thread and pumps messages. tray_proc routes icon clicks and menu commands to the
 * dashboard and UI actions, passes posted alert messages to ui_handle_posted and flushes the
 * balloon queue on a timer. Exit, or the engine thread ending, posts TG_WM_EXIT; its handler stops
 * and waits for the engine, removes the icon and ends the loop, after which tray_main releases the
 * timer, window, balloon queue, icon and fonts.
 */
#include "ui/tray_win32.h"

#include "common/handles.h"
#include "common/uiinstance_win32.h"
#include "engine/actions_win32.h"
#include "ui/balloon.h"
#include "ui/balloon_win32.h"
#include "ui/bugreport_win32.h"
#include "ui/dashboard_win32.h"
#include "ui/icon_win32.h"
#include "ui/ui_win32.h"
#include "ui/uiactions_win32.h"

// Set by tray_main; leave closes it and clears it after waiting for the engine.
HANDLE engine_thread = nullptr;

// The menu entries and the timer.
enum : UINT {
    kCmdOpen = 1,
    kCmdScan = 2,
    kCmdUpdate = 3,
    kCmdPause = 4,
    kCmdExit = 5,
    kCmdBug = 6,
};
// Timer ID; every 30 s it flushes queued balloons.
static const UINT_PTR kFlushTimer = 8;
static const DWORD kFlushMs = 30000;
// leave waits at most this long for the engine, then goes on anyway.
static const DWORD kEngineWaitMs = 30000;

// Built afresh each time, so Scan now is greyed during a scan and the pause entry matches the
// engine's current state.
static void show_menu(HWND w)
{
    HMENU m = CreatePopupMenu();
    if (m == nullptr)
        return;
    AppendMenuA(m, MF_STRING, kCmdOpen, "Open Tallowguard");
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(m, MF_STRING | (scan_running ? MF_GRAYED : 0), kCmdScan, "Scan now");
    AppendMenuA(m, MF_STRING, kCmdUpdate, "Check for updates");
    AppendMenuA(m, MF_STRING, kCmdPause,
                engine_is_paused() ? "Resume protection" : "Pause protection");
    AppendMenuA(m, MF_STRING, kCmdBug, "Report a bug...");
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(m, MF_STRING, kCmdExit, "Exit");
    POINT pt;
    GetCursorPos(&pt);
    // Foreground first and a null message after: otherwise the menu does
    // not close when the user clicks elsewhere.
    SetForegroundWindow(w);
    // Without TPM_RETURNCMD the chosen entry arrives later as a WM_COMMAND with its kCmd ID.
    TrackPopupMenu(m, TPM_RIGHTBUTTON, pt.x, pt.y, 0, w, nullptr);
    PostMessageA(w, WM_NULL, 0, 0);
    DestroyMenu(m);
}

// The stop request comes first so the wait can end, and the icon goes before the loop ends.
static void leave(HWND w)
{
    engine_request_stop();
    if (engine_thread != nullptr) {
        WaitForSingleObject(engine_thread, kEngineWaitMs);
        CloseHandle(engine_thread);
        engine_thread = nullptr;
    }
    icon_delete(w);
    PostQuitMessage(0);
}

static LRESULT CALLBACK tray_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    // Posted threat, alert, balloon and refresh messages are taken first.
    if (ui_handle_posted(w, msg, wp, lp))
        return 0;
    switch (msg) {
    case TG_WM_ICON:
        // lp holds the mouse message the icon received.
        if (lp == WM_RBUTTONUP)
            show_menu(w);
        else if (lp == WM_LBUTTONDBLCLK)
            dashboard_show();
        return 0;
    case TG_WM_SHOW_MAIN:
        dashboard_show();
        return 0;
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case kCmdOpen:
            dashboard_show();
            break;
        case kCmdScan:
            ui_start_scan_now(); // ignored while a scan runs
            break;
        case kCmdUpdate:
            ui_start_update_check();
            break;
        case kCmdPause:
            ui_toggle_pause(main_window);
            break;
        case kCmdBug:
            bugreport_window_open(main_window);
            break;
        case kCmdExit:
            // Exit goes through TG_WM_EXIT, the same path as the engine ending on its own.
            PostMessageA(w, TG_WM_EXIT, 0, 0);
            break;
        }
        return 0;
    case WM_TIMER:
        if (wp == kFlushTimer)
            flush_balloon_queue();
        return 0;
    case TG_WM_EXIT:
        leave(w);
        return 0;
    case WM_DESTROY:
        // Cleared so tray_main does not destroy the window twice and ui_post_pair stops posting to
        // it.
        ui_window = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

HWND tray_create_window()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = tray_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = TG_TRAY_CLASS;
    RegisterClassA(&wc);
    // Message-only: never shown, but it receives posted messages and owns the icon.
    HWND w = CreateWindowExA(0, TG_TRAY_CLASS, "Tallowguard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
    if (w != nullptr)
        ui_window = w;
    return w;
}

// Thread body that returns when engine_run does; it then posts TG_WM_EXIT so the tray closes too.
static DWORD WINAPI engine_main(LPVOID)
{
    engine_run();
    // Stopped from outside (its stop event), or ended by a staged update:
    // the tray goes with it rather than showing an icon with no protection
    // behind it.
    HWND w = ui_window;
    if (w != nullptr)
        PostMessageA(w, TG_WM_EXIT, 0, 0);
    return 0;
}

int tray_main(const EngineConfig& cfg)
{
    // The handle is held for the whole run; a second process in the session sees
    // ERROR_ALREADY_EXISTS, which must be read right after CreateMutexA.
    HandleHolder mutex(CreateMutexA(nullptr, FALSE, "Local\\Tallowguard_Tray_Mutex"));
    if (mutex.ok() && GetLastError() == ERROR_ALREADY_EXISTS) {
        // One tray a session: the running one shows its dashboard.
        HWND running = ui_instance_find(TG_TRAY_CLASS);
        if (running != nullptr)
            PostMessageA(running, TG_WM_SHOW_MAIN, 0, 0);
        return 0;
    }
    ui_fonts_create();
    HWND w = tray_create_window();
    if (w == nullptr) {
        ui_fonts_delete();
        return 1;
    }
    HICON icon = icon_draw();
    icon_add(w, icon);
    SetTimer(w, kFlushTimer, kFlushMs, nullptr);
    // Configures the engine before its thread starts.
    engine_setup(cfg);
    engine_thread = CreateThread(nullptr, 0, engine_main, nullptr, 0, nullptr);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    KillTimer(w, kFlushTimer);
    // WM_DESTROY clears ui_window, so this destroys the window only if it still exists.
    if (ui_window != nullptr)
        DestroyWindow(w);
    balloon_queue_free();
    if (icon != nullptr)
        DestroyIcon(icon);
    ui_fonts_delete();
    return 0;
}
