// Finding the running tray application and status notifier of this session
// and asking them to end. Both live in hidden message-only windows, which
// FindWindow does not see on Windows (Wine finds them anyway): every caller
// (the second --tray start, the installer, the uninstaller, the mode switch
// and the updater) looks them up here, among the message-only windows.
#pragma once

#include "common/win.h"

#include <vector>

#define TG_TRAY_CLASS "TallowguardTray"
#define TG_NOTIFY_CLASS "TallowguardNotify"

// The tray's exit request: stop the engine and leave.
constexpr UINT TG_WM_TRAY_EXIT = WM_APP + 14;

// The message-only window of class `cls` (TG_TRAY_CLASS, TG_NOTIFY_CLASS),
// or null when none runs in this session.
HWND ui_instance_find(const char* cls);

// Posts the tray its exit request (the notifier WM_CLOSE) and waits until
// the window is gone, polling every 100 ms, at most 50 times. True when no
// instance is left (also when none was running).
bool tray_stop_running();
bool notifier_stop_running();

// Ends every process other than this one whose image is `program` (trays and
// notifiers of other sessions, which no window message of this one reaches;
// a protection loop that did not hear its stop event), waiting up to 5 s for
// each. The number of processes ended; with `sessions`, the sessions they ran
// in are added to it, each once.
int end_program_processes(const char* program, std::vector<DWORD>* sessions = nullptr);
