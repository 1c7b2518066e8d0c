#include "ui/dashboard_win32.h"

HWND main_window = nullptr;

bool dashboard_create()
{
    return false;
}

void dashboard_refresh() {}

void dashboard_show()
{
    if (main_window == nullptr && !dashboard_create())
        return;
}
