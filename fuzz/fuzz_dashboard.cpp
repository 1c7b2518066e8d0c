// The dashboard's readers of files it does not write: the recent scans from
// scans.log, the quarantine window's rows from quarantine.db and the bug
// report's diagnostics from the daily log. Input: any bytes, read as each.
#include "ui/bugdiag.h"
#include "ui/dashboard.h"
#include "ui/quarlist.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* in = reinterpret_cast<const char*>(data);

    char lines[TG_DASH_RECENT_SCANS][TG_DASH_LINE_SIZE];
    const size_t n = dash_recent_scans(in, size, lines);
    if (n > TG_DASH_RECENT_SCANS)
        abort();
    for (size_t i = 0; i < n; i++)
        if (lines[i][0] == '\0' || strlen(lines[i]) >= TG_DASH_LINE_SIZE)
            abort();

    for (const QuarRow& r : quar_rows(in, size))
        if (r.path.find('|') != std::string::npos || r.date.find('|') != std::string::npos ||
            r.threat.find_first_of("\r\n|") != std::string::npos ||
            r.rule.find_first_of("\r\n") != std::string::npos)
            abort();

    const BugDiagFacts facts = {"1.4.4", "tray", "10.0.19045", -5};
    const std::string d = bug_diagnostics(facts, in, size);
    if (bug_escaped_size(d) > TG_BUG_DIAG_MAX_ESCAPED || d.find('\r') != std::string::npos)
        abort();
    return 0;
}
