// Allow lists, pure half: the text of allow.db (the user's own list) and
// allow_fleet.db (the list the fleet server hands out), lookups and expiry.
// The shell (allowlist_win32.cpp) reads the files, keeps the lists and
// reloads them when they change.
//
// One entry per line:
//     <64 lower-case hex digits> <expiry> <note>
// the expiry in Unix seconds (0: never), the note the rest of the line (may
// be empty; the local list keeps the path or "restored from quarantine id
// N" there). A line of at most TG_ALLOW_LINE_MAX bytes (without its line
// end; a CR before the LF is dropped) holding no NUL; lines starting with
// '#' are comments; anything malformed is skipped, an overlong line whole.
// The first TG_ALLOW_MAX_ENTRIES good lines are read, later ones skipped.
// The EICAR test file's digest is never an entry.
//
// A list, once made, is only read: any number of threads may look up in it
// at once.
#pragma once

#include "detect/sha256.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t TG_ALLOW_MAX_ENTRIES = 10000;
constexpr size_t TG_ALLOW_LINE_MAX = 1023;
// The most a note may take so that its line stays within TG_ALLOW_LINE_MAX
// with any expiry (64 digits, two blanks, at most 19 digits).
constexpr size_t TG_ALLOW_NOTE_MAX = TG_ALLOW_LINE_MAX - 64 - 2 - 19;

struct AllowEntry {
    uint8_t digest[SHA256_DIGEST_SIZE];
    long long expires; // Unix seconds; 0 never expires
    std::string note;
};

// Sorted by digest, one entry per digest (of several lines for one digest
// the one that lasts longest wins, its note kept).
struct AllowList {
    std::vector<AllowEntry> entries;
};

// One line (without its line end) into *out: false for a comment, an empty
// or malformed line, or the EICAR digest.
bool allow_parse_line(const char* line, size_t len, AllowEntry* out);
// A whole file's text (len bytes; null when len is 0).
AllowList allow_parse(const char* text, size_t len);
// The file's text: a comment line, then one line per entry in digest order.
std::string allow_format(const AllowList& list);

// Whether the entry allows its digest at `now` (Unix seconds).
bool allow_entry_active(const AllowEntry& e, long long now);
// The entry of `digest`, or null; expired entries are found too.
const AllowEntry* allow_find(const AllowList& list, const uint8_t digest[SHA256_DIGEST_SIZE]);
// Whether `digest` is allowed at `now`: listed, not expired, not EICAR's.
bool allow_allows(const AllowList& list, const uint8_t digest[SHA256_DIGEST_SIZE], long long now);

// Whether `digest` is the EICAR test file's, which is never allowed.
bool allow_is_eicar(const uint8_t digest[SHA256_DIGEST_SIZE]);

// Adds an entry or replaces the one of the same digest (its expiry and
// note). The note is cleaned first (allow_clean_note). false, nothing
// changed, for the EICAR digest, a negative expiry, or a new digest when
// the list already holds TG_ALLOW_MAX_ENTRIES.
bool allow_put(AllowList* list, const uint8_t digest[SHA256_DIGEST_SIZE], long long expires,
               const char* note);
// Drops the entry of `digest`: whether there was one.
bool allow_remove(AllowList* list, const uint8_t digest[SHA256_DIGEST_SIZE]);

// A note fit for one line of the file: control characters (CR, LF, NUL
// among them) made blanks, cut to TG_ALLOW_NOTE_MAX bytes (the agent's
// ANSI text, as its paths are). Null gives "".
std::string allow_clean_note(const char* note);

// A digest argument of the command line: 64 hex digits of either case and
// nothing else. false for anything else.
bool allow_parse_digest_arg(const char* text, uint8_t digest[SHA256_DIGEST_SIZE]);

// Text from a list (a note) as shown on a terminal: control characters
// written as "\xNN" as the log does, so that no value can move the cursor
// or add lines.
std::string allow_terminal_text(const std::string& text);

// The expiry as shown: "never", or "YYYY-MM-DD hh:mm UTC", with " (expired)"
// once `now` has reached it.
std::string allow_expiry_text(long long expires, long long now);
// The listing of --allow-list: a header line ("%-64s  %-26s  %-5s  %s" with
// "SHA-256", "Expires", "List", "Note"), then each entry of the local list,
// then of the fleet list ("local" / "fleet"), notes as allow_terminal_text
// shows them; "The allow lists are empty.\n" when both are.
std::string allow_listing_text(const AllowList& local, const AllowList& fleet, long long now);
