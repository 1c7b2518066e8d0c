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
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

bool log_repeat_step(LogRepeat* r, const char* level, const char* message, unsigned long now,
                     std::string* summary, std::string* summary_level)
{
    summary->clear();
    summary_level->clear();
    std::string key = level != nullptr ? level : "";
    key += '\x1f';
    key += message != nullptr ? message : "";
    const unsigned long age = now - r->since; // wraps cleanly
    const bool same = !r->last.empty() && key == r->last;
    if (same && age < TG_LOG_REPEAT_MS) {
        if (r->written < TG_LOG_REPEAT_KEPT) {
            r->written++;
            return true;
        }
        r->more++;
        return false;
    }
    if (r->more > 0) {
        *summary = "... " + grouped(r->more) + " more like this";
        *summary_level = r->last_level;
    }
    r->last = std::move(key);
    r->last_level = level != nullptr ? level : "";
    r->written = 1;
    r->more = 0;
    r->since = now;
    return true;
}
