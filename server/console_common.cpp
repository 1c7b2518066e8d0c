/*
 * Shared helpers for the console handlers: turning roles to and from their text names, deciding
 * whether a caller may see a group, finding a query member, building JSON error and plain answers,
 * mapping a store failure to an HTTP status and writing an audit row. Each function works only on
 * its arguments and the store it is given, and keeps no state between calls.
 */
#include "console.h"

#include "common/json.h"

#include <cstdio>

bool role_parse(const std::string& text, Role* out)
{
    // Each of the three roles is tried by its name, so only the exact lowercase names match; on no
    // match *out is left untouched.
    static const Role kRoles[] = {Role::Viewer, Role::Operator, Role::Admin};
    for (Role r : kRoles) {
        if (text == role_name(r)) {
            *out = r;
            return true;
        }
    }
    return false;
}

const char* role_name(Role r)
{
    switch (r) {
    case Role::Viewer:
        return "viewer";
    case Role::Operator:
        return "operator";
    case Role::Admin:
        return "admin";
    }
    // Reached only for a value outside the enum, which is then named as the lowest role.
    return "viewer";
}

bool caller_sees_group(const Caller& c, const std::string& group)
{
    // An empty list means the caller is not limited to groups, so every group is visible.
    if (c.groups.empty())
        return true;
    for (const std::string& g : c.groups) {
        // An empty entry in the caller's list never grants a group.
        if (!g.empty() && g == group)
            return true;
    }
    return false;
}

const std::string* console_query(const ConsoleRequest& r, const char* key)
{
    for (const auto& kv : r.query) {
        // On a repeated key the first one wins; the returned pointer points into r.query and lasts
        // as long as r.
        if (kv.first == key)
            return &kv.second;
    }
    return nullptr;
}

ConsoleAnswer console_error(int status, const std::string& message)
{
    ConsoleAnswer a;
    a.status = status;
    a.body = "{\"ok\":false,\"error\":\"";
    json_escape_append(&a.body, message.c_str());
    a.body += "\"}";
    return a;
}

ConsoleAnswer console_json(std::string body)
{
    ConsoleAnswer a;
    a.body = std::move(body);
    return a;
}

ConsoleAnswer console_store_failure(Store* s, StoreResult r)
{
    fprintf(stderr, "tallowguard-server: database: %s\n", store_error(s).c_str());
    // Busy becomes 503 so the client can retry, every other failure 500; the database's own
    // message goes only to stderr, never into the answer.
    if (r == STORE_BUSY)
        return console_error(503, "the database is busy, try again");
    return console_error(500, "database error");
}

bool console_audit(Store* s, const Caller& caller, long long now, const std::string& action,
                   const std::string& target, const std::string& before_json,
                   const std::string& after_json)
{
    AuditRow row;
    row.time = now;
    row.who = caller.name;
    row.address = caller.address;
    row.action = action;
    row.target = target;
    row.before = before_json;
    row.after = after_json;
    StoreResult r = store_audit_add(s, row, nullptr);
    // A failed audit write is logged and reported by the return value; the handlers in the fleet
    // file ignore it, so their change stands either way.
    if (r != STORE_OK) {
        fprintf(stderr, "tallowguard-server: the audit row for %s was not written: %s\n",
                action.c_str(), store_error(s).c_str());
        return false;
    }
    return true;
}
