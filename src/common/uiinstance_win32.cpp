#include "common/uiinstance_win32.h"

HWND ui_instance_find(const char* cls)
{
    return FindWindowExA(HWND_MESSAGE, nullptr, cls, nullptr);
}

static bool stop_instance(const char* cls, UINT msg)
{
    HWND w = ui_instance_find(cls);
    if (w == nullptr)
        return true;
    PostMessageA(w, msg, 0, 0);
    for (int i = 0; i < 50 && IsWindow(w); i++)
        Sleep(100);
    return !IsWindow(w);
}

bool tray_stop_running()
{
    return stop_instance(TG_TRAY_CLASS, TG_WM_TRAY_EXIT);
}

bool notifier_stop_running()
{
    return stop_instance(TG_NOTIFY_CLASS, WM_CLOSE);
}
