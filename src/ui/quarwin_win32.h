// The quarantine window ("Tallowguard - Quarantine", class
// "TallowguardQuar"): every record, Restore and Delete on the selection.
#pragma once

#include "common/win.h"

// Brings the window to the front, or creates it. UI thread only.
void quarantine_window_open(HWND owner);
