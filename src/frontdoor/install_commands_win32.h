// The command-line installation commands: the setup flow (no argument or
// --install), --set-mode service|tray and --uninstall. Each returns the
// process exit code.
#pragma once

// `with_args`: started as `--install` (no "Press Enter" at the end).
int cmd_setup(bool with_args);
int cmd_set_mode(const char* mode);
int cmd_uninstall();
