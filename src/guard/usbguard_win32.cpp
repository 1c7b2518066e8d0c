/*
 * Finds removable drives that appear between rounds by comparing GetLogicalDrives bit masks. For
 * each new drive it scans the root: autorun.inf when present, then each .exe at the top level, and
 * threats go to detection_act.
 */
#include "guard/usbguard_win32.h"

#include "common/handles.h"
#include "common/limits.h"
#include "common/log_win32.h"
#include "common/paths.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "detect/inspect_win32.h"
#include "detect/limits_scan.h"
#include "detect/outcome_win32.h"
#include "guard/context_win32.h"
#include "guard/rtp.h"

#include <string>

void usb_guard_init(UsbGuard* g, const GuardContext* ctx)
{
    g->ctx = ctx;
    g->drives = GetLogicalDrives();
}

// Inspects one file of the drive and acts on a threat; 1 when it was one.
static int usb_inspect(const char* root, const char* path)
{
    char threat[TG_THREAT_SIZE];
    FileIdentity id;
    int verdict = inspect_file_ex(path, threat, sizeof(threat), &id);
    // A negative verdict means the file was not inspected, so it is not counted as scanned.
    if (verdict < 0)
        return 0;
    counters_add_scanned(1);
    if (verdict != 1)
        return 0;
    Detection d = {};
    d.source = DetectSource::Usb;
    d.path = path;
    d.threat = threat;
    d.id = &id;
    d.root = root;
    detection_act(d, nullptr, 0);
    return 1;
}

int usb_scan_root(const GuardContext* ctx, const char* root)
{
    log_msg("INFO", "rtp: USB drive arrived: %s — scanning", root);
    int found = 0;
    char path[TG_PATH_SIZE];
    path_join(path, sizeof(path), root, "autorun.inf");
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        found += usb_inspect(root, path);
    std::wstring wroot;
    if (!ansi_to_wide(root, &wroot))
        return found;
    WIN32_FIND_DATAW fd;
    // root ends in a backslash ("E:\"), so appending the pattern, and later each found name, gives
    // full paths.
    FindHolder find(FindFirstFileW((wroot + L"*.exe").c_str(), &fd));
    if (!find.ok())
        return found;
    do {
        if (guard_stopping(ctx))
            break;
        // A folder whose name ends in .exe also matches the pattern and is skipped here.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (wide_path_to_ansi(wroot + fd.cFileName, path, sizeof(path)))
            found += usb_inspect(root, path);
    } while (FindNextFileW(find.get(), &fd));
    return found;
}

void usb_guard_round(UsbGuard* g)
{
    if (!guard_active(g->ctx) || !usb_guard_enabled()) {
        g->drives = GetLogicalDrives();
        return;
    }
    DWORD now = GetLogicalDrives();
    // Bit i stands for drive 'A' + i: drives 0x04 (C) with now 0x14 gives arrived 0x10, drive E.
    DWORD arrived = now & ~g->drives;
    for (int i = 0; i < 26 && !guard_stopping(g->ctx); i++) {
        if (!(arrived & (1UL << i)))
            continue;
        char root[4];
        bounded_format(root, sizeof(root), "%c:\\", 'A' + i);
        // Arriving drives of any other type are recorded in the mask below but never scanned.
        if (GetDriveTypeA(root) == DRIVE_REMOVABLE)
            usb_scan_root(g->ctx, root);
    }
    // Removed drives leave the mask here, so a drive plugged in again is scanned again.
    g->drives = now;
}
