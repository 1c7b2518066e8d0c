// The decisions of advanced real-time protection: which programs are
// trusted, the ransomware heuristic's sensitivity and change window, the
// process guard's table of processes already seen, and the choice of the
// ransomware suspect.
//
// Pure: reads only its inputs. Each table and window belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Processes the process guard remembers; when the table is full (that many
// processes live at once) it is filled again from a fresh snapshot, and the
// processes that appear in between are not inspected.
constexpr int TG_RTP_KNOWN_MAX = 4096;
// Changes the ransomware window holds; when full the oldest is dropped first.
constexpr int TG_RTP_WINDOW_MAX = 512;
// How long a change counts in the window, in milliseconds.
constexpr uint32_t TG_RTP_WINDOW_MS = 60000;
// Only programs younger than this (ms) can be the ransomware suspect.
constexpr uint64_t TG_RTP_SUSPECT_AGE_MS = 600000;
// An alert's text: at most 511 characters, longer ones are cut.
constexpr size_t TG_RTP_ALERT_SIZE = 512;
// Trusted folders and their untrusted subfolders that are compared; more are
// ignored (the shell passes at most a handful).
constexpr int TG_RTP_FOLDERS_MAX = 8;

// The folders whose programs are trusted (the Windows folder, the Program
// Files folders, the running program's own folder) and the subfolders of
// those that are not (the Windows folder's Temp, where anyone may write).
// Null and empty entries are skipped.
struct RtpTrust {
    const char* trusted[TG_RTP_FOLDERS_MAX];
    int trusted_count;
    const char* untrusted[TG_RTP_FOLDERS_MAX];
    int untrusted_count;
};

// Whether the program at `path` is trusted: it lies in one of the trusted
// folders or below it, matched at a path separator only ("C:\Program Files
// Evil\x.exe" is not under "C:\Program Files"), and not in or below one of
// the untrusted subfolders. Case-insensitive for A-Z; '/' and '\' alike. A
// null or empty path is not trusted.
bool rtp_path_trusted(const char* path, const RtpTrust& trust);

// The sensitivity of `rw_sensitivity`, decided by its first letter in either
// case: 'o' 0 (off), 'a' 2 (aggressive), anything else (or null) 1 (normal).
int rtp_sensitivity_level(const char* value);
// Changes within the window that make a burst: 20 at level 2, 50 at level
// 1, 0 (never) at level 0.
int rtp_burst_threshold(int level);

// The ransomware heuristic's window: the tick counts (ms, wrapping) of the
// changes of the last minute, oldest first.
struct RtpWindow {
    uint32_t ticks[TG_RTP_WINDOW_MAX];
    int count;
};
// Adds a change seen at `now` (dropping the oldest when full), then drops
// every change more than TG_RTP_WINDOW_MS older than `now`. Returns how many
// the window holds.
int rtp_window_add(RtpWindow* w, uint32_t now);
void rtp_window_clear(RtpWindow* w);

// A process the process guard has seen: its id and its creation time
// (FILETIME units, 0 when it could not be read). A process id the system
// has given to a new process since is a new process.
struct RtpKnownEntry {
    uint32_t pid;
    uint64_t created;
    bool seen; // met in the current round
};
struct RtpKnown {
    RtpKnownEntry entries[TG_RTP_KNOWN_MAX];
    int count;
};
// Starts a round: every entry counts as not yet met.
void rtp_known_begin_round(RtpKnown* k);
// Whether the process (pid, created) is known; marks it met. An entry whose
// creation time is 0 (unreadable then) matches the id alone; a creation
// time of 0 now matches the id alone too.
bool rtp_known_check(RtpKnown* k, uint32_t pid, uint64_t created);
// Adds the process, met; false when the table is full. An entry with the
// same id (an ended process whose id came back) is replaced.
bool rtp_known_add(RtpKnown* k, uint32_t pid, uint64_t created);
// Ends a round: drops the entries not met (processes that have ended).
void rtp_known_end_round(RtpKnown* k);

// One process as the ransomware heuristic looks for its suspect.
struct RtpCandidate {
    uint64_t created; // FILETIME units
    bool path_read;   // its image path could be read
    bool trusted;     // rtp_path_trusted of that path
};
// The index of the suspect among `list[0, count)`: the process with the
// smallest age (`now` - created, FILETIME units) below
// TG_RTP_SUSPECT_AGE_MS whose path was read and is not trusted; a creation
// time after `now` counts as age 0. -1 when there is none.
int rtp_pick_suspect(const RtpCandidate* list, int count, uint64_t now);
