/*
 * Draws the tray icon into GDI bitmaps at run time, then adds it, retitles it and removes it
 * through Shell_NotifyIconA. Every Shell_NotifyIconA call starts from icon_record, so the window
 * handle and icon ID 1 name the same icon each time. icon_add has to run first for the tip and
 * delete calls to find that icon.
 */
#include "ui/icon_win32.h"

#include "common/text.h"
#include "ui/balloon_win32.h"
#include "ui/ui_win32.h"
#include "ui/winkit_win32.h"

#include <shellapi.h>

HICON icon_draw()
{
    // The screen DC is needed only so the memory DC and the colour bitmap match the display
    // format, and it is released as soon as both are made.
    HDC screen = GetDC(nullptr);
    if (screen == nullptr)
        return nullptr;
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP colour = CreateCompatibleBitmap(screen, 32, 32);
    ReleaseDC(nullptr, screen);
    // A 1-bit-per-pixel monochrome bitmap serves as the icon's AND mask.
    HBITMAP mask = CreateBitmap(32, 32, 1, 1, nullptr);
    HICON icon = nullptr;
    if (dc != nullptr && colour != nullptr && mask != nullptr) {
        HGDIOBJ old_bmp = SelectObject(dc, colour);
        HBRUSH back = CreateSolidBrush(kUiBackground);
        RECT all = {0, 0, 32, 32};
        FillRect(dc, &all, back);
        DeleteObject(back);
        HPEN pen = CreatePen(PS_SOLID, 3, kUiAccent);
        HGDIOBJ old_pen = SelectObject(dc, pen);
        // The hollow brush makes Polygon draw only an outline, so the hexagon is a 3-pixel accent
        // edge over the filled background.
        HGDIOBJ old_brush = SelectObject(dc, GetStockObject(HOLLOW_BRUSH));
        const POINT hexagon[] = {{16, 5}, {25, 11}, {25, 21}, {16, 27}, {7, 21}, {7, 11}};
        Polygon(dc, hexagon, 6);
        HBRUSH dot = CreateSolidBrush(kUiAccent);
        SelectObject(dc, dot);
        Ellipse(dc, 13, 13, 20, 20);
        // The original pen and brush go back into the DC before the created ones are deleted,
        // because a GDI object should not be deleted while it is selected.
        SelectObject(dc, old_brush);
        SelectObject(dc, old_pen);
        DeleteObject(dot);
        DeleteObject(pen);
        // The colour bitmap is taken out of the memory DC before CreateIconIndirect reads it.
        SelectObject(dc, old_bmp);
        // An all-zero mask: every pixel comes from the colour bitmap.
        HDC mdc = CreateCompatibleDC(nullptr);
        if (mdc != nullptr) {
            HGDIOBJ om = SelectObject(mdc, mask);
            PatBlt(mdc, 0, 0, 32, 32, BLACKNESS);
            SelectObject(mdc, om);
            DeleteDC(mdc);
        }
        ICONINFO ii = {};
        ii.fIcon = TRUE;
        ii.hbmMask = mask;
        ii.hbmColor = colour;
        icon = CreateIconIndirect(&ii);
    }
    // CreateIconIndirect copies the bitmaps, so they are freed here whether or not the icon was
    // made. If any creation step failed, the result stays null.
    if (mask != nullptr)
        DeleteObject(mask);
    if (colour != nullptr)
        DeleteObject(colour);
    if (dc != nullptr)
        DeleteDC(dc);
    return icon;
}

static NOTIFYICONDATAA icon_record(HWND w)
{
    NOTIFYICONDATAA nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = w;
    nid.uID = 1;
    return nid;
}

bool icon_add(HWND w, HICON icon)
{
    NOTIFYICONDATAA nid = icon_record(w);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = TG_WM_ICON;
    nid.hIcon = icon;
    bounded_copy(nid.szTip, "Tallowguard", sizeof(nid.szTip));
    const bool ok = Shell_NotifyIconA(NIM_ADD, &nid) != FALSE;
    ui_trace(ok ? "icon-added" : "icon-failed", "Tallowguard", "");
    return ok;
}

void icon_set_tip(HWND w, const char* tip)
{
    NOTIFYICONDATAA nid = icon_record(w);
    nid.uFlags = NIF_TIP;
    bounded_copy(nid.szTip, tip, sizeof(nid.szTip));
    Shell_NotifyIconA(NIM_MODIFY, &nid);
    ui_trace("tip", nid.szTip, "");
}

void icon_delete(HWND w)
{
    NOTIFYICONDATAA nid = icon_record(w);
    Shell_NotifyIconA(NIM_DELETE, &nid);
    ui_trace("icon-deleted", "", "");
}
