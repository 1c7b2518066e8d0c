// The folder walk's decisions, shared by the scans and the realtime
// watchers (the Win32 walk is walk_win32.cpp): what one entry of a listing
// is to the walk.
#pragma once

#include <cstdint>

// The Win32 attribute bits the walk looks at, under names of our own.
constexpr uint32_t TG_ATTR_DIRECTORY = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
constexpr uint32_t TG_ATTR_REPARSE_POINT = 0x400; // FILE_ATTRIBUTE_REPARSE_POINT

enum class WalkStep {
    Ignore, // "." and "..": never seen by the visitor
    Link,   // a folder that is a link or junction: left out, so no tree is walked twice
    Folder, // a folder: entered, one level deeper
    File,   // anything else: offered to the visitor
};

// What the walk does with an entry named `name` (a listing's name, never
// null) that has the attributes `attrs`.
WalkStep walk_step(const wchar_t* name, uint32_t attrs);

// Whether a walk may list a folder `depth` levels below its start: no
// deeper than TG_TREE_DEPTH_MAX.
bool walk_depth_ok(int depth);
