// The request a command-line scan sends to the running service when it may
// not write the machine data directory itself: "quarantine this file", and
// the service's answer. Pure: building and reading the messages.
//
// Request: "QUARANTINE <path>\n", the path absolute ("X:\..."), 1 to 1023
// bytes, no control characters. Answer, one line:
//   "QUARANTINED <id> <threat>\n"  moved into quarantine under that id
//   "DELETED <threat>\n"           deleted under the delete policy
//   "KEPT <threat>\n"              a threat the rules leave in place
//   "CLEAN\n"                      the service found no threat in the file
//   "MISSING\n"                    there is no such file
//   "DENIED\n"                     the caller could not delete the file itself,
//                                  so the service does not act on it
//   "FAILED <threat>\n"            a threat it could not move or delete
//   "ERROR <reason>\n"             the request was refused; nothing was done
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Largest request and answer, terminator excluded; a longer message is refused.
constexpr size_t kHandoffRequestMax = 1040;
constexpr size_t kHandoffAnswerMax = 256;

// The request for `path`; empty when the path cannot be sent (not absolute,
// too long, control characters).
std::string handoff_request(const char* path);
// Reads a request of `len` bytes. True with *path set when it is one;
// otherwise false with *why naming the fault.
bool handoff_parse_request(const char* data, size_t len, std::string* path, const char** why);

enum class HandoffOutcome { Quarantined, Deleted, Kept, Clean, Missing, Denied, Failed, Error };

struct HandoffAnswer {
    HandoffOutcome outcome;
    long id;            // Quarantined only
    std::string detail; // the threat name, or the reason of an Error
};

// The answer line; the detail is cut so that the line fits kHandoffAnswerMax.
std::string handoff_answer(const HandoffAnswer& a);
// Reads an answer; false when it is none of the forms above.
bool handoff_parse_answer(const char* data, size_t len, HandoffAnswer* out);
// The line a scan prints for the answer about `path`.
std::string handoff_outcome_text(const char* path, const HandoffAnswer& a);

// One connection is served at most kHandoffRateMax requests in any
// kHandoffRateWindowMs; a request past that is answered with an error.
constexpr unsigned kHandoffRateMax = 10;
constexpr uint32_t kHandoffRateWindowMs = 1000;

struct HandoffRate {
    uint32_t served[kHandoffRateMax]; // when the last requests were served, oldest at `next`
    unsigned count;
    unsigned next;
};

// Whether a request at `now_ms` (a millisecond clock that may wrap) is
// within the limit; it is counted when it is. Start from a zeroed struct.
bool handoff_rate_take(HandoffRate* r, uint32_t now_ms);
