// The diagnostics a bug report carries, assembled here so that the window
// shows the user exactly the text that Send passes on.
#pragma once

#include <cstddef>
#include <string>

struct BugDiagFacts {
    const char* version; // "1.4.4"
    const char* mode;    // install_mode: "service" or "tray"
    const char* windows; // "10.0.19045" from RtlGetVersion, or "" when unknown
    long signatures;     // signatures loaded
};

// The escaped size of text as the report will carry it: JSON escaping, and
// each byte above 0x7F counted as the three bytes of UTF-8 it may become.
size_t bug_escaped_size(const std::string& text);

// "Tallowguard %s\nMode: %s\nWindows: %s\nSignatures loaded: %s\n" then
// "Last log lines:\n" and the newest lines of the daily log text (len
// bytes, null when there is no log today: "(no log today)"), at most
// TG_BUG_LOG_LINES of them, each without CR. The oldest lines are left out
// while the whole text would exceed TG_BUG_DIAG_MAX_ESCAPED escaped bytes, so
// that nothing is cut on the way; an overlong single line is cut to fit.
std::string bug_diagnostics(const BugDiagFacts& facts, const char* log_text, size_t len);
