/*
 * Formats the dashboard's texts without touching windows or files. It produces counts with
 * thousands separators, the status and heading strings, the next scheduled scan found from the
 * schedule settings, the feed line and the scan-log lines. The caller passes in settings and file
 * contents. dash_recent_scans splits the scan log into pieces and passes each kept piece to
 * dash_scan_line.
 */
#include "ui/dashboard.h"

#include "common/settings_table.h"
#include "common/text.h"
#include "detect/scanlog.h"
#include "engine/schedule.h"

#include <cstring>

void dash_format_count(char* out, size_t size, long value)
{
    if (size == 0)
        return;
    // Digits from the right, a comma after every third, then the sign;
    // unsigned arithmetic so that LONG_MIN negates safely.
    unsigned long long mag = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                       : static_cast<unsigned long long>(value);
    char rev[TG_COUNT_TEXT_SIZE];
    size_t n = 0;
    int digits = 0;
    do {
        // For -1234567 the reversed buffer becomes "765,432,1", and then "-" is added. Read
        // backwards it is "-1,234,567", which needs 11 bytes with the terminator.
        if (digits > 0 && digits % 3 == 0)
            rev[n++] = ',';
        rev[n++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
        digits++;
    } while (mag != 0 && n + 2 < sizeof(rev));
    if (value < 0)
        rev[n++] = '-';
    // A nonzero mag means the digits outran the local buffer, and n + 1 > size means the caller's
    // buffer cannot hold the text and its terminator.
    if (mag != 0 || n + 1 > size) {
        bounded_format(out, size, "%ld", value);
        return;
    }
    for (size_t i = 0; i < n; i++)
        out[i] = rev[n - 1 - i];
    out[n] = '\0';
}

const char* dash_status_text(bool paused, bool realtime_allowed)
{
    if (paused)
        return "\xE2\x97\x8F Protection paused by you";
    if (!realtime_allowed)
        return "\xE2\x97\x8F Protected (realtime off by policy)";
    return "\xE2\x97\x8F You\xE2\x80\x99re protected";
}

const char* dash_protection_heading(const char* policy_lock)
{
    if (policy_lock != nullptr && strcmp(policy_lock, "1") == 0)
        return "PROTECTION  \xE2\x80\x94  managed by your fleet administrator";
    return "PROTECTION";
}

bool dash_next_scan(const char* scan_days, const char* scan_time, const char* scan_freq,
                    const LocalTime& now, LocalTime* when)
{
    if (scan_days == nullptr || scan_days[0] == '\0' || !local_time_valid(now))
        return false;
    int hour = 0, minute = 0;
    const char* t = setting_or_default("scan_time", scan_time);
    if (!schedule_parse_time(t, &hour, &minute))
        return false;
    const char* freq = setting_or_default("scan_freq", scan_freq);
    const long long today = days_from_civil(now.year, now.month, now.day);
    for (int d = 0; d < TG_NEXT_SCAN_SEARCH_DAYS; d++) {
        // Today counts only when its slot is later than the current minute. At 14:30 both a 02:00
        // slot and a 14:30 slot are skipped, and the search goes on from tomorrow.
        if (d == 0 && (hour < now.hour || (hour == now.hour && minute <= now.minute)))
            continue;
        LocalTime day = civil_from_days(today + d);
        // Ends the search at the upper year bound rather than produce a five-digit year.
        if (day.year > 9999)
            return false;
        if (!schedule_day_listed(scan_days, day.weekday) ||
            !schedule_freq_allows(freq, day.year, day.month, day.day))
            continue;
        day.hour = hour;
        day.minute = minute;
        day.second = 0;
        *when = day;
        return true;
    }
    return false;
}

void dash_feed_line(char* out, size_t size, const char* feed_sync, const LocalTime* next_scan)
{
    static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char feed[TG_DASH_FEED_LINE_SIZE];
    if (feed_sync == nullptr || feed_sync[0] == '\0')
        bounded_copy(feed, "Threat feed: will sync shortly after start", sizeof(feed));
    else
        bounded_format(feed, sizeof(feed), "Threat feed synced %s", feed_sync);
    // A weekday outside 0..6 would index past kDays, so such a time is treated as no next scan.
    if (next_scan == nullptr || next_scan->weekday < 0 || next_scan->weekday > 6) {
        bounded_copy(out, feed, size);
        return;
    }
    bounded_format(out, size, "%s   \xC2\xB7   Next scan: %s %02d:%02d", feed,
                   kDays[next_scan->weekday], next_scan->hour, next_scan->minute);
}

void dash_scan_line(char* out, size_t size, const char* line)
{
    ScanLogEntry e;
    if (!scanlog_parse_line(line, &e)) {
        // An unparsed line is shown up to its first CR or LF, cut to the local buffer and then to
        // size.
        size_t n = strcspn(line, "\r\n");
        char copy[TG_DASH_LINE_SIZE];
        if (n >= sizeof(copy))
            n = sizeof(copy) - 1;
        memcpy(copy, line, n);
        copy[n] = '\0';
        bounded_copy(out, copy, size);
        return;
    }
    const char* t = strchr(e.time, 'T');
    // The clock is the part of the stamp after 'T', and %.5s keeps only its hours and minutes.
    const char* clock = t != nullptr ? t + 1 : "";
    char duration[32];
    // 125 seconds show as "2 min": the minutes are rounded down.
    if (e.seconds < 60)
        bounded_format(duration, sizeof(duration), "%ld sec", e.seconds);
    else
        bounded_format(duration, sizeof(duration), "%ld min", e.seconds / 60);
    char files[TG_COUNT_TEXT_SIZE], threats[TG_COUNT_TEXT_SIZE];
    bounded_format(files, sizeof(files), "%ld", e.files);
    bounded_format(threats, sizeof(threats), "%ld", e.threats);
    bounded_format(out, size, "%.10s %.5s  %-9s  %7s  %s files  %s threats", e.time, clock, e.kind,
                   duration, files, threats);
}

size_t dash_recent_scans(const char* text, size_t len,
                         char out[TG_DASH_RECENT_SCANS][TG_DASH_LINE_SIZE])
{
    if (text == nullptr)
        return 0;
    // The start of the newest eight pieces, kept in a ring.
    char piece[TG_DASH_RECENT_SCANS][TG_DASH_SCANLOG_PIECE + 1];
    size_t count = 0;
    size_t at = 0;
    while (at < len) {
        // One read of a 160-byte line buffer: up to and including '\n', at
        // most 159 characters.
        size_t end = at;
        // A line longer than a piece is split. The scan stops at the piece length without taking
        // the '\n', so the rest becomes the next piece.
        while (end < len && end - at < TG_DASH_SCANLOG_PIECE && text[end] != '\n')
            end++;
        size_t next = (end < len && text[end] == '\n') ? end + 1 : end;
        size_t n = 0;
        while (at + n < end && text[at + n] != '\r' && text[at + n] != '\0')
            n++;
        if (n > 0) {
            // Piece number count goes into slot count mod TG_DASH_RECENT_SCANS, overwriting the
            // oldest piece once the ring is full.
            char* slot = piece[count % TG_DASH_RECENT_SCANS];
            memcpy(slot, text + at, n);
            slot[n] = '\0';
            count++;
        }
        at = next;
    }
    size_t shown = count < TG_DASH_RECENT_SCANS ? count : TG_DASH_RECENT_SCANS;
    for (size_t i = 0; i < shown; i++)
        dash_scan_line(out[i], TG_DASH_LINE_SIZE,
                       piece[(count - shown + i) % TG_DASH_RECENT_SCANS]);
    return shown;
}
