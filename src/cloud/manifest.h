// The update manifest (/updates/manifest.json): its fields, the version
// rule and the canonical text that a signed manifest's signature covers.
// Shared by the agent's update check and the fleet server's publish command.
#pragma once

#include <cstddef>
#include <string>

struct Manifest {
    char version[32];      // program version offered, dotted decimal
    char exe_url[512];     // absolute, or relative to the server URL
    char exe_sha256[129];  // lower-case hex
    char sigs_url[512];    // absolute, or relative to the server URL
    char sigs_sha256[129]; // lower-case hex
    long sigs_version;     // 0 when missing or unreadable
    char expires[32];      // "YYYY-MM-DDTHH:MM:SSZ" (UTC), empty when unsigned
    char signature[160];   // ECDSA P-256 r||s as 128 lower-case hex digits
};

// Reads the fields of a manifest answer (each cut at its limit). false, and
// *out zeroed, when the text is not one JSON object.
bool manifest_parse(const char* text, size_t len, Manifest* out);

// The text a signature covers, one "name=value" line each, LF-terminated:
//   tallowguard-manifest-v1
//   version=...
//   exe_sha256=...
//   sigs_version=<decimal>
//   sigs_sha256=...
//   expires=...
std::string manifest_canonical_text(const Manifest& m);

// The manifest as JSON, fields in the order of the struct; `signature` and
// `expires` only when not empty.
std::string manifest_to_json(const Manifest& m);

// Whether dotted-decimal `offered` is newer than `current`: components read
// as base-10 integers, one "." skipped after each; the first unequal pair
// decides; all equal is not newer (so 1.4 is not newer than 1.4.4).
bool version_newer(const char* offered, const char* current);

// Whether `v` is a version a manifest may offer: 1 to 8 dot-separated
// parts of 1 to 9 decimal digits each (so that every part compares as a
// number), at most 31 characters in all.
bool version_valid(const char* v);

// Seconds since 1970-01-01 UTC of "YYYY-MM-DDTHH:MM:SSZ", or -1 when the
// text is not exactly of that form with a valid date and time.
long long manifest_time_parse(const char* text);

// Formats seconds since 1970 (UTC) as "YYYY-MM-DDTHH:MM:SSZ" into out (>= 21 bytes).
void manifest_time_format(long long t, char* out, size_t size);

// Decodes `hex` (exactly 2 * n lower- or upper-case hex digits) into n bytes.
bool hex_decode(const char* hex, unsigned char* out, size_t n);
