/*
 * Shows balloons on the notification icon. While another process's full-screen window is in front,
 * it holds them in the file-level queue until flush_balloon_queue finds the screen free. Every
 * balloon shown goes through show_now, which also writes the optional test trace.
 */
#include "ui/balloon_win32.h"

#include "common/notifylog.h"
#include "common/sysapi_win32.h"
#include "common/text.h"
#include "ui/balloon.h"
#include "ui/uiwindows_win32.h"

#include <shellapi.h>

#include <cstring>
#include <string>

// The deferred balloons; touched by the UI thread only.
static BalloonQueue g_queue = {};

void ui_trace(const char* what, const char* a, const char* b)
{
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("TALLOWGUARD_TEST_UI_TRACE", path, sizeof(path));
    // n is 0 when the variable is unset, and at least the buffer size when the path does not fit.
    // Tracing stays off in both cases.
    if (n == 0 || n >= sizeof(path))
        return;
    char ea[TG_BALLOON_TEXT_SIZE * 2], eb[TG_BALLOON_TEXT_SIZE * 2];
    notify_escape(a != nullptr ? a : "", ea, sizeof(ea));
    notify_escape(b != nullptr ? b : "", eb, sizeof(eb));
    std::string line = std::string(what) + "\t" + ea + "\t" + eb + "\n";
    // Opened and closed on each call with append access and shared read and write, so each line
    // lands at the end and a test can read the file as it grows.
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
}

bool is_fullscreen_app_in_front()
{
    HWND fg = sys_foreground_window();
    if (fg == nullptr || fg == ui_window || (main_window != nullptr && fg == main_window))
        return false;
    // The desktop itself covers the screen too, and is foreground when the
    // user has clicked on it (or nothing else is open): no full-screen
    // program.
    if (fg == GetDesktopWindow() || fg == GetShellWindow())
        return false;
    char cls[32] = "";
    GetClassNameA(fg, cls, sizeof(cls));
    // "Progman" and "WorkerW" are the shell's desktop windows and "#32769" is the desktop class.
    // None of them counts as a full-screen program.
    if (strcmp(cls, "Progman") == 0 || strcmp(cls, "WorkerW") == 0 || strcmp(cls, "#32769") == 0)
        return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(fg, &pid);
    // A full-screen window of this process is never a reason to hold a balloon back.
    if (pid == GetCurrentProcessId())
        return false;
    RECT r;
    if (!GetWindowRect(fg, &r))
        return false;
    // Only the size counts, not the position: any window at least as wide and as tall as the
    // primary screen qualifies.
    return r.right - r.left >= GetSystemMetrics(SM_CXSCREEN) &&
           r.bottom - r.top >= GetSystemMetrics(SM_CYSCREEN);
}

static void show_now(HWND w, const char* title, const char* text, int icon)
{
    NOTIFYICONDATAA nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = w;
    // uID 1 together with NIM_MODIFY addresses an icon already added on w with that id. Only the
    // balloon fields change.
    nid.uID = 1;
    nid.uFlags = NIF_INFO;
    bounded_copy(nid.szInfoTitle, title, sizeof(nid.szInfoTitle));
    bounded_copy(nid.szInfo, text, sizeof(nid.szInfo));
    // Any icon value other than warning shows as information.
    nid.dwInfoFlags = icon == TG_BALLOON_WARNING ? NIIF_WARNING : NIIF_INFO;
    const bool ok = Shell_NotifyIconA(NIM_MODIFY, &nid) != FALSE;
    ui_trace(ok ? "shown" : "failed", nid.szInfoTitle, nid.szInfo);
}

void show_balloon(HWND w, const char* title, const char* text, int icon)
{
    if (w == nullptr || title == nullptr || text == nullptr)
        return;
    if (is_fullscreen_app_in_front()) {
        // A balloon the queue refuses is lost, and it is traced as "dropped".
        const bool queued = balloon_queue_push(&g_queue, title, text, icon);
        ui_trace(queued ? "queued" : "dropped", title, text);
        return;
    }
    show_now(w, title, text, icon);
}

void flush_balloon_queue()
{
    // Nothing happens without ui_window, since queued balloons are shown on it whatever window
    // queued them.
    if (g_queue.count == 0 || ui_window == nullptr || is_fullscreen_app_in_front())
        return;
    BalloonItem item;
    // All queued balloons are shown in one pass, oldest first. The full-screen check is not
    // repeated between them.
    while (balloon_queue_pop(&g_queue, &item))
        show_now(ui_window, item.title, item.text, item.icon);
}

void balloon_queue_free()
{
    balloon_queue_clear(&g_queue);
}
