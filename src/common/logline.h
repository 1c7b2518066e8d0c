// Daily log and console echo formatting (pure).
#pragma once

#include "common/localtime.h"

#include <cstddef>
#include <string>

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

// Identical lines of one process in a row (a client sending the same bad
// request thousands of times): the first TG_LOG_REPEAT_KEPT are written,
// those that follow within TG_LOG_REPEAT_MS of the first are only counted,
// and "... N more like this" (N with thousands separators) is written at the
// same level before the next line that is written.
struct LogRepeat {
    std::string last;          // level and message of the line repeated
    std::string last_level;    // its level
    unsigned long written = 0; // times it was written in a row
    unsigned long more = 0;    // identical lines counted, not written
    unsigned long since = 0;   // tick of its first writing in this run
};
// Whether the line (level, message) at tick `now` (milliseconds, wrapping)
// is written; when it is, *summary receives the summary message to write
// before it (empty when none) and *summary_level its level.
bool log_repeat_step(LogRepeat* r, const char* level, const char* message, unsigned long now,
                     std::string* summary, std::string* summary_level);

// "YYYY-MM-DD hh:mm:ss" into `out` (at least 20 bytes).
void format_local_timestamp(char* out, size_t size, const LocalTime& t);
