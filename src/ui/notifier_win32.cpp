/*
 * Runs the per-session tray notifier, a message-only window whose icon tip shows the scan counters
 * and which turns new notification-log lines into balloons. notifier_main builds the window and
 * shows a start balloon. After that, two 30-second timers drive it: the poll timer reloads the
 * counters into the tip and checks the log, and the flush timer empties the deferred balloon
 * queue. The timestamp of the last shown log line is kept under HKCU so a restart does not repeat
 * old alerts.
 */
#include "ui/notifier_win32.h"

#include "common/files_win32.h"
#include "common/handles.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/uiinstance_win32.h"
#include "engine/actions_win32.h"
#include "ui/balloon.h"
#include "ui/balloon_win32.h"
#include "ui/icon_win32.h"
#include "ui/ui_win32.h"

#include <string>

// Menu command IDs, which come back in the low word of WM_COMMAND's wParam.
enum : UINT {
    kCmdStatus = 901,
    kCmdExit = 902,
};
static const UINT_PTR kPollTimer = 7;
static const UINT_PTR kFlushTimer = 8;
static const DWORD kTimerMs = 30000;
static const char kSeenKey[] = "Software\\Tallowguard";

static void read_counters(long* files, long* threats)
{
    // The counters are reloaded on every call rather than cached, so the tip and the balloons show
    // the current stored values.
    counters_load();
    *files = counters_scanned();
    *threats = counters_detected();
}

static void update_tip(HWND w)
{
    long files = 0, threats = 0;
    read_counters(&files, &threats);
    icon_set_tip(w, notifier_tip_text(files, threats).c_str());
}

static void read_seen(char* out, size_t size)
{
    out[0] = '\0';
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSeenKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    // One byte is held back so a NUL can always be added, even when the stored string lacks one.
    DWORD type = 0, n = static_cast<DWORD>(size - 1);
    // If the value is missing, too long for the buffer (the query then fails) or not REG_SZ, the
    // result is left empty.
    if (RegQueryValueExA(key, "NotifySeen", nullptr, &type, reinterpret_cast<BYTE*>(out), &n) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        n = 0;
    out[n < size ? n : size - 1] = '\0';
    RegCloseKey(key);
}

static void store_seen(const char* stamp)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kSeenKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    // The size counts the terminating NUL, as REG_SZ data expects.
    RegSetValueExA(key, "NotifySeen", 0, REG_SZ, reinterpret_cast<const BYTE*>(stamp),
                   static_cast<DWORD>(strlen(stamp) + 1));
    RegCloseKey(key);
}

bool notifier_read_log(HWND w)
{
    char seen[TG_SEEN_SIZE];
    read_seen(seen, sizeof(seen));
    std::string log;
    if (!file_read_all(g_app.paths.notify_log, &log))
        return false; // no log yet: nothing to show
    NotifyCandidate c;
    if (!notify_pick_unseen(log.data(), log.size(), seen, &c))
        return false;
    show_balloon(w, c.title.c_str(), c.text.c_str(), TG_BALLOON_INFO);
    // A failed write leaves the old value: the same alert comes again.
    store_seen(c.timestamp.c_str());
    return true;
}

static void status_balloon(HWND w)
{
    long files = 0, threats = 0;
    read_counters(&files, &threats);
    char last[64];
    // The last full scan time is preferred, then the last quick one; if neither exists, the
    // balloon says "never".
    stats_get("last_full", last, sizeof(last));
    if (last[0] == '\0')
        stats_get("last_quick", last, sizeof(last));
    if (last[0] == '\0')
        bounded_copy(last, "never", sizeof(last));
    show_balloon(w, "Tallowguard - protection is active",
                 notifier_status_text(engine_signature_count(), files, threats, last).c_str(),
                 TG_BALLOON_INFO);
}

static void show_menu(HWND w)
{
    HMENU m = CreatePopupMenu();
    if (m == nullptr)
        return;
    AppendMenuA(m, MF_STRING, kCmdStatus, "Protection status");
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(m, MF_STRING, kCmdExit, "Exit notifier");
    POINT pt;
    GetCursorPos(&pt);
    // The window is brought forward before the menu and sent WM_NULL after it. This is the
    // documented way to make a tray menu close when the user clicks elsewhere.
    SetForegroundWindow(w);
    TrackPopupMenu(m, TPM_RIGHTBUTTON, pt.x, pt.y, 0, w, nullptr);
    PostMessageA(w, WM_NULL, 0, 0);
    DestroyMenu(m);
}

static LRESULT CALLBACK notifier_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (ui_handle_posted(w, msg, wp, lp))
        return 0;
    switch (msg) {
    case WM_TIMER:
        if (wp == kPollTimer) {
            // The tip is refreshed on each poll even when the log holds nothing new.
            update_tip(w);
            notifier_read_log(w);
        } else if (wp == kFlushTimer) {
            flush_balloon_queue();
        }
        return 0;
    case TG_WM_ICON:
        if (lp == WM_RBUTTONUP)
            show_menu(w);
        else if (lp == WM_LBUTTONDBLCLK)
            status_balloon(w);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wp) == kCmdStatus)
            status_balloon(w);
        else if (LOWORD(wp) == kCmdExit)
            PostMessageA(w, WM_CLOSE, 0, 0);
        return 0;
    // WM_CLOSE does not reach DefWindowProc, so the window is not destroyed here. The quit message
    // ends the loop, and notifier_main destroys the window afterwards.
    case WM_CLOSE:
        KillTimer(w, kPollTimer);
        KillTimer(w, kFlushTimer);
        icon_delete(w);
        PostQuitMessage(0);
        return 0;
    case WM_DESTROY:
        ui_window = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

int notifier_main()
{
    HandleHolder mutex(CreateMutexA(nullptr, FALSE, "Local\\Tallowguard_Notify_Mutex"));
    if (mutex.ok() && GetLastError() == ERROR_ALREADY_EXISTS)
        return 0; // one notifier a session
    ui_fonts_create();
    WNDCLASSA wc = {};
    wc.lpfnWndProc = notifier_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = TG_NOTIFY_CLASS;
    RegisterClassA(&wc);
    // HWND_MESSAGE makes a message-only window, which is never shown and only receives timer
    // messages and icon callbacks.
    HWND w = CreateWindowExA(0, TG_NOTIFY_CLASS, "Tallowguard", 0, 0, 0, 0, 0, HWND_MESSAGE,
                             nullptr, wc.hInstance, nullptr);
    if (w == nullptr) {
        ui_fonts_delete();
        return 1;
    }
    ui_window = w;
    HICON icon = icon_draw();
    icon_add(w, icon);
    long files = 0, threats = 0;
    read_counters(&files, &threats);
    icon_set_tip(w, notifier_tip_text(files, threats).c_str());
    show_balloon(w, "Tallowguard protection is active",
                 notifier_start_text(engine_signature_count(), files, threats).c_str(),
                 TG_BALLOON_INFO);
    // Any unseen alert is shown at start-up rather than waiting for the first 30-second poll.
    notifier_read_log(w);
    SetTimer(w, kPollTimer, kTimerMs, nullptr);
    SetTimer(w, kFlushTimer, kTimerMs, nullptr);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    // WM_DESTROY clears ui_window, so the window is destroyed here only if it still exists.
    if (ui_window != nullptr)
        DestroyWindow(w);
    balloon_queue_free();
    if (icon != nullptr)
        DestroyIcon(icon);
    ui_fonts_delete();
    return 0;
}
