// The notification icon: drawn at run time (a hexagon with a dot in the
// accent colour on the dashboard's dark background), added, given its tip,
// and removed.
#pragma once

#include "common/win.h"

// The 32x32 icon; the caller destroys it (DestroyIcon). Null on failure.
HICON icon_draw();
// Adds icon ID 1 of `w` with callback TG_WM_ICON and the tip "Tallowguard".
bool icon_add(HWND w, HICON icon);
// Sets the icon's tip (cut to 127 characters).
void icon_set_tip(HWND w, const char* tip);
void icon_delete(HWND w);
