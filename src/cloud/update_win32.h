// The update check: fetches the server's manifest, replaces and reloads the
// signature database when a newer one is offered, and stages a newer
// program for the updater (updater_win32.h).
#pragma once

#include <cstddef>

// 1 when the updater was started (the caller then ends the process: the
// tray and the command line exit, the service stops itself); 0 when
// standalone or when there was nothing to update; -1 when the manifest could
// not be fetched or was refused, offered a newer program or signatures
// without where to get them or their digest, or what it offered could not be
// had (a download failed, a digest did not match, a file could not be put in
// place): each logged with what failed.
int cloud_check_update();

// The update key in force: config.ini `update_pubkey` when set and not
// empty, else the one built in (TG_UPDATE_PUBKEY). Copied into out (129
// bytes).
void update_key_text(char* out, size_t size);
