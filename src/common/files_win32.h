// Whole files and their locks.
#pragma once

#include "common/win.h"

#include <string>

// Reads a whole file (shared read/write/delete). False, with *out empty,
// when it cannot be opened (missing, a directory, locked) or a read fails
// part way.
bool file_read_all(const char* path, std::string* out);

// What file_read_existing found.
enum class FileRead {
    Read,       // *out holds the whole file
    Missing,    // there is no such file: *out is empty
    Unreadable, // there (or not known to be absent) but not read whole: *out is empty
};
// Reads a file that may not exist yet. A caller that rewrites the file may
// start afresh only on Missing: replacing an Unreadable file would lose it.
FileRead file_read_existing(const char* path, std::string* out);

// Replaces a file's content atomically: written to a temporary file in the
// same folder, flushed, then moved over the old one. False when it failed;
// the old file is then left as it was (so is a read-only file).
bool file_replace_atomic(const char* path, const std::string& content);

// The final path of an open file or folder (links and short names resolved,
// on the drive the system names it), without the "\\?\" lead ("\\?\UNC\srv"
// as "\\srv"). False when the system cannot say or it is longer than a path.
bool file_final_path(HANDLE h, std::wstring* out);

// A mutex by name that the agent's processes share (the service and every
// user's runs may wait on and release it), held for the holder's life. An
// abandoned mutex means the last holder died; the lock is taken anyway. A
// holder that never lets go does not stop the others for good: after 10 s
// the wait ends and the holder goes ahead unlocked.
struct NamedLock {
    HANDLE mutex = nullptr;
    bool owned = false;
    explicit NamedLock(const char* name);
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    ~NamedLock();
};

// Serialises read-modify-write of one file across threads and processes
// with a named lock derived from the path (Global\ for files of the machine
// data directory, Local\ otherwise).
struct FileLock {
    explicit FileLock(const char* path);
    NamedLock lock;
};
