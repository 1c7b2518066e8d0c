// Removing an installation (also asked for by the fleet's remote
// "uninstall" command), and switching an installed copy between service
// mode and tray mode. Both print their progress to the console.
#pragma once

// Runs the uninstaller in this process. The process exit code: 0.
int uninstall_run();
// `--set-mode tray` (tray true) or `--set-mode service`: 0 on success, 1
// when the service cannot be registered.
int set_mode_run(bool tray);
// What a switch to the mode (tray or service) does before it sets that mode
// up: the other mode's service or tray, notifier and autostart entry
// stopped and removed, its data files and firewall rule list carried over,
// this process's paths made the new mode's, and the fleet server told why
// the old mode's agent stopped. A reinstall in the other mode does this
// before it installs.
void set_mode_leave(bool tray);

// Copies config.ini, stats.ini and signatures.db from `from` to `to` where
// `to` has none of its own yet; nothing is ever overwritten.
void migrate_data(const char* from, const char* to);
