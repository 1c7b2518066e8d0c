/*
 * Builds and reads the hand-off messages between a command-line scan and the service, and limits
 * how fast one connection is served. handoff_request and handoff_parse_request share path_fault,
 * so both ends accept the same paths; handoff_answer and handoff_parse_answer share word(), so
 * each outcome has one spelling. handoff_outcome_text turns a parsed answer into the line a scan
 * prints. handoff_rate_take keeps the times of the last kHandoffRateMax served requests in a ring
 * inside the caller's HandoffRate.
 */
#include "install/handoff.h"

#include <cstring>

static bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Bytes below 0x20 and DEL count as control characters; a NUL inside the n bytes counts too.
static bool has_control(const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7f)
            return true;
    return false;
}

// A local absolute path: a drive letter, ':' and '\'.
static const char* path_fault(const char* p, size_t n)
{
    if (n == 0)
        return "no path";
    if (n > 1023)
        return "path too long";
    if (has_control(p, n))
        return "control characters in the path";
    // The length test comes first, so p[1] and p[2] are read only when they exist: "C:" is refused
    // here, while "C:\x" and "C:/x" pass.
    if (n < 3 || !is_letter(p[0]) || p[1] != ':' || (p[2] != '\\' && p[2] != '/'))
        return "not an absolute local path";
    return nullptr;
}

static const char kVerb[] = "QUARANTINE ";

std::string handoff_request(const char* path)
{
    if (path == nullptr || path_fault(path, strlen(path)) != nullptr)
        return "";
    return std::string(kVerb) + path + "\n";
}

bool handoff_parse_request(const char* data, size_t len, std::string* path, const char** why)
{
    // The verb's length without its terminator, 11 bytes.
    const size_t verb = sizeof(kVerb) - 1;
    if (len > kHandoffRequestMax) {
        *why = "request too long";
        return false;
    }
    // At least the verb and the newline must be there before memcmp reads; "QUARANTINE \n" gets
    // past this with an empty path, which path_fault then refuses as "no path".
    if (len < verb + 1 || memcmp(data, kVerb, verb) != 0 || data[len - 1] != '\n') {
        *why = "not a quarantine request";
        return false;
    }
    const char* p = data + verb;
    const size_t n = len - verb - 1;
    if (memchr(p, '\0', n) != nullptr) {
        *why = "control characters in the path";
        return false;
    }
    if (const char* fault = path_fault(p, n)) {
        *why = fault;
        return false;
    }
    path->assign(p, n);
    return true;
}

static const char* word(HandoffOutcome o)
{
    switch (o) {
    case HandoffOutcome::Quarantined:
        return "QUARANTINED";
    case HandoffOutcome::Deleted:
        return "DELETED";
    case HandoffOutcome::Kept:
        return "KEPT";
    case HandoffOutcome::Clean:
        return "CLEAN";
    case HandoffOutcome::Missing:
        return "MISSING";
    case HandoffOutcome::Denied:
        return "DENIED";
    case HandoffOutcome::Failed:
        return "FAILED";
    // Error and any other value fall here.
    default:
        return "ERROR";
    }
}

// The answers that are one word.
static bool bare(HandoffOutcome o)
{
    return o == HandoffOutcome::Clean || o == HandoffOutcome::Missing ||
           o == HandoffOutcome::Denied;
}

std::string handoff_answer(const HandoffAnswer& a)
{
    std::string line = word(a.outcome);
    if (a.outcome == HandoffOutcome::Quarantined)
        line += " " + std::to_string(a.id);
    if (!bare(a.outcome)) {
        std::string d;
        for (char c : a.detail)
            d += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
        line += " ";
        // One byte is kept for the newline: after "QUARANTINED 42 " (15 bytes) at most 240 detail
        // bytes remain, 256 in all.
        const size_t room = kHandoffAnswerMax - 1 - line.size();
        line += d.substr(0, room);
    }
    return line + "\n";
}

bool handoff_parse_answer(const char* data, size_t len, HandoffAnswer* out)
{
    // The newline is left out of the control check, which it would otherwise fail.
    if (len == 0 || len > kHandoffAnswerMax || data[len - 1] != '\n' || has_control(data, len - 1))
        return false;
    std::string line(data, len - 1);
    for (HandoffOutcome o :
         {HandoffOutcome::Clean, HandoffOutcome::Missing, HandoffOutcome::Denied}) {
        if (line == word(o)) {
            *out = HandoffAnswer{o, 0, ""};
            return true;
        }
    }
    // Only the first space splits, so a threat name or reason may itself contain spaces.
    const size_t sp = line.find(' ');
    if (sp == std::string::npos)
        return false;
    const std::string w = line.substr(0, sp);
    std::string rest = line.substr(sp + 1);
    static const HandoffOutcome all[] = {HandoffOutcome::Quarantined, HandoffOutcome::Deleted,
                                         HandoffOutcome::Kept, HandoffOutcome::Failed,
                                         HandoffOutcome::Error};
    for (HandoffOutcome o : all) {
        if (w != word(o))
            continue;
        long id = 0;
        if (o == HandoffOutcome::Quarantined) {
            // The id in its one written form: no leading zero, and at most
            // nine digits so that it fits a 32-bit long.
            size_t i = 0;
            // The tenth digit is never read: it is then still at rest[i], which is not ' ', and
            // the answer is refused. "7 Eicar" gives id 7 and detail "Eicar"; "07 x" and "7" with
            // no space are refused.
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 9)
                id = id * 10 + (rest[i++] - '0');
            if (i == 0 || id <= 0 || rest[0] == '0' || i >= rest.size() || rest[i] != ' ')
                return false;
            rest = rest.substr(i + 1);
        }
        *out = HandoffAnswer{o, id, rest};
        return true;
    }
    return false;
}

std::string handoff_outcome_text(const char* path, const HandoffAnswer& a)
{
    const std::string p = path;
    switch (a.outcome) {
    case HandoffOutcome::Quarantined:
        return "The service quarantined " + p + " (" + a.detail + ", id " + std::to_string(a.id) +
               ").\n";
    case HandoffOutcome::Deleted:
        return "The service deleted " + p + " (" + a.detail + ").\n";
    case HandoffOutcome::Kept:
        return "The service left " + p + " in place (" + a.detail + ").\n";
    case HandoffOutcome::Clean:
        return "The service found no threat in " + p + ": left in place.\n";
    case HandoffOutcome::Missing:
        return "The service found no file " + p + ".\n";
    case HandoffOutcome::Denied:
        return "The service did not act on " + p +
               ": this account may not delete it. Ask an administrator to scan it.\n";
    case HandoffOutcome::Failed:
        return "The service could not quarantine " + p + " (" + a.detail + ").\n";
    default:
        return "The service refused to handle " + p + ": " + a.detail + ".\n";
    }
}

bool handoff_rate_take(HandoffRate* r, uint32_t now_ms)
{
    // Until the ring is full every request is taken and its time stored after the oldest.
    if (r->count < kHandoffRateMax) {
        r->served[(r->next + r->count) % kHandoffRateMax] = now_ms;
        r->count++;
        return true;
    }
    // Unsigned difference: right across the clock's wrap.
    if (now_ms - r->served[r->next] < kHandoffRateWindowMs)
        return false;
    r->served[r->next] = now_ms;
    r->next = (r->next + 1) % kHandoffRateMax;
    return true;
}
