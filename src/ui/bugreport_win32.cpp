/*
 * Runs the bug-report window. It gathers the version, install mode, Windows version, signature
 * count and today's log tail, and turns them into g_diag through bug_diagnostics. It shows that
 * text read-only and, on Send, hands copies of the description and g_diag to a worker thread. The
 * worker posts kWmSent back, and the window procedure clears g_sending and shows the outcome.
 * g_diag must be built before Send is possible, since Send passes it on as it stands.
 */
#include "ui/bugreport_win32.h"

#include "cloud/cloud_win32.h"
#include "common/build.h"
#include "common/clock_win32.h"
#include "common/paths_win32.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "engine/actions_win32.h"
#include "ui/bugdiag.h"
#include "ui/limits.h"
#include "ui/winkit_win32.h"

#include <cstdlib>
#include <cstring>
#include <string>

constexpr int kIdDescLabel = 501, kIdDesc = 502, kIdDiagLabel = 503, kIdDiag = 504, kIdStatus = 505;
constexpr int kClientW = 520, kClientH = 470;
// Posted by the send thread: wParam 1 sent, 0 failed.
constexpr UINT kWmSent = WM_APP + 40;

// Each control's place in 96-DPI units, scaled by ui_layout for g_dpi, with IDOK and IDCANCEL as
// the Send and Close buttons.
static const UiPlace kPlaces[] = {
    {kIdDescLabel, 16, 12, 488, 20},  {kIdDesc, 16, 34, 488, 120},
    {kIdDiagLabel, 16, 164, 488, 20}, {kIdDiag, 16, 186, 488, 190},
    {kIdStatus, 16, 384, 488, 36},    {IDOK, 296, 428, 100, 30},
    {IDCANCEL, 404, 428, 100, 30},
};

static HWND g_bug = nullptr;
static UINT g_dpi = 96;
static bool g_sending = false;
// Picks the status colour in WM_CTLCOLORSTATIC: accent while true, warning while false.
static bool g_status_ok = true;
static std::string g_diag; // exactly what Send passes on

static HWND item(int id)
{
    return GetDlgItem(g_bug, id);
}

static void apply_layout()
{
    ui_layout(g_bug, kPlaces, sizeof(kPlaces) / sizeof(kPlaces[0]), g_dpi);
    // The diagnostics box takes the small monospace font, and every other control takes the normal
    // one.
    const UiFonts& f = ui_fonts(g_dpi);
    for (const UiPlace& p : kPlaces)
        SendMessageW(item(p.id), WM_SETFONT,
                     reinterpret_cast<WPARAM>(p.id == kIdDiag ? f.small_mono : f.normal), TRUE);
}

static void set_status(const char* text, bool ok)
{
    g_status_ok = ok;
    ui_set_text(item(kIdStatus), text);
    // Repaints the status so that a changed g_status_ok takes effect through WM_CTLCOLORSTATIC.
    InvalidateRect(item(kIdStatus), nullptr, TRUE);
}

// The Windows version as RtlGetVersion reports it (GetVersionEx is capped
// by the manifest's compatibility list).
static void windows_version(char* out, size_t size)
{
    // The layout of RTL_OSVERSIONINFOW, whose size field must be set before the call.
    struct OsVersion {
        ULONG size, major, minor, build, platform;
        WCHAR csd[128];
    } v = {};
    v.size = sizeof(v);
    using RtlGetVersionFn = LONG(WINAPI*)(OsVersion*);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto fn = ntdll != nullptr ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                     GetProcAddress(ntdll, "RtlGetVersion")))
                               : nullptr;
    // A nonzero return is a failing NTSTATUS. The empty result is then shown as "unknown" by
    // bug_diagnostics.
    if (fn == nullptr || fn(&v) != 0) {
        bounded_copy(out, "", size);
        return;
    }
    // Gives major.minor.build, as in 10.0.19045.
    bounded_format(out, size, "%lu.%lu.%lu", v.major, v.minor, v.build);
}

