// The dashboard's texts as pure functions: counters with thousands
// separators, the status line, the section heading, the feed and next-scan
// line, and the recent-scan lines from the scan log. The shell
// (dashboard_win32.cpp) reads the settings and files, calls these and sets
// the window texts.
#pragma once

#include "common/localtime.h"
#include "ui/limits.h"

#include <cstddef>

// Writes value as a signed decimal with a comma between groups of three
// digits counted from the right ("-1,234,567"). When that does not fit in
// size bytes the plain "%ld" is written (cut to fit). Never overruns.
void dash_format_count(char* out, size_t size, long value);

// Texts that hold characters outside ASCII ("●", "’", "—", "·")
// are UTF-8; the shell sets them as wide text.
//
// The status line: paused wins over the policy's realtime off.
const char* dash_status_text(bool paused, bool realtime_allowed);
// The section heading over the switches; `policy_lock` is the config value.
const char* dash_protection_heading(const char* policy_lock);

// The next scheduled full scan after `now`: searched day by day from today
// over TG_NEXT_SCAN_SEARCH_DAYS days with the schedule's day list, time
// (default "02:00" when null or empty) and frequency rule; today counts only
// while its slot is still ahead. False when scan_days is empty, the time is
// bad or no day in the window qualifies; otherwise *when holds the slot
// (weekday set, seconds 0).
bool dash_next_scan(const char* scan_days, const char* scan_time, const char* scan_freq,
                    const LocalTime& now, LocalTime* when);

// The feed and next-scan line: "Threat feed synced %s" or "Threat feed: will
// sync shortly after start" (empty or null sync marker), then, when a next
// scan is given, "   ·   Next scan: Www hh:mm" (UTF-8).
void dash_feed_line(char* out, size_t size, const char* feed_sync, const LocalTime* next_scan);

// One scan-log line as shown: five '|' fields become
// "%.10s %.5s  %-9s  %7s  %s files  %s threats" (date, time, kind, duration
// as "%ld sec" under 60 seconds else "%ld min", files, threats); any other
// line is shown as it is. Cut to size.
void dash_scan_line(char* out, size_t size, const char* line);

// The recent scans: the newest TG_DASH_RECENT_SCANS non-empty lines of the
// scan log text (len bytes; null for a missing log), oldest first, each
// formatted by dash_scan_line. Lines are taken as a 160-byte buffer reads
// them. Returns how many were filled; 0 for a missing or empty log (the
// shell then shows "No scans recorded yet.").
size_t dash_recent_scans(const char* text, size_t len,
                         char out[TG_DASH_RECENT_SCANS][TG_DASH_LINE_SIZE]);
