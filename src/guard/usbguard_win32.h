// The USB guard: the root of every removable drive that appears while it is
// on is scanned (autorun.inf and the programs there, not the folders).
#pragma once

#include "common/win.h"
#include "guard/context_win32.h"

struct UsbGuard {
    const GuardContext* ctx;
    DWORD drives; // the logical-drive mask of the last round
};

// Remembers the drives there are now: they are never scanned.
void usb_guard_init(UsbGuard* g, const GuardContext* ctx);
// One round: the drives that appeared since the last round are scanned
// when advanced protection is active and the USB guard is on; otherwise
// they are only remembered, so that turning the guard on later does not
// scan drives that arrived while it was off.
void usb_guard_round(UsbGuard* g);
// Scans one drive root ("E:\"): autorun.inf, then every "*.exe" there.
// Returns the threats found.
int usb_scan_root(const GuardContext* ctx, const char* root);
