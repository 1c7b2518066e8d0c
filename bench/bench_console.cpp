// The console's fleet pages against a filled database (bench/console_fill.py),
// each beside its floor in the same run: the handler as the router calls it
// (filters, count, sort and page done by the SQL, JSON built) against one
// plain indexed query reading the same rows. Prints p50 and p95 of each,
// and the ratio of the handler to its floor.
// usage: bench_console DB [rounds]   (DB an SQLite file or a PostgreSQL URI;
// the floor's plain query runs on the same database)
#include "console_fleet.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone, then picks the nearest
// rank by rounding p times (n minus 1). With the default 40 rounds, p 0.95 gives 37.05 + 0.5,
// which truncates to index 37, and p 0.5 gives index 20.
static double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Linear search for an exact match on both method and pattern. A route that is missing ends the
// run with status 1 before anything is timed.
static ConsoleHandler find_route(const char* method, const char* pattern)
{
    for (size_t i = 0; i < kFleetRouteCount; i++) {
        if (std::string(kFleetRoutes[i].method) == method &&
            std::string(kFleetRoutes[i].pattern) == pattern)
            return kFleetRoutes[i].fn;
    }
    fprintf(stderr, "no route %s %s\n", method, pattern);
    exit(1);
}

// Where the floor's queries run: the SQLite file or the PostgreSQL database.
struct Floor {
    // Only one of the two fields is set, depending on what main opens; floor_query takes the
    // PostgreSQL path whenever pg is non-null.
    sqlite3* lite = nullptr;
    PGconn* pg = nullptr;
};

// Reads every column of every row of `sql` with the values bound (the texts,
// then the numbers); the rows.
static long long floor_query(Floor& fl, const char* sql, const std::vector<std::string>& texts,
                             const std::vector<long long>& nums)
{
    // sink adds up the byte length of every column, so each value is really fetched. Its sign test
    // ties that work to the returned row count without changing the count.
    long long rows = 0, sink = 0;
    if (fl.pg != nullptr) {
        std::string text;
        // Rewrites SQLite's numbered placeholders for PostgreSQL: a '?' followed by a digit
        // becomes '$', so "?1" becomes "$1". Any other '?' is left as it is.
        for (const char* p = sql; *p != '\0'; p++)
            text += (*p == '?' && p[1] >= '0' && p[1] <= '9') ? '$' : *p;
        // Every parameter is sent as text, the texts first and then the numbers in decimal. The
        // SQL must therefore number its text placeholders before its numeric ones, as in the
        // detections case where ?1 is the group and ?2 the time.
        std::vector<std::string> vals = texts;
        for (long long v : nums)
            vals.push_back(std::to_string(v));
        std::vector<const char*> v;
        for (const std::string& x : vals)
            v.push_back(x.c_str());
        PGresult* r = PQexecParams(fl.pg, text.c_str(), static_cast<int>(v.size()), nullptr,
                                   v.data(), nullptr, nullptr, 0);
        // A query that does not return rows prints the SQL with the server's message and ends the
        // process.
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            fprintf(stderr, "%s: %s\n", sql, PQerrorMessage(fl.pg));
            exit(1);
        }
        rows = PQntuples(r);
        for (int i = 0; i < rows; i++)
            for (int c = 0; c < PQnfields(r); c++)
                sink += PQgetlength(r, i, c);
        PQclear(r);
        return rows + (sink < 0 ? 1 : 0);
    }
    sqlite3* db = fl.lite;
    sqlite3_stmt* st = nullptr;
    // The statement is prepared anew on each call, so the SQLite floor includes the cost of
    // preparing it. Values are bound in the same order as on PostgreSQL, and SQLITE_TRANSIENT
    // makes SQLite take its own copy of each text.
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
        exit(1);
    }
    int n = 1;
    for (const std::string& t : texts)
        sqlite3_bind_text(st, n++, t.c_str(), -1, SQLITE_TRANSIENT);
    for (long long v : nums)
        sqlite3_bind_int64(st, n++, v);
    // Stepping stops at the first result that is not a row, errors included, and those are not
    // reported.
    while (sqlite3_step(st) == SQLITE_ROW) {
        rows++;
        for (int c = 0; c < sqlite3_column_count(st); c++)
            sink += sqlite3_column_bytes(st, c);
    }
    sqlite3_finalize(st);
    return rows + (sink < 0 ? 1 : 0);
}

