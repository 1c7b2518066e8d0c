// The agent endpoints, apart from HTTP: each takes the request body (or the
// query values) and gives the status and the JSON answer. A refused request
// changes nothing and is answered {"ok":false,"error":"..."} with a 4xx
// status (5xx when the database failed).
#pragma once

#include "store.h"

#include <cstddef>
#include <string>

struct ApiAnswer {
    int status = 200;
    std::string body;
};

// {"ok":false,"error":<message>}
std::string api_error_body(const char* message);

// The answer for a request refused before any endpoint saw it.
ApiAnswer api_error(int status, const char* message);

// How /api/register admits agents, set once before serving. Closed (the
// default): a valid enrolment secret is required, and each source address
// (an IPv6 one by its /64) may try `per_minute` registrations a minute,
// refused ones included (0: no limit), counted in the database so that the
// limit holds across every server on it. Open: any agent registers, without
// a limit; one that brings a valid secret still lands in its group.
void api_set_enrolment(bool open, int per_minute);

// The key a source address is limited by: an IPv4 address as it is (also
// when written as IPv4-mapped IPv6), an IPv6 address by its first 64 bits,
// since one host may hold a whole /64.
std::string api_source_key(const std::string& peer);

// `peer` is the address the request came from.
ApiAnswer api_register(Store* s, const char* body, size_t len, long long now,
                       const std::string& peer);
// A heartbeat in two halves, so that several can be recorded at once
// (store_heartbeats): the body read and checked into *in (false with the
// answer in *refusal), then the answer to what the store made of it
// (`acks_commands` from *in).
bool api_heartbeat_read(const char* body, size_t len, HeartbeatIn* in, ApiAnswer* refusal);
ApiAnswer api_heartbeat_answer(Store* s, bool acks_commands, StoreResult r,
                               const HeartbeatOut& out);
ApiAnswer api_detection(Store* s, const char* body, size_t len, long long now);
ApiAnswer api_bug_report(Store* s, const char* body, size_t len, long long now);
// GET /healthz, for load balancers and monitoring (no authentication): 200
// {"ok":true} when the database answers, else 503 {"ok":false,"error":...}.
ApiAnswer api_health(Store* s);
// GET /api/threat-feed; `has_*` say whether the query held the value at all.
ApiAnswer api_threat_feed(Store* s, bool has_id, const std::string& install_id, bool has_token,
                          const std::string& token);
// GET /api/allow-list: the fleet's allow list entries for this agent (its
// group's, its own and those for all, not expired at `now`), authenticated
// as the threat feed is: {"ok":true,"version":N,"entries":[{"sha256","expires"}]}.
ApiAnswer api_allow_list(Store* s, bool has_id, const std::string& install_id, bool has_token,
                         const std::string& token, long long now);
