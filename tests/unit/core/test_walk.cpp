/*
 * Checks walk_step, which maps a directory entry's name and attribute bits to Ignore, Folder, Link
 * or File, and walk_depth_ok, which bounds how deep a tree walk may go. Only the exact names "."
 * and ".." are ignored, and a reparse point is a Link only when it is also a directory.
 */
#include "detect/limits_scan.h"
#include "detect/walk.h"

#include <gtest/gtest.h>

TEST(Walk, EachEntryHasItsStep)
{
    const struct {
        const wchar_t* name;
        uint32_t attrs;
        WalkStep step;
    } cases[] = {
        {L".", TG_ATTR_DIRECTORY, WalkStep::Ignore},
        {L"..", TG_ATTR_DIRECTORY, WalkStep::Ignore},
        {L"...", TG_ATTR_DIRECTORY, WalkStep::Folder}, // a real name
        {L".hidden", TG_ATTR_DIRECTORY, WalkStep::Folder},
        {L".x.exe", 0x20, WalkStep::File},
        {L"sub", TG_ATTR_DIRECTORY, WalkStep::Folder},
        {L"junction", TG_ATTR_DIRECTORY | TG_ATTR_REPARSE_POINT, WalkStep::Link},
        // A file that is a reparse point (a file link) is still a file.
        {L"link.exe", TG_ATTR_REPARSE_POINT, WalkStep::File},
        {L"\u76ee\u5f55", TG_ATTR_DIRECTORY | 0x1, WalkStep::Folder},
        {L"evil.exe", 0, WalkStep::File},
    };
    for (const auto& c : cases)
        EXPECT_EQ(walk_step(c.name, c.attrs), c.step) << static_cast<int>(c.step);
}

TEST(Walk, DepthStopsBelowTheLimit)
{
    EXPECT_TRUE(walk_depth_ok(0));
    // The limit itself is allowed; one more or a negative depth is refused.
    EXPECT_TRUE(walk_depth_ok(TG_TREE_DEPTH_MAX));
    EXPECT_FALSE(walk_depth_ok(TG_TREE_DEPTH_MAX + 1));
    EXPECT_FALSE(walk_depth_ok(-1));
}