struct Case {
    const char* name;
    // The handler returns the length of the JSON body and the floor returns a row count. Both
    // returns exist only so the work is used, and neither is compared.
    std::function<size_t()> handler; // the answer's size
    std::function<long long()> floor;
};

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_console DB [rounds]\n");
        return 2;
    }
    // Defaults to 40 rounds; an argument that is not a number gives 0.
    int rounds = argc > 2 ? atoi(argv[2]) : 40;
    std::string err;
    Store* s = store_open(argv[1], false, &err);
    if (s == nullptr) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    Floor fl;
    // The floor connects to the same database the store opened, choosing PostgreSQL or SQLite by
    // the same test.
    if (store_is_pg_uri(argv[1])) {
        fl.pg = PQconnectdb(argv[1]);
        if (PQstatus(fl.pg) != CONNECTION_OK) {
            fprintf(stderr, "cannot connect to %s\n", argv[1]);
            return 1;
        }
    } else {
        // The SQLite floor connection is opened read-only.
        if (sqlite3_open_v2(argv[1], &fl.lite, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            fprintf(stderr, "cannot open %s\n", argv[1]);
            return 1;
        }
        // As the server's connections read.
        sqlite3_exec(fl.lite, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
    }
    // now is fixed once, so every round asks for the same time windows, both as req.now for the
    // handler and in the floor's bounds.
    long long now = static_cast<long long>(time(nullptr));
    Caller all;
    all.name = "bench";
    all.role = Role::Viewer;
    // limited is a copy of the Viewer caller with three groups. The three-group floors spell out
    // those same groups in their IN lists.
    Caller limited = all;
    limited.groups = {"engineering", "sales", "support"};
    // Resolves the route once and returns a closure that builds a GET request with a fixed path
    // and the given query. The handler is chosen by pattern, not by that path. The closure holds
    // who by reference, which works because all and limited outlive the cases. Any status other
    // than 200 ends the run.
    auto call = [&](const char* pattern, const Caller& who,
                    std::vector<std::pair<std::string, std::string>> query) {
        ConsoleHandler fn = find_route("GET", pattern);
        return [fn, &who, query, s, now]() {
            ConsoleRequest req;
            req.method = "GET";
            req.path = "/api/v1/x";
            req.query = query;
            req.now = now;
            ConsoleAnswer a = fn(s, who, req, {});
            if (a.status != 200) {
                fprintf(stderr, "answered %d: %s\n", a.status, a.body.c_str());
                exit(1);
            }
            return a.body.size();
        };
    };
    const std::string week_ago = std::to_string(now - 7 * 86400);
    std::vector<Case> cases = {
        {"overview (all groups)", call("/api/v1/overview", all, {}),
         [&] {
             // Each count returns one row, so this returns 2. The bound is midnight UTC 29 days
             // before today, a 30-day window including today: with now at 3,000,000, the day
             // number 34 minus 29, times 86400, gives 432,000.
             return floor_query(fl, "SELECT count(*) FROM agents", {}, {}) +
                    floor_query(fl, "SELECT count(*) FROM detections WHERE time >= ?1", {},
                                {(now / 86400 - 29) * 86400});
         }},
        {"overview (3 groups)", call("/api/v1/overview", limited, {}),
         [&] {
             return floor_query(fl,
                                "SELECT count(*) FROM agents WHERE grp IN ('engineering',"
                                " 'sales', 'support')",
                                {}, {}) +
                    floor_query(fl,
                                "SELECT count(*) FROM detections WHERE grp IN ('engineering',"
                                " 'sales', 'support') AND time >= ?1",
                                {}, {(now / 86400 - 29) * 86400});
         }},
        {"agents: group, by host name, page 3",
         call("/api/v1/agents", all,
              {{"group", "engineering"}, {"sort", "hostname"}, {"page", "3"}}),
         [&] {
             // Page 3 of 50 rows skips (3 - 1) * 50 = 100 rows. The detections page 2 below
             // likewise skips 50.
             return floor_query(fl,
                                "SELECT * FROM agents WHERE grp = ?1 ORDER BY hostname"
                                " LIMIT 50 OFFSET 100",
                                {"engineering"}, {});
         }},
        {"agents: 3 groups, unprotected, by last seen",
         call("/api/v1/agents", limited, {{"state", "unprotected"}, {"sort", "-last_seen"}}),
         [&] {
             return floor_query(fl,
                                "SELECT * FROM agents WHERE grp IN ('engineering', 'sales',"
                                " 'support') ORDER BY hostname LIMIT 50",
                                {}, {});
         }},
        {"agents: search \"LON-LT\", by host name",
         call("/api/v1/agents", all, {{"q", "LON-LT"}, {"sort", "hostname"}}),
         [&] {
             return floor_query(fl, "SELECT * FROM agents ORDER BY hostname LIMIT 50", {}, {});
         }},
        {"detections: group, last 7 days, newest first, page 2",
         call("/api/v1/detections", all, {{"group", "sales"}, {"from", week_ago}, {"page", "2"}}),
         [&] {
             return floor_query(fl,
                                "SELECT * FROM detections WHERE grp = ?1 AND time >= ?2"
                                " ORDER BY time DESC LIMIT 50 OFFSET 50",
                                {"sales"}, {now - 7 * 86400});
         }},
        {"detections: 3 groups, new, newest first",
         call("/api/v1/detections", limited, {{"state", "new"}}),
         [&] {
             return floor_query(fl,
                                "SELECT * FROM detections WHERE state = ?1"
                                " ORDER BY time DESC LIMIT 50",
                                {"new"}, {});
         }},
    };
    printf("%-52s %9s %9s %9s %9s %7s\n", "page", "p50 ms", "p95 ms", "floor p50", "floor p95",
           "ratio");
    for (Case& c : cases) {
        std::vector<double> h, f;
        // One unmeasured call of each side comes first, so the first timed round does not carry
        // the start-up cost.
        c.handler(); // warm the cache and the statements
        c.floor();
        // The handler and its floor alternate within each round, so a slow moment on the machine
        // tends to affect both.
        for (int i = 0; i < rounds; i++) {
            Clock::time_point t0 = Clock::now();
            c.handler();
            h.push_back(ms_since(t0));
            t0 = Clock::now();
            c.floor();
            f.push_back(ms_since(t0));
        }
        double p50 = percentile(h, 0.5), p95 = percentile(h, 0.95);
        double f50 = percentile(f, 0.5), f95 = percentile(f, 0.95);
        // The ratio divides the handler's p95 by the floor's p95; for example 12.0 ms against 3.0
        // ms prints 4.0. It prints 0 when the floor's p95 is 0, and the row is flagged when the
        // handler's p95 exceeds 150 ms.
        printf("%-52s %9.2f %9.2f %9.2f %9.2f %7.1f%s\n", c.name, p50, p95, f50, f95,
               f95 > 0 ? p95 / f95 : 0.0, p95 > 150 ? "  over 150 ms" : "");
    }
    // Both closes are called, but only one of the two handles was opened; the other is still null.
    sqlite3_close(fl.lite);
    PQfinish(fl.pg);
    store_close(s);
    return 0;
}
