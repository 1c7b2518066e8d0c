// The console's router: which table answers a path, who is asking, whether
// they may, and the headers every answer carries.
#include "console.h"

#include "crypto.h"

#include "console_admin.h"
#include "console_allow.h"
#include "console_auth.h"
#include "console_fleet.h"

#include <cstdio>
#include <cstring>
#include <exception>

// The pages and their assets (console_assets.cpp, when the front end is
// built in). Weak: without it the address is null and the pages are 404.
bool console_asset(const ConsoleRequest& req, ConsoleAnswer* out) __attribute__((weak));

// Every API path starts with this prefix, 8 characters long.
static const char kApiPrefix[] = "/api/v1/";

// These are the paths the console owns: the API prefix, the two names of the page, and anything
// under /assets/.
bool console_handles(const std::string& path)
{
    return path.compare(0, strlen(kApiPrefix), kApiPrefix) == 0 || path == "/" ||
           path == "/index.html" || path.compare(0, 8, "/assets/") == 0;
}

static const char kCsp[] = "default-src 'self'; script-src 'self'; object-src 'none'; "
                           "base-uri 'none'; frame-ancestors 'none'";

// Every answer gets these headers. Cache-Control no-store is added only to API answers, so the
// pages and assets stay cacheable.
static void add_security_headers(ConsoleAnswer* a, bool api)
{
    a->headers.emplace_back("Content-Security-Policy", kCsp);
    a->headers.emplace_back("X-Content-Type-Options", "nosniff");
    a->headers.emplace_back("Referrer-Policy", "no-referrer");
    if (api)
        a->headers.emplace_back("Cache-Control", "no-store");
}

// Whether `path` fits `pattern`, where a "{...}" segment matches one
// non-empty segment; the matched segments go to *params.
static bool path_matches(const char* pattern, const std::string& path,
                         std::vector<std::string>* params)
{
    params->clear();
    size_t i = 0;
    const char* p = pattern;
    while (*p != '\0') {
        if (*p == '{') {
            const char* close = strchr(p, '}');
            if (close == nullptr)
                return false;
            // A placeholder takes everything up to the next '/' or the end of the path. For
            // example, pattern "/api/v1/agents/{id}" against "/api/v1/agents/abc/x" captures
            // "abc". The pattern then ends with "/x" left over, so the check at the end fails.
            size_t end = path.find('/', i);
            if (end == std::string::npos)
                end = path.size();
            // An empty segment never fills a placeholder. For example, "/api/v1/agents/" does not
            // match "/api/v1/agents/{id}".
            if (end == i)
                return false;
            params->push_back(path.substr(i, end - i));
            i = end;
            p = close + 1;
            continue;
        }
        if (i >= path.size() || path[i] != *p)
            return false;
        i++;
        p++;
    }
    // A match needs the whole path consumed, not just a prefix of it.
    return i == path.size();
}

// The table stores the counts' addresses, not their values. The counts are defined in other files,
// and C++ does not fix the order in which different files' statics are initialised.
struct RouteTable {
    const ConsoleRoute* routes;
    const size_t* count;
};

// The tables are searched in this order, and the first route that matches both the method and the
// path wins.
static const RouteTable kTables[] = {
    {kAuthRoutes, &kAuthRouteCount},
    {kAdminRoutes, &kAdminRouteCount},
    {kFleetRoutes, &kFleetRouteCount},
    {kAllowRoutes, &kAllowRouteCount},
};

// The route for the method and path; nullptr with *allow listing the
// methods the path takes (empty: no such path).
static const ConsoleRoute* find_route(const std::string& method, const std::string& path,
                                      std::vector<std::string>* params, std::string* allow)
{
    // HEAD is looked up as GET.
    const std::string& m = method == "HEAD" ? std::string("GET") : method;
    std::vector<std::string> found;
    for (const RouteTable& t : kTables) {
        for (size_t i = 0; i < *t.count; i++) {
            const ConsoleRoute& r = t.routes[i];
            if (!path_matches(r.pattern, path, &found))
                continue;
            if (m == r.method) {
                *params = found;
                return &r;
            }
            // Methods of routes whose pattern fits the path but whose method does not are
            // collected once each. For example, GET and POST routes on a path asked for with
            // DELETE give "GET, POST".
            if (allow->find(r.method) == std::string::npos)
                *allow += (allow->empty() ? "" : ", ") + std::string(r.method);
        }
    }
    return nullptr;
}

