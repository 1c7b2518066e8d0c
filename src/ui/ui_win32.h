// The process's UI window (the hidden tray or notifier window), the
// messages by which other threads reach it, and the two fonts. Nothing is
// posted while this process has no UI window (service, command line).
#pragma once

#include "common/win.h"
#include "ui/uiwindows_win32.h"

// Posts a titled alert (title, text) to the UI window.
void ui_post_alert(const char* title, const char* text);
// Both strings, each with its NUL, in one heap block posted as `msg` with
// `wparam`; the window procedure frees it (ui_handle_posted). False (and
// nothing left behind) without a window or memory.
bool ui_post_pair(UINT msg, WPARAM wparam, const char* a, const char* b);

// Handles the posted messages both UI windows share (threat alert, titled
// alert, refresh, balloon request), freeing their blocks. False for any
// other message.
bool ui_handle_posted(HWND w, UINT msg, WPARAM wp, LPARAM lp);

// "Segoe UI" 9 points normal and 11 points bold, made at the start of the
// tray and the notifier and deleted when their message loop ends.
extern HFONT ui_font;
extern HFONT ui_font_bold;
void ui_fonts_create();
void ui_fonts_delete();
// A font of `points` at the screen's DPI (CLEARTYPE_QUALITY); the caller
// deletes it.
HFONT ui_make_font(int points, bool bold);
