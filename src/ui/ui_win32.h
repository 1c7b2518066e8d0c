// The process's UI window (the hidden tray or notifier window), the
// messages by which other threads reach it, and the two fonts. Nothing is
// posted while this process has no UI window (service, command line).
#pragma once

#include "common/uiinstance_win32.h"
#include "common/win.h"

extern HWND ui_window;

// Application messages, all posted, never sent.
constexpr UINT TG_WM_ICON = WM_APP + 11;      // lParam: the mouse message on the icon
constexpr UINT TG_WM_THREAT = WM_APP + 12;    // lParam: heap block "threat\0path\0"
constexpr UINT TG_WM_SHOW_MAIN = WM_APP + 13; // a second --tray start: show the dashboard
constexpr UINT TG_WM_EXIT = TG_WM_TRAY_EXIT;  // WM_APP + 14: stop the engine and leave
constexpr UINT TG_WM_ALERT = WM_APP + 15;     // lParam: heap block "title\0text\0"
constexpr UINT TG_WM_REFRESH = WM_APP + 16;   // refresh the dashboard
constexpr UINT TG_WM_BALLOON = WM_APP + 17;   // wParam: icon; lParam: heap block "title\0text\0"

// Posts a detection notice (threat, path) to the UI window.
void ui_post_threat(const char* threat, const char* path);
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
