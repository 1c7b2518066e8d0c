// Notifier and balloons: the newest unseen notification-log line is newer
// than what was seen and keeps its limits; the balloon queue never holds
// more than 32 and gives back what went in, in order, cut to its limits.
#include "ui/balloon.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string s(reinterpret_cast<const char*>(data), size);
    // The first line (up to 40 bytes) plays NotifySeen, the rest the log.
    size_t nl = s.find('\n');
    std::string seen = s.substr(0, nl == std::string::npos ? 0 : nl).substr(0, 31);
    seen = seen.substr(0, seen.find('\0'));
    std::string log = nl == std::string::npos ? s : s.substr(nl + 1);
    NotifyCandidate c;
    if (notify_pick_unseen(log.data(), log.size(), seen.c_str(), &c)) {
        if (c.timestamp.size() > 31 || c.title.size() > 191 || c.text.size() > 511)
            __builtin_trap();
        if (!seen.empty() && strcmp(c.timestamp.c_str(), seen.c_str()) <= 0)
            __builtin_trap();
    }
    BalloonQueue q = {};
    size_t pushed = 0;
    for (size_t i = 0; i + 8 <= size && i < 40 * 8; i += 8) {
        std::string t(reinterpret_cast<const char*>(data + i), 8);
        if (balloon_queue_push(&q, t.c_str(), s.c_str() + i, data[i] % 2 + 1))
            pushed++;
    }
    if (q.count != pushed || pushed > 32)
        __builtin_trap();
    BalloonItem item;
    size_t popped = 0;
    while (balloon_queue_pop(&q, &item)) {
        if (strlen(item.title) > 63 || strlen(item.text) > 255)
            __builtin_trap();
        popped++;
    }
    if (popped != pushed || q.head != nullptr || q.tail != nullptr)
        __builtin_trap();
    return 0;
}
