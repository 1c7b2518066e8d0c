// Fixed limits of the user interface. Text longer than a limit is cut.
#pragma once

#include <cstddef>

constexpr size_t TG_BALLOON_QUEUE_MAX = 32;     // deferred balloons; further ones are dropped
constexpr size_t TG_BALLOON_TITLE_SIZE = 64;    // balloon title: at most 63 characters, cut
constexpr size_t TG_BALLOON_TEXT_SIZE = 256;    // balloon text: at most 255 characters, cut
constexpr size_t TG_THREAT_TEXT_SIZE = 221;     // "Threat quarantined" text: at most 220, cut
constexpr size_t TG_TIP_SIZE = 128;             // notification-icon tip: at most 127, cut
constexpr size_t TG_SEEN_SIZE = 32;             // NotifySeen: at most 31 characters
constexpr size_t TG_CANDIDATE_TITLE_SIZE = 192; // escaped title of a log line: 191, cut
constexpr size_t TG_CANDIDATE_TEXT_SIZE = 512;  // escaped text of a log line: 511, cut
constexpr size_t TG_SETUP_LOG_SIZE =
    16384; // setup progress text; lines that would not fit are dropped
