/*
 * Posting and font helpers shared by the UI windows. ui_post_pair packs two strings into one
 * malloc'd block posted to ui_window; on the UI thread ui_handle_posted unpacks such blocks, shows
 * them as balloons and frees them. ui_fonts_create and ui_fonts_delete manage the shared ui_font
 * pair, sized for the screen DPI.
 */
#include "ui/ui_win32.h"

#include "ui/balloon.h"
#include "ui/balloon_win32.h"

#include <cstdlib>
#include <cstring>

HFONT ui_font = nullptr;
HFONT ui_font_bold = nullptr;

// The block is a then b, each with its terminator: "Title" and "Text" make 11 bytes. On success
// the receiver owns it; on any failure it is freed here and false returned.
bool ui_post_pair(UINT msg, WPARAM wparam, const char* a, const char* b)
{
    HWND w = ui_window;
    if (w == nullptr || a == nullptr || b == nullptr)
        return false;
    size_t la = strlen(a) + 1, lb = strlen(b) + 1;
    char* block = static_cast<char*>(malloc(la + lb));
    if (block == nullptr)
        return false;
    memcpy(block, a, la);
    memcpy(block + la, b, lb);
    if (!PostMessageA(w, msg, wparam, reinterpret_cast<LPARAM>(block))) {
        free(block);
        return false;
    }
    return true;
}

void ui_post_alert(const char* title, const char* text)
{
    ui_post_pair(TG_WM_ALERT, 0, title, text);
}

bool ui_handle_posted(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    char* block = reinterpret_cast<char*>(lp);
    switch (msg) {
    case TG_WM_THREAT:
        if (block != nullptr) {
            // The second string starts just past the first one's terminator.
            const char* path = block + strlen(block) + 1;
            show_balloon(w, "Tallowguard - threat found", balloon_threat_text(block, path).c_str(),
                         TG_BALLOON_WARNING);
            free(block);
        }
        return true;
    case TG_WM_ALERT:
    case TG_WM_BALLOON:
        if (block != nullptr) {
            // For TG_WM_BALLOON wp carries the icon kind; alerts always use the warning icon.
            const int icon = msg == TG_WM_ALERT ? TG_BALLOON_WARNING : static_cast<int>(wp);
            show_balloon(w, block, block + strlen(block) + 1, icon);
            free(block);
        }
        return true;
    case TG_WM_REFRESH:
        // Refresh messages carry no block, so nothing is freed.
        dashboard_post_refresh();
        return true;
    default:
        return false;
    }
}

HFONT ui_make_font(int points, bool bold)
{
    HDC dc = GetDC(nullptr);
    // Falls back to 96 DPI when no screen DC is available.
    const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc != nullptr)
        ReleaseDC(nullptr, dc);
    return CreateFontA(-MulDiv(points, dpi, 72), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                       FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, "Segoe UI");
}

// Creates only the fonts not yet made, so repeat calls keep the existing ones.
void ui_fonts_create()
{
    if (ui_font == nullptr)
        ui_font = ui_make_font(9, false);
    if (ui_font_bold == nullptr)
        ui_font_bold = ui_make_font(11, true);
}

void ui_fonts_delete()
{
    if (ui_font != nullptr)
        DeleteObject(ui_font);
    if (ui_font_bold != nullptr)
        DeleteObject(ui_font_bold);
    ui_font = nullptr;
    ui_font_bold = nullptr;
}
