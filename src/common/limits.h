// Fixed limits shared by every area. Text longer than a limit is cut to fit;
// nothing is ever written past a buffer.
#pragma once

#include <cstddef>

constexpr size_t TG_PATH_SIZE = 1024; // paths: at most 1023 characters, longer ones are cut
constexpr size_t TG_SETTING_LINE_SIZE =
    1024; // a settings line is read in pieces of at most 1023 bytes
constexpr size_t TG_SETTINGS_SLOTS =
    256; // lines the settings writer expects; longer files are kept whole
constexpr size_t TG_LOG_MESSAGE_SIZE =
    4096; // a log message is cut to 4095 bytes; the line still ends in LF
constexpr unsigned long long TG_LOG_DAY_MAX =
    32ull << 20; // a day's log stops growing just below this size, with one WARN
constexpr unsigned long TG_LOG_REPEAT_MS =
    60000; // lines of one shape within this time past the first
           // TG_LOG_REPEAT_KEPT are counted, not written
constexpr unsigned long TG_LOG_REPEAT_KEPT = 10;
// Shapes of line a process follows at once, and the bytes of a line that its
// summary names.
constexpr size_t TG_LOG_REPEAT_SHAPES = 8;
constexpr size_t TG_LOG_SUMMARY_SAMPLE = 160;

constexpr size_t TG_NOTIFY_TITLE_SIZE = 192; // escaped notification title, terminator included
constexpr size_t TG_NOTIFY_TEXT_SIZE = 384;  // escaped notification text, terminator included
constexpr size_t TG_NOTIFY_LINE_SIZE =
    768; // notification log lines are read in pieces of at most 767 bytes
constexpr size_t TG_NOTIFY_KEEP = 25; // lines the notification log holds; older ones are dropped
constexpr size_t TG_SYSTEM_DRIVE_SIZE = 8; // SystemDrive value; a longer value falls back to "C:"
constexpr size_t TG_SERVER_URL_SIZE =
    512; // server URL: at most 511 characters, a longer one is refused
