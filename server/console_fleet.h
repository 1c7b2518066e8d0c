// The console's fleet endpoints: the overview, agents, detections, commands
// and webhooks (docs/CONSOLE_API.md). Every list is filtered, sorted and
// paged by the store; a caller limited to groups sees only theirs.
#pragma once

#include "console.h"

#include <cstddef>

extern const ConsoleRoute kFleetRoutes[];
extern const size_t kFleetRouteCount;

// The program and signatures agents are judged against: those published in
// updates/manifest.json, else the newest the agents report.
StoreResult fleet_newest(Store* s, FleetNewest* out);
