/*
 * Splits the text of quarantine.db into rows. Each line ends at its LF, at its first CR, or after
 * TG_QUAR_LINE_MAX_CHARS characters, and it needs three '|' to give a row. The id comes from
 * quar_line_id. Date, path and threat lie between the bars, and an optional fifth field runs to
 * the end of the line.
 */
#include "ui/quarlist.h"

#include "detect/limits_scan.h"
#include "detect/quarantine.h"

#include <cstring>

std::vector<QuarRow> quar_rows(const char* db, size_t len)
{
    std::vector<QuarRow> rows;
    size_t at = 0;
    while (db != nullptr && at < len) {
        const char* line = db + at;
        const void* nl = memchr(line, '\n', len - at);
        size_t full =
            nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - line) : len - at;
        // Skips the LF. A last line without one sets at to len + 1, which ends the loop.
        at += full + 1;
        size_t n = 0;
        while (n < full && n < TG_QUAR_LINE_MAX_CHARS && line[n] != '\r')
            n++;
        const char* b1 = static_cast<const char*>(memchr(line, '|', n));
        if (b1 == nullptr)
            continue;
        const char* b2 = static_cast<const char*>(memchr(b1 + 1, '|', n - (b1 + 1 - line)));
        if (b2 == nullptr)
            continue;
        const char* b3 = static_cast<const char*>(memchr(b2 + 1, '|', n - (b2 + 1 - line)));
        if (b3 == nullptr)
            continue;
        QuarRow r;
        r.id = quar_line_id(line, n);
        r.date.assign(b1 + 1, b2);
        r.path.assign(b2 + 1, b3);
        const char* b4 = static_cast<const char*>(memchr(b3 + 1, '|', n - (b3 + 1 - line)));
        // With no fourth '|', as in "7|d|p|t", threat is "t" and rule stays "".
        r.threat.assign(b3 + 1, b4 != nullptr ? b4 : line + n);
        if (b4 != nullptr)
            r.rule.assign(b4 + 1, line + n);
        rows.push_back(std::move(r));
    }
    return rows;
}
