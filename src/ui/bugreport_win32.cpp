#include "ui/bugreport_win32.h"

void bugreport_window_open(HWND) {}
