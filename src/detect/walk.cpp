/*
 * Pure checks the folder walk makes on one listing entry and on its depth.
 */
#include "detect/walk.h"

#include "detect/limits_scan.h"

WalkStep walk_step(const wchar_t* name, uint32_t attrs)
{
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')))
        return WalkStep::Ignore;
    if ((attrs & TG_ATTR_DIRECTORY) == 0)
        return WalkStep::File;
    // Checked only after the directory bit, so a file that is a reparse point stays File.
    return (attrs & TG_ATTR_REPARSE_POINT) != 0 ? WalkStep::Link : WalkStep::Folder;
}

bool walk_depth_ok(int depth)
{
    return depth >= 0 && depth <= TG_TREE_DEPTH_MAX;
}
