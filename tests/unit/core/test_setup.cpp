#include "ui/setup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SetupProgress, JoinsLinesAndDropsWhatWouldNotFit)
{
    std::string text;
    EXPECT_TRUE(setup_progress_append(&text, "Starting install..."));
    EXPECT_TRUE(setup_progress_append(&text, "Copying program files..."));
    EXPECT_EQ(text, "Starting install...\r\nCopying program files...");
    // 16384 bytes at most: length + line + 3 must stay below it.
    text.assign(16000, 'a');
    const std::string fits(16384 - 16000 - 4, 'b'), too_long(16384 - 16000 - 3, 'c');
    EXPECT_FALSE(setup_progress_append(&text, too_long.c_str()));
    EXPECT_EQ(text.size(), 16000u);
    EXPECT_TRUE(setup_progress_append(&text, fits.c_str()));
    EXPECT_EQ(text.size(), 16000u + 2 + fits.size());
    EXPECT_LT(text.size(), 16384u);
    // Later short lines may still fit after a long one was dropped.
    EXPECT_FALSE(setup_progress_append(&text, "x"));
}

} // namespace
