/*
 * Reads the scan_cpu_limit setting and works out the pause that keeps a background scan's CPU time
 * within that share of one core.
 */
#include "detect/scan_pace.h"

int scan_cpu_limit_parse(const char* text)
{
    if (text == nullptr || *text == '\0') {
        return SCAN_CPU_LIMIT_DEFAULT;
    }
    int v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // A fourth digit is refused before v can grow, since 1000 and above never fit 5..100.
        if (*p < '0' || *p > '9' || p - text >= 3) {
            return SCAN_CPU_LIMIT_DEFAULT;
        }
        v = v * 10 + (*p - '0');
    }
    return v >= SCAN_CPU_LIMIT_MIN && v <= SCAN_CPU_LIMIT_MAX ? v : SCAN_CPU_LIMIT_DEFAULT;
}

uint32_t scan_pace_wait_ms(uint64_t cpu_ms, uint64_t wall_ms, int limit)
{
    if (limit >= SCAN_CPU_LIMIT_MAX || limit <= 0) {
        return 0;
    }
    // The CPU time is far below 2^40 ms, so the product cannot wrap.
    const uint64_t due = cpu_ms * 100 / static_cast<uint64_t>(limit);
    // For example, 300 ms of CPU at 50 is due at 600 ms, so after 450 ms the wait is 150.
    if (due <= wall_ms) {
        return 0;
    }
    const uint64_t wait = due - wall_ms;
    return wait > SCAN_PACE_MAX_WAIT_MS ? SCAN_PACE_MAX_WAIT_MS : static_cast<uint32_t>(wait);
}
