// Fixed limits of the user interface. Each says what happens at the limit.
#pragma once

#include "common/limits.h"

#include <cstddef>

constexpr size_t TG_BALLOON_QUEUE_MAX = 32;     // deferred balloons; further ones are dropped
constexpr size_t TG_BALLOON_TITLE_SIZE = 64;    // balloon title: at most 63 characters, cut
constexpr size_t TG_BALLOON_TEXT_SIZE = 256;    // balloon text: at most 255 characters, cut
constexpr size_t TG_TIP_SIZE = 128;             // notification-icon tip: at most 127, cut
constexpr size_t TG_SEEN_SIZE = 32;             // NotifySeen: at most 31 characters
constexpr size_t TG_CANDIDATE_TITLE_SIZE = 192; // escaped title of a log line: 191, cut
constexpr size_t TG_CANDIDATE_TEXT_SIZE = 512;  // escaped text of a log line: 511, cut
constexpr size_t TG_SETUP_LOG_SIZE =
    16384; // setup progress text; lines that would not fit are dropped

// A formatted counter ("-2,147,483,648" and its NUL fit); should a value's
// grouped text not fit, the plain "%ld" is shown instead.
constexpr size_t TG_COUNT_TEXT_SIZE = 32;

// One recent-scan line as the dashboard shows it; longer text is cut.
constexpr size_t TG_DASH_LINE_SIZE = 192;
// Recent scans shown: the newest eight lines of the scan log, oldest first.
constexpr size_t TG_DASH_RECENT_SCANS = 8;
// The scan log is read in pieces of at most 159 characters (a 160-byte
// line buffer); a longer line is seen as several.
constexpr size_t TG_DASH_SCANLOG_PIECE = 159;

// The feed and next-scan line; cut to fit.
constexpr size_t TG_DASH_FEED_LINE_SIZE = 256;
// The next scheduled scan is searched for over today and the 44 days after.
constexpr int TG_NEXT_SCAN_SEARCH_DAYS = 45;

// A config.ini line holds 1023 bytes with its line break, so a value can be
// at most 1023 - strlen(key) - 2 characters; a longer one is refused, never
// cut.
constexpr size_t TG_SETTINGS_LINE_CHARS = TG_SETTING_LINE_SIZE - 2;
// Exclusion entries: the scanner ignores entries past TG_EXCL_MAX_ENTRIES
// and longer than TG_EXCL_ENTRY_MAX_CHARS (detect/limits_scan.h), so the
// settings window refuses them.

// Bug report: the diagnostics shown and sent are kept within what the
// report carries (2042 bytes once escaped); the oldest log lines go first.
constexpr size_t TG_BUG_DIAG_MAX_ESCAPED = 2042;
// Log lines offered for the diagnostics (the newest ones of the daily log).
constexpr size_t TG_BUG_LOG_LINES = 40;
// The description box takes at most this many characters.
constexpr size_t TG_BUG_DESCRIPTION_MAX = 2000;
