// The console's allow list endpoints: the fleet's list of digests the agents
// never treat as a threat (list, add, remove) and marking a detection a
// false positive (docs/CONSOLE_API.md).
#pragma once

#include "console.h"

#include <cstddef>

extern const ConsoleRoute kAllowRoutes[];
extern const size_t kAllowRouteCount;
