/*
 * Holds deferred balloon alerts in a bounded, singly linked FIFO whose heap items it owns: push
 * appends at the tail, pop takes the head and hands back a copy, and clear pops until the queue is
 * empty. It also builds the tray and notifier texts with bounded formatting. It picks the newest
 * unseen entry from the TAB-separated notification log as well.
 */
#include "ui/balloon.h"

#include "common/limits.h"
#include "common/notifylog.h"
#include "common/text.h"
#include "detect/outcome.h"

#include <algorithm>
#include <cstring>
#include <new>

bool balloon_queue_push(BalloonQueue* q, const char* title, const char* text, int icon)
{
    // Checked before allocating, so a full queue costs nothing. At the limit the new balloon is
    // refused; the oldest one is not dropped.
    if (q->count >= TG_BALLOON_QUEUE_MAX)
        return false;
    BalloonItem* item = new (std::nothrow) BalloonItem();
    if (item == nullptr)
        return false;
    // A null title or text becomes an empty string.
    bounded_copy(item->title, title != nullptr ? title : "", sizeof(item->title));
    bounded_copy(item->text, text != nullptr ? text : "", sizeof(item->text));
    item->icon = icon;
    item->next = nullptr;
    if (q->tail != nullptr)
        q->tail->next = item;
    else
        q->head = item;
    q->tail = item;
    q->count++;
    return true;
}

bool balloon_queue_pop(BalloonQueue* q, BalloonItem* out)
{
    BalloonItem* item = q->head;
    if (item == nullptr)
        return false;
    q->head = item->next;
    // Emptying the queue clears tail too, so the next push sees an empty queue and sets head.
    if (q->head == nullptr)
        q->tail = nullptr;
    q->count--;
    *out = *item;
    // The copy's next is cleared so the caller never holds a pointer to the item freed on the next
    // line.
    out->next = nullptr;
    delete item;
    return true;
}

void balloon_queue_clear(BalloonQueue* q)
{
    BalloonItem item;
    while (balloon_queue_pop(q, &item)) {
    }
}

std::string balloon_threat_text(const char* threat, const char* path)
{
    // The wording comes from detection_alert for an on-demand detection. Only its text is kept.
    return detection_alert(DetectSource::OnDemand, threat, path, nullptr).text;
}

std::string notifier_tip_text(long files, long threats)
{
    char buf[TG_TIP_SIZE];
    bounded_format(buf, sizeof(buf), "Tallowguard - %ld files scanned, %ld threats stopped", files,
                   threats);
    return buf;
}

std::string notifier_start_text(int signatures, long files, long threats)
{
    char buf[TG_BALLOON_TEXT_SIZE];
    bounded_format(buf, sizeof(buf),
                   "%d threat signatures loaded\n%ld files scanned - %ld threats stopped",
                   signatures, files, threats);
    return buf;
}

std::string notifier_status_text(int signatures, long files, long threats, const char* last)
{
    char buf[TG_BALLOON_TEXT_SIZE];
    bounded_format(
        buf, sizeof(buf),
        "%d threat signatures loaded\n%ld files scanned - %ld threats stopped\nLast scan: %s",
        signatures, files, threats, last);
    return buf;
}

// One piece of the log: a line, or the first 767 bytes of a longer one (the
// rest then counts as the next line).
static size_t next_piece(const char* log, size_t len, size_t pos)
{
    size_t n = 0;
    // A newline that is reached stays in the piece. Example: a 1000-byte line is read as a
    // 767-byte piece and then a 233-byte piece.
    while (pos + n < len && n < TG_NOTIFY_LINE_SIZE - 1) {
        n++;
        if (log[pos + n - 1] == '\n')
            break;
    }
    return n;
}

bool notify_pick_unseen(const char* log, size_t len, const char* seen, NotifyCandidate* out)
{
    bool have = false;
    std::string ts, title, text;
    // An empty seen counts as none, so every timestamp qualifies.
    const bool has_seen = seen != nullptr && seen[0] != '\0';
    for (size_t pos = 0; pos < len;) {
        size_t n = next_piece(log, len, pos);
        const char* line = log + pos;
        pos += n;
        const char* t1 = static_cast<const char*>(memchr(line, '\t', n));
        // A piece without two TABs is skipped, such as the tail piece of a long line.
        if (t1 == nullptr)
            continue;
        const char* t2 = static_cast<const char*>(memchr(t1 + 1, '\t', n - (t1 + 1 - line)));
        if (t2 == nullptr)
            continue;
        size_t end = n;
        // Trailing CR and LF are trimmed from the text, but the trimming never reaches into the
        // title field.
        while (end > static_cast<size_t>(t2 + 1 - line) &&
               (line[end - 1] == '\n' || line[end - 1] == '\r'))
            end--;
        std::string stamp(line, std::min<size_t>(static_cast<size_t>(t1 - line), TG_SEEN_SIZE - 1));
        // Timestamps are compared as strings, so they must sort in time order. Example: with seen
        // "06" and stamps "05", "09", "07" in that order, "05" is passed over, "09" is taken, and
        // "07" then loses to it.
        if (has_seen && strcmp(stamp.c_str(), seen) <= 0)
            continue;
        // Equal stamps keep the first one met.
        if (have && strcmp(stamp.c_str(), ts.c_str()) <= 0)
            continue;
        have = true;
        ts = stamp;
        title.assign(t1 + 1, std::min<size_t>(static_cast<size_t>(t2 - t1 - 1),
                                              TG_CANDIDATE_TITLE_SIZE - 1));
        text.assign(t2 + 1, std::min<size_t>(end - static_cast<size_t>(t2 + 1 - line),
                                             TG_CANDIDATE_TEXT_SIZE - 1));
    }
    if (!have)
        return false;
    out->timestamp = ts;
    // Unescaping is done once, on the winning entry only.
    out->title = notify_unescape(title.data(), title.size());
    out->text = notify_unescape(text.data(), text.size());
    return true;
}
