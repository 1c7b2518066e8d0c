// Balloon alerts, the pure part: the deferred queue that holds balloons
// while a full-screen program is in front, and the texts the tray and the
// notifier show. The Win32 shell (balloon_win32, tray_win32,
// notifier_win32) does the showing.
#pragma once

#include "ui/limits.h"

#include <cstddef>
#include <string>

constexpr int TG_BALLOON_INFO = 1;
constexpr int TG_BALLOON_WARNING = 2;

struct BalloonItem {
    char title[TG_BALLOON_TITLE_SIZE];
    char text[TG_BALLOON_TEXT_SIZE];
    int icon; // TG_BALLOON_INFO or TG_BALLOON_WARNING
    BalloonItem* next;
};

// A FIFO of at most TG_BALLOON_QUEUE_MAX balloons; zero-initialised is empty.
struct BalloonQueue {
    BalloonItem* head;
    BalloonItem* tail;
    size_t count;
};

// Appends a balloon (title and text cut to their limits). False, and
// nothing queued, when the queue is full or memory runs out.
bool balloon_queue_push(BalloonQueue* q, const char* title, const char* text, int icon);
// Takes the oldest balloon into *out; false when the queue is empty.
bool balloon_queue_pop(BalloonQueue* q, BalloonItem* out);
// Frees every queued balloon.
void balloon_queue_clear(BalloonQueue* q);

// "Threat quarantined:\n<threat>\n<path>", cut to 220 characters.
std::string balloon_threat_text(const char* threat, const char* path);
// The notifier's icon tip: "Tallowguard - N files scanned, M threats stopped".
std::string notifier_tip_text(long files, long threats);
// The notifier's start-up balloon text (signatures, files, threats).
std::string notifier_start_text(int signatures, long files, long threats);
// The status balloon text: the start-up text and "Last scan: <last>".
std::string notifier_status_text(int signatures, long files, long threats, const char* last);

// The newest notification-log line that the user has not seen: lines are
// read in pieces of at most 767 bytes; a line needs two TABs; one whose
// timestamp compares <= `seen` (when `seen` is not empty) or <= the
// candidate held is passed over. True with *out filled (title and text
// unescaped) when there is one.
struct NotifyCandidate {
    std::string timestamp; // at most 31 characters
    std::string title;
    std::string text;
};
bool notify_pick_unseen(const char* log, size_t len, const char* seen, NotifyCandidate* out);