// The newest part of today's daily log: its last 64 KiB are plenty for the
// lines the report keeps.
static std::string log_tail()
{
    LocalTime t = clock_now();
    char name[64], path[TG_PATH_SIZE];
    bounded_format(name, sizeof(name), "tallowguard-%04d-%02d-%02d.log", t.year, t.month, t.day);
    path_join(path, sizeof(path), g_app.paths.logs_dir, name);
    // Sharing read, write and delete lets the logger keep writing or rotating the file while it is
    // read. A missing file gives an empty tail.
    HANDLE f =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return "";
    std::string text;
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(f, &size)) {
        const LONGLONG keep = 64 * 1024;
        LARGE_INTEGER at = {};
        // A 100 KiB file is read from 36 KiB on, which is its last 64 KiB. A smaller file is read
        // whole.
        at.QuadPart = size.QuadPart > keep ? size.QuadPart - keep : 0;
        SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
        text.resize(static_cast<size_t>(size.QuadPart - at.QuadPart));
        DWORD got = 0;
        // An empty file skips the read, and a failed read leaves no text.
        if (!text.empty() && ReadFile(f, &text[0], static_cast<DWORD>(text.size()), &got, nullptr))
            text.resize(got);
        else
            text.clear();
        // A tail that starts inside a line drops that piece.
        if (at.QuadPart > 0) {
            size_t nl = text.find('\n');
            // A tail with no newline at all is one partial line, so all of it is dropped.
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
    }
    CloseHandle(f);
    return text;
}

static void build_diagnostics()
{
    char mode[32], windows[48];
    config_get("install_mode", mode, sizeof(mode));
    windows_version(windows, sizeof(windows));
    // mode may be empty, and bug_diagnostics then falls back to the setting's default.
    BugDiagFacts facts = {TG_VERSION, mode, windows, engine_signature_count()};
    std::string log = log_tail();
    // An empty tail is passed as null, so the report says there is no log today.
    g_diag = bug_diagnostics(facts, log.empty() ? nullptr : log.data(), log.size());
    // The edit control shows CR LF line ends; the report keeps LF.
    std::string shown;
    for (char c : g_diag) {
        if (c == '\n')
            shown += '\r';
        shown += c;
    }
    SetWindowTextA(item(kIdDiag), shown.c_str());
}

// Holds heap copies of both texts, so the thread never reads g_diag or the edit control, which the
// UI thread may change or destroy meanwhile. send_thread frees the copies and the job.
struct SendJob {
    HWND reply;
    char* description;
    char* diagnostics;
};

static DWORD WINAPI send_thread(LPVOID p)
{
    SendJob* job = static_cast<SendJob*>(p);
    int rc = cloud_send_bug_report(job->description, job->diagnostics);
    // Only the UI thread touches the window: the outcome is posted.
    PostMessageW(job->reply, kWmSent, static_cast<WPARAM>(rc == 1 ? 1 : 0), 0);
    free(job->description);
    free(job->diagnostics);
    delete job;
    return 0;
}

static void send()
{
    // Blocks a second send while one is in flight. The flag is cleared by kWmSent or WM_DESTROY.
    if (g_sending)
        return;
    std::string description = ui_text_ansi(item(kIdDesc));
    // A description made only of spaces, tabs and line breaks counts as empty.
    if (description.find_first_not_of(" \t\r\n") == std::string::npos) {
        set_status("Please describe what happened first.", false);
        SetFocus(item(kIdDesc));
        return;
    }
    // Only emptiness is tested here, so short buffers are enough for these two settings.
    char url[8], id[8];
    config_get("server_url", url, sizeof(url));
    config_get("install_id", id, sizeof(id));
    if (url[0] == '\0' || id[0] == '\0') {
        set_status("This PC is not connected to a fleet server, so the report cannot be sent.",
                   false);
        return;
    }
    // _strdup allocates with malloc, which matches the free calls below and in send_thread.
    SendJob* job = new SendJob{g_bug, _strdup(description.c_str()), _strdup(g_diag.c_str())};
    if (job->description == nullptr || job->diagnostics == nullptr) {
        free(job->description);
        free(job->diagnostics);
        delete job;
        set_status("The report could not be sent (out of memory).", false);
        return;
    }
    HANDLE t = CreateThread(nullptr, 0, send_thread, job, 0, nullptr);
    if (t == nullptr) {
        free(job->description);
        free(job->diagnostics);
        delete job;
        set_status("The report could not be sent.", false);
        return;
    }
    // The thread runs detached and is never waited on, so its handle is closed at once.
    CloseHandle(t);
    g_sending = true;
    // Send stays disabled until kWmSent brings the outcome.
    EnableWindow(item(IDOK), FALSE);
    set_status("Sending the report...", true);
}

