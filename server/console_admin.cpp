#include "console_admin.h"

#include "console_json.h"

const ConsoleRoute kAdminRoutes[] = {{nullptr, nullptr, Role::Admin, nullptr}};
const size_t kAdminRouteCount = 0;
