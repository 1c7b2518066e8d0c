/*
 * Holds both window handles and posts refresh requests to the dashboard.
 */
#include "ui/uiwindows_win32.h"

HWND ui_window = nullptr;
HWND main_window = nullptr;

void dashboard_post_refresh()
{
    HWND w = main_window;
    if (w != nullptr)
        PostMessageA(w, TG_WM_REFRESH, 0, 0);
}
