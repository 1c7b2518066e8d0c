// Whole-database copies and backups (see store_copy.h): below the store's
// functions, on the tables themselves, since a copy must keep what those
// functions never give out (token hashes, ids).
#include "store_copy.h"

#include "store.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The tables and their columns, as both stores have them (detection_days
// is made from the detections after). Tables with an id column get their
// identity moved past the highest id copied.
struct Table {
    const char* name;
    const char* columns;
    bool has_id;
};
const Table kTables[] = {
    {"detections",
     "id, agent_id, time, threat, path, grp, state, state_by, state_at, note, sha256, rule", true},
    {"agents",
     "id, token_hash, hostname, version, grp, registered, last_seen, sigs_version, scanned,"
     " detected, last_quick, last_full, heartbeats, stopped, stopped_at, realtime, paused,"
     " history_at, new_detections, off_at",
     false},
    {"policies", "scope, target, key, value", false},
    {"commands",
     "id, agent_id, name, queued, delivered, expires, once, acked, outcome, text, cancelled", true},
    {"bug_reports", "id, agent_id, time, platform, version, mode, description, diagnostics", true},
    {"feed", "kind, value", false},
    {"files", "name, data", false},
    {"enrol_secrets", "id, secret_hash, grp, created, expires, uses_left, last_used", true},
    {"audit", "id, time, who, address, action, target, before, after", true},
    {"heartbeat_history",
     "agent_id, time, version, sigs_version, stopped, scanned, detected, realtime, paused", false},
    {"webhooks", "id, url, secret, created, created_by", true},
    {"users",
     "id, name, role, groups, password_hash, totp_secret, totp_on, totp_last_step, created,"
     " disabled",
     true},
    {"recovery_codes", "id, user_id, code_hash", true},
    {"sessions", "id, token_hash, user_id, csrf, created, last_used, enrol_only", true},
    {"api_tokens", "id, name, token_hash, role, groups, created, last_used", true},
    {"settings", "key, value", false},
    // Its counter is not copied: the copied rows move the new one.
    {"allow_list", "id, sha256, scope, grp, agent_id, note, created_by, created_at, expires_at",
     true},
};

int column_count(const char* columns)
{
    int n = 1;
    for (const char* p = columns; *p != '\0'; p++)
        n += *p == ',';
    return n;
}

struct PgConn {
    PGconn* c = nullptr;
    ~PgConn() { PQfinish(c); }
};
struct Lite {
    sqlite3* db = nullptr;
    ~Lite() { sqlite3_close(db); }
};
struct Result {
    PGresult* r = nullptr;
    explicit Result(PGresult* res) : r(res) {}
    ~Result() { PQclear(r); }
    bool ok() const
    {
        ExecStatusType st = PQresultStatus(r);
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    }
};

std::string pg_message(PGconn* c)
{
    std::string m = PQerrorMessage(c);
    while (!m.empty() && m.back() == '\n')
        m.pop_back();
    return m;
}

// One field of COPY's text format: \N for NULL, a blob as BYTEA's hex, text
// with backslash, tab, newline and carriage return escaped.
void copy_field(sqlite3_stmt* st, int i, std::string* line)
{
    int type = sqlite3_column_type(st, i);
    if (type == SQLITE_NULL) {
        *line += "\\N";
        return;
    }
    int bytes = sqlite3_column_bytes(st, i);
    if (type == SQLITE_BLOB) {
        static const char hex[] = "0123456789abcdef";
        const unsigned char* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
        *line += "\\\\x";
        for (int k = 0; k < bytes; k++) {
            *line += hex[p[k] >> 4];
            *line += hex[p[k] & 15];
        }
        return;
    }
    const unsigned char* p = sqlite3_column_text(st, i);
    for (int k = 0; k < bytes; k++) {
        char c = static_cast<char>(p[k]);
        switch (c) {
        case '\\':
            *line += "\\\\";
            break;
        case '\t':
            *line += "\\t";
            break;
        case '\n':
            *line += "\\n";
            break;
        case '\r':
            *line += "\\r";
            break;
        default:
            *line += c;
        }
    }
}

