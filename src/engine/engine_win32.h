// The protection loop shared by the service and the tray: its shipped
// configuration and the loop itself. Its state, configuration and stop are
// in engine/state_win32.h, which the other engine files share.
#pragma once

#include "engine/state_win32.h"

// The shipped configuration for a role.
EngineConfig engine_defaults(bool tray_role);

// The protection loop: start-up, start-up scan, then one round a tick until
// the stop flag is set or the role's stop event is signalled. Work that
// ends the process (a staged update, the remote uninstall) stops the loop
// through engine_end_with; the loop returns how it ended.
EngineEnd engine_run();
