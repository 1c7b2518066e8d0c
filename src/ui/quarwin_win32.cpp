#include "ui/quarwin_win32.h"

void quarantine_window_open(HWND) {}
