// Showing balloon alerts on the notification icon, holding them back while
// a full-screen program of another process is in front. UI thread only:
// other threads post TG_WM_BALLOON / TG_WM_THREAT / TG_WM_ALERT instead.
#pragma once

#include "common/win.h"

// Shows a balloon on the icon of `w` (icon 1 information, 2 warning; title
// cut to 63 characters, text to 255), or queues it while a full-screen
// program is in front (dropped when 32 are already queued).
void show_balloon(HWND w, const char* title, const char* text, int icon);
// True when the foreground window exists, is neither ui_window nor
// main_window nor the desktop, belongs to another process, and covers at
// least the primary screen's width and height.
bool is_fullscreen_app_in_front();
// Shows and frees every queued balloon, oldest first, unless a full-screen
// program is in front.
void flush_balloon_queue();
// Frees what is still queued (the end of the message loop).
void balloon_queue_free();

// The test trace: when TALLOWGUARD_TEST_UI_TRACE names a file, every
// balloon ("shown", "queued", "dropped", "failed" with title and text) and
// icon event is appended to it as one escaped, TAB-separated line.
void ui_trace(const char* what, const char* a, const char* b);
