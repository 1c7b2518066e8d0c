/*
 * Gives the guards their view of the engine and the machine: stop, pause and clock checks that
 * tolerate null link entries, the config switches read afresh on each call, and a trusted-folder
 * test. The folder tables are filled once per process by find_trust under an INIT_ONCE, and every
 * guard_trusted call then builds an RtpTrust view of them for rtp_path_trusted.
 */
#include "guard/context_win32.h"

#include "common/limits.h"
#include "common/paths.h"
#include "common/settings_win32.h"
#include "common/widetext_win32.h"
#include "guard/rtp.h"

#include <shlobj.h>

#include <cstring>

bool guard_stopping(const GuardContext* g)
{
    // A null stop pointer means the guard never stops on its own; otherwise any nonzero value
    // stops it.
    return g->link.stop != nullptr && *g->link.stop != 0;
}

bool advanced_rtp_enabled()
{
    return config_switch("advanced_rtp");
}

bool usb_guard_enabled()
{
    return config_switch("usb_guard");
}

bool guard_active(const GuardContext* g)
{
    if (!advanced_rtp_enabled())
        return false;
    // A switch that is off wins over the pause state; with no paused callback the guard counts as
    // unpaused.
    return g->link.paused == nullptr || !g->link.paused();
}

uint32_t guard_ticks(const GuardContext* g)
{
    return g->link.ticks != nullptr ? g->link.ticks() : GetTickCount();
}

// ---- trusted folders -----------------------------------------------------------------

namespace {

// This machine's trusted folders, found once per process.
struct TrustFolders {
    // Only the first trusted_count rows (and untrusted_count rows below) hold paths; the rest are
    // unused.
    char trusted[TG_RTP_FOLDERS_MAX][TG_PATH_SIZE];
    int trusted_count;
    char untrusted[TG_RTP_FOLDERS_MAX][TG_PATH_SIZE];
    int untrusted_count;
};

} // namespace

static TrustFolders g_trust;
static INIT_ONCE g_trust_once = INIT_ONCE_STATIC_INIT;

static void add_trusted(const wchar_t* w)
{
    // An empty path or a full table is skipped without error.
    if (w[0] == L'\0' || g_trust.trusted_count >= TG_RTP_FOLDERS_MAX)
        return;
    char* slot = g_trust.trusted[g_trust.trusted_count];
    // The count advances only when the path converts exactly, so a failed conversion's slot is
    // reused by the next folder.
    if (wide_to_ansi(w, slot, TG_PATH_SIZE))
        g_trust.trusted_count++;
}

// The Windows folder is trusted, its Temp subfolder (writable by every
// user, where droppers land) is not.
static void add_windows(const wchar_t* w)
{
    add_trusted(w);
    if (w[0] == L'\0' || g_trust.untrusted_count >= TG_RTP_FOLDERS_MAX)
        return;
    char folder[TG_PATH_SIZE];
    if (!wide_to_ansi(w, folder, sizeof(folder)))
        return;
    if (!path_join(g_trust.untrusted[g_trust.untrusted_count], TG_PATH_SIZE, folder, "Temp"))
        g_trust.untrusted_count++;
}

static BOOL CALLBACK find_trust(PINIT_ONCE, PVOID, PVOID*)
{
    wchar_t w[TG_PATH_SIZE];
    const UINT cap = TG_PATH_SIZE;
    // A return of 0 is failure and a return of cap or more is the size needed, so only 1 to cap-1
    // means the path fit.
    UINT n = GetWindowsDirectoryW(w, cap);
    if (n > 0 && n < cap)
        add_windows(w);
    n = GetSystemWindowsDirectoryW(w, cap);
    if (n > 0 && n < cap)
        add_windows(w);
    wchar_t shell[MAX_PATH];
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, shell) == S_OK)
        add_trusted(shell);
    if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, shell) == S_OK)
        add_trusted(shell);
    // The 64-bit Program Files, which the 32-bit program's
    // CSIDL_PROGRAM_FILES does not name; unset on 32-bit Windows.
    DWORD m = GetEnvironmentVariableW(L"ProgramW6432", w, cap);
    if (m > 0 && m < cap)
        add_trusted(w);
    // The running program's own folder.
    DWORD len = GetModuleFileNameW(nullptr, w, cap);
    if (len > 0 && len < cap) {
        // Cutting at the last backslash leaves the folder that holds the running program.
        wchar_t* slash = wcsrchr(w, L'\\');
        if (slash != nullptr) {
            *slash = L'\0';
            add_trusted(w);
        }
    }
    return TRUE;
}

bool guard_trusted(const char* path)
{
    // Runs find_trust once per process; concurrent first callers wait for it, so the tables are
    // read only after they are filled.
    InitOnceExecuteOnce(&g_trust_once, find_trust, nullptr, nullptr);
    RtpTrust t = {};
    for (int i = 0; i < g_trust.trusted_count; i++)
        t.trusted[i] = g_trust.trusted[i];
    t.trusted_count = g_trust.trusted_count;
    for (int i = 0; i < g_trust.untrusted_count; i++)
        t.untrusted[i] = g_trust.untrusted[i];
    t.untrusted_count = g_trust.untrusted_count;
    return rtp_path_trusted(path, t);
}
