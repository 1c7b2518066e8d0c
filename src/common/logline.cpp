/*
 * Builds log file names, timestamped lines and console echoes, and makes the daily log's pure
 * decisions: log_cap for the day's size limit and a repeat filter over a fixed table of shapes. A
 * caller keys each line with log_repeat_shape, then log_repeat_step says whether to write it and
 * returns the summary lines to write first; log_repeat_flush empties the table. File lines and
 * console echoes both pass the message through cut_message, so they share its escaping and length
 * cut.
 */
#include "common/logline.h"

#include "common/limits.h"
#include "common/text.h"

#include <cstring>

void log_file_name(char* out, size_t size, const char* logs_dir, const LocalTime& t)
{
    bounded_format(out, size, "%s\\tallowguard-%04d-%02d-%02d.log", logs_dir, t.year, t.month,
                   t.day);
}

void format_local_timestamp(char* out, size_t size, const LocalTime& t)
{
    bounded_format(out, size, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                   t.minute, t.second);
}

// The message as one line of at most TG_LOG_MESSAGE_SIZE - 1 bytes: control
// characters but TAB (which a path, a feed entry or an agent's text may
// carry) are written as "\xNN", so that no message can end its line early
// or add lines of its own; an escape that would not fit is left out whole.
static std::string cut_message(const char* message)
{
    std::string out;
    if (message == nullptr)
        return out;
    const size_t most = TG_LOG_MESSAGE_SIZE - 1;
    for (const char* p = message; *p != '\0'; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            // An escape takes four bytes and is left out whole when they do not fit: with 4093
            // bytes already kept, a control byte ends the message there.
            if (out.size() + 4 > most)
                break;
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            if (out.size() + 1 > most)
                break;
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string log_format_line(const LocalTime& t, const char* level, const char* message)
{
    char ts[32];
    format_local_timestamp(ts, sizeof(ts), t);
    std::string line;
    line.reserve(64 + TG_LOG_MESSAGE_SIZE);
    line += '[';
    line += ts;
    line += "] [";
    line += level ? level : "";
    line += "] ";
    line += cut_message(message);
    line += '\n';
    return line;
}

std::string log_format_echo(const char* level, const char* message)
{
    std::string line = "[";
    line += level ? level : "";
    line += "] ";
    line += cut_message(message);
    line += '\n';
    return line;
}

const char* const TG_LOG_DAY_FULL =
    "log: this day's log is full; no more lines are written to it until tomorrow";

LogCap log_cap(unsigned long long size, size_t line_len)
{
    // The mark is 8 KiB below TG_LOG_DAY_MAX: at size mark - 100 a 200-byte line gives
    // WriteAndWarn, and any size at or past the mark gives Drop.
    const unsigned long long mark = TG_LOG_DAY_MAX - 8192;
    if (size >= mark)
        return LogCap::Drop;
    return size + line_len >= mark ? LogCap::WriteAndWarn : LogCap::Write;
}

// n with a comma every three digits.
static std::string grouped(unsigned long n)
{
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes before each digit that has a multiple of three digits after it: 1234567
        // gives 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string log_repeat_shape(const char* level, const char* fmt, const char* message)
{
    const bool own_text = fmt == nullptr || strcmp(fmt, "%s") == 0 ||
                          (level != nullptr && strcmp(level, "DETECT") == 0);
    // The "=" and "%" prefixes keep a literal message from matching a format that has the same
    // text.
    std::string shape = own_text ? "=" : "%";
    shape += own_text ? (message != nullptr ? message : "") : fmt;
    return shape;
}

static void summarise(const LogRepeatShape& s, std::vector<LogSummary>* out)
{
    if (s.more == 0)
        return;
    std::string sample = s.last.substr(0, TG_LOG_SUMMARY_SAMPLE);
    if (s.last.size() > sample.size())
        sample += "...";
    out->push_back({s.level, "... " + grouped(s.more) + " more like this: " + sample});
}

bool log_repeat_step(LogRepeat* r, const char* level, const std::string& shape, const char* message,
                     unsigned long now, std::vector<LogSummary>* summaries)
{
    summaries->clear();
    const std::string lvl = level != nullptr ? level : "";
    LogRepeatShape* mine = nullptr;
    for (LogRepeatShape& s : r->shapes) {
        if (s.shape.empty())
            continue;
        // Unsigned difference: right across the tick count's wrap.
        if (now - s.since >= TG_LOG_REPEAT_MS) {
            summarise(s, summaries);
            s = LogRepeatShape();
        } else if (s.level == lvl && s.shape == shape) {
            mine = &s;
        }
    }
    if (mine != nullptr) {
        if (mine->written < TG_LOG_REPEAT_KEPT) {
            mine->written++;
            return true;
        }
        mine->more++;
        mine->last = message != nullptr ? message : "";
        return false;
    }
    // A free place, else the oldest shape that is not being counted, else
    // the oldest (its count is written now).
    LogRepeatShape* slot = nullptr;
    for (LogRepeatShape& s : r->shapes) {
        if (s.shape.empty()) {
            slot = &s;
            break;
        }
        const bool quiet = s.more == 0 && s.written < TG_LOG_REPEAT_KEPT;
        const bool slot_quiet =
            slot != nullptr && slot->more == 0 && slot->written < TG_LOG_REPEAT_KEPT;
        // Ages compare as now - since so they stay right across the tick wrap; the greater
        // difference is the older shape.
        if (slot == nullptr || (quiet && !slot_quiet) ||
            (quiet == slot_quiet && now - s.since > now - slot->since))
            slot = &s;
    }
    // The evicted shape's count, if any, is summarised before its slot is reused, so counted lines
    // are still reported.
    summarise(*slot, summaries);
    *slot = LogRepeatShape();
    slot->shape = shape;
    slot->level = lvl;
    slot->written = 1;
    slot->since = now;
    return true;
}

void log_repeat_flush(LogRepeat* r, std::vector<LogSummary>* summaries)
{
    summaries->clear();
    // Free slots are reset too; summarise skips any shape with nothing counted.
    for (LogRepeatShape& s : r->shapes) {
        summarise(s, summaries);
        s = LogRepeatShape();
    }
}
