// The one folder walker of the scans and the realtime watchers. It lists in
// UTF-16 and hands its visitor ANSI paths: a name with no exact ANSI form is
// reached by its short (8.3) name when it has one that converts, and is
// otherwise left out (never opened under a wrong name). Folders that are
// links or junctions are not entered, nor folders more than
// TG_TREE_DEPTH_MAX levels below the start. What the walk does with a
// folder or a file is the visitor's.
#pragma once

#include "common/win.h"

#include <string>

enum class WalkLeftOut {
    Link,     // a folder that is a link or junction
    TooDeep,  // a folder more than TG_TREE_DEPTH_MAX levels down
    NoName,   // an entry with no name in the ANSI code page
    TooLong,  // an entry whose path would not fit TG_PATH_SIZE
    Unlisted, // a folder that could not be listed
};

struct WalkVisitor {
    void* ctx;
    // Asked before each entry: true ends the walk.
    bool (*stopped)(void* ctx);
    // A folder about to be listed (the start too): false leaves it out.
    // Null enters every folder.
    bool (*enter)(void* ctx, const char* folder);
    // A file's ANSI name (cut where it has no exact form): false passes the
    // file over before its path is made. Null wants every file.
    bool (*wanted)(void* ctx, const char* name);
    // A file wanted: its ANSI path, its UTF-16 path and what the listing
    // said of it.
    void (*file)(void* ctx, const char* path, const std::wstring& wide,
                 const WIN32_FIND_DATAW& found);
    // Something the walk left out, with its path (as far as it could be
    // named). Null: nothing is said.
    void (*left_out)(void* ctx, WalkLeftOut why, const char* path);
};

// Walks the folder `folder` (an ANSI path); `depth` is its level below the
// walk's start (0 for the start).
void walk_folder(const char* folder, int depth, const WalkVisitor& v);
// The same from a UTF-16 path: its ANSI form (short names where needed) is
// what the visitor sees; a folder with none is left out (NoName).
void walk_folder_wide(const std::wstring& folder, int depth, const WalkVisitor& v);
