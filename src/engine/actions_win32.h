// The small engine actions: pause and resume, the manual quick scan, the
// remote commands the heartbeat brings, the remote reboot, and the thin
// wrappers other areas reach the detection engine through.
#pragma once

#include "common/win.h"
#include "detect/scan_win32.h"

#include <cstddef>

bool engine_is_paused();
void engine_set_paused(bool paused);
int engine_signature_count();
// The tray's "Scan now" and the remote scan-now: a quick scan with the scan
// log entry, last_quick and the counters saved.
ScanStats engine_manual_quick_scan();
// One remote command (at most 31 characters count). "uninstall" ends the
// process. Its outcome goes to the cloud_command_outcome hook: "failed,
// did not finish" first, then what came of it, before any step that ends
// the process.
void engine_execute_command(const char* command);
// An update check staged the updater: log, event, notification, counters
// saved, the fleet's farewell, and the loop ended with UpdateHandOff.
void engine_hand_off_to_updater();
// Reboot thread entry: warns, waits, then restarts the machine.
DWORD WINAPI engine_reboot_thread(LPVOID);

// Thin wrappers other areas use (USB guard, user interface).
int engine_inspect_file(const char* path, char* threat, size_t threat_size);
