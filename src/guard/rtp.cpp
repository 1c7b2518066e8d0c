/*
 * Holds the pure decisions of the guards: folder trust, sensitivity and threshold, a sliding
 * window of change ticks, the process guard's table of seen processes, and the choice of the
 * ransomware suspect. A table round is rtp_known_begin_round, then rtp_known_check or
 * rtp_known_add for each live process, then rtp_known_end_round to drop those not met.
 */
#include "guard/rtp.h"

#include "detect/protected_path.h"

#include <cstring>

bool rtp_path_trusted(const char* path, const RtpTrust& trust)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    bool under = false;
    // Counts beyond TG_RTP_FOLDERS_MAX are ignored; an untrusted match overrides a trusted one, so
    // "C:\Windows\Temp\x.exe" with trusted "C:\Windows" and untrusted "C:\Windows\Temp" is not
    // trusted.
    for (int i = 0; i < trust.trusted_count && i < TG_RTP_FOLDERS_MAX && !under; i++)
        under = path_under_folder(path, trust.trusted[i]);
    if (!under)
        return false;
    for (int i = 0; i < trust.untrusted_count && i < TG_RTP_FOLDERS_MAX; i++)
        if (path_under_folder(path, trust.untrusted[i]))
            return false;
    return true;
}

int rtp_sensitivity_level(const char* value)
{
    char c = value != nullptr ? value[0] : '\0';
    if (c == 'o' || c == 'O')
        return 0;
    if (c == 'a' || c == 'A')
        return 2;
    return 1;
}

int rtp_burst_threshold(int level)
{
    if (level == 2)
        return 20;
    if (level == 1)
        return 50;
    return 0;
}

int rtp_window_add(RtpWindow* w, uint32_t now)
{
    // A count outside 0 to TG_RTP_WINDOW_MAX is treated as empty instead of indexing past ticks.
    if (w->count < 0 || w->count > TG_RTP_WINDOW_MAX)
        w->count = 0;
    if (w->count == TG_RTP_WINDOW_MAX) {
        memmove(w->ticks, w->ticks + 1, sizeof(w->ticks[0]) * (TG_RTP_WINDOW_MAX - 1));
        w->count--;
    }
    w->ticks[w->count++] = now;
    // Oldest first: the ones that are too old are a run at the front. The
    // difference is taken in 32 bits, so a tick count that wrapped still
    // gives the right age.
    int keep_from = 0;
    // Example: ticks 1000, 30000 and 70000 with now 70500; the first is 69500 ms old and dropped,
    // leaving three with the new one.
    while (keep_from < w->count && now - w->ticks[keep_from] > TG_RTP_WINDOW_MS)
        keep_from++;
    if (keep_from > 0) {
        memmove(w->ticks, w->ticks + keep_from,
                sizeof(w->ticks[0]) * static_cast<size_t>(w->count - keep_from));
        w->count -= keep_from;
    }
    return w->count;
}

void rtp_window_clear(RtpWindow* w)
{
    w->count = 0;
}

void rtp_known_begin_round(RtpKnown* k)
{
    for (int i = 0; i < k->count; i++)
        k->entries[i].seen = false;
}

static int known_find(const RtpKnown* k, uint32_t pid)
{
    for (int i = 0; i < k->count; i++)
        if (k->entries[i].pid == pid)
            return i;
    return -1;
}

bool rtp_known_check(RtpKnown* k, uint32_t pid, uint64_t created)
{
    int i = known_find(k, pid);
    if (i < 0)
        return false;
    RtpKnownEntry& e = k->entries[i];
    // The same pid with a different nonzero creation time is a reused id, so it reports unknown
    // and the caller treats it as a new process.
    if (e.created != 0 && created != 0 && e.created != created)
        return false;
    e.seen = true;
    return true;
}

bool rtp_known_add(RtpKnown* k, uint32_t pid, uint64_t created)
{
    int i = known_find(k, pid);
    if (i < 0) {
        if (k->count >= TG_RTP_KNOWN_MAX)
            return false;
        i = k->count++;
    }
    k->entries[i] = RtpKnownEntry{pid, created, true};
    return true;
}

void rtp_known_end_round(RtpKnown* k)
{
    int kept = 0;
    // Entries met this round are compacted in place, keeping their order.
    for (int i = 0; i < k->count; i++)
        if (k->entries[i].seen)
            k->entries[kept++] = k->entries[i];
    k->count = kept;
}

int rtp_pick_suspect(const RtpCandidate* list, int count, uint64_t now)
{
    // FILETIME counts 100-ns units: 10,000 to the millisecond.
    const uint64_t limit = TG_RTP_SUSPECT_AGE_MS * 10000;
    int best = -1;
    uint64_t best_age = 0;
    for (int i = 0; i < count; i++) {
        const RtpCandidate& c = list[i];
        if (!c.path_read || c.trusted)
            continue;
        uint64_t age = c.created < now ? now - c.created : 0;
        if (age >= limit)
            continue;
        // Strict < keeps the earlier index on equal ages; a creation time after now counts as age
        // 0 and wins.
        if (best < 0 || age < best_age) {
            best = i;
            best_age = age;
        }
    }
    return best;
}
