// The installer: puts this executable in place as the installed program,
// writes the default files, registers the program with Windows and sets up
// service or tray mode.
#pragma once

#include "common/win.h"

// Receives each progress text of an installation (the setup window).
using InstallProgress = void (*)(const char* text);

// install_run's result when the server refused the registration.
constexpr int TG_INSTALL_REFUSED = 2;

// Installs with `server_url` (null or empty keeps the stored one) and
// `enrol_secret` (null or empty for none; kept in config.ini until the
// registration succeeds), in tray mode or service mode; `progress` may be
// null. 0 on success, 1 on failure (not an administrator, a server URL or
// enrolment secret of the wrong form, the program copy or, in service mode,
// the service registration failed), TG_INSTALL_REFUSED when the server
// refused the registration (the install stops before the service or tray
// is set up). In tray mode the tray is started for this user;
// `*tray_started` (when given) says whether it could be.
int install_run(const char* server_url, const char* enrol_secret, bool tray,
                InstallProgress progress, bool* tray_started = nullptr);

// Puts a copy of `src` at `dst`: written under a temporary name beside
// `dst`, then moved over it, the move retried for up to `wait_ms` while
// `dst` is in use. On failure (*err set) `dst` is left as it was.
bool install_copy_program(const char* src, const char* dst, DWORD wait_ms, DWORD* err);

// Whether this process runs as an administrator.
bool install_is_admin();
// The administrator check; tests replace it (under Wine it is always TRUE).
extern BOOL(WINAPI* g_admin_check)();

// Starts `cmdline` as a process of its own (`flags` for CreateProcessA),
// handles closed at once. False when it cannot be started.
bool install_launch(const char* cmdline, DWORD flags);
// Tray mode's autostart: the current user's Run value set to the tray of
// `exe`, and that tray started now. False when it could not be started (it
// starts at the user's next logon).
bool install_start_tray(const char* exe);
// Sets (or, with a null command, deletes) the "Tallowguard" Run value under
// `root`. Deleting: true when a value was there and is gone.
bool install_set_run_value(HKEY root, const char* command);
