// Daily log and console echo formatting (pure).
#pragma once

#include "common/limits.h"
#include "common/localtime.h"

#include <cstddef>
#include <string>
#include <vector>

// "<logs_dir>\tallowguard-YYYY-MM-DD.log" for the given day, cut to `size`.
void log_file_name(char* out, size_t size, const char* logs_dir, const LocalTime& t);

// "[YYYY-MM-DD hh:mm:ss] [LEVEL] message\n". Control characters of the
// message but TAB are written as "\xNN" (a message is always one line), and
// it is cut to 4095 bytes; the line always ends with its line feed.
std::string log_format_line(const LocalTime& t, const char* level, const char* message);

// "[LEVEL] message\n", the console echo of the same message.
std::string log_format_echo(const char* level, const char* message);

// What becomes of a line of `line_len` bytes for a day's log of `size`
// bytes: written while the log is below TG_LOG_DAY_MAX less 8 KiB; the line
// that crosses that mark is written with the WARN line `log_day_full_line`
// after it; every later one is dropped. So a day's log stays below
// TG_LOG_DAY_MAX, and says once why it ends.
enum class LogCap { Write, WriteAndWarn, Drop };
LogCap log_cap(unsigned long long size, size_t line_len);
extern const char* const TG_LOG_DAY_FULL; // the WARN message of a full day's log

// Repeated lines of one process (a client sending bad requests thousands of
// times, each naming another file): lines of one shape, the same level and
// the same call site, are "like" each other whatever their values. Of each
// shape the first TG_LOG_REPEAT_KEPT lines within TG_LOG_REPEAT_MS are
// written, the others only counted; once that time is over (checked at the
// next line of any shape), or when the shape gives its place to another,
// "... N more like this: <its last line>" (N with thousands separators) is
// written at its level. TG_LOG_REPEAT_SHAPES shapes are followed at once, so
// that floods of several shapes in turn are summarised too.
//
// The shape: the level and the format of the call (log_msg's `fmt`); a
// format that is only "%s" (a message made beforehand) and DETECT lines (each
// a finding of its own) have their whole text as their shape.
std::string log_repeat_shape(const char* level, const char* fmt, const char* message);

struct LogRepeatShape {
    std::string shape;         // empty: the slot is free
    std::string level;         // its level
    std::string last;          // the last line of it counted, for the summary
    unsigned long written = 0; // lines of it written since `since`
    unsigned long more = 0;    // lines of it counted, not written
    unsigned long since = 0;   // tick of its first line written in this time
};
struct LogRepeat {
    LogRepeatShape shapes[TG_LOG_REPEAT_SHAPES];
};
struct LogSummary {
    std::string level;
    std::string message;
};
// Whether the line (level, shape, message) at tick `now` (milliseconds,
// wrapping) is written; *summaries receives the summary lines to write
// before it (those that fall due now, whether or not the line is written).
bool log_repeat_step(LogRepeat* r, const char* level, const std::string& shape, const char* message,
                     unsigned long now, std::vector<LogSummary>* summaries);

// Ends every shape followed: *summaries receives the counts not yet written
// (a new day's file, or another log folder, starts afresh).
void log_repeat_flush(LogRepeat* r, std::vector<LogSummary>* summaries);

// "YYYY-MM-DD hh:mm:ss" into `out` (at least 20 bytes).
void format_local_timestamp(char* out, size_t size, const LocalTime& t);
