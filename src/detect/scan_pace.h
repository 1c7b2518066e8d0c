// The CPU budget of a background scan: the setting scan_cpu_limit and the
// pause between files that keeps the scanning thread within it.
#pragma once

#include <cstdint>

// scan_cpu_limit, percent of one core.
constexpr int SCAN_CPU_LIMIT_DEFAULT = 50;
constexpr int SCAN_CPU_LIMIT_MIN = 5;
constexpr int SCAN_CPU_LIMIT_MAX = 100;
// The budget is kept over windows of this length: a long wait on the disk
// earns no burst at full speed afterwards.
constexpr uint64_t SCAN_PACE_WINDOW_MS = 1000;
// One pause lasts at most this long (a file that took longer still waits
// its share, over the following files).
constexpr uint32_t SCAN_PACE_MAX_WAIT_MS = 2000;

// The value of scan_cpu_limit: decimal digits only, 5..100. Anything else
// (empty, text, a sign, out of range) gives SCAN_CPU_LIMIT_DEFAULT rather
// than a bound: a value that cannot be read is not taken as a choice.
int scan_cpu_limit_parse(const char* text);

// How long to wait, in milliseconds, so that `cpu_ms` of CPU used over
// `wall_ms` since the window began stays within `limit` percent of one
// core; 0 when within it, or when the limit is 100 (no budget).
uint32_t scan_pace_wait_ms(uint64_t cpu_ms, uint64_t wall_ms, int limit);
