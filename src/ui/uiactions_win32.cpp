#include "ui/uiactions_win32.h"

volatile LONG scan_running = 0;

void ui_start_scan_now() {}

void ui_start_update_check() {}

bool ui_toggle_pause(HWND)
{
    return false;
}

void ui_post_refresh() {}

void ui_post_balloon(const char*, const char*, int) {}
