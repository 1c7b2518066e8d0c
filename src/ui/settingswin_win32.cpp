#include "ui/settingswin_win32.h"

void settings_window_open(HWND) {}
