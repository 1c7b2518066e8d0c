/*
 * Builds and reads quarantine.db lines held in memory and changes nothing on disk. Each function
 * walks the db with next_line, one physical line at a time. Ids are read through quar_line_id from
 * the same prefix of at most TG_QUAR_LINE_MAX_CHARS characters, so quar_ids, quar_next_id,
 * quar_find and quar_db_remove agree on which line has which id. quar_format_record writes lines
 * that quar_find and quar_list_text split again at the first three '|' and then at the next '|'
 * after them.
 */
#include "detect/quarantine.h"

#include "common/text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

// One physical line of the db: [begin, begin + len) without its '\n';
// next is where the following line starts.
struct DbLine {
    const char* begin;
    size_t len;
    size_t next;
};

// A null db or an `at` at the end gives false, which ends every caller's loop. Example: for
// "1|a\n2|b" (7 bytes), at=0 gives len 3 and next 4; at=4 finds no '\n', so it gives len 3 and
// next 7, the db's length.
static bool next_line(const char* db, size_t db_len, size_t at, DbLine* line)
{
    if (db == nullptr || at >= db_len)
        return false;
    const void* nl = memchr(db + at, '\n', db_len - at);
    const size_t end =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - db) : db_len;
    line->begin = db + at;
    line->len = end - at;
    line->next = nl != nullptr ? end + 1 : db_len;
    return true;
}

long quar_line_id(const char* line, size_t len)
{
    return text_atol(line, len);
}

// The part of a line that is read for fields: at most TG_QUAR_LINE_MAX_CHARS
// characters, cut at the first CR or LF.
static size_t field_view(const DbLine& line)
{
    // Cutting at '\r' drops the CR that a CRLF line keeps, because next_line splits only at '\n'.
    size_t n = std::min(line.len, TG_QUAR_LINE_MAX_CHARS);
    for (size_t i = 0; i < n; i++)
        if (line.begin[i] == '\r' || line.begin[i] == '\n')
            return i;
    return n;
}

// Splits the view into its four fields: the positions of the first three
// '|'. False when there are fewer.
static bool split_fields(const char* s, size_t n, size_t bar[3])
{
    int found = 0;
    // Only three bars are sought, so any further '|' stays inside the threat and rule part for
    // threat_end to split.
    for (size_t i = 0; i < n && found < 3; i++)
        if (s[i] == '|')
            bar[found++] = i;
    return found == 3;
}

// The end of the threat field that starts at `from`: the next '|' (a rule
// follows it) or the end of the view.
static size_t threat_end(const char* s, size_t n, size_t from)
{
    const void* bar = from < n ? memchr(s + from, '|', n - from) : nullptr;
    return bar != nullptr ? static_cast<size_t>(static_cast<const char*>(bar) - s) : n;
}