// One table's rows from `lite` into `pg` with COPY, inside the caller's
// transaction (files by INSERT: each gets a stamp from its sequence).
bool copy_table(sqlite3* lite, PGconn* pg, const Table& t, long long* rows, std::string* err)
{
    const int n = column_count(t.columns);
    const bool files = strcmp(t.name, "files") == 0;
    std::string select = std::string("SELECT ") + t.columns + " FROM " + t.name;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(lite, select.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *err = std::string(t.name) + ": " + sqlite3_errmsg(lite);
        return false;
    }
    std::string into = files ? "INSERT INTO files(name, data, stamp) VALUES($1, $2,"
                               " nextval('files_stamp'))"
                             : std::string("COPY ") + t.name + "(" + t.columns + ") FROM STDIN";
    bool ok = true;
    if (!files) {
        Result r(PQexec(pg, into.c_str()));
        ok = PQresultStatus(r.r) == PGRES_COPY_IN;
    }
    if (!ok)
        *err = std::string(t.name) + ": " + pg_message(pg);
    std::string buf;
    int rc = SQLITE_ROW;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++*rows;
        if (files) {
            const char* v[2] = {reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                static_cast<const char*>(sqlite3_column_blob(st, 1))};
            int len[2] = {sqlite3_column_bytes(st, 0), sqlite3_column_bytes(st, 1)};
            int fmt[2] = {0, 1};
            if (v[1] == nullptr)
                v[1] = "";
            Result r(PQexecParams(pg, into.c_str(), 2, nullptr, v, len, fmt, 0));
            if (!r.ok()) {
                *err = std::string(t.name) + ": " + pg_message(pg);
                ok = false;
            }
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (i > 0)
                buf += '\t';
            copy_field(st, i, &buf);
        }
        buf += '\n';
        if (buf.size() >= (1 << 20)) {
            ok = PQputCopyData(pg, buf.data(), static_cast<int>(buf.size())) == 1;
            buf.clear();
        }
    }
    if (ok && rc != SQLITE_DONE) {
        *err = std::string(t.name) + ": " + sqlite3_errmsg(lite);
        ok = false;
    }
    sqlite3_finalize(st);
    if (!files) {
        if (ok && !buf.empty())
            ok = PQputCopyData(pg, buf.data(), static_cast<int>(buf.size())) == 1;
        ok = PQputCopyEnd(pg, ok ? nullptr : "the copy failed") == 1 && ok;
        Result r(PQgetResult(pg));
        if (!r.ok()) {
            if (err->empty())
                *err = std::string(t.name) + ": " + pg_message(pg);
            ok = false;
        }
        while (PGresult* more = PQgetResult(pg))
            PQclear(more);
    }
    if (ok && t.has_id) {
        std::string move = std::string("SELECT setval(pg_get_serial_sequence('") + t.name +
                           "', 'id'), GREATEST((SELECT max(id) FROM " + t.name + "), 1))";
        Result r(PQexec(pg, move.c_str()));
        if (!r.ok()) {
            *err = std::string(t.name) + ": " + pg_message(pg);
            ok = false;
        }
    }
    return ok;
}

} // namespace

