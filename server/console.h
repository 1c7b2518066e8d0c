// The fleet console: its JSON API under /api/v1/ (for people through the
// pages under /, and for scripts with an API token) and what every part of
// it shares: who is asking, the request as the router hands it over, the
// answer, the route table's shape, and the audit trail.
//
// Every endpoint is a ConsoleHandler listed in a ConsoleRoute table. The
// router (console_handle) has authenticated the caller, checked the role the
// route needs and, for a state-changing request made with a session cookie,
// its CSRF token, before the handler runs. A handler checks group scopes
// itself (caller_sees_group) for every agent it shows or acts on, and writes
// an audit row (console_audit) for every change it makes.
#pragma once

#include "store.h"

#include <string>
#include <utility>
#include <vector>

// What an account or token may do: a viewer reads; an operator also
// acknowledges detections, queues and cancels commands and edits the feed;
// an admin also edits policies, groups, enrolment secrets, updates,
// accounts and tokens. Ordered: a role may do all a lower one may.
enum class Role { Viewer = 0, Operator = 1, Admin = 2 };

// "viewer", "operator", "admin"; false for anything else.
bool role_parse(const std::string& text, Role* out);
const char* role_name(Role r);

// Who is asking.
struct Caller {
    long long user_id = 0;  // the account, 0 when not one
    long long token_id = 0; // the API token, 0 when not one
    std::string name;       // the account's name, "token:NAME", or "cli:USER"
    Role role = Role::Viewer;
    std::vector<std::string> groups; // the groups it is limited to; empty: all
    std::string address;             // where the request came from ("local" for the command line)
};

// Whether `c` may see and act on an agent of `group` ("" is the agent
// without a group, which only an unlimited caller sees).
bool caller_sees_group(const Caller& c, const std::string& group);

// A request as the router hands it to a handler. Header values are as
// received (bounded by the transport); the path is percent-decoded.
struct ConsoleRequest {
    std::string method; // "GET", "POST", "PUT", "PATCH", "DELETE"
    std::string path;   // "/api/v1/agents/abc"
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
    std::string body;
    std::string cookie;        // the Cookie header
    std::string authorization; // the Authorization header
    std::string csrf;          // the X-CSRF-Token header
    std::string user_agent;
    std::string accept_encoding; // the Accept-Encoding header (the pages are sent gzipped)
    std::string peer;            // the source address
    bool https = false;
    long long now = 0; // seconds since 1970 UTC
};

// The first value of `key` in the query; nullptr when it is not there.
const std::string* console_query(const ConsoleRequest& r, const char* key);

struct ConsoleAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // Set-Cookie, ...
};

// {"ok":false,"error":<message>} with `status`.
ConsoleAnswer console_error(int status, const std::string& message);
// A JSON answer with status 200.
ConsoleAnswer console_json(std::string body);
// The answer to a failed store call: 503 when busy, else 500 (the message
// goes to stderr, not to the caller).
ConsoleAnswer console_store_failure(Store* s, StoreResult r);

// `params` holds the parts of the path that matched "{...}" in the pattern,
// in order, percent-decoded.
typedef ConsoleAnswer (*ConsoleHandler)(Store* s, const Caller& caller, const ConsoleRequest& req,
                                        const std::vector<std::string>& params);

struct ConsoleRoute {
    const char* method;  // "GET", "POST", ...
    const char* pattern; // "/api/v1/agents/{id}": a {...} part matches one path segment
    Role least;          // the least role that may call it
    ConsoleHandler fn;
};

// One row of the audit trail: who (caller.name, from caller.address), what
// (`action`, e.g. "policy.set"), on what (`target`, e.g. "group:lab
// scan_time"), and for a change the values before and after as JSON text
// ("" when there is none). Returns false (and says so on stderr) when the
// row could not be written; the action it records has happened then, so
// callers go on.
bool console_audit(Store* s, const Caller& caller, long long now, const std::string& action,
                   const std::string& target, const std::string& before_json = "",
                   const std::string& after_json = "");

// ---- The router (console.cpp).

// Whether the console answers `path` (percent-decoded): everything under
// /api/v1/, and the pages: "/", "/index.html", "/assets/...".
bool console_handles(const std::string& path);

// Answers a console request: finds the route (404, or 405 with an Allow
// header), authenticates the caller (the session cookie or a bearer token:
// 401), checks the CSRF token of a state-changing request made with a
// cookie and the role the route needs (403), then runs the handler. Every
// answer carries the security headers. Never throws: a handler's exception
// is answered 500.
ConsoleAnswer console_handle(Store* s, const ConsoleRequest& req);
