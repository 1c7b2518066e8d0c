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

// `peer` is the address the request came from (IP text).
ApiAnswer api_register(Store* s, const char* body, size_t len, long long now,
                       const std::string& peer);
ApiAnswer api_heartbeat(Store* s, const char* body, size_t len, long long now);
ApiAnswer api_detection(Store* s, const char* body, size_t len, long long now);
ApiAnswer api_bug_report(Store* s, const char* body, size_t len, long long now);
// GET /api/threat-feed; `has_*` say whether the query held the value at all.
ApiAnswer api_threat_feed(Store* s, bool has_id, const std::string& install_id, bool has_token,
                          const std::string& token);