static void copy_field(char* dst, size_t size, const char* src, size_t n)
{
    // Callers pass array sizes, so size is at least 1; a longer field keeps its first size - 1
    // bytes, so a 25-character date field keeps 19 in date[20].
    if (n > size - 1)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

static void append_clean(std::string* out, const char* s)
{
    // A null string adds nothing, so a null path or threat is written as an empty field.
    for (; s != nullptr && *s != '\0'; s++)
        out->push_back((*s == '\r' || *s == '\n' || *s == '|') ? '_' : *s);
}

bool quar_format_record(char* out, size_t size, long id, const LocalTime& when, const char* path,
                        const char* threat, const char* rule)
{
    if (size == 0)
        return false;
    out[0] = '\0';
    // 96 bytes holds a 20-character id, the timestamp and both bars.
    char head[96];
    bounded_format(head, sizeof(head), "%ld|%04d-%02d-%02d %02d:%02d:%02d|", id, when.year,
                   when.month, when.day, when.hour, when.minute, when.second);
    std::string line = head;
    append_clean(&line, path);
    line.push_back('|');
    append_clean(&line, threat);
    if (rule != nullptr && rule[0] != '\0') {
        line.push_back('|');
        // strnlen keeps at most TG_RULE_SIZE - 1 bytes of the rule, matching QuarRecord::rule.
        append_clean(&line, std::string(rule, strnlen(rule, TG_RULE_SIZE - 1)).c_str());
    }
    line.push_back('\n');
    // The length already counts the '\n', so the limit covers the whole line; `>= size` leaves
    // room for the NUL.
    if (line.size() > TG_QUAR_LINE_MAX_CHARS || line.size() >= size)
        return false;
    memcpy(out, line.c_str(), line.size() + 1);
    return true;
}

std::vector<long> quar_ids(const char* db, size_t len)
{
    std::vector<long> ids;
    DbLine line;
    for (size_t at = 0; next_line(db, len, at, &line); at = line.next) {
        const long id = quar_line_id(line.begin, std::min(line.len, TG_QUAR_LINE_MAX_CHARS));
        // Ids of 0 or below come from lines with no number or a negative one, and are not listed.
        if (id > 0)
            ids.push_back(id);
    }
    // Sorting and then unique leave each id once, which is what binary_search in the start-up
    // check relies on.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

long quar_next_id(const char* db, size_t len)
{
    long next = 1;
    bool saturated = false;
    DbLine line;
    for (size_t at = 0; next_line(db, len, at, &line); at = line.next) {
        const long id = quar_line_id(line.begin, std::min(line.len, TG_QUAR_LINE_MAX_CHARS));
        // LONG_MAX + 1 would overflow, so that line sets the flag instead of raising next.
        if (id == LONG_MAX)
            saturated = true;
        else if (id + 1 > next)
            next = id + 1;
    }
    if (!saturated)
        return next;

    // No id above LONG_MAX: take the smallest free one instead.
    long candidate = 1;
    // quar_ids is sorted, so the first gap is the answer. Example: with ids {1, 2, 4, LONG_MAX},
    // candidate goes 1, 2, 3, stops at 4, and 3 is returned.
    for (long id : quar_ids(db, len)) {
        if (id > candidate)
            break;
        if (id == candidate)
            candidate++;
    }
    return candidate;
}

bool quar_file_name(char* out, size_t size, const char* folder, long id, const char* original_path)
{
    if (size == 0)
        return false;
    out[0] = '\0';
    if (folder == nullptr || original_path == nullptr)
        return false;
    // Only '\\' ends a folder here; a '/' left in the name becomes '_' below.
    const char* name = strrchr(original_path, '\\');
    name = name != nullptr ? name + 1 : original_path;

    char prefix[32];
    bounded_format(prefix, sizeof(prefix), "%ld_", id);
    const size_t fixed = strlen(prefix) + strlen(".quar");
    size_t keep = strlen(name);
    // Example: id 12 gives "12_" plus ".quar", 8 fixed characters, so the name keeps at most
    // TG_QUAR_FILE_NAME_MAX_CHARS - 8 of its own.
    if (fixed + keep > TG_QUAR_FILE_NAME_MAX_CHARS)
        keep = TG_QUAR_FILE_NAME_MAX_CHARS - fixed;

    std::string path = folder;
    path.push_back('\\');
    path += prefix;
    for (size_t i = 0; i < keep; i++)
        path.push_back((name[i] == '/' || name[i] == ':') ? '_' : name[i]);
    path += ".quar";
    if (path.size() >= size)
        return false;
    memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

bool quar_file_pattern(char* out, size_t size, const char* folder, long id)
{
    // A nonzero result from bounded_format means the text was cut, so the pattern is cleared
    // rather than used.
    if (bounded_format(out, size, "%s\\%ld_*.quar", folder != nullptr ? folder : "", id)) {
        if (size > 0)
            out[0] = '\0';
        return false;
    }
    return true;
}

bool quar_find(const char* db, size_t len, long id, QuarRecord* rec)
{
    DbLine line;
    for (size_t at = 0; next_line(db, len, at, &line); at = line.next) {
        const size_t n = field_view(line);
        size_t bar[3];
        // A line with the right id but too few fields is passed over, and the search goes on to
        // later lines.
        if (quar_line_id(line.begin, n) != id || !split_fields(line.begin, n, bar))
            continue;
        // bar[2] is past bar[1], so this cannot wrap.
        const size_t path_len = bar[2] - bar[1] - 1;
        if (path_len > TG_QUAR_PATH_MAX_CHARS)
            continue;
        rec->id = id;
        copy_field(rec->date, sizeof(rec->date), line.begin + bar[0] + 1, bar[1] - bar[0] - 1);
        copy_field(rec->path, sizeof(rec->path), line.begin + bar[1] + 1, path_len);
        // The rule is everything after the threat's closing '|', further bars included.
        const size_t end = threat_end(line.begin, n, bar[2] + 1);
        copy_field(rec->threat, sizeof(rec->threat), line.begin + bar[2] + 1, end - bar[2] - 1);
        if (end < n)
            copy_field(rec->rule, sizeof(rec->rule), line.begin + end + 1, n - end - 1);
        else
            rec->rule[0] = '\0';
        return true;
    }
    return false;
}

bool quar_db_remove(const char* db, size_t len, long id, std::string* out)
{
    out->clear();
    bool dropped = false;
    DbLine line;
    for (size_t at = 0; next_line(db, len, at, &line); at = line.next) {
        if (quar_line_id(line.begin, std::min(line.len, TG_QUAR_LINE_MAX_CHARS)) == id) {
            dropped = true;
            continue;
        }
        // Each kept line is copied with its '\n', and a last line without one stays without one,
        // so only the dropped lines change.
        out->append(line.begin, line.next - at);
    }
    return dropped;
}

static void append_listing_line(std::string* out, const char* id, const char* date,
                                const char* threat, const char* path, const char* rule = "")
{
    // Fields come from one view of at most TG_QUAR_LINE_MAX_CHARS characters, so
    // this buffer always holds them with their padding.
    char buf[TG_QUAR_LINE_MAX_CHARS + 96];
    // The header call leaves rule at its default "", so no " rule=" is printed for it.
    if (rule[0] != '\0')
        bounded_format(buf, sizeof(buf), "%-6s %-19s %-28s %s rule=%s\n", id, date, threat, path,
                       rule);
    else
        bounded_format(buf, sizeof(buf), "%-6s %-19s %-28s %s\n", id, date, threat, path);
    *out += buf;
}

std::string quar_list_text(const char* db, size_t len)
{
    std::string out;
    append_listing_line(&out, "ID", "Date", "Threat", "Original path");
    DbLine line;
    for (size_t at = 0; next_line(db, len, at, &line); at = line.next) {
        const size_t n = field_view(line);
        size_t bar[3];
        if (!split_fields(line.begin, n, bar))
            continue;
        // Example: "7|d|p|t" has bars at 1, 3 and 5; end is 7, equal to n, so rule points to s +
        // 8, the NUL that push_back added. With "7|d|p|t|r", position 7 becomes NUL and the rule
        // is "r".
        std::string view(line.begin, n);
        view[bar[0]] = '\0';
        view[bar[1]] = '\0';
        view[bar[2]] = '\0';
        const size_t end = threat_end(line.begin, n, bar[2] + 1);
        view.push_back('\0'); // the rule of a four-field line: ""
        view[end] = '\0';
        const char* s = view.c_str();
        const char* rule = end < n ? s + end + 1 : s + n + 1;
        // A NUL byte inside a field ends it, as it would in a C string.
        append_listing_line(&out, s, s + bar[0] + 1, s + bar[2] + 1, s + bar[1] + 1, rule);
    }
    return out;
}

bool quar_action_is_delete(const char* value)
{
    // Only the first letter is looked at, so "Del" and "drop" both select deletion.
    return value != nullptr && (value[0] == 'D' || value[0] == 'd');
}
