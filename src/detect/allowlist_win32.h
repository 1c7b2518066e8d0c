// The allow lists on disk: allow.db (this PC's own list) and allow_fleet.db
// (the fleet server's), both in the data directory. Each is held as an
// immutable list swapped in whole, as the signature list is, so scanning
// threads look up without a lock while a reload replaces it. A lookup
// checks at most once a second whether either file changed (time written,
// size) and reloads it then; a change this process makes reloads at once.
#pragma once

#include "detect/allowlist.h"

#include <cstdint>
#include <memory>
#include <string>

enum class AllowWhich { Local, Fleet };

// The file of a list (TG_PATH_SIZE); "" when the path does not fit.
std::string allow_path(AllowWhich which);
// The current time as Unix seconds.
long long allow_now();

// Whether `digest` is allowed (by either list, not expired, never the EICAR
// test file's); *which (when given) says by which, the local list first.
bool allow_lookup(const uint8_t digest[SHA256_DIGEST_SIZE], AllowWhich* which = nullptr);
// Whether either list holds an entry (expired ones too): a file too large
// to hash is hashed only then.
bool allow_any();
// Reads both files again now.
void allow_reload();
// The list as currently held.
std::shared_ptr<const AllowList> allow_snapshot(AllowWhich which);

// Changes the local list under its file lock (read, changed, written whole
// through a temporary file, reloaded). false when the file could not be
// read or written or the change was refused (see allow_put); *why (when
// given) holds the reason for the user.
bool allow_local_put(const uint8_t digest[SHA256_DIGEST_SIZE], long long expires, const char* note,
                     std::string* why);
// 1 removed, 0 not listed, -1 the file could not be read or written.
int allow_local_remove(const uint8_t digest[SHA256_DIGEST_SIZE]);
// Replaces the fleet list whole (temporary file and one move) and reloads.
bool allow_fleet_write(const AllowList& list);