static LRESULT CALLBACK bug_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    // ui_focus_message may consume the message, and handling then ends.
    if (ui_focus_message(w, msg, wp))
        return 0;
    switch (msg) {
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK)
            send();
        else if (LOWORD(wp) == IDCANCEL)
            DestroyWindow(w);
        return 0;
    case kWmSent:
        g_sending = false;
        EnableWindow(item(IDOK), TRUE);
        if (wp == 1) {
            set_status("Thank you. Your report was sent.", true);
            // Only a successful send clears the description. After a failure the text stays for
            // another try.
            SetWindowTextW(item(kIdDesc), L"");
        } else {
            set_status("The report could not be sent. Check the connection and try again.", false);
        }
        return 0;
    case WM_CTLCOLORSTATIC: {
        HWND c = reinterpret_cast<HWND>(lp);
        // Read-only edit controls ask for colours through WM_CTLCOLORSTATIC, so the diagnostics
        // box gets its card colours here.
        if (c == item(kIdDiag)) {
            // The read-only diagnostics: a card.
            SetTextColor(reinterpret_cast<HDC>(wp), kUiMuted);
            SetBkColor(reinterpret_cast<HDC>(wp), kUiCard);
            return reinterpret_cast<LRESULT>(ui_card_brush());
        }
        COLORREF col = kUiText;
        if (c == item(kIdStatus))
            col = g_status_ok ? kUiAccent : kUiWarning;
        return ui_color_label(reinterpret_cast<HDC>(wp), col);
    }
    case WM_DRAWITEM: {
        const DRAWITEMSTRUCT* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        // IDOK is drawn as the primary button.
        ui_draw_button(di, di->CtlID == IDOK, g_dpi);
        return TRUE;
    }
    case kUiWmDpiChanged:
        // HIWORD of wParam holds the new DPI. Fonts and places are reapplied before the client
        // area is refitted to it.
        g_dpi = HIWORD(wp);
        apply_layout();
        ui_refit_top(w, kClientW, kClientH, g_dpi);
        return 0;
    case WM_DESTROY:
        g_bug = nullptr;
        // Clearing the flag lets a reopened window send even when an earlier send thread has not
        // replied yet.
        g_sending = false;
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

void bugreport_window_open(HWND owner)
{
    if (g_bug != nullptr) {
        // An open window gets fresh diagnostics, so the log tail and counts are current each time
        // it is brought forward.
        build_diagnostics();
        ShowWindow(g_bug, IsIconic(g_bug) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(g_bug);
        return;
    }
    if (!ui_register_class("TallowguardBug", bug_proc, true))
        return;
    g_bug = ui_create_top(L"TallowguardBug", L"Tallowguard - Report a bug",
                          WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, kClientW,
                          kClientH, owner, &g_dpi);
    if (g_bug == nullptr)
        return;
    g_status_ok = true;
    ui_child(g_bug, "Static", "&Describe what happened:", SS_LEFT, kIdDescLabel, nullptr);
    HWND desc = ui_child(g_bug, "Edit", "",
                         ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER |
                             WS_TABSTOP,
                         kIdDesc, nullptr);
    // Caps how much description the user can type.
    SendMessageW(desc, EM_LIMITTEXT, TG_BUG_DESCRIPTION_MAX, 0);
    ui_child(g_bug, "Static", "Sent with your &report (nothing else is sent):", SS_LEFT,
             kIdDiagLabel, nullptr);
    ui_child(g_bug, "Edit", "",
             ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP,
             kIdDiag, nullptr);
    ui_child(g_bug, "Static", "", SS_LEFT | SS_NOPREFIX, kIdStatus, nullptr);
    ui_child(g_bug, "Button", "&Send", BS_OWNERDRAW | WS_TABSTOP, IDOK, nullptr);
    ui_child(g_bug, "Button", "&Close", BS_OWNERDRAW | WS_TABSTOP, IDCANCEL, nullptr);
    apply_layout();
    // Runs after the diagnostics control exists, because build_diagnostics writes into it.
    build_diagnostics();
    ui_keyboard_attach(g_bug);
    ShowWindow(g_bug, SW_SHOW);
    SetForegroundWindow(g_bug);
    // The description has the focus when the window opens.
    ui_focus_set(g_bug, desc);
}
