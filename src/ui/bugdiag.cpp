/*
 * Builds the diagnostics text of a bug report: a header of facts, then the newest non-empty log
 * lines, kept within an escaped-size budget measured by bug_escaped_size. The log is split into
 * lines and stripped first. The budget is then spent from the newest line backwards, and the kept
 * lines are appended oldest first.
 */
#include "ui/bugdiag.h"

#include "common/settings_table.h"
#include "ui/dashboard.h"
#include "ui/limits.h"

#include <vector>

size_t bug_escaped_size(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else if (c >= 0x80)
            n += 3;
        else
            n += 1;
    }
    return n;
}

std::string bug_diagnostics(const BugDiagFacts& facts, const char* log_text, size_t len)
{
    char sigs[TG_COUNT_TEXT_SIZE];
    dash_format_count(sigs, sizeof(sigs), facts.signatures);
    std::string head = "Tallowguard ";
    head += facts.version != nullptr ? facts.version : "";
    head += "\nMode: ";
    head += setting_or_default("install_mode", facts.mode);
    head += "\nWindows: ";
    head += facts.windows != nullptr && facts.windows[0] != '\0' ? facts.windows : "unknown";
    head += "\nSignatures loaded: ";
    head += sigs;
    head += "\nLast log lines:\n";

    if (log_text == nullptr || len == 0)
        return head + "(no log today)\n";

    std::vector<std::string> lines;
    size_t at = 0;
    while (at < len) {
        size_t end = at;
        while (end < len && log_text[end] != '\n')
            end++;
        // CR and NUL bytes are dropped inside each line, so a CRLF log gives the same lines as an
        // LF one. Lines left empty are not kept.
        std::string line;
        for (size_t i = at; i < end; i++)
            if (log_text[i] != '\r' && log_text[i] != '\0')
                line += log_text[i];
        if (!line.empty())
            lines.push_back(line);
        at = end + 1;
    }
    // The oldest index the line cap allows: with 50 lines and a cap of 20 it is 30, and with fewer
    // lines than the cap it is 0.
    size_t first = lines.size() > TG_BUG_LOG_LINES ? lines.size() - TG_BUG_LOG_LINES : 0;
    size_t budget_used = bug_escaped_size(head);
    // Newest first until the budget is spent; then put them back in order.
    size_t keep_from = lines.size();
    while (keep_from > first) {
        // The 2 is the escaped size of the "\n" appended after the line.
        size_t need = bug_escaped_size(lines[keep_from - 1]) + 2;
        if (budget_used + need > TG_BUG_DIAG_MAX_ESCAPED)
            break;
        budget_used += need;
        keep_from--;
    }
    std::string out = head;
    if (keep_from == lines.size() && !lines.empty()) {
        // Not even the newest line fits whole: cut it, counting as we go.
        const std::string& l = lines.back();
        std::string cut;
        // The newline after the cut line is reserved up front, so the cut text and its "\n"
        // together stay within the limit.
        size_t used = budget_used + 2;
        for (char c : l) {
            size_t one = bug_escaped_size(std::string(1, c));
            if (used + one > TG_BUG_DIAG_MAX_ESCAPED)
                break;
            used += one;
            cut += c;
        }
        return out + cut + "\n";
    }
    for (size_t i = keep_from; i < lines.size(); i++)
        out += lines[i] + "\n";
    return out;
}
