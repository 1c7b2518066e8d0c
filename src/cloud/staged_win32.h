// A downloaded program on its way into place: the digest the update check
// verified is kept beside it, and what is finally installed is exactly the
// bytes that hash to that digest.
#pragma once

#include "common/handles.h"
#include "common/win.h"

#include <cstddef>

// "<download>.sha256" for the downloaded program's path (its extension, from
// the last ".", replaced), where the check leaves the digest it verified.
// False when it does not fit in `size`.
bool staged_digest_path(const char* staged_exe, char* out, size_t size);
// Writes / reads that file: 64 lower-case hex digits and a line feed.
bool staged_digest_write(const char* staged_exe, const char* digest);
bool staged_digest_read(const char* staged_exe, char digest[65]);

enum class CopyVerified {
    Copied,     // `dest` holds the bytes of `src`, and they hash to the digest
    Mismatch,   // they do not: `dest` removed
    Unreadable, // `src` could not be opened for reading with writers shut out
    Failed,     // `dest` could not be written (error in *err): `dest` removed
};
// Copies `src` to `dest` (created or truncated), hashing the bytes as they
// are copied, with `src` opened so that nobody can write to it meanwhile;
// then compares with `digest` (64 lower-case hex digits).
CopyVerified copy_verified(const char* src, const char* dest, const char* digest, DWORD* err);

// MoveFileExW with REPLACE_EXISTING and WRITE_THROUGH, up to `attempts`
// times `gap_ms` apart (a program that has just ended may still hold its
// file for a moment). True when moved; *err holds the last error otherwise.
bool move_with_retries(const char* from, const char* to, int attempts, DWORD gap_ms, DWORD* err);

// Starts `cmdline` (ANSI) detached from this process's console and group,
// with `flags` added; *process (when given) receives its handle. False, with
// GetLastError set, when it cannot be started.
bool launch_detached(const char* cmdline, DWORD flags, HandleHolder* process);

// Deletes a file by its verbatim path; a missing file counts as deleted.
bool delete_file(const char* path);
