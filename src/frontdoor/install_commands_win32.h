// The command-line installation commands: the setup flow (no argument or
// --install), --set-mode service|tray and --uninstall. Each returns the
// process exit code.
#pragma once

// `with_args`: started as `--install` (no "Press Enter" at the end).
// `enrol_secret`: given with --enrol-secret (not asked for then); null to
// ask for it after the server URL. Exit code 1 when the server refuses the
// registration.
int cmd_setup(bool with_args, const char* enrol_secret);
int cmd_set_mode(const char* mode);
int cmd_uninstall();
