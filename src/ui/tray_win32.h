// The tray application (--tray): a hidden message-only window of class
// "TallowguardTray" that owns the notification icon and its menu, runs the
// protection engine on a worker thread and opens the dashboard.
#pragma once

#include "common/win.h"
#include "engine/engine_win32.h"

// The engine thread of the tray (null until it starts).
extern HANDLE engine_thread;

// Runs the tray application with the engine configuration `cfg` (tray
// role) until "Exit", an update restart or another run's stop request.
// Returns the process exit code: 0, also when a running tray was asked to
// show its dashboard instead; 1 when the window cannot be made.
int tray_main(const EngineConfig& cfg);

// Registers the class and creates the hidden tray window (sets ui_window);
// null on failure. tray_main calls it; tests use it alone.
HWND tray_create_window();
