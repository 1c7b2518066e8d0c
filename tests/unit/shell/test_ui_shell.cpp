// The user interface's shell: the posting operations without a window, and
// child roles that the end-to-end UI tests (tests/e2e/test_tray.py,
// test_setup.py) run under a display: the setup window with a stand-in
// installer, and the tray window receiving alerts from a worker thread.
#include "shell_test.h"

#include "common/uiinstance_win32.h"
#include "ui/balloon.h"
#include "ui/icon_win32.h"
#include "ui/setup_win32.h"
#include "ui/tray_win32.h"
#include "ui/ui_win32.h"
#include "ui/uiactions_win32.h"

#include <cstdlib>
#include <string>
#include <thread>

// The notification icon's pixels: the dark background at a corner, the
// accent (COLORREF 0xFFE500: blue 0xFF, green 0xE5, red 0) in the dot at its
// middle and on the hexagon's left edge.
TEST(TrayIcon, DrawnInTheAccentOnTheBackground)
{
    HICON icon = icon_draw();
    ASSERT_NE(icon, nullptr);
    ICONINFO ii = {};
    ASSERT_TRUE(GetIconInfo(icon, &ii));
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = 32;
    bi.bmiHeader.biHeight = -32; // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    uint32_t px[32 * 32] = {};
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, ii.hbmColor, 0, 32, px, &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    DestroyIcon(icon);
    ASSERT_EQ(rows, 32);
    // A DIB pixel is 0x00RRGGBB; a COLORREF 0x00BBGGRR.
    auto colorref = [&](int x, int y) {
        const uint32_t p = px[y * 32 + x];
        return static_cast<COLORREF>(RGB((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff));
    };
    EXPECT_EQ(colorref(0, 0), 0x120B07u);
    EXPECT_EQ(colorref(16, 16), 0xFFE500u);
    EXPECT_EQ(colorref(7, 16), 0xFFE500u);
}

TEST(UiPost, NothingWithoutAWindow)
{
    ASSERT_EQ(ui_window, nullptr);
    EXPECT_FALSE(ui_post_pair(TG_WM_ALERT, 0, "a", "b"));
    // The operations other areas call are safe in a process with no UI.
    ui_post_alert("T", "x");
    ui_post_refresh();
    ui_post_balloon("T", "x", 1);
}

TEST(UiPost, WorkerThreadsReachTheUiThreadByMessage)
{
    // The tray's own window procedure; the worker posts, the UI thread
    // receives the block (threat and path) and frees it.
    HWND w = tray_create_window();
    ASSERT_NE(w, nullptr);
    std::thread worker([] {
        ui_post_pair(TG_WM_THREAT, 0, "EICAR-Test-File", "C:\\Users\\u\\Downloads\\e.com");
        ui_post_balloon("Tallowguard", "Quick scan finished.", 1);
    });
    worker.join();
    MSG m;
    int seen = 0;
    while (PeekMessageA(&m, w, 0, 0, PM_REMOVE)) {
        if (m.message == TG_WM_THREAT) {
            const char* block = reinterpret_cast<const char*>(m.lParam);
            EXPECT_STREQ(block, "EICAR-Test-File");
            EXPECT_STREQ(block + strlen(block) + 1, "C:\\Users\\u\\Downloads\\e.com");
            seen++;
        } else if (m.message == TG_WM_BALLOON) {
            EXPECT_EQ(m.wParam, 1u);
            seen++;
        }
        DispatchMessageA(&m); // shows (or fails to show) and frees
    }
    EXPECT_EQ(seen, 2);
    DestroyWindow(w);
    EXPECT_EQ(ui_window, nullptr);
    PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE); // the window's WM_DESTROY posted it
}

// setup-fake RECORD GATE RESULT: the setup window with an installer that
// appends "url=...;tray=N" to RECORD, reports two progress lines, waits
// for the file GATE and returns RESULT.
static std::string g_record, g_gate;
static int g_result = 0;

static int fake_install(const char* url, const char* key, bool tray, void (*progress)(const char*))
{
    std::string line = std::string("url=") + (url != nullptr ? url : "(none)") +
                       ";key=" + (key != nullptr ? key : "(none)") + ";tray=" + (tray ? "1" : "0") +
                       "\n";
    std::string old = read_file(g_record);
    write_file(g_record, old + line);
    progress("Copying program files...");
    progress("Registering the service...");
    for (int i = 0; i < 600 && GetFileAttributesA(g_gate.c_str()) == INVALID_FILE_ATTRIBUTES; i++)
        Sleep(100);
    progress(g_result == 0 ? "Installed." : "Install failed: could not copy program files.");
    return g_result;
}

static int setup_fake(int argc, char** argv)
{
    if (argc < 3)
        return 90;
    g_record = argv[0];
    g_gate = argv[1];
    g_result = atoi(argv[2]);
    return setup_window_run(fake_install);
}
ChildRole setup_fake_role("setup-fake", setup_fake);

// tray-alert TITLE TEXT [COUNT]: the tray window with its icon; a worker
// thread posts the titled alert the guards raise (COUNT times, numbered
// " #1"... when more than one); the UI thread shows or queues them, then
// the window leaves on the exit message.
static int tray_alert(int argc, char** argv)
{
    if (argc < 2)
        return 90;
    HWND w = tray_create_window();
    if (w == nullptr)
        return 91;
    HICON icon = icon_draw();
    if (!icon_add(w, icon))
        return 92;
    std::string title = argv[0], text = argv[1];
    const int count = argc >= 3 ? atoi(argv[2]) : 1;
    std::thread worker([&] {
        for (int i = 1; i <= count; i++) {
            std::string t = count > 1 ? text + " #" + std::to_string(i) : text;
            ui_post_alert(title.c_str(), t.c_str());
        }
        Sleep(1500); // time to see it
        PostMessageA(ui_window, TG_WM_EXIT, 0, 0);
    });
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0)
        DispatchMessageA(&m);
    worker.join();
    DestroyWindow(w);
    DestroyIcon(icon);
    return 0;
}
ChildRole tray_alert_role("tray-alert", tray_alert);

// tray-window: the tray's hidden window alone, until its exit message.
static int tray_window(int, char**)
{
    if (tray_create_window() == nullptr)
        return 91;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0)
        DispatchMessageA(&m);
    return 0;
}
ChildRole tray_window_role("tray-window", tray_window);

TEST(UiInstance, FindsAndStopsTheTrayOfAnotherProcess)
{
    // The tray's window is message-only: found among those (Windows'
    // FindWindow would not see it), asked to leave, and waited for.
    EXPECT_EQ(ui_instance_find(TG_TRAY_CLASS), nullptr);
    EXPECT_TRUE(tray_stop_running()); // none running: nothing to wait for
    HANDLE child = spawn_child("tray-window", {});
    ASSERT_NE(child, nullptr);
    HWND found = nullptr;
    for (int i = 0; i < 300 && found == nullptr; i++) {
        found = ui_instance_find(TG_TRAY_CLASS);
        if (found == nullptr)
            Sleep(100);
    }
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(tray_stop_running());
    EXPECT_EQ(ui_instance_find(TG_TRAY_CLASS), nullptr);
    EXPECT_EQ(wait_child(child, 30000), 0u);
}
