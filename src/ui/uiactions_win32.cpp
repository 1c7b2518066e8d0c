/*
 * Runs the manual quick scan and the update check on short-lived worker threads that reach the UI
 * only by posting refresh, balloon or exit messages to the UI window. It also flips the engine's
 * pause state, asking for the PIN first only when pausing. scan_running is the one shared flag: a
 * compare-exchange sets it before the scan thread starts, and it is cleared by that thread or by a
 * failed start, so at most one scan thread runs at a time.
 */
#include "ui/uiactions_win32.h"

#include "cloud/cloud_win32.h"
#include "cloud/update_win32.h"
#include "engine/actions_win32.h"
#include "engine/engine_win32.h"
#include "engine/pin_win32.h"
#include "ui/balloon.h"
#include "ui/pindialog_win32.h"
#include "ui/ui_win32.h"

volatile LONG scan_running = 0;

// The workers below never touch a window: what they have to show goes to
// the UI thread as posted messages.
static DWORD WINAPI scan_now_thread(LPVOID)
{
    ui_post_refresh();
    engine_manual_quick_scan();
    // Cleared before the second refresh, so the refresh posted next sees the scan as finished.
    InterlockedExchange(&scan_running, 0);
    ui_post_refresh();
    ui_post_balloon("Tallowguard", "Quick scan finished.", TG_BALLOON_INFO);
    return 0;
}

void ui_start_scan_now()
{
    if (InterlockedCompareExchange(&scan_running, 1, 0) != 0)
        return;
    HANDLE t = CreateThread(nullptr, 0, scan_now_thread, nullptr, 0, nullptr);
    if (t == nullptr) {
        InterlockedExchange(&scan_running, 0);
        return;
    }
    CloseHandle(t);
}

static DWORD WINAPI update_check_thread(LPVOID)
{
    cloud_load_state();
    if (cloud_check_update() == 1) {
        ui_post_balloon("Tallowguard", "Update downloaded - restarting...", TG_BALLOON_INFO);
        // The balloon gets this time to show before the stop and exit requests follow.
        Sleep(2500);
        engine_request_stop();
        // Read once into a local, so the null check and the post use the same handle.
        HWND w = ui_window;
        if (w != nullptr)
            PostMessageA(w, TG_WM_EXIT, 0, 0);
    } else {
        ui_post_balloon("Tallowguard", "Signatures and engine are up to date.", TG_BALLOON_INFO);
    }
    return 0;
}

void ui_start_update_check()
{
    HANDLE t = CreateThread(nullptr, 0, update_check_thread, nullptr, 0, nullptr);
    if (t != nullptr)
        CloseHandle(t);
}

bool ui_toggle_pause(HWND owner)
{
    const bool paused = engine_is_paused();
    // Resuming never asks for the PIN.
    if (!paused && tamper_pin_is_set() && !pin_prompt(owner))
        return false;
    engine_set_paused(!paused);
    dashboard_post_refresh();
    return true;
}

void ui_post_refresh()
{
    HWND w = ui_window;
    if (w != nullptr)
        PostMessageA(w, TG_WM_REFRESH, 0, 0);
}

void ui_post_balloon(const char* title, const char* text, int icon)
{
    ui_post_pair(TG_WM_BALLOON, static_cast<WPARAM>(icon), title, text);
}
