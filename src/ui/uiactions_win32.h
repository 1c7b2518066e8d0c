// What the tray menu and the dashboard share: the "Scan now" and "Check for
// updates" workers, the pause switch, and the messages by which worker
// threads reach the UI thread (only the UI thread touches windows).
#pragma once

#include "common/win.h"

// Set while a "Scan now" scan runs.
extern volatile LONG scan_running;

// Starts the manual quick scan on a worker thread; ignored while one runs.
void ui_start_scan_now();
// Starts the update check on a worker thread.
void ui_start_update_check();
// Pauses (asking for the PIN first when one is set) or resumes protection.
// True when the state changed.
bool ui_toggle_pause(HWND owner);
// From any thread: asks the UI thread to refresh the dashboard.
void ui_post_refresh();
// From any thread: asks the UI thread to show a balloon (icon 1
// information, 2 warning).
void ui_post_balloon(const char* title, const char* text, int icon);