// Two empty strings never count as equal, so a missing CSRF header cannot match an empty token.
static bool same_text(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && !a.empty() &&
           equal_const_time(reinterpret_cast<const unsigned char*>(a.data()),
                            reinterpret_cast<const unsigned char*>(b.data()), a.size());
}

static ConsoleAnswer route_api(Store* s, const ConsoleRequest& req)
{
    // Sign-in is answered before lookup and authentication, since the caller has no session yet.
    if (req.method == "POST" && req.path == "/api/v1/session")
        return console_sign_in(s, req);
    std::vector<std::string> params;
    std::string allow;
    const ConsoleRoute* r = find_route(req.method, req.path, &params, &allow);
    if (r == nullptr) {
        // POST on this path is answered above rather than from the tables, so it is added here.
        // That way a 405 for another method on the session path still lists POST.
        if (req.path == "/api/v1/session" && allow.find("POST") == std::string::npos)
            allow += allow.empty() ? "POST" : ", POST";
        if (allow.empty())
            return console_error(404, "no such endpoint");
        ConsoleAnswer a = console_error(405, "method not allowed (use " + allow + ")");
        a.headers.emplace_back("Allow", allow);
        return a;
    }
    ConsoleAuth auth;
    ConsoleAnswer refusal;
    // Authentication comes after lookup, so an unknown path or a wrong method is refused with 404
    // or 405 even without credentials.
    if (!console_authenticate(s, req, &auth, &refusal))
        return refusal;
    bool safe = req.method == "GET" || req.method == "HEAD";
    // The CSRF check applies only to callers authenticated by cookie, and only on methods other
    // than GET and HEAD.
    if (auth.cookie && !safe && !same_text(req.csrf, auth.csrf))
        return console_error(403, "the CSRF token is missing or wrong");
    if (auth.enrol_only && !console_enrol_route(r->method, r->pattern))
        return console_error(403, "two-factor sign-in is required: enrol it first");
    // Roles are compared by their enum order: the caller's role must be at least the route's
    // `least`.
    if (static_cast<int>(auth.caller.role) < static_cast<int>(r->least))
        return console_error(403, std::string("this needs the ") + role_name(r->least) + " role");
    return r->fn(s, auth.caller, req, params);
}

ConsoleAnswer console_handle(Store* s, const ConsoleRequest& req)
{
    bool api = req.path.compare(0, strlen(kApiPrefix), kApiPrefix) == 0;
    ConsoleAnswer a;
    try {
        if (api) {
            a = route_api(s, req);
        } else if (req.method != "GET" && req.method != "HEAD") {
            a = console_error(405, "method not allowed (use GET)");
            a.headers.emplace_back("Allow", "GET");
        } else if (console_asset == nullptr || !console_asset(req, &a)) {
            a = console_error(404, "no such page");
        }
    } catch (const std::exception& e) {
        // The message may quote what the client sent: only printable ASCII
        // goes to the log.
        std::string why = e.what();
        // Where char is signed, bytes of 0x80 and above are negative, so the `c < 0x20` test
        // replaces them too.
        for (char& c : why)
            if (c < 0x20 || c > 0x7e)
                c = '?';
        fprintf(stderr, "tallowguard-server: console request failed: %s\n", why.c_str());
        a = console_error(500, "internal error");
    } catch (...) {
        a = console_error(500, "internal error");
    }
    // The headers are added after the try, so error answers and 500s carry them as well.
    add_security_headers(&a, api);
    return a;
}
