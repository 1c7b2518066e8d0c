#include "ui/pindialog_win32.h"

bool pin_prompt(HWND)
{
    return false;
}
