// The console's admin endpoints over what the admin command line already
// does: the audit trail (list, CSV export, policy revert), policies, groups,
// the threat feed, enrolment secrets and published updates.
#pragma once

#include "console.h"
#include "crypto.h"

extern const ConsoleRoute kAdminRoutes[];
extern const size_t kAdminRouteCount;

// The key that signs manifests published through the console (loaded once
// at start, --update-key; nullptr: uploads publish unsigned manifests, and
// are refused while the published one is signed). Not owned.
void console_set_update_key(EcKey* key);

// A CSV cell: quoted, quotes doubled, and a leading = + - @ (or tab or
// carriage return) made harmless with a leading apostrophe, so that a
// spreadsheet does not read it as a formula.
std::string csv_cell(const std::string& text);
