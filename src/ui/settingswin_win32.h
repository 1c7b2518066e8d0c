// The settings window (class "TallowguardSettings"): the user-facing keys
// of config.ini, validated before they are written.
#pragma once

#include "common/win.h"

// Brings the window to the front, or creates it. UI thread only.
void settings_window_open(HWND owner);
