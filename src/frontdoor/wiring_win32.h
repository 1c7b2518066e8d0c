// How the front door joins the areas: the callbacks through which a lower
// layer reaches a higher one (the detection engine the fleet report and the
// tray, the protection engine the uninstaller and the tray). Every run of
// the program installs them before it does any work.
#pragma once

#include "cloud/cloud_win32.h"
#include "detect/scan_win32.h"
#include "engine/engine_win32.h"

// The detection sink of the shipped program: the fleet detection report and
// the tray's detection notice.
DetectSink wiring_detect_sink();
// The guards' switches and feed sync that fleet policies reach.
CloudGuardHooks wiring_cloud_guards();
// Installs wiring_detect_sink() as g_detect_sink, wiring_cloud_guards()
// as g_cloud_guards, and the fleet client's feed fetch as the guard's
// g_guard_feed. Call before any scan or fleet call.
void wiring_install();
// engine_defaults() for the role, with the hooks from above the engine: the
// uninstaller and the tray's notices.
EngineConfig wiring_engine_config(bool tray_role);
