// The update options of the command line: --check-update and the updater's
// --apply-update.
#pragma once

// Checks for and applies an update; prints "No updates available." or, when
// the updater was started, that the program restarts into the new version.
// Exit code 0 either way.
int cmd_check_update();
// The updater (started by a check with the staging process's id and the
// downloaded program); no console. Exit code 0.
int cmd_apply_update(const char* pid_text, const char* new_exe_path);
