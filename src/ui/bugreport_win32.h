// The bug-report window (class "TallowguardBug"): a description, the
// diagnostics that will be sent, and Send.
#pragma once

#include "common/win.h"

// Brings the window to the front, or creates it. UI thread only.
void bugreport_window_open(HWND owner);