bool store_copy_to_pg(const char* from, const char* to, std::string* summary, std::string* err)
{
    if (store_is_pg_uri(from) || !store_is_pg_uri(to)) {
        *err = "migrate copies an SQLite file (--from) into a PostgreSQL database (--to)";
        return false;
    }
    // Both at the newest schema first: the columns below are those.
    for (const char* db : {from, to}) {
        Store* s = store_open(db, false, err);
        if (s == nullptr)
            return false;
        store_close(s);
    }
    Lite lite;
    if (sqlite3_open_v2(from, &lite.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *err = std::string("cannot open ") + from;
        return false;
    }
    sqlite3_busy_timeout(lite.db, 15000);
    PgConn pg;
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* vals[] = {"10", to, nullptr};
    pg.c = PQconnectdbParams(keys, vals, 1);
    if (PQstatus(pg.c) != CONNECTION_OK) {
        *err = "cannot connect to the database: " + pg_message(pg.c);
        return false;
    }
    // One read transaction on the file (a running server's later commits
    // are not half in), one write transaction on PostgreSQL.
    if (sqlite3_exec(lite.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *err = sqlite3_errmsg(lite.db);
        return false;
    }
    Result begin(PQexec(pg.c, "BEGIN; SET LOCAL statement_timeout = 0"));
    if (!begin.ok()) {
        *err = pg_message(pg.c);
        return false;
    }
    {
        Result r(PQexec(pg.c, "SELECT (SELECT count(*) FROM agents) + (SELECT count(*) FROM users)"
                              " + (SELECT count(*) FROM detections)"));
        if (!r.ok() || strcmp(PQgetvalue(r.r, 0, 0), "0") != 0) {
            *err = r.ok() ? "the PostgreSQL database holds a fleet already (agents, users or "
                            "detections): migrate copies into an empty one"
                          : pg_message(pg.c);
            return false;
        }
    }
    {
        // Whatever the target's own first start put there (the policy
        // counter's row stays).
        Result r(PQexec(pg.c, "DELETE FROM detection_days; DELETE FROM files; DELETE FROM feed;"
                              " DELETE FROM policies; DELETE FROM settings"));
        if (!r.ok()) {
            *err = pg_message(pg.c);
            return false;
        }
    }
    {
        // The per-row counting of new detections and detections per day is
        // off during the copy (in one transaction, a million updates of the
        // same few rows would each walk the versions before it): the day
        // counts are made in one pass after, the agents bring their own.
        Result r(PQexec(pg.c, "ALTER TABLE detections DISABLE TRIGGER detections_counts"));
        if (!r.ok()) {
            *err = pg_message(pg.c);
            return false;
        }
    }
    summary->clear();
    for (const Table& t : kTables) {
        long long rows = 0;
        if (!copy_table(lite.db, pg.c, t, &rows, err)) {
            Result r(PQexec(pg.c, "ROLLBACK"));
            return false;
        }
        *summary += std::string(t.name) + " " + std::to_string(rows) + "\n";
    }
    {
        Result r(PQexec(pg.c, "INSERT INTO detection_days(day, grp, n) SELECT time / 86400, grp,"
                              " count(*) FROM detections GROUP BY 1, 2;"
                              " ALTER TABLE detections ENABLE TRIGGER detections_counts"));
        if (!r.ok()) {
            *err = pg_message(pg.c);
            Result back(PQexec(pg.c, "ROLLBACK"));
            return false;
        }
    }
    Result commit(PQexec(pg.c, "COMMIT"));
    if (!commit.ok()) {
        *err = pg_message(pg.c);
        return false;
    }
    return true;
}

// pg_dump's custom format of `uri` into the new file `to`, with no shell
// between: the URI goes as one argument.
static bool pg_dump_to(const char* uri, const char* to, std::string* err)
{
    int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = std::string("cannot create ") + to + ": " + strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        execlp("pg_dump", "pg_dump", "--format=custom", "--no-owner", "--dbname", uri,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        unlink(to);
        *err = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127
                   ? "pg_dump is not installed (Debian: postgresql-client-15)"
                   : "pg_dump failed";
        return false;
    }
    return true;
}

bool store_backup(const char* db, const char* to, std::string* err)
{
    struct stat st;
    if (stat(to, &st) == 0) {
        *err = std::string(to) + " exists already";
        return false;
    }
    if (store_is_pg_uri(db))
        return pg_dump_to(db, to, err);
    // Opened through the store first: a path that is no Tallowguard
    // database is refused rather than copied.
    Store* s = store_open(db, false, err);
    if (s == nullptr)
        return false;
    store_close(s);
    int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = std::string("cannot create ") + to + ": " + strerror(errno);
        return false;
    }
    close(fd);
    Lite src, dst;
    bool ok = sqlite3_open_v2(db, &src.db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_open_v2(to, &dst.db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(src.db, 15000);
        // Pages a step at a time: a running server's writers are held off
        // only for a step, and a write between steps starts it again.
        sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
        int rc = b != nullptr ? SQLITE_OK : SQLITE_ERROR;
        while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            rc = sqlite3_backup_step(b, 1024);
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                sqlite3_sleep(50);
        }
        sqlite3_backup_finish(b);
        ok = rc == SQLITE_DONE;
        if (!ok)
            *err = std::string("backup failed: ") + sqlite3_errmsg(dst.db);
    } else {
        *err = std::string("cannot open ") + db;
    }
    if (!ok)
        unlink(to);
    return ok;
}
