// The dashboard: the tray application's main window (main_window, in
// ui/uiwindows_win32.h). Only the UI thread calls these; other threads and
// the child windows ask for a refresh with TG_WM_REFRESH
// (dashboard_post_refresh, ui_post_refresh).
#pragma once

#include "common/win.h"
#include "ui/uiwindows_win32.h"

// Creates the window and its controls, refreshes once and starts its
// timer. False (and main_window stays null) when creation fails.
bool dashboard_create();
// Updates every dynamic text; nothing while the window does not exist.
void dashboard_refresh();
// Creates the window when needed (quietly gives up when that fails),
// refreshes it, shows it and brings it to the foreground.
void dashboard_show();
