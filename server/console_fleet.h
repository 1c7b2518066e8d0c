// The console's fleet endpoints: overview, agents, detections, commands.
#pragma once

#include "console.h"

extern const ConsoleRoute kFleetRoutes[];
extern const size_t kFleetRouteCount;
