// The process's two lasting windows and the messages that reach them: what
// every UI file may include without including another window's file.
// A child window (quarantine, settings) asks the dashboard for a refresh
// by message; it never calls into the dashboard.
#pragma once

#include "common/uiinstance_win32.h"
#include "common/win.h"

// The hidden UI window of the tray or the notifier (null in a process
// without a UI: the service, the command line).
extern HWND ui_window;
// The dashboard window, created on first use (null until then).
extern HWND main_window;

// Application messages, all posted, never sent.
constexpr UINT TG_WM_ICON = WM_APP + 11;      // lParam: the mouse message on the icon
constexpr UINT TG_WM_THREAT = WM_APP + 12;    // lParam: heap block "threat\0path\0"
constexpr UINT TG_WM_SHOW_MAIN = WM_APP + 13; // a second --tray start: show the dashboard
constexpr UINT TG_WM_EXIT = TG_WM_TRAY_EXIT;  // WM_APP + 14: stop the engine and leave
constexpr UINT TG_WM_ALERT = WM_APP + 15;     // lParam: heap block "title\0text\0"
constexpr UINT TG_WM_REFRESH = WM_APP + 16;   // refresh the dashboard
constexpr UINT TG_WM_BALLOON = WM_APP + 17;   // wParam: icon; lParam: heap block "title\0text\0"

// Asks the dashboard to refresh its texts (TG_WM_REFRESH posted to it);
// nothing while it does not exist. Safe from any thread.
void dashboard_post_refresh();
