// The setup window ("Tallowguard Setup", class "TallowguardSetup") that a
// double-click on the setup file opens: the protection mode, the optional
// server URL and enrolment key, the installer's progress lines and its
// outcome.
#pragma once

#include "common/win.h"

// The installer as the front door hands it over: server URL and enrolment
// key (null for none), tray mode, progress callback; 0 on success.
using SetupInstaller = int (*)(const char* server_url, const char* enrol_secret, bool tray,
                               void (*progress)(const char*));

// Shows the window and runs it until it is closed; returns the installer's
// result, or 1 when the window was closed without a finished install (or
// could not be made). `install` runs at most once, on a worker thread.
int setup_window_run(SetupInstaller install);

// The installer's progress callback: from any thread, posts a copy of
// `text` to the setup window (nothing without a window or memory).
void setup_log_line(const char* text);
