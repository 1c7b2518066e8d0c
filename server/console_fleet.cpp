// Placeholder until the fleet endpoints land: no routes yet.
#include "console_fleet.h"

const ConsoleRoute kFleetRoutes[] = {{nullptr, nullptr, Role::Admin, nullptr}};
const size_t kFleetRouteCount = 0;
