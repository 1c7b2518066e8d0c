// The background scan's budget: the setting and the pause it asks for.
#include <gtest/gtest.h>

#include "detect/scan_pace.h"

TEST(ScanPace, LimitSetting)
{
    const struct {
        const char* text;
        int want;
    } cases[] = {
        {"50", 50},  {"5", 5},     {"100", 100}, {"25", 25},    {"4", 50},   {"0", 50},
        {"101", 50}, {"1000", 50}, {"", 50},     {nullptr, 50}, {"-20", 50}, {"+20", 50},
        {" 20", 50}, {"20 ", 50},  {"20%", 50},  {"abc", 50},   {"007", 7},  {"0100", 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_cpu_limit_parse(c.text), c.want) << (c.text ? c.text : "(null)");
    }
}

TEST(ScanPace, WaitKeepsTheShare)
{
    // Half a core: 100 ms of CPU needs 200 ms of wall time.
    EXPECT_EQ(scan_pace_wait_ms(100, 100, 50), 100u);
    EXPECT_EQ(scan_pace_wait_ms(100, 200, 50), 0u);
    EXPECT_EQ(scan_pace_wait_ms(100, 500, 50), 0u);
    // A fifth of a core; the longest pause; no budget at 100.
    EXPECT_EQ(scan_pace_wait_ms(20, 40, 20), 60u);
    EXPECT_EQ(scan_pace_wait_ms(100000, 0, 5), SCAN_PACE_MAX_WAIT_MS);
    EXPECT_EQ(scan_pace_wait_ms(1000, 0, 100), 0u);
    EXPECT_EQ(scan_pace_wait_ms(0, 0, 50), 0u);
    // Over a run of files, waiting as told keeps CPU / wall at the limit.
    for (int limit : {5, 33, 50, 90}) {
        uint64_t cpu = 0, wall = 0;
        for (int i = 0; i < 1000; ++i) {
            const uint64_t work = 1 + static_cast<uint64_t>(i % 7) * 3;
            cpu += work;
            wall += work;
            wall += scan_pace_wait_ms(cpu, wall, limit);
        }
        EXPECT_LE(cpu * 100, wall * static_cast<uint64_t>(limit) + 100 * 25) << limit;
        EXPECT_GE(cpu * 100 + 100 * 25, wall * static_cast<uint64_t>(limit)) << limit;
    }
}
