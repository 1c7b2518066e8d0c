/*
 * Holds the engine's shipped waits and the plain arithmetic behind the loop's periodic work.
 * Settings are read from config text into EngineSettings, and each interval in hours or minutes
 * becomes a millisecond period using EngineTimings' hour_ms and minute_ms, which tests can shrink.
 * engine_due_duties compares each period with the matching last-run mark in EngineMarks at the
 * current tick. The same file rounds scan durations and formats the scan result text. No Windows
 * calls are made here.
 */
#include "engine/timers.h"

#include "common/settings.h"
#include "common/settings_table.h"
#include "common/text.h"

#include <cstring>

EngineTimings engine_timings_shipped()
{
    EngineTimings t = {};
    // One loop tick a minute; the 300000 ms catch-up wait is the five minutes the schedule log
    // announces.
    t.tick_wait_ms = 60000;
    t.startup_sleep_ms = 15000;
    t.catch_up_wait_ms = 300000;
    t.feed_startup_wait_ms = 30000;
    t.settle_pause_ms = 1200;
    t.settle_retry_ms = 500;
    t.settle_attempts = 16;
    t.watcher_error_sleep_ms = 5000;
    t.reboot_wait_ms = 60000;
    t.start_pending_hint_ms = 30000;
    t.stop_pending_hint_ms = 15000;
    // 60 * 60 * 1000 ms; minute_ms is 60 * 1000.
    t.hour_ms = 3600000;
    t.minute_ms = 60000;
    return t;
}

int clamp_setting(const char* text, int lo, int hi)
{
    // Clamps into lo..hi: with lo 1 and hi 24, "0" gives 1 and "99" gives 24.
    long v = settings_atol(text);
    if (v < lo)
        return lo;
    if (v > hi)
        return hi;
    return static_cast<int>(v);
}

void engine_settings_parse(const char* text, size_t len, EngineSettings* out)
{
    // Values are not range-checked here; a zero or negative interval becomes a zero period in
    // period().
    out->scan_interval_hours = static_cast<int>(setting_number(text, len, "scan_interval_hours"));
    out->heartbeat_minutes = static_cast<int>(setting_number(text, len, "heartbeat_minutes"));
    out->update_interval_hours =
        static_cast<int>(setting_number(text, len, "update_interval_hours"));
    out->feed_refresh_hours = static_cast<int>(setting_number(text, len, "feed_refresh_hours"));
    out->paused = setting_on(text, len, "paused");
    setting_text(text, len, "scan_days", out->scan_days, sizeof out->scan_days);
    setting_text(text, len, "scan_time", out->scan_time, sizeof out->scan_time);
    setting_text(text, len, "scan_freq", out->scan_freq, sizeof out->scan_freq);
}

static uint32_t period(int units, uint32_t unit_ms)
{
    // Zero or negative units give 0. The product is taken in 64 bits and capped: 2000 hours *
    // 3600000 ms = 7.2e9, which is above UINT32_MAX and so gives UINT32_MAX.
    unsigned long long ms = static_cast<unsigned long long>(units > 0 ? units : 0) * unit_ms;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

uint32_t scan_period_ms(const EngineSettings& s, const EngineTimings& t)
{
    return period(s.scan_interval_hours, t.hour_ms);
}

uint32_t heartbeat_period_ms(const EngineSettings& s, const EngineTimings& t)
{
    return period(s.heartbeat_minutes, t.minute_ms);
}

uint32_t update_period_ms(const EngineSettings& s, const EngineTimings& t)
{
    return period(s.update_interval_hours, t.hour_ms);
}

uint32_t feed_period_ms(const EngineSettings& s, const EngineTimings& t)
{
    return period(s.feed_refresh_hours, t.hour_ms);
}

void engine_marks_reset(EngineMarks* marks, uint32_t now)
{
    // All four marks take the same tick, so every duty counts its period from the same moment.
    marks->heartbeat = now;
    marks->feed = now;
    marks->update = now;
    marks->quick_scan = now;
}

EngineDuties engine_due_duties(const EngineMarks& marks, const EngineSettings& s,
                               const EngineTimings& t, uint32_t now, bool active)
{
    EngineDuties d = {};
    d.heartbeat = is_due(now, marks.heartbeat, heartbeat_period_ms(s, t));
    d.feed = is_due(now, marks.feed, feed_period_ms(s, t));
    d.update = is_due(now, marks.update, update_period_ms(s, t));
    // Only the quick scan depends on active; heartbeat, feed and update are tested regardless.
    d.quick_scan = active && is_due(now, marks.quick_scan, scan_period_ms(s, t));
    return d;
}

long scan_duration_seconds(uint32_t elapsed_ms)
{
    // In 64 bits: near the top of the tick range, elapsed + 500 would wrap
    // a 32-bit sum to a duration of 0.
    return static_cast<long>((static_cast<unsigned long long>(elapsed_ms) + 500) / 1000);
}

bool format_scan_body(char* out, size_t size, long files, long threats)
{
    // The plural depends on the threat count: 1 gives "1 threat found", and 0 gives "0 threats
    // found".
    return bounded_format(out, size, "%ld files scanned - %ld threat%s found", files, threats,
                          threats == 1 ? "" : "s");
}
