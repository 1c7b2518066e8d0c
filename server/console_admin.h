// The console's admin endpoints over what the admin command line already
// does: the audit trail (list, export, revert), policies, groups, the
// threat feed, enrolment secrets and published updates.
#pragma once

#include "console.h"

extern const ConsoleRoute kAdminRoutes[];
extern const size_t kAdminRouteCount;
