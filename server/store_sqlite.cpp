// The storage functions over SQLite: one file in WAL mode (readers never
// wait for the writer; an answered write survives a killed process), one
// connection per handle behind a lock, every statement prepared once and
// bound, write transactions begun IMMEDIATE so that a second writer (the
// admin command beside the running server) waits in the busy handler
// instead of failing half-way.
#include "store_sqlite.h"

#include "crypto.h"
#include "store_sql.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

using namespace store_sql;

// The per-handle state. `db` serves every call under `lock`. `upkeep` is touched only by open_db
// and sqlite_store_maintain, as is last_purge. Also guarded by `lock`: the statement cache, the
// transaction depth, the last error text and the heartbeats' policy cache.
struct SqliteStore {
    sqlite3* db = nullptr;
    sqlite3* upkeep = nullptr; // store_maintain's own connection (serving handles)
    std::string path;
    long long last_purge = 0; // when store_maintain last dropped old reports
    // Bytes per database page, read from the upkeep connection in open_db so that
    // sqlite_store_maintain can turn a checkpoint's frame count into a log size; 4096 stays when
    // that read fails.
    long long page_size = 4096;
    std::recursive_mutex lock;
    // Keyed by pointer, not text: two literals with the same SQL get two statements, and only
    // literals with static storage may be passed, since the key must keep naming the same text.
    // Each entry lives until sqlite_store_close finalizes it.
    std::map<const char*, sqlite3_stmt*> stmts; // keyed by the SQL literal's address
    // Txn reads this: while it is 1, the store calls made inside the caller's transaction neither
    // begin nor commit one of their own.
    int depth = 0;                              // store_begin nesting (0 or 1)
    // The message of the last failure, written by fail() and by the few paths that set their own
    // text; sqlite_store_error hands it out under the lock.
    std::string err;
    // The policies as heartbeats read them, kept between transactions: read
    // again when another connection has committed since (PRAGMA
    // data_version) or this one changed them.
    struct PolicyCache {
        // False until the first policies_refresh, and set false again by every write on this
        // connection to the policies or the allow list, and by sqlite_store_rollback.
        bool valid = false;
        long long data_version = -1;
        // Copied into each heartbeat's answer by heartbeat_in_txn, so an agent learns from the
        // number that its allow list changed.
        long long allow_version = 0; // allow_version.v when read
        // The policies of scope 'all', which apply to every agent.
        std::vector<PolicyRow> all;
        // The group and agent policies, keyed by their target (a group name or an agent id);
        // policies_cached looks up one entry in each per heartbeat.
        std::unordered_map<std::string, std::vector<PolicyRow>> group, agent;
    } policies;
};

// The most commands one heartbeat answer carries (the oldest first).
static const long long kMaxCommandsPerAnswer = 16;

// How long a writer waits for another's transaction before giving up.
static const int kBusyTimeoutMs = 15000;

// The baseline tables and first indexes, all IF NOT EXISTS so that migrate can run it over a
// database that already has some or all of them. Columns added later live in kAddedColumns and the
// numbered migrations, not here.
static const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS agents("
    " id TEXT PRIMARY KEY, token_hash BLOB NOT NULL, hostname TEXT NOT NULL,"
    " version TEXT NOT NULL, grp TEXT NOT NULL DEFAULT 'default',"
    " registered INTEGER NOT NULL, last_seen INTEGER NOT NULL,"
    " sigs_version INTEGER NOT NULL DEFAULT 0, scanned INTEGER NOT NULL DEFAULT 0,"
    " detected INTEGER NOT NULL DEFAULT 0, last_quick TEXT NOT NULL DEFAULT '',"
    " last_full TEXT NOT NULL DEFAULT '', heartbeats INTEGER NOT NULL DEFAULT 0,"
    " stopped TEXT NOT NULL DEFAULT '', stopped_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS policies("
    " scope TEXT NOT NULL, target TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY(scope, target, key));"
    "CREATE TABLE IF NOT EXISTS commands("
    " id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, name TEXT NOT NULL,"
    " queued INTEGER NOT NULL, delivered INTEGER, expires INTEGER NOT NULL DEFAULT 0,"
    " once INTEGER NOT NULL DEFAULT 0, acked INTEGER, outcome TEXT NOT NULL DEFAULT '',"
    " text TEXT NOT NULL DEFAULT '', cancelled INTEGER);"
    "CREATE INDEX IF NOT EXISTS commands_pending ON commands(agent_id) WHERE delivered IS NULL;"
    "CREATE TABLE IF NOT EXISTS detections("
    " id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, time INTEGER NOT NULL,"
    " threat TEXT NOT NULL, path TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS detections_time ON detections(time);"
    "CREATE TABLE IF NOT EXISTS bug_reports("
    " id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, time INTEGER NOT NULL,"
    " platform TEXT NOT NULL, version TEXT NOT NULL, mode TEXT NOT NULL,"
    " description TEXT NOT NULL, diagnostics TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS bug_reports_time ON bug_reports(time);"
    "CREATE TABLE IF NOT EXISTS feed("
    " kind TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(kind, value));"
    "CREATE TABLE IF NOT EXISTS files(name TEXT PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS enrol_secrets("
    " id INTEGER PRIMARY KEY, secret_hash BLOB NOT NULL, grp TEXT NOT NULL,"
    " created INTEGER NOT NULL, expires INTEGER NOT NULL DEFAULT 0,"
    " uses_left INTEGER NOT NULL DEFAULT -1, last_used INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS audit("
    " id INTEGER PRIMARY KEY, time INTEGER NOT NULL, who TEXT NOT NULL, address TEXT NOT NULL,"
    " action TEXT NOT NULL, target TEXT NOT NULL, before TEXT NOT NULL, after TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS audit_time ON audit(time);"
    "CREATE TABLE IF NOT EXISTS heartbeat_history("
    " agent_id TEXT NOT NULL, time INTEGER NOT NULL, version TEXT NOT NULL,"
    " sigs_version INTEGER NOT NULL, stopped TEXT NOT NULL, scanned INTEGER NOT NULL,"
    " detected INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS heartbeat_history_agent ON heartbeat_history(agent_id, time);"
    "CREATE INDEX IF NOT EXISTS heartbeat_history_time ON heartbeat_history(time);"
    "CREATE TABLE IF NOT EXISTS webhooks("
    " id INTEGER PRIMARY KEY, url TEXT NOT NULL, secret TEXT NOT NULL,"
    " created INTEGER NOT NULL, created_by TEXT NOT NULL);";

// The console's tables (accounts, sessions, tokens, settings), made beside
// these; defined with the console's functions at the end of this file.
static int create_console_tables(sqlite3* db);

// Columns added since the first release, for databases made before them:
// table, column, its definition, and the statement that fills it in.
struct AddedColumn {
    // `fill` is nullptr when the column's DEFAULT is all that an existing row needs.
    const char *table, *column, *definition, *fill;
};
// Applied in array order by add_missing_columns, each fill right after its ALTER. A fill that
// reads another added column (new_detections counts state = 'new') therefore needs that column
// earlier in the list.
static const AddedColumn kAddedColumns[] = {
    {"agents", "stopped", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"agents", "stopped_at", "INTEGER NOT NULL DEFAULT 0", nullptr},
    // Realtime protection and pause as the last heartbeat said them; NULL
    // when it did not (an older agent).
    {"agents", "realtime", "INTEGER", nullptr},
    {"agents", "paused", "INTEGER", nullptr},
    // Commands queued before acknowledgements: seven days from their
    // queueing, and one already handed out is not handed out again.
    {"commands", "expires", "INTEGER NOT NULL DEFAULT 0",
     "UPDATE commands SET expires = queued + 604800"},
    {"commands", "once", "INTEGER NOT NULL DEFAULT 0",
     "UPDATE commands SET once = 1 WHERE delivered IS NOT NULL"},
    {"commands", "acked", "INTEGER", nullptr},
    {"commands", "outcome", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"commands", "text", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"commands", "cancelled", "INTEGER", nullptr},
    // A detection carries its agent's group (moved with it), so that the
    // console's lists are filtered by an index, and how it was handled.
    {"detections", "grp", "TEXT NOT NULL DEFAULT ''",
     "UPDATE detections SET grp = COALESCE((SELECT a.grp FROM agents a"
     " WHERE a.id = detections.agent_id), '')"},
    {"detections", "state", "TEXT NOT NULL DEFAULT 'new'", nullptr},
    {"detections", "state_by", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"detections", "state_at", "INTEGER NOT NULL DEFAULT 0", nullptr},
    {"detections", "note", "TEXT NOT NULL DEFAULT ''", nullptr},
    // How many of an agent's detections are new (kept by triggers).
    // When the agent's heartbeat history last got a row.
    {"agents", "history_at", "INTEGER NOT NULL DEFAULT 0", nullptr},
    {"agents", "new_detections", "INTEGER NOT NULL DEFAULT 0",
     "UPDATE agents SET new_detections = n.c FROM (SELECT agent_id, count(*) AS c"
     " FROM detections WHERE state = 'new' GROUP BY agent_id) AS n WHERE n.agent_id = agents.id"},
};

// Created after the columns above exist.
static const char* const kIndexes =
    "CREATE INDEX IF NOT EXISTS commands_open ON commands(agent_id)"
    " WHERE acked IS NULL AND cancelled IS NULL AND once = 0;"
    // The console's lists.
    "CREATE INDEX IF NOT EXISTS commands_agent ON commands(agent_id, id);"
    "CREATE INDEX IF NOT EXISTS detections_grp_time ON detections(grp, time);"
    "CREATE INDEX IF NOT EXISTS detections_agent_time ON detections(agent_id, time);"
    "CREATE INDEX IF NOT EXISTS detections_state_grp_time ON detections(state, grp, time,"
    " agent_id);"
    "CREATE INDEX IF NOT EXISTS detections_threat_time ON detections(threat, time);"
    "CREATE INDEX IF NOT EXISTS bug_reports_agent ON bug_reports(agent_id, time);"
    "CREATE INDEX IF NOT EXISTS agents_hostname ON agents(hostname);"
    "CREATE INDEX IF NOT EXISTS agents_grp_hostname ON agents(grp, hostname);"
    "CREATE INDEX IF NOT EXISTS agents_version ON agents(version);"
    "CREATE INDEX IF NOT EXISTS agents_sigs_version ON agents(sigs_version);"
    "CREATE INDEX IF NOT EXISTS agents_stopped_at ON agents(stopped_at) WHERE stopped_at > 0;"
    "CREATE INDEX IF NOT EXISTS agents_new ON agents(new_detections) WHERE new_detections > 0;"
    "CREATE TRIGGER IF NOT EXISTS agents_new_add AFTER INSERT ON detections"
    " WHEN NEW.state = 'new' BEGIN UPDATE agents SET new_detections = new_detections + 1"
    " WHERE id = NEW.agent_id; END;"
    "CREATE TRIGGER IF NOT EXISTS agents_new_drop AFTER DELETE ON detections"
    " WHEN OLD.state = 'new' BEGIN UPDATE agents SET new_detections = new_detections - 1"
    " WHERE id = OLD.agent_id; END;"
    "CREATE TRIGGER IF NOT EXISTS agents_new_state AFTER UPDATE OF state ON detections"
    " WHEN (OLD.state = 'new') != (NEW.state = 'new') BEGIN UPDATE agents SET new_detections"
    " = new_detections + CASE WHEN NEW.state = 'new' THEN 1 ELSE -1 END"
    " WHERE id = NEW.agent_id; END;"
    // Detections per day and group, kept by triggers, for the overview;
    // filled once from the detections of a database made before it.
    "CREATE TABLE IF NOT EXISTS detection_days(day INTEGER NOT NULL, grp TEXT NOT NULL,"
    " n INTEGER NOT NULL, PRIMARY KEY(day, grp)) WITHOUT ROWID;"
    "INSERT INTO detection_days(day, grp, n) SELECT time / 86400, grp, count(*) FROM detections"
    " WHERE NOT EXISTS (SELECT 1 FROM detection_days) GROUP BY 1, 2;"
    "CREATE TRIGGER IF NOT EXISTS detection_days_add AFTER INSERT ON detections BEGIN"
    " INSERT INTO detection_days(day, grp, n) VALUES(NEW.time / 86400, NEW.grp, 1)"
    " ON CONFLICT(day, grp) DO UPDATE SET n = n + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS detection_days_drop AFTER DELETE ON detections BEGIN"
    " UPDATE detection_days SET n = n - 1 WHERE day = OLD.time / 86400 AND grp = OLD.grp; END;"
    "CREATE TRIGGER IF NOT EXISTS detection_days_move AFTER UPDATE OF grp ON detections"
    " WHEN NEW.grp != OLD.grp BEGIN"
    " UPDATE detection_days SET n = n - 1 WHERE day = OLD.time / 86400 AND grp = OLD.grp;"
    " INSERT INTO detection_days(day, grp, n) VALUES(NEW.time / 86400, NEW.grp, 1)"
    " ON CONFLICT(day, grp) DO UPDATE SET n = n + 1; END;";

// Gives an older database each column of kAddedColumns it lacks, then creates kIndexes; returns
// the first SQLite error code, or SQLITE_OK.
static int add_missing_columns(sqlite3* db)
{
    for (const AddedColumn& c : kAddedColumns) {
        // Preparing a SELECT of a column that does not exist fails, so a failed prepare is taken
        // as "missing"; LIMIT 0 and never stepping mean nothing is read.
        std::string probe = std::string("SELECT ") + c.column + " FROM " + c.table + " LIMIT 0";
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, probe.c_str(), -1, &st, nullptr);
        // Finalized before rc is looked at; finalizing a null statement does nothing, so a failed
        // prepare needs no special case.
        sqlite3_finalize(st);
        // The column exists: neither ALTER nor fill runs, which keeps the whole function
        // idempotent.
        if (rc == SQLITE_OK)
            continue;
        std::string alter =
            std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.definition;
        // The ALTER's DEFAULT gives every existing row a value at once, so a NOT NULL column can
        // be added to a filled table.
        rc = sqlite3_exec(db, alter.c_str(), nullptr, nullptr, nullptr);
        // The fill runs only after the ALTER succeeded and replaces the default with a derived
        // value. For example, a command queued at 1000 gets expires 1000 + 604800 = 605800.
        if (rc == SQLITE_OK && c.fill != nullptr)
            rc = sqlite3_exec(db, c.fill, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return rc;
    }
    // Last, because the indexes and triggers in kIndexes name columns (acked, once, grp, state,
    // new_detections) that exist only after the loop.
    return sqlite3_exec(db, kIndexes, nullptr, nullptr, nullptr);
}

// The schema's numbered migrations, recorded in schema_version. Migration 1
// is the schema as it stood before the numbering: it makes the tables a new
// database lacks and adds to an older one the columns, indexes and triggers
// it lacks (kSchema, the console's tables, kAddedColumns, kIndexes), all of
// them idempotent. The later ones run once each, in order; only ever add
// them at the end, before the nullptr that ends the list.
static const char* const kLaterMigrations[] = {
    // 2: the rate limits' events (failed sign-ins, registrations), counted
    // in the database rather than in one server's memory.
    "CREATE TABLE rate_events(key TEXT NOT NULL, time INTEGER NOT NULL);"
    "CREATE INDEX rate_events_key ON rate_events(key, time);",
    // 3: when a heartbeat last said realtime protection went off or a pause
    // began (0: never), and what each history row's heartbeat said of them.
    "ALTER TABLE agents ADD COLUMN off_at INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX agents_off_at ON agents(off_at) WHERE off_at > 0;"
    "ALTER TABLE heartbeat_history ADD COLUMN realtime INTEGER;"
    "ALTER TABLE heartbeat_history ADD COLUMN paused INTEGER;",
    // 4: a detection's digest and rule, and the fleet's allow list with the
    // counter its every change moves.
    "ALTER TABLE detections ADD COLUMN sha256 TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE detections ADD COLUMN rule TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE allow_list(id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL, scope TEXT NOT NULL,"
    " grp TEXT NOT NULL DEFAULT '', agent_id TEXT NOT NULL DEFAULT '',"
    " note TEXT NOT NULL DEFAULT '', created_by TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX allow_list_entry ON allow_list(sha256, scope, grp, agent_id);"
    "CREATE INDEX allow_list_agent ON allow_list(agent_id) WHERE scope = 'agent';"
    "CREATE TABLE allow_version(one INTEGER PRIMARY KEY CHECK (one = 1), v INTEGER NOT NULL);"
    "INSERT INTO allow_version VALUES(1, 0);"
    "CREATE TRIGGER allow_list_added AFTER INSERT ON allow_list"
    " BEGIN UPDATE allow_version SET v = v + 1; END;"
    "CREATE TRIGGER allow_list_changed AFTER UPDATE ON allow_list"
    " BEGIN UPDATE allow_version SET v = v + 1; END;"
    "CREATE TRIGGER allow_list_removed AFTER DELETE ON allow_list"
    " BEGIN UPDATE allow_version SET v = v + 1; END;",
    nullptr,
};

// The number of the newest migration: 1 for the baseline plus one for each entry before the
// nullptr. With the three entries shown, index 3 is the nullptr and the answer is 4.
static long long schema_version_newest()
{
    long long n = 1;
    while (kLaterMigrations[n - 1] != nullptr)
        n++;
    return n;
}

// Inside the caller's write transaction.
static int migrate(sqlite3* db, std::string* why)
{
    // Made here rather than in kSchema so that the stored version can be read before anything else
    // runs; an empty table reads as version 0 through COALESCE.
    int rc = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL)",
                          nullptr, nullptr, nullptr);
    long long version = 0;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT COALESCE(max(version), 0) FROM schema_version", -1, &st,
                                nullptr);
        if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    if (rc != SQLITE_OK)
        return rc;
    // Compared before any change, so a database written by a newer server is refused untouched.
    const long long newest = schema_version_newest();
    if (version > newest) {
        *why = "its schema (version " + std::to_string(version) +
               ") is newer than this server's (" + std::to_string(newest) + ")";
        return SQLITE_ERROR;
    }
    // Version 0 means no record: either a new file or one from before the numbering. The
    // idempotent baseline brings both to migration 1.
    if (version < 1) {
        rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = create_console_tables(db);
        if (rc == SQLITE_OK)
            rc = add_missing_columns(db);
    }
    // Migration v+1 is kLaterMigrations[v - 1]. Example: stored 2 and newest 4 run v = 2 and 3,
    // entries 1 and 2, i.e. migrations 3 and 4. These are not idempotent, so they depend on the
    // stored number and on the caller's transaction, which undoes them together with it on
    // failure.
    for (long long v = std::max(version, 1LL); rc == SQLITE_OK && v < newest; v++)
        rc = sqlite3_exec(db, kLaterMigrations[v - 1], nullptr, nullptr, nullptr);
    // Nothing is written when the database was already current, so opening it changes no row.
    if (rc != SQLITE_OK || version == newest)
        return rc;
    // The table is kept at exactly one row, the newest number, instead of a row per migration.
    const std::string mark = "DELETE FROM schema_version; INSERT INTO schema_version VALUES(" +
                             std::to_string(newest) + ")";
    return sqlite3_exec(db, mark.c_str(), nullptr, nullptr, nullptr);
}

// IMMEDIATE takes the write lock at BEGIN, so contention shows up (after the busy wait) here,
// before any write, rather than half-way through the transaction.
static const char kBegin[] = "BEGIN IMMEDIATE";
static const char kCommit[] = "COMMIT";
static const char kRollback[] = "ROLLBACK";

// One use of a cached statement: reset and unbound when it goes out of scope.
struct Query {
    SqliteStore* s;
    sqlite3_stmt* st = nullptr;
    int rc = SQLITE_OK;
    // Prepares on a cache miss with SQLITE_PREPARE_PERSISTENT, since the statement will be reused
    // for the handle's life. On a failed prepare `st` stays null, ok() is false and rc keeps the
    // code for fail().
    Query(SqliteStore* store, const char* sql) : s(store)
    {
        auto it = s->stmts.find(sql);
        if (it != s->stmts.end()) {
            st = it->second;
        } else {
            rc = sqlite3_prepare_v3(s->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
            if (rc == SQLITE_OK)
                s->stmts[sql] = st;
            else
                st = nullptr;
        }
    }
    // Resetting ends the statement's run, so a read outside a transaction gives up its read
    // snapshot at once. Clearing the bindings drops the pointers text_kept handed over before the
    // caller's strings can go.
    ~Query()
    {
        if (st != nullptr) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
    // Not copyable: two copies would reset and unbind the same cached statement twice.
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    // False only when the prepare failed; every method below assumes it is true.
    bool ok() const { return st != nullptr; }
    void text(int i, const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary string may be
        // passed.
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    // Bound without a copy: `v` must outlive this Query (which unbinds it
    // when it goes). For the heartbeat's own fields.
    void text_kept(int i, const std::string& v)
    {
        // SQLITE_STATIC: SQLite reads the caller's bytes at step time, so the string must not
        // change or go until the destructor has cleared the binding.
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    void blob(int i, const void* p, size_t n)
    {
        // Copied like text; callers pass the 32-byte hashes and stored file data here.
        sqlite3_bind_blob(st, i, p, static_cast<int>(n), SQLITE_TRANSIENT);
    }
    void num(int i, long long v) { sqlite3_bind_int64(st, i, v); }
    // 0 or 1, and NULL for -1 (not known).
    void flag(int i, int v)
    {
        // Any nonzero value is stored as 1, so a column only ever holds NULL, 0 or 1.
        if (v < 0)
            sqlite3_bind_null(st, i);
        else
            sqlite3_bind_int(st, i, v != 0 ? 1 : 0);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step()
    {
        // Kept in rc so that a caller holding only the Query can pass q.rc to fail().
        rc = sqlite3_step(st);
        return rc;
    }
    std::string col_text(int i)
    {
        // A NULL column gives an empty string. The byte count is taken after sqlite3_column_text,
        // so it is the length of the text form and keeps any embedded NUL.
        const unsigned char* p = sqlite3_column_text(st, i);
        int n = sqlite3_column_bytes(st, i);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
    }
    // NULL reads as 0 here; col_flag is the reader that tells NULL apart.
    long long col_num(int i) { return sqlite3_column_int64(st, i); }
    // 1, 0, or -1 for NULL.
    int col_flag(int i)
    {
        // NULL means "not reported" (an older agent), kept as -1 so that the status rule can tell
        // it from 0.
        if (sqlite3_column_type(st, i) == SQLITE_NULL)
            return -1;
        return sqlite3_column_int64(st, i) != 0 ? 1 : 0;
    }
};

// Records the connection's current message and sorts the code: BUSY and LOCKED (another connection
// held its lock past the busy time-out) become STORE_BUSY, so a caller can tell a retry from a
// real error; everything else is STORE_ERROR.
static StoreResult fail(SqliteStore* s, int rc)
{
    s->err = sqlite3_errmsg(s->db);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        return STORE_BUSY;
    return STORE_ERROR;
}

// For statements that return no rows. kBegin and the other transaction literals are static arrays
// with fixed addresses, so they are cached like any other statement.
static StoreResult run_simple(SqliteStore* s, const char* sql)
{
    Query q(s, sql);
    if (!q.ok())
        return fail(s, q.rc);
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// A write transaction of one call, unless store_begin opened one around it.
struct Txn {
    SqliteStore* s;
    bool own = false;
    bool done = false;
    explicit Txn(SqliteStore* store) : s(store) {}
    // Inside sqlite_store_begin's transaction this does nothing, and `own` stays false, so
    // commit() and the destructor leave the outer transaction alone.
    StoreResult begin()
    {
        if (s->depth > 0)
            return STORE_OK;
        StoreResult r = run_simple(s, kBegin);
        own = (r == STORE_OK);
        return r;
    }
    // `done` is set first so that the destructor never rolls back a second time. A failed COMMIT
    // would leave the transaction open, so it is rolled back here.
    StoreResult commit()
    {
        done = true;
        if (!own)
            return STORE_OK;
        StoreResult r = run_simple(s, kCommit);
        if (r != STORE_OK)
            run_simple(s, kRollback);
        return r;
    }
    // Every early `return fail(...)` between begin() and commit() lands here, so a function's
    // partial writes are undone simply by returning.
    ~Txn()
    {
        if (own && !done)
            run_simple(s, kRollback);
    }
};

// The database's mark (SQLite's application_id): "TgFl".
static const int kAppId = 0x5467466c;
// The write-ahead log is made to start again (writers held off for what the
// passive checkpoint left) once it holds more than kWalLimitBytes of pages,
// and is cut back to that size when it does; a log file larger than
// kWalTruncateBytes is emptied.
static const long long kWalLimitBytes = 4 << 20;
// 16 << 20 is 16777216 bytes, four times kWalLimitBytes (4 << 20 = 4194304, i.e. 1024 pages of
// 4096 bytes).
static const long long kWalTruncateBytes = 16 << 20;
// How often the upkeep drops the reports past the retention.
static const long long kPurgeEverySeconds = 10;

// One value for every store in the process. It is atomic because sqlite_store_set_retain_days may
// run on another thread than the purge that reads it.
static std::atomic<int> g_retain_days(kStoreRetainDaysDefault);

// Takes effect at the next purge_old; rows already purged are not brought back by a longer
// retention.
void sqlite_store_set_retain_days(int days)
{
    g_retain_days.store(days);
}

// Any successful stat counts, whatever the kind of file.
static bool file_exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Creates `path` empty and owner-only; SQLite gives its -wal and -shm files
// the database file's mode.
static bool create_private(const char* path, std::string* err)
{
    // O_EXCL fails if the file appeared after the caller's check, so an existing file is never
    // taken over; mode 0600 is set before SQLite ever opens it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = std::string("cannot create ") + path + ": " + strerror(errno);
        return false;
    }
    // Only the file and its mode were wanted; SQLite opens it again by path.
    close(fd);
    return true;
}

// The size of the -wal file on disk; 0 when it is absent or stat fails, which never triggers the
// truncating checkpoint.
static long long wal_bytes(const std::string& path)
{
    struct stat st;
    return stat((path + "-wal").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

static int purge_history(sqlite3* db, long long now);
static int register_fleet_functions(sqlite3* db);

// Drops the detections and bug reports older than the retention, and the
// heartbeat history older than its day, on `db`.
static int purge_old(sqlite3* db, long long now)
{
    // Example: a 30-day retention at now = 1700000000 gives cut = 1700000000 - 2592000 =
    // 1697408000, and every detection or bug report with a smaller time goes.
    long long cut = now - static_cast<long long>(g_retain_days.load()) * 86400;
    // One write transaction for both deletes and purge_history, so they commit together or not at
    // all. The triggers on detections lower new_detections and detection_days within the same
    // transaction.
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const char* sql[] = {"DELETE FROM detections WHERE time < ?1",
                         "DELETE FROM bug_reports WHERE time < ?1"};
    for (const char* q : sql) {
        if (rc != SQLITE_OK)
            break;
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, q, -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, cut);
            // Any step result but DONE is an error; the connection's error code is taken so that a
            // BUSY reaches the caller as BUSY.
            rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        }
        sqlite3_finalize(st);
    }
    // The history purge runs only if both deletes went through.
    if (rc == SQLITE_OK)
        rc = purge_history(db, now);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Rolling back also covers a failed BEGIN or COMMIT, so the connection is never left inside a
    // transaction.
    if (rc != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

// Whether the open `db` is ours: it carries our mark, or (written before
// the mark) has our agents table; or it is empty and `empty_ok`.
static bool is_ours(sqlite3* db, bool empty_ok, std::string* why)
{
    // One statement reads three numbers: the application_id, the count of schema objects, and
    // whether a table named agents exists.
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT (SELECT application_id FROM pragma_application_id),"
                                " (SELECT count(*) FROM sqlite_master),"
                                " (SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                                " AND name = 'agents')",
                                -1, &st, nullptr);
    long long id = 0, objects = 0, agents = 0;
    if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        id = sqlite3_column_int64(st, 0);
        objects = sqlite3_column_int64(st, 1);
        agents = sqlite3_column_int64(st, 2);
        // SQLITE_ROW is turned back into OK so that the single check below covers both a failed
        // prepare and a failed step.
        rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    if (id == kAppId || (id == 0 && agents == 1) || (id == 0 && objects == 0 && empty_ok))
        return true;
    *why = "not a Tallowguard database";
    return false;
}

// SQLite's own memory statistics take a global lock on every allocation;
// nothing here reads them. Set before SQLite initialises (its first open).
static void sqlite_setup()
{
    // call_once keeps the config call to a single run even when two threads open stores at once;
    // sqlite3_config only works before SQLite's first initialization.
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

static SqliteStore* open_db(const char* path, bool serving, bool created, std::string* err)
{
    sqlite_setup();
    SqliteStore* s = new SqliteStore;
    s->path = path;
    // NOMUTEX turns off SQLite's own per-connection mutex. The store's recursive lock orders every
    // use of `db`, and `upkeep` is used from one thread.
    int rc = sqlite3_open_v2(path, &s->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *err = std::string("cannot open ") + path + ": " +
               (s->db != nullptr ? sqlite3_errmsg(s->db) : "out of memory");
        sqlite_store_close(s);
        return nullptr;
    }
    // Up to 15 seconds of retrying before a locked database answers BUSY.
    sqlite3_busy_timeout(s->db, kBusyTimeoutMs);
    // Plain result codes only, so that SQLITE_BUSY and SQLITE_LOCKED compare equal without masking
    // in fail() and in file_read.
    sqlite3_extended_result_codes(s->db, 0);
    std::string why;
    // An empty file is accepted when it was just created here, or for a serving handle; an admin
    // handle on an empty file is refused.
    if (!is_ours(s->db, created || serving, &why)) {
        *err = std::string(path) + ": " + why;
        sqlite_store_close(s);
        return nullptr;
    }
    // WAL with synchronous=NORMAL: a commit is in the log file (the OS's
    // page cache) before the answer goes out, so a killed server loses
    // nothing it answered; only a power cut can lose the last commits.
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kWalLimitBytes);
    // A handle that does not serve the agents (the console's, the admin
    // command's) reads through a memory map of the file rather than a read
    // call per page: the console's lists read many. The serving handle does
    // not, so that a download's pages do not stay in its memory.
    const char* setup[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                           "PRAGMA foreign_keys=OFF", limit.c_str(),
                           serving ? "PRAGMA mmap_size=0" : "PRAGMA mmap_size=1073741824"};
    for (const char* sql : setup) {
        rc = sqlite3_exec(s->db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            *err = std::string("cannot set up ") + path + ": " + sqlite3_errmsg(s->db);
            sqlite_store_close(s);
            return nullptr;
        }
    }
    // Registered on every connection that runs the lists, because the agents' status column calls
    // tg_status.
    rc = register_fleet_functions(s->db);
    if (rc != SQLITE_OK) {
        *err = std::string("cannot set up ") + path + ": " + sqlite3_errmsg(s->db);
        sqlite_store_close(s);
        return nullptr;
    }
    if (serving)
        // A checkpoint inside a commit would hold every request behind its
        // writes and fsyncs; store_maintain runs it from its own connection.
        sqlite3_wal_autocheckpoint(s->db, 0);
    // Written in the same transaction as the migrations, so a new database gets its mark and its
    // tables together.
    const std::string mark = "PRAGMA application_id=" + std::to_string(kAppId);
    // Migrations in a write transaction: a second server or admin command
    // starting at the same time waits for it, then finds nothing to do.
    rc = sqlite3_exec(s->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(s->db, mark.c_str(), nullptr, nullptr, nullptr);
    std::string why_not;
    if (rc == SQLITE_OK)
        rc = migrate(s->db, &why_not);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(s->db, "COMMIT", nullptr, nullptr, nullptr);
    // A failure in any step (BEGIN, the mark, a migration, COMMIT) lands here. why_not is
    // non-empty only when migrate refused a newer schema.
    if (rc != SQLITE_OK) {
        *err = std::string("cannot bring the tables in ") + path +
               " up to date: " + (why_not.empty() ? sqlite3_errmsg(s->db) : why_not);
        // Harmless when no transaction is open, so it runs for every failure.
        sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite_store_close(s);
        return nullptr;
    }
    if (!serving)
        return s;
    // What a killed server left in the log goes into the database file now,
    // and the log starts again from nothing.
    sqlite3_wal_checkpoint_v2(s->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // The first purge runs at open, so a server started after a long pause drops old rows before
    // serving.
    long long now = static_cast<long long>(time(nullptr));
    rc = purge_old(s->db, now);
    if (rc != SQLITE_OK) {
        *err = std::string("cannot drop the old reports in ") + path + ": " + sqlite3_errmsg(s->db);
        sqlite_store_close(s);
        return nullptr;
    }
    // Restarts the purge interval that sqlite_store_maintain measures.
    s->last_purge = now;
    // A second connection to the same file, used only for checkpoints and purges, so that they
    // never take the serving connection's lock.
    rc = sqlite3_open_v2(path, &s->upkeep, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A connection checkpoints only once it has read the database and so
    // knows it is in WAL mode: until then a checkpoint does nothing.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(s->upkeep, "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                          nullptr);
    if (rc != SQLITE_OK) {
        *err = std::string("cannot open ") + path +
               " twice: " + (s->upkeep != nullptr ? sqlite3_errmsg(s->upkeep) : "out of memory");
        sqlite_store_close(s);
        return nullptr;
    }
    // Only one second of waiting, so a checkpoint or purge held up by the serving writer gives up
    // soon and is tried again at the next call.
    sqlite3_busy_timeout(s->upkeep, 1000);
    // journal_size_limit is per connection; set here too, so that a log started again by this
    // connection's checkpoints is also cut back to the limit.
    sqlite3_exec(s->upkeep, limit.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // Read once. A failure leaves 4096, which only scales the threshold of the RESTART checkpoint.
    if (sqlite3_prepare_v2(s->upkeep, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        s->page_size = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return s;
}

// A serving handle creates a missing file, owner-only. Any other handle refuses a path with no
// database rather than leaving a new empty file there.
SqliteStore* sqlite_store_open(const char* path, bool serving, std::string* err)
{
    bool created = false;
    if (!file_exists(path)) {
        if (!serving) {
            *err = std::string("no database at ") + path + " (admin init --db " + path +
                   " creates one)";
            return nullptr;
        }
        if (!create_private(path, err))
            return nullptr;
        fprintf(stderr, "tallowguard-server: created the database %s\n", path);
        created = true;
    }
    return open_db(path, serving, created, err);
}

// Only for a path that does not exist yet; if the open fails, the file it made is unlinked so that
// a second attempt finds the path free.
SqliteStore* sqlite_store_create(const char* path, std::string* err)
{
    if (file_exists(path)) {
        *err = std::string(path) + " exists already";
        return nullptr;
    }
    if (!create_private(path, err))
        return nullptr;
    SqliteStore* s = open_db(path, false, true, err);
    if (s == nullptr)
        unlink(path);
    return s;
}

// Statements are finalized before their connection is closed: sqlite3_close refuses with
// SQLITE_BUSY while any are left, and the connection would stay open.
void sqlite_store_close(SqliteStore* s)
{
    if (s == nullptr)
        return;
    for (auto& kv : s->stmts)
        sqlite3_finalize(kv.second);
    if (s->db != nullptr)
        sqlite3_close(s->db);
    if (s->upkeep != nullptr)
        sqlite3_close(s->upkeep);
    delete s;
}

// To be called periodically from one thread; a handle opened for the console or an admin command
// has no `upkeep` and does nothing here.
void sqlite_store_maintain(SqliteStore* s)
{
    // Only this function uses s->upkeep, from one thread: no lock. A
    // passive checkpoint copies what no reader still needs and never waits
    // for a writer; the next writer then starts the log again from its
    // beginning (cut to kWalLimitBytes). Past kWalTruncateBytes (readers or
    // writers that never let it finish) the checkpoint waits for them (up to
    // the busy time-out) and empties the file.
    if (s->upkeep == nullptr)
        return;
    int frames = 0, copied = 0;
    // `frames` is the number of frames in the log after the pass. Example: 1500 frames × 4096
    // bytes = 6144000, more than 4194304, so the RESTART below runs.
    sqlite3_wal_checkpoint_v2(s->upkeep, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    // Writers that never pause leave no moment for the log to start again:
    // past the limit, hold them off for the little the passive one left.
    if (static_cast<long long>(frames) * s->page_size > kWalLimitBytes)
        sqlite3_wal_checkpoint_v2(s->upkeep, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    // Measured on the file itself: the log file keeps its size after a RESTART until a writer cuts
    // it, so this catches a log that stayed large.
    if (wal_bytes(s->path) > kWalTruncateBytes)
        sqlite3_wal_checkpoint_v2(s->upkeep, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    long long now = static_cast<long long>(time(nullptr));
    // The purge runs every kPurgeEverySeconds (10); the `now < last_purge` case purges at once
    // after the clock went back, instead of waiting for it to pass the old value. last_purge moves
    // even when the purge failed, so a retry waits the full interval.
    if (now - s->last_purge >= kPurgeEverySeconds || now < s->last_purge) {
        purge_old(s->upkeep, now);
        s->last_purge = now;
    }
}

// Returns a copy taken under the lock, since another thread's call could rewrite err.
std::string sqlite_store_error(SqliteStore* s)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    return s->err;
}

// schema_version exists in every migrated database, so a success shows that the connection, the
// file and the schema all answer.
StoreResult sqlite_store_ping(SqliteStore* s)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT count(*) FROM schema_version");
    if (!q.ok())
        return fail(s, q.rc);
    int rc = q.step();
    return rc == SQLITE_ROW ? STORE_OK : fail(s, rc);
}

// Always true with this store: no other server is asked before leading.
bool sqlite_store_lead(SqliteStore*)
{
    return true;
}

// Locks without a guard: the lock stays held after the return, across the caller's store calls
// (the recursive mutex lets the same thread re-enter them), until sqlite_store_commit or
// sqlite_store_rollback unlocks it. When BEGIN fails the lock is released at once, and the caller
// must then neither commit nor roll back.
StoreResult sqlite_store_begin(SqliteStore* s)
{
    s->lock.lock();
    StoreResult r = run_simple(s, kBegin);
    if (r == STORE_OK)
        s->depth = 1;
    else
        s->lock.unlock();
    return r;
}

// Unlocks whether or not the COMMIT succeeded; a failed commit is rolled back, so the connection
// never stays inside a transaction. The policy cache is left as it is, because the writers inside
// have already cleared it.
StoreResult sqlite_store_commit(SqliteStore* s)
{
    StoreResult r = run_simple(s, kCommit);
    if (r != STORE_OK)
        run_simple(s, kRollback);
    s->depth = 0;
    s->lock.unlock();
    return r;
}

// The policy cache may hold rows read inside the transaction just taken back, so it is dropped.
void sqlite_store_rollback(SqliteStore* s)
{
    run_simple(s, kRollback);
    s->policies.valid = false; // it may hold what was just taken back
    s->depth = 0;
    s->lock.unlock();
}

// registered and last_seen both take ?5. An id already in use fails on the primary key and answers
// STORE_ERROR.
StoreResult sqlite_store_add_agent(SqliteStore* s, const std::string& id,
                                   const unsigned char token_hash[32], const std::string& hostname,
                                   const std::string& version, long long now)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO agents(id, token_hash, hostname, version, registered, last_seen)"
               " VALUES(?1, ?2, ?3, ?4, ?5, ?5)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, id);
    q.blob(2, token_hash, 32);
    q.text(3, hostname);
    q.text(4, version);
    q.num(5, now);
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// The hash is stored, never the secret. A negative `uses` is never counted down (see the update in
// sqlite_store_add_enrolled_agent), and 0 makes the secret unusable from the start.
StoreResult sqlite_store_enrol_secret_add(SqliteStore* s, const unsigned char secret_hash[32],
                                          const std::string& group, long long now,
                                          long long expires, long long uses, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO enrol_secrets(secret_hash, grp, created, expires, uses_left)"
               " VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!q.ok())
        return fail(s, q.rc);
    q.blob(1, secret_hash, 32);
    q.text(2, group);
    q.num(3, now);
    q.num(4, expires);
    q.num(5, uses);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    *id = sqlite3_last_insert_rowid(s->db);
    return STORE_OK;
}

// Lists every secret with its use data but never the hashes, ordered by creation (id).
StoreResult sqlite_store_enrol_secrets(SqliteStore* s, std::vector<EnrolSecretRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT id, grp, created, expires, uses_left, last_used FROM enrol_secrets"
               " ORDER BY id");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        EnrolSecretRow e;
        e.id = q.col_num(0);
        e.group = q.col_text(1);
        e.created = q.col_num(2);
        e.expires = q.col_num(3);
        e.uses_left = q.col_num(4);
        e.last_used = q.col_num(5);
        out->push_back(e);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

StoreResult sqlite_store_enrol_secret_remove(SqliteStore* s, long long id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "DELETE FROM enrol_secrets WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    // The id matched no row: NOT_FOUND, not an error.
    return sqlite3_changes(s->db) > 0 ? STORE_OK : STORE_NOT_FOUND;
}

// Finds the secret, spends one use and inserts the agent in one write transaction. Two enrolments
// cannot both spend the last use, and a failed insert (an id already taken) gives the use back
// through the rollback.
StoreResult sqlite_store_add_enrolled_agent(SqliteStore* s, const unsigned char secret_hash[32],
                                            const std::string& id,
                                            const unsigned char token_hash[32],
                                            const std::string& hostname, const std::string& version,
                                            long long now, std::string* group)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    long long match = 0;
    {
        // No early exit and no lookup by the hash: every usable secret is
        // read and compared, so the time taken says nothing about which
        // bytes of a guess were right.
        Query q(s, "SELECT id, secret_hash, grp FROM enrol_secrets"
                   " WHERE (expires = 0 OR expires > ?1) AND uses_left != 0");
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, now);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            // Starts zeroed: a blob of the wrong size is compared as zeros, and `sized` refuses it
            // afterwards, so every row takes the same work.
            unsigned char stored[32] = {0};
            const void* p = sqlite3_column_blob(q.st, 1);
            bool sized = sqlite3_column_bytes(q.st, 1) == 32;
            if (sized)
                memcpy(stored, p, 32);
            // `match == 0` keeps the first matching row. The loop goes on through the rest anyway,
            // so how long it takes does not depend on where the match is.
            if (equal_const_time(stored, secret_hash, 32) && sized && match == 0) {
                match = q.col_num(0);
                *group = q.col_text(2);
            }
        }
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    // An empty `match` means no usable secret matched: expired, used up or wrong. All three answer
    // NOT_FOUND alike.
    if (match == 0)
        return STORE_NOT_FOUND;
    {
        // Example: uses_left 3 becomes 2; 1 becomes 0, and the select above no longer offers it;
        // -1 stays -1, so it never runs out.
        Query q(s, "UPDATE enrol_secrets SET last_used = ?2,"
                   " uses_left = CASE WHEN uses_left > 0 THEN uses_left - 1 ELSE uses_left END"
                   " WHERE id = ?1");
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, match);
        q.num(2, now);
        int rc = q.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    {
        // The agent takes the secret's group, read inside the same transaction as the spent use.
        Query q(s, "INSERT INTO agents(id, token_hash, hostname, version, grp, registered,"
                   " last_seen) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6)");
        if (!q.ok())
            return fail(s, q.rc);
        q.text(1, id);
        q.blob(2, token_hash, 32);
        q.text(3, hostname);
        q.text(4, version);
        q.text(5, *group);
        q.num(6, now);
        int rc = q.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    return t.commit();
}

// Reads the agent's token hash and group; compares in constant time.
static StoreResult check_token(SqliteStore* s, const std::string& id, const unsigned char hash[32],
                               std::string* group, long long* history_at = nullptr)
{
    // history_at is read here so that the heartbeat decides on a history row without a second
    // query.
    Query q(s, "SELECT token_hash, grp, history_at FROM agents WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, id);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    // The same zeroed-buffer comparison as for enrolment secrets: a wrong-sized hash costs as much
    // as a wrong one.
    unsigned char stored[32] = {0};
    const void* p = sqlite3_column_blob(q.st, 0);
    bool sized = sqlite3_column_bytes(q.st, 0) == 32;
    if (sized)
        memcpy(stored, p, 32);
    if (group != nullptr)
        *group = q.col_text(1);
    if (history_at != nullptr)
        *history_at = q.col_num(2);
    // The group and history_at are filled even for a wrong token; callers act on them only after
    // STORE_OK.
    return (equal_const_time(stored, hash, 32) && sized) ? STORE_OK : STORE_BAD_TOKEN;
}

StoreResult sqlite_store_check_token(SqliteStore* s, const std::string& id,
                                     const unsigned char token_hash[32])
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    return check_token(s, id, token_hash, nullptr);
}

// The policies in force for agent `id` of `group`.
static StoreResult policies_in_force(SqliteStore* s, const std::string& group,
                                     const std::string& id, std::vector<PolicyRow>* out)
{
    // Reads the table directly, without the heartbeats' cache, so the console always sees the
    // committed rows.
    Query q(s, "SELECT scope, target, key, value FROM policies WHERE scope = 'all'"
               " OR (scope = 'group' AND target = ?1) OR (scope = 'agent' AND target = ?2)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, group);
    q.text(2, id);
    std::vector<PolicyRow> rows;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        PolicyRow p;
        p.scope = q.col_text(0);
        p.target = q.col_text(1);
        p.key = q.col_text(2);
        p.value = q.col_text(3);
        rows.push_back(std::move(p));
    }
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    // A single candidate list; policies_pick sorts out the precedence of the three scopes inside
    // it.
    policies_pick({&rows}, out);
    return STORE_OK;
}

// Brings the heartbeats' copy of the policies up to date, inside the
// transaction that reads them.
static StoreResult policies_refresh(SqliteStore* s)
{
    Query v(s, "PRAGMA data_version");
    if (!v.ok())
        return fail(s, v.rc);
    int rc = v.step();
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    long long version = v.col_num(0);
    SqliteStore::PolicyCache& c = s->policies;
    // Nothing committed elsewhere and no write here since the last read: the cached rows stand,
    // and no query runs.
    if (c.valid && c.data_version == version)
        return STORE_OK;
    // Cleared before reading, so a failure half-way leaves `valid` false and the next batch reads
    // again.
    c = SqliteStore::PolicyCache();
    Query q(s, "SELECT scope, target, key, value FROM policies");
    if (!q.ok())
        return fail(s, q.rc);
    while ((rc = q.step()) == SQLITE_ROW) {
        PolicyRow p;
        p.scope = q.col_text(0);
        p.target = q.col_text(1);
        p.key = q.col_text(2);
        p.value = q.col_text(3);
        // Rows of any other scope are dropped here, as policies_in_force would never select them
        // either.
        if (p.scope == "all")
            c.all.push_back(std::move(p));
        else if (p.scope == "group")
            c.group[p.target].push_back(std::move(p));
        else if (p.scope == "agent")
            c.agent[p.target].push_back(std::move(p));
    }
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    // Read in the same transaction as the policies, so the version matches the same committed
    // state.
    Query a(s, "SELECT v FROM allow_version");
    if (!a.ok())
        return fail(s, a.rc);
    if ((rc = a.step()) != SQLITE_ROW)
        return fail(s, rc);
    c.allow_version = a.col_num(0);
    c.valid = true;
    c.data_version = version;
    return STORE_OK;
}

// Uses only what the last policies_refresh read, so it must follow one inside the same
// transaction.
static void policies_cached(SqliteStore* s, const std::string& group, const std::string& id,
                            std::vector<PolicyRow>* out)
{
    const SqliteStore::PolicyCache& c = s->policies;
    std::vector<const std::vector<PolicyRow>*> candidates{&c.all};
    auto g = c.group.find(group);
    if (g != c.group.end())
        candidates.push_back(&g->second);
    auto a = c.agent.find(id);
    if (a != c.agent.end())
        candidates.push_back(&a->second);
    policies_pick(candidates, out);
}

static StoreResult history_add(SqliteStore* s, const HeartbeatIn& in, long long now);

// One heartbeat's reads and writes, inside a transaction the caller holds.
// A refused one (unknown agent, wrong token) has changed nothing.
static StoreResult heartbeat_in_txn(SqliteStore* s, const HeartbeatIn& in, long long now,
                                    HeartbeatOut* out)
{
    // Any answer but OK from the token check (unknown id, wrong token) returns before a single
    // write.
    std::string group;
    long long history_at = 0;
    StoreResult r = check_token(s, in.install_id, in.token_hash, &group, &history_at);
    if (r != STORE_OK)
        return r;
    // An ack for an unknown id, another agent's command or one already acknowledged changes no
    // row, and is not an error.
    for (const CommandAck& ack : in.acks) {
        // Only this agent's commands, and only the first acknowledgement.
        Query q(s, "UPDATE commands SET acked = ?3, outcome = ?4, text = ?5"
                   " WHERE id = ?1 AND agent_id = ?2 AND acked IS NULL");
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, ack.id);
        q.text_kept(2, in.install_id);
        q.num(3, now);
        q.text(4, ack.outcome);
        q.text(5, ack.text);
        int rc = q.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    // True only when the indexed columns were rewritten. With the hourly rule this decides whether
    // the history gets a row.
    bool changed = false;
    {
        // The indexed columns are written only when they change: SQLite
        // rewrites an index entry whenever its column is set, even to the
        // value it had. `off_at` marks realtime protection going off or a
        // pause beginning (compared with what the last heartbeat said).
        Query q(s, "UPDATE agents SET hostname = ?2, version = ?3, sigs_version = ?4,"
                   " stopped = ?5, stopped_at = CASE WHEN ?5 = '' THEN 0 ELSE ?6 END,"
                   " off_at = CASE WHEN (?7 = 0 AND realtime IS NOT 0)"
                   " OR (?8 = 1 AND paused IS NOT 1) THEN ?6 ELSE off_at END"
                   " WHERE id = ?1 AND (hostname != ?2 OR version != ?3 OR sigs_version != ?4"
                   " OR stopped != ?5 OR ?5 != '' OR realtime IS NOT ?7 OR paused IS NOT ?8)");
        if (!q.ok())
            return fail(s, q.rc);
        q.text_kept(1, in.install_id);
        q.text_kept(2, in.hostname);
        q.text_kept(3, in.version);
        q.num(4, in.sigs_version);
        q.text_kept(5, in.stopping);
        q.num(6, now);
        q.flag(7, in.realtime);
        q.flag(8, in.paused);
        int rc = q.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
        // sqlite3_changes counts the rows this statement changed: 1 when anything indexed differed
        // (or the agent is stopping), 0 otherwise.
        changed = sqlite3_changes(s->db) > 0;
    }
    // The history gets a row an hour per agent, and one more whenever its
    // program, signatures, stop state or protection changed: when the
    // agent's row says so, with no look-up of the history itself.
    bool note = changed || history_at <= now - kFleetHistoryEverySeconds;
    {
        // Not indexed: written with every heartbeat.
        Query q(s, "UPDATE agents SET scanned = ?2, detected = ?3, last_quick = ?4,"
                   " last_full = ?5, last_seen = ?6, heartbeats = heartbeats + 1,"
                   " realtime = ?7, paused = ?8,"
                   " history_at = CASE WHEN ?9 THEN ?6 ELSE history_at END WHERE id = ?1");
        if (!q.ok())
            return fail(s, q.rc);
        q.text_kept(1, in.install_id);
        q.num(2, in.scanned);
        q.num(3, in.detected);
        q.text_kept(4, in.last_quick);
        q.text_kept(5, in.last_full);
        q.num(6, now);
        q.flag(7, in.realtime);
        q.flag(8, in.paused);
        q.num(9, note ? 1 : 0);
        int rc = q.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    // The row is added after history_at was moved to now in the same transaction, so the next
    // heartbeat measures its hour from here.
    if (note) {
        r = history_add(s, in, now);
        if (r != STORE_OK)
            return r;
    }
    // Filled from the cache refreshed at the start of the batch; every heartbeat of the batch sees
    // the same policies and allow-list version.
    policies_cached(s, group, in.install_id, &out->policies);
    out->allow_list_version = s->policies.allow_version;
    // A stopping agent runs nothing more: its commands wait for its return.
    if (in.stopping.empty()) {
        // Open commands: not acknowledged, cancelled or expired; an agent
        // that acknowledges is sent them until it does, an older one only
        // those never sent.
        Query q(s, "SELECT id, name FROM commands WHERE agent_id = ?1 AND acked IS NULL"
                   " AND cancelled IS NULL AND once = 0 AND expires > ?2"
                   " AND (?3 OR delivered IS NULL) ORDER BY id LIMIT ?4");
        if (!q.ok())
            return fail(s, q.rc);
        q.text_kept(1, in.install_id);
        q.num(2, now);
        q.num(3, in.acks_commands ? 1 : 0);
        q.num(4, kMaxCommandsPerAnswer);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            out->command_ids.push_back(q.col_num(0));
            out->commands.push_back(q.col_text(1));
        }
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    // COALESCE keeps the time of the first delivery. once = 1 is written for an agent that does
    // not acknowledge, so the open-commands select (once = 0) never picks it again. An
    // acknowledging agent keeps once = 0 and is sent the command each heartbeat until it acks.
    for (long long id : out->command_ids) {
        Query q(s, "UPDATE commands SET delivered = COALESCE(delivered, ?2), once = ?3"
                   " WHERE id = ?1");
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, id);
        q.num(2, now);
        q.num(3, in.acks_commands ? 0 : 1);
        int rc = q.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    return STORE_OK;
}

// One fixed name: the savepoints are never nested, each is released or rolled back before the next
// begins.
static const char kSavepoint[] = "SAVEPOINT heartbeat";
static const char kRelease[] = "RELEASE heartbeat";
static const char kRollbackTo[] = "ROLLBACK TO heartbeat";

// A batch of one: the same path as many heartbeats, with its own answer in r.
StoreResult sqlite_store_heartbeat(SqliteStore* s, const HeartbeatIn& in, long long now,
                                   HeartbeatOut* out)
{
    StoreResult r = STORE_ERROR;
    sqlite_store_heartbeats(s, &in, 1, now, out, &r);
    return r;
}

// Every out and result is reset first, so each slot has an answer even when the transaction never
// begins.
void sqlite_store_heartbeats(SqliteStore* s, const HeartbeatIn* in, size_t n, long long now,
                             HeartbeatOut* out, StoreResult* result)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    for (size_t i = 0; i < n; i++) {
        clear_out(&out[i]);
        result[i] = STORE_ERROR;
    }
    Txn t(s);
    StoreResult r = t.begin();
    // Refreshed once for the whole batch, inside the write transaction, so no commit elsewhere can
    // slip in between the check and the use.
    if (r == STORE_OK)
        r = policies_refresh(s);
    bool kept = false;
    for (size_t i = 0; i < n && r == STORE_OK; i++) {
        // Each one inside a savepoint of its own: one that fails half-way
        // takes back its own writes and leaves the others be.
        r = run_simple(s, kSavepoint);
        if (r != STORE_OK)
            break;
        // A refused heartbeat has changed nothing itself. It is rolled back to its savepoint
        // anyway, which also undoes a failure half-way through its writes.
        result[i] = heartbeat_in_txn(s, in[i], now, &out[i]);
        if (result[i] == STORE_OK) {
            kept = true;
        } else {
            clear_out(&out[i]);
            r = run_simple(s, kRollbackTo);
        }
        if (r == STORE_OK)
            r = run_simple(s, kRelease);
    }
    // Every one refused: there is nothing to commit, the destructor rolls back.
    if (r == STORE_OK && (kept || !t.own))
        r = t.commit();
    // Committed, or nothing to commit: each heartbeat keeps its own answer.
    if (r == STORE_OK)
        return;
    // The transaction did not commit: none of them took effect, and those
    // that went well are answered with that failure.
    for (size_t i = 0; i < n; i++) {
        // Example: three heartbeats, the second with a wrong token, and a COMMIT that answers
        // BUSY. The results become BUSY, BAD_TOKEN, BUSY: refusals keep their reason, and the
        // others report the failure that undid them.
        if (result[i] == STORE_OK || result[i] == STORE_ERROR) {
            clear_out(&out[i]);
            result[i] = r;
        }
    }
}

// All agents, oldest registration first, with id breaking ties; it reads no status, realtime or
// pause.
StoreResult sqlite_store_agents(SqliteStore* s, std::vector<AgentRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s,
            "SELECT id, hostname, version, grp, registered, last_seen, sigs_version,"
            " scanned, detected, last_quick, last_full, heartbeats, stopped, stopped_at FROM agents"
            " ORDER BY registered, id");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        AgentRow a;
        a.id = q.col_text(0);
        a.hostname = q.col_text(1);
        a.version = q.col_text(2);
        a.group = q.col_text(3);
        a.registered = q.col_num(4);
        a.last_seen = q.col_num(5);
        a.sigs_version = q.col_num(6);
        a.scanned = q.col_num(7);
        a.detected = q.col_num(8);
        a.last_quick = q.col_text(9);
        a.last_full = q.col_text(10);
        a.heartbeats = q.col_num(11);
        a.stopped = q.col_text(12);
        a.stopped_at = q.col_num(13);
        out->push_back(a);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Only commands never delivered go with the agent; delivered ones stay for the command history.
// Its detections and bug reports stay too, and show an empty hostname through the LEFT JOINs.
StoreResult sqlite_store_remove_agent(SqliteStore* s, const std::string& id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    {
        Query q(s, "DELETE FROM commands WHERE agent_id = ?1 AND delivered IS NULL");
        if (!q.ok())
            return fail(s, q.rc);
        q.text(1, id);
        int rc = q.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    Query q(s, "DELETE FROM agents WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, id);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    // An unknown id returns NOT_FOUND, and the destructor rolls back the command deletion before
    // it.
    if (sqlite3_changes(s->db) == 0)
        return STORE_NOT_FOUND;
    return t.commit();
}

// The agent and its detections move in one transaction. The detection_days_move trigger shifts the
// per-day counts to the new group.
StoreResult sqlite_store_set_group(SqliteStore* s, const std::string& id, const std::string& group)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    {
        Query q(s, "UPDATE agents SET grp = ?2 WHERE id = ?1");
        if (!q.ok())
            return fail(s, q.rc);
        q.text(1, id);
        q.text(2, group);
        int rc = q.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
        if (sqlite3_changes(s->db) == 0)
            return STORE_NOT_FOUND;
    }
    // Its detections go with it.
    Query q(s, "UPDATE detections SET grp = ?2 WHERE agent_id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, id);
    q.text(2, group);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    return t.commit();
}

// Inserts a new key or replaces the value of an existing scope, target and key.
StoreResult sqlite_store_policy_set(SqliteStore* s, const PolicyRow& p)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->policies.valid = false; // this connection's own writes do not move data_version
    Query q(s, "INSERT INTO policies(scope, target, key, value) VALUES(?1, ?2, ?3, ?4)"
               " ON CONFLICT(scope, target, key) DO UPDATE SET value = excluded.value");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, p.scope);
    q.text(2, p.target);
    q.text(3, p.key);
    q.text(4, p.value);
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// NOT_FOUND when no policy had that scope, target and key.
StoreResult sqlite_store_policy_unset(SqliteStore* s, const std::string& scope,
                                      const std::string& target, const std::string& key)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->policies.valid = false;
    Query q(s, "DELETE FROM policies WHERE scope = ?1 AND target = ?2 AND key = ?3");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, scope);
    q.text(2, target);
    q.text(3, key);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    return sqlite3_changes(s->db) > 0 ? STORE_OK : STORE_NOT_FOUND;
}

// Ordered all, group, agent, then by target and key, so each scope's rows come together.
StoreResult sqlite_store_policies(SqliteStore* s, std::vector<PolicyRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT scope, target, key, value FROM policies ORDER BY"
               " CASE scope WHEN 'all' THEN 0 WHEN 'group' THEN 1 ELSE 2 END, target, key");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        PolicyRow p;
        p.scope = q.col_text(0);
        p.target = q.col_text(1);
        p.key = q.col_text(2);
        p.value = q.col_text(3);
        out->push_back(p);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Queues one command per matching agent and reports in *queued how many rows went in.
StoreResult sqlite_store_queue_command(SqliteStore* s, const std::string& name,
                                       const std::string& scope, const std::string& target,
                                       long long now, long long expires, int* queued,
                                       long long seen_since)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    *queued = 0;
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    // Only the agent scope is checked: an unknown agent answers NOT_FOUND, while a group with no
    // agents, or none seen lately, simply queues 0.
    if (scope == "agent") {
        Query q(s, "SELECT 1 FROM agents WHERE id = ?1");
        if (!q.ok())
            return fail(s, q.rc);
        q.text(1, target);
        int rc = q.step();
        if (rc == SQLITE_DONE)
            return STORE_NOT_FOUND;
        if (rc != SQLITE_ROW)
            return fail(s, rc);
    }
    // Skips an agent that already has the same command waiting undelivered, uncancelled and
    // unexpired, so a repeated click queues nothing twice. For 'all' and 'group' only agents seen
    // at or after seen_since count; a named agent always does.
    Query q(s, "INSERT INTO commands(agent_id, name, queued, expires)"
               " SELECT a.id, ?1, ?4, ?5 FROM agents a WHERE"
               " (?2 = 'all' OR (?2 = 'group' AND a.grp = ?3) OR (?2 = 'agent' AND a.id = ?3))"
               " AND (?2 = 'agent' OR a.last_seen >= ?6)"
               " AND NOT EXISTS (SELECT 1 FROM commands c WHERE c.agent_id = a.id"
               " AND c.name = ?1 AND c.delivered IS NULL AND c.cancelled IS NULL"
               " AND c.acked IS NULL AND c.expires > ?4)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, name);
    q.text(2, scope);
    q.text(3, target);
    q.num(4, now);
    q.num(5, expires);
    q.num(6, seen_since);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    *queued = sqlite3_changes(s->db);
    // A failed commit has undone the inserts, so the count is reset to 0 to match.
    r = t.commit();
    if (r != STORE_OK)
        *queued = 0;
    return r;
}

// An empty agent_id lists every agent's commands, in queueing order; the state is worked out here
// from each row and `now`.
StoreResult sqlite_store_commands(SqliteStore* s, const std::string& agent_id, long long now,
                                  std::vector<CommandRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT c.id, c.agent_id, COALESCE(a.hostname, ''), c.name, c.queued,"
               " COALESCE(c.delivered, 0), COALESCE(c.acked, 0), c.expires, c.once, c.outcome,"
               " c.text, c.cancelled IS NOT NULL FROM commands c"
               " LEFT JOIN agents a ON a.id = c.agent_id"
               " WHERE ?1 = '' OR c.agent_id = ?1 ORDER BY c.id");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, agent_id);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        CommandRow c;
        c.id = q.col_num(0);
        c.agent_id = q.col_text(1);
        c.hostname = q.col_text(2);
        c.name = q.col_text(3);
        c.queued = q.col_num(4);
        c.delivered = q.col_num(5);
        c.acked = q.col_num(6);
        c.expires = q.col_num(7);
        c.text = q.col_text(10);
        c.state = command_state(c.acked, q.col_text(9), q.col_num(11) != 0, q.col_num(8) != 0,
                                c.expires, c.delivered, now);
        out->push_back(c);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Only an open command can be cancelled (not acknowledged, not yet cancelled, not handed to an
// older agent, not expired), and `cancelled` holds the time. Anything else answers NOT_FOUND.
StoreResult sqlite_store_cancel_command(SqliteStore* s, long long id, long long now)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "UPDATE commands SET cancelled = ?2 WHERE id = ?1 AND acked IS NULL"
               " AND cancelled IS NULL AND once = 0 AND expires > ?2");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    q.num(2, now);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    return sqlite3_changes(s->db) > 0 ? STORE_OK : STORE_NOT_FOUND;
}

// The group is copied from the agent at insert time, '' for an unknown agent. The triggers raise
// new_detections and the day count.
StoreResult sqlite_store_add_detection(SqliteStore* s, const std::string& agent_id,
                                       const std::string& threat, const std::string& path,
                                       long long now, const std::string& sha256,
                                       const std::string& rule)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO detections(agent_id, time, threat, path, grp, sha256, rule)"
               " VALUES(?1, ?2, ?3, ?4, COALESCE((SELECT grp FROM agents WHERE id = ?1), ''),"
               " ?5, ?6)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, agent_id);
    q.num(2, now);
    q.text(3, threat);
    q.text(4, path);
    q.text(5, sha256);
    q.text(6, rule);
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// The new row's id goes back in *id.
StoreResult sqlite_store_add_bug_report(SqliteStore* s, const BugReportRow& r, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO bug_reports(agent_id, time, platform, version, mode, description,"
               " diagnostics) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, r.agent_id);
    q.num(2, r.time);
    q.text(3, r.platform);
    q.text(4, r.version);
    q.text(5, r.mode);
    q.text(6, r.description);
    q.text(7, r.diagnostics);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    *id = sqlite3_last_insert_rowid(s->db);
    return STORE_OK;
}

// All detections in insertion order, with an empty hostname when the agent is gone.
StoreResult sqlite_store_detections(SqliteStore* s, std::vector<DetectionRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT d.id, d.time, d.agent_id, COALESCE(a.hostname, ''), d.threat, d.path"
               " FROM detections d LEFT JOIN agents a ON a.id = d.agent_id ORDER BY d.id");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        DetectionRow d;
        d.id = q.col_num(0);
        d.time = q.col_num(1);
        d.agent_id = q.col_text(2);
        d.hostname = q.col_text(3);
        d.threat = q.col_text(4);
        d.path = q.col_text(5);
        out->push_back(d);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

StoreResult sqlite_store_bug_reports(SqliteStore* s, std::vector<BugReportRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT b.id, b.time, b.agent_id, COALESCE(a.hostname, ''), b.platform,"
               " b.version, b.mode, b.description, b.diagnostics"
               " FROM bug_reports b LEFT JOIN agents a ON a.id = b.agent_id ORDER BY b.id");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        BugReportRow b;
        b.id = q.col_num(0);
        b.time = q.col_num(1);
        b.agent_id = q.col_text(2);
        b.hostname = q.col_text(3);
        b.platform = q.col_text(4);
        b.version = q.col_text(5);
        b.mode = q.col_text(6);
        b.description = q.col_text(7);
        b.diagnostics = q.col_text(8);
        out->push_back(b);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// INSERT OR IGNORE: adding an entry that exists already answers OK and changes nothing.
StoreResult sqlite_store_feed_add(SqliteStore* s, const std::string& kind, const std::string& value)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT OR IGNORE INTO feed(kind, value) VALUES(?1, ?2)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, kind);
    q.text(2, value);
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

StoreResult sqlite_store_feed_remove(SqliteStore* s, const std::string& kind,
                                     const std::string& value)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "DELETE FROM feed WHERE kind = ?1 AND value = ?2");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, kind);
    q.text(2, value);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    return sqlite3_changes(s->db) > 0 ? STORE_OK : STORE_NOT_FOUND;
}

// Any kind but "domain" is handed back as an IP.
StoreResult sqlite_store_feed(SqliteStore* s, std::vector<std::string>* domains,
                              std::vector<std::string>* ips)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT kind, value FROM feed ORDER BY kind, value");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        std::string kind = q.col_text(0);
        (kind == "domain" ? domains : ips)->push_back(q.col_text(1));
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// The new rowid is one above the highest, and the REPLACE deletes the old row of that name, so
// each version of a file has its own rowid. file_size hands it out as the stamp that file_read
// opens.
StoreResult sqlite_store_file_put(SqliteStore* s, const std::string& name, const std::string& data)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // A replaced file gets a new rowid above every other (the old row goes):
    // a download pinned to the old rowid then fails instead of reading a mix.
    Query q(s, "INSERT OR REPLACE INTO files(rowid, name, data)"
               " VALUES((SELECT coalesce(max(rowid), 0) + 1 FROM files), ?1, ?2)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, name);
    q.blob(2, data.data(), data.size());
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Reads the whole blob in one call; file_read serves it in pieces.
StoreResult sqlite_store_file_get(SqliteStore* s, const std::string& name, std::string* data)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT data FROM files WHERE name = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, name);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    const void* p = sqlite3_column_blob(q.st, 0);
    int n = sqlite3_column_bytes(q.st, 0);
    // A zero-length blob may come back as a null pointer; "" with length 0 then gives an empty
    // string.
    data->assign(p != nullptr ? static_cast<const char*>(p) : "", static_cast<size_t>(n));
    return STORE_OK;
}

// The stamp is the rowid, which file_put makes new on each replacement.
StoreResult sqlite_store_file_size(SqliteStore* s, const std::string& name, long long* size,
                                   long long* stamp)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT rowid, length(data) FROM files WHERE name = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, name);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    *stamp = q.col_num(0);
    *size = q.col_num(1);
    return STORE_OK;
}

// Opened read-only (flag 0) on the rowid of the stamp. A replaced file has a new rowid, so the old
// stamp finds no row.
StoreResult sqlite_store_file_read(SqliteStore* s, long long stamp, long long offset, size_t len,
                                   std::string* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // One read transaction per piece: the blob handle holds it only while
    // it is open.
    sqlite3_blob* blob = nullptr;
    // Opening by rowid fails when that row is gone; the code is kept for the mapping below.
    int rc = sqlite3_blob_open(s->db, "main", "files", "data", stamp, 0, &blob);
    if (rc != SQLITE_OK) {
        s->err = sqlite3_errmsg(s->db);
        sqlite3_blob_close(blob);
        // The row is gone: the file was replaced since the download began.
        return rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? STORE_BUSY : STORE_NOT_FOUND;
    }
    long long size = sqlite3_blob_bytes(blob);
    // Checked against the blob's own size. Example: size 120, offset 100, len 50: 50 > 20, so the
    // read is refused rather than cut short.
    if (offset < 0 || offset > size || static_cast<long long>(len) > size - offset) {
        sqlite3_blob_close(blob);
        s->err = "read past the end of the file";
        return STORE_ERROR;
    }
    out->resize(len);
    // A zero-length read skips SQLite altogether.
    rc = len > 0
             ? sqlite3_blob_read(blob, &(*out)[0], static_cast<int>(len), static_cast<int>(offset))
             : SQLITE_OK;
    if (rc != SQLITE_OK)
        s->err = sqlite3_errmsg(s->db);
    sqlite3_blob_close(blob);
    // SQLITE_ABORT: the row changed while the handle was open, so it is reported like a vanished
    // file.
    if (rc == SQLITE_ABORT)
        return STORE_NOT_FOUND;
    return rc == SQLITE_OK ? STORE_OK : STORE_ERROR;
}

// Appends one audit entry; *id is set only when asked for.
StoreResult sqlite_store_audit_add(SqliteStore* s, const AuditRow& r, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO audit(time, who, address, action, target, before, after)"
               " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, r.time);
    q.text(2, r.who);
    q.text(3, r.address);
    q.text(4, r.action);
    q.text(5, r.target);
    q.text(6, r.before);
    q.text(7, r.after);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    if (id != nullptr)
        *id = sqlite3_last_insert_rowid(s->db);
    return STORE_OK;
}

// ---- The console: accounts, sessions, API tokens, settings, the audit list.

static const char* const kConsoleSchema =
    "CREATE TABLE IF NOT EXISTS users("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, role TEXT NOT NULL,"
    " groups TEXT NOT NULL DEFAULT '', password_hash TEXT NOT NULL,"
    " totp_secret TEXT NOT NULL DEFAULT '', totp_on INTEGER NOT NULL DEFAULT 0,"
    " totp_last_step INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL,"
    " disabled INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS recovery_codes("
    " id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, code_hash BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS recovery_codes_user ON recovery_codes(user_id);"
    "CREATE TABLE IF NOT EXISTS sessions("
    " id INTEGER PRIMARY KEY, token_hash BLOB NOT NULL UNIQUE, user_id INTEGER NOT NULL,"
    " csrf TEXT NOT NULL, created INTEGER NOT NULL, last_used INTEGER NOT NULL,"
    " enrol_only INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS api_tokens("
    " id INTEGER PRIMARY KEY, name TEXT NOT NULL, token_hash BLOB NOT NULL UNIQUE,"
    " role TEXT NOT NULL, groups TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL,"
    " last_used INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Called from migrate's baseline step, so the console's tables are made in the same transaction as
// the fleet's.
static int create_console_tables(sqlite3* db)
{
    return sqlite3_exec(db, kConsoleSchema, nullptr, nullptr, nullptr);
}

// A statement that changes rows: STORE_OK, or STORE_NOT_FOUND when it
// changed none and `none_is_not_found`.
static StoreResult run_change(SqliteStore* s, Query& q, bool none_is_not_found)
{
    // A step that is not DONE is always a failure, whatever the caller asked.
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    return none_is_not_found && sqlite3_changes(s->db) == 0 ? STORE_NOT_FOUND : STORE_OK;
}

// ON CONFLICT DO NOTHING changes no row when the name is taken; that NOT_FOUND is turned into
// STORE_BAD_TOKEN, the answer for a duplicate name.
StoreResult sqlite_store_user_add(SqliteStore* s, const UserRow& u, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO users(name, role, groups, password_hash, created)"
               " VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(name) DO NOTHING");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, u.name);
    q.text(2, u.role);
    q.text(3, u.groups);
    q.text(4, u.password_hash);
    q.num(5, u.created);
    StoreResult r = run_change(s, q, true);
    if (r == STORE_NOT_FOUND)
        return STORE_BAD_TOKEN;
    if (r == STORE_OK && id != nullptr)
        *id = sqlite3_last_insert_rowid(s->db);
    return r;
}

// A nonzero id takes precedence; with id 0 the user is looked up by name.
StoreResult sqlite_store_user_get(SqliteStore* s, const std::string& name, long long id,
                                  UserRow* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT id, name, role, groups, password_hash, totp_secret, totp_on,"
               " totp_last_step, created, disabled FROM users"
               " WHERE (?1 != 0 AND id = ?1) OR (?1 = 0 AND name = ?2)");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    q.text(2, name);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    read_user(q, out);
    return STORE_OK;
}

// Ordered by name; each row is read by read_user in the same column order as the SELECT.
StoreResult sqlite_store_users(SqliteStore* s, std::vector<UserRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT id, name, role, groups, password_hash, totp_secret, totp_on,"
               " totp_last_step, created, disabled FROM users ORDER BY name");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        UserRow u;
        read_user(q, &u);
        out->push_back(u);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Changes role, groups, password, second factor and disabled; name, created and totp_last_step
// stay as they are.
StoreResult sqlite_store_user_update(SqliteStore* s, const UserRow& u)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "UPDATE users SET role = ?2, groups = ?3, password_hash = ?4, totp_secret = ?5,"
               " totp_on = ?6, disabled = ?7 WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, u.id);
    q.text(2, u.role);
    q.text(3, u.groups);
    q.text(4, u.password_hash);
    q.text(5, u.totp_secret);
    q.num(6, u.totp_on ? 1 : 0);
    q.num(7, u.disabled ? 1 : 0);
    return run_change(s, q, true);
}

// The user, their sessions and their recovery codes go in one transaction. An unknown id answers
// NOT_FOUND, and nothing else is deleted.
StoreResult sqlite_store_user_remove(SqliteStore* s, long long id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    {
        Query q(s, "DELETE FROM users WHERE id = ?1");
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, id);
        r = run_change(s, q, true);
        if (r != STORE_OK)
            return r;
    }
    // Having no sessions or codes is fine here: none_is_not_found is false.
    static const char* const kAlso[] = {"DELETE FROM sessions WHERE user_id = ?1",
                                        "DELETE FROM recovery_codes WHERE user_id = ?1"};
    for (const char* sql : kAlso) {
        Query q(s, sql);
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, id);
        r = run_change(s, q, false);
        if (r != STORE_OK)
            return r;
    }
    return t.commit();
}

// Only moves forward. Example: last step 100; a step of 100 changes nothing and answers NOT_FOUND,
// so a code already used is refused; 101 is stored.
StoreResult sqlite_store_user_totp_step(SqliteStore* s, long long id, long long step)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "UPDATE users SET totp_last_step = ?2 WHERE id = ?1 AND totp_last_step < ?2");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    q.num(2, step);
    return run_change(s, q, true);
}

// Replaces the whole set: the old codes are deleted and the new hashes inserted in one
// transaction, so no moment shows a mix or no codes at all.
StoreResult sqlite_store_recovery_set(SqliteStore* s, long long user_id,
                                      const std::vector<std::string>& code_hashes)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    {
        Query q(s, "DELETE FROM recovery_codes WHERE user_id = ?1");
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, user_id);
        if ((r = run_change(s, q, false)) != STORE_OK)
            return r;
    }
    for (const std::string& h : code_hashes) {
        Query q(s, "INSERT INTO recovery_codes(user_id, code_hash) VALUES(?1, ?2)");
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, user_id);
        q.blob(2, h.data(), h.size());
        if ((r = run_change(s, q, false)) != STORE_OK)
            return r;
    }
    return t.commit();
}

// Finds the code among the user's and deletes it in one write transaction, so two requests cannot
// both use one code.
StoreResult sqlite_store_recovery_use(SqliteStore* s, long long user_id,
                                      const unsigned char code_hash[32])
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    long long match = 0;
    {
        Query q(s, "SELECT id, code_hash FROM recovery_codes WHERE user_id = ?1");
        if (!q.ok())
            return fail(s, q.rc);
        q.num(1, user_id);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            const void* p = sqlite3_column_blob(q.st, 1);
            // Every row is compared; a wrong-sized or NULL hash never matches, and only the first
            // match is kept.
            if (sqlite3_column_bytes(q.st, 1) == 32 && p != nullptr &&
                equal_const_time(static_cast<const unsigned char*>(p), code_hash, 32) && match == 0)
                match = q.col_num(0);
        }
        if (rc != SQLITE_DONE)
            return fail(s, rc);
    }
    if (match == 0)
        return STORE_NOT_FOUND;
    Query q(s, "DELETE FROM recovery_codes WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, match);
    if ((r = run_change(s, q, true)) != STORE_OK)
        return r;
    return t.commit();
}

// How many unused codes the user has left.
StoreResult sqlite_store_recovery_count(SqliteStore* s, long long user_id, long long* n)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT count(*) FROM recovery_codes WHERE user_id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, user_id);
    int rc = q.step();
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    *n = q.col_num(0);
    return STORE_OK;
}

// The token's hash is stored, never the token; created and last_used both start at ?4.
StoreResult sqlite_store_session_add(SqliteStore* s, const unsigned char token_hash[32],
                                     const SessionRow& r, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO sessions(token_hash, user_id, csrf, created, last_used, enrol_only)"
               " VALUES(?1, ?2, ?3, ?4, ?4, ?5)");
    if (!q.ok())
        return fail(s, q.rc);
    q.blob(1, token_hash, 32);
    q.num(2, r.user_id);
    q.text(3, r.csrf);
    q.num(4, r.created);
    q.num(5, r.enrol_only ? 1 : 0);
    StoreResult res = run_change(s, q, false);
    if (res == STORE_OK && id != nullptr)
        *id = sqlite3_last_insert_rowid(s->db);
    return res;
}

// Steps a lookup by a random token's hash (in column `col`): the row
// stands only when its stored hash equals token_hash, compared in constant
// time.
static StoreResult step_by_token(SqliteStore* s, Query& q, int col,
                                 const unsigned char token_hash[32])
{
    // A lookup that found no row and one whose hash differs both answer NOT_FOUND, so the caller
    // cannot tell them apart.
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    const void* p = sqlite3_column_blob(q.st, col);
    if (p == nullptr || sqlite3_column_bytes(q.st, col) != 32 ||
        !equal_const_time(static_cast<const unsigned char*>(p), token_hash, 32))
        return STORE_NOT_FOUND;
    return STORE_OK;
}

// The row is read only after step_by_token accepted it.
StoreResult sqlite_store_session_get(SqliteStore* s, const unsigned char token_hash[32],
                                     SessionRow* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // Found by the hash of a 256-bit random token: the lookup's time tells
    // nothing about any stored token. The hash is compared again below.
    Query q(s, "SELECT id, user_id, csrf, created, last_used, enrol_only, token_hash"
               " FROM sessions WHERE token_hash = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.blob(1, token_hash, 32);
    StoreResult found = step_by_token(s, q, 6, token_hash);
    if (found != STORE_OK)
        return found;
    out->id = q.col_num(0);
    out->user_id = q.col_num(1);
    out->csrf = q.col_text(2);
    out->created = q.col_num(3);
    out->last_used = q.col_num(4);
    out->enrol_only = q.col_num(5) != 0;
    return STORE_OK;
}

// No row changed (the session is gone) still answers OK.
StoreResult sqlite_store_session_touch(SqliteStore* s, long long id, long long now)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "UPDATE sessions SET last_used = ?2 WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    q.num(2, now);
    return run_change(s, q, false);
}

// One statement over one number: DELETE or UPDATE ... WHERE x = ?1.
static StoreResult run_by_id(SqliteStore* s, const char* sql, long long id, bool none_is_not_found)
{
    // Takes the lock itself, so the one-line wrappers below need no locking of their own.
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, sql);
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    return run_change(s, q, none_is_not_found);
}

// NOT_FOUND when no session had that id.
StoreResult sqlite_store_session_remove(SqliteStore* s, long long id)
{
    return run_by_id(s, "DELETE FROM sessions WHERE id = ?1", id, true);
}

// Ending every session of a user who has none is not an error.
StoreResult sqlite_store_sessions_end_user(SqliteStore* s, long long user_id)
{
    return run_by_id(s, "DELETE FROM sessions WHERE user_id = ?1", user_id, false);
}

// Clears the enrol-only mark on all of the user's sessions at once.
StoreResult sqlite_store_sessions_clear_enrol(SqliteStore* s, long long user_id)
{
    return run_by_id(s, "UPDATE sessions SET enrol_only = 0 WHERE user_id = ?1", user_id, false);
}

// A session goes when it has been idle since before idle_before, or began before begun_before,
// whichever comes first.
StoreResult sqlite_store_sessions_purge(SqliteStore* s, long long idle_before,
                                        long long begun_before)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "DELETE FROM sessions WHERE last_used < ?1 OR created < ?2");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, idle_before);
    q.num(2, begun_before);
    return run_change(s, q, false);
}

// Only the hash is stored; last_used starts at its default, 0.
StoreResult sqlite_store_token_add(SqliteStore* s, const unsigned char token_hash[32],
                                   const TokenRow& t, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO api_tokens(name, token_hash, role, groups, created)"
               " VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, t.name);
    q.blob(2, token_hash, 32);
    q.text(3, t.role);
    q.text(4, t.groups);
    q.num(5, t.created);
    StoreResult r = run_change(s, q, false);
    if (r == STORE_OK && id != nullptr)
        *id = sqlite3_last_insert_rowid(s->db);
    return r;
}

// Filled only after step_by_token's comparison accepted the row.
StoreResult sqlite_store_token_get(SqliteStore* s, const unsigned char token_hash[32],
                                   TokenRow* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // As for sessions: found by the hash of a random token, then compared.
    Query q(s, "SELECT id, name, role, groups, created, last_used, token_hash FROM api_tokens"
               " WHERE token_hash = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.blob(1, token_hash, 32);
    StoreResult found = step_by_token(s, q, 6, token_hash);
    if (found != STORE_OK)
        return found;
    out->id = q.col_num(0);
    out->name = q.col_text(1);
    out->role = q.col_text(2);
    out->groups = q.col_text(3);
    out->created = q.col_num(4);
    out->last_used = q.col_num(5);
    return STORE_OK;
}

// Every token without its hash, in creation order.
StoreResult sqlite_store_tokens(SqliteStore* s, std::vector<TokenRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT id, name, role, groups, created, last_used FROM api_tokens ORDER BY id");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        TokenRow t;
        t.id = q.col_num(0);
        t.name = q.col_text(1);
        t.role = q.col_text(2);
        t.groups = q.col_text(3);
        t.created = q.col_num(4);
        t.last_used = q.col_num(5);
        out->push_back(t);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

StoreResult sqlite_store_token_remove(SqliteStore* s, long long id)
{
    return run_by_id(s, "DELETE FROM api_tokens WHERE id = ?1", id, true);
}

// Written at most once a minute. Example: last_used 1000; at now 1059, 999 < 1000 and nothing is
// written; at 1060 the row is updated. Either way it answers OK.
StoreResult sqlite_store_token_used(SqliteStore* s, long long id, long long now)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "UPDATE api_tokens SET last_used = ?2 WHERE id = ?1 AND last_used <= ?2 - 60");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    q.num(2, now);
    return run_change(s, q, false);
}

// NOT_FOUND when the key has never been set.
StoreResult sqlite_store_setting_get(SqliteStore* s, const std::string& key, std::string* value)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT value FROM settings WHERE key = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, key);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    *value = q.col_text(0);
    return STORE_OK;
}

// Inserts the key or replaces its value.
StoreResult sqlite_store_setting_set(SqliteStore* s, const std::string& key,
                                     const std::string& value)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO settings(key, value) VALUES(?1, ?2)"
               " ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, key);
    q.text(2, value);
    return run_change(s, q, false);
}

// The filter of store_audit_list, bound as ?1..?4.
#define AUDIT_WHERE                                                                                \
    " WHERE (?1 = '' OR who = ?1) AND (?2 = '' OR action = ?2) AND (?3 = 0 OR time >= ?3)"         \
    " AND (?4 = 0 OR time <= ?4)"

// Counts with the same filter as the page, so *total is the number of matching rows, not just the
// ones this page shows.
StoreResult sqlite_store_audit_list(SqliteStore* s, const AuditQuery& f, std::vector<AuditRow>* out,
                                    long long* total)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    {
        // An empty who or action and a zero from or to each drop their own condition; a filter of
        // all four empty counts every row.
        Query q(s, "SELECT count(*) FROM audit" AUDIT_WHERE);
        if (!q.ok())
            return fail(s, q.rc);
        bind_audit_filter(q, f);
        int rc = q.step();
        if (rc != SQLITE_ROW)
            return fail(s, rc);
        *total = q.col_num(0);
    }
    // Newest first by id; limit and offset follow the four filter values as ?5 and ?6.
    Query q(s, "SELECT id, time, who, address, action, target, before, after FROM audit" AUDIT_WHERE
               " ORDER BY id DESC LIMIT ?5 OFFSET ?6");
    if (!q.ok())
        return fail(s, q.rc);
    bind_audit_filter(q, f);
    q.num(5, f.limit);
    q.num(6, f.offset);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        AuditRow a;
        read_audit(q, &a);
        out->push_back(a);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

StoreResult sqlite_store_audit_get(SqliteStore* s, long long id, AuditRow* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT id, time, who, address, action, target, before, after FROM audit"
               " WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    read_audit(q, out);
    return STORE_OK;
}

// ---- The console's fleet views ----
//
// The lists take filters and sorts chosen per request, so their SQL is put
// together from the fixed pieces below (never from the request's text) and
// prepared for the one use; every value is bound.

namespace {

// One statement prepared from an Sql, finalized when it goes.
struct Prepared {
    // Unlike Query, prepared for one use and finalized when it goes, for the SQL the lists build
    // per request.
    sqlite3_stmt* st = nullptr;
    int rc = SQLITE_OK;
    // Binds each value to ?1, ?2 … in the order the Sql recorded them, reading `at` to find it in
    // texts or nums. The first error stops it and stays in rc.
    Prepared(sqlite3* db, const Sql& q)
    {
        rc = sqlite3_prepare_v2(db, q.text.c_str(), static_cast<int>(q.text.size()), &st, nullptr);
        for (size_t i = 0; rc == SQLITE_OK && i < q.kinds.size(); i++) {
            int n = static_cast<int>(i + 1);
            if (q.kinds[i] == 0) {
                const std::string& v = q.texts[q.at[i]].second;
                rc = sqlite3_bind_text(st, n, v.data(), static_cast<int>(v.size()),
                                       SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_int64(st, n, q.nums[q.at[i]]);
            }
        }
    }
    // Finalizing a statement that failed to prepare (null) does nothing.
    ~Prepared() { sqlite3_finalize(st); }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    // The step's code is kept, so a loop's end can be told from a failure afterwards through p.rc.
    int step() { return rc = sqlite3_step(st); }
    std::string text(int i)
    {
        const unsigned char* p = sqlite3_column_text(st, i);
        int n = sqlite3_column_bytes(st, i);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
    }
    long long num(int i) { return sqlite3_column_int64(st, i); }
    // 1, 0, or -1 for NULL.
    int flag(int i)
    {
        if (sqlite3_column_type(st, i) == SQLITE_NULL)
            return -1;
        return sqlite3_column_int64(st, i) != 0 ? 1 : 0;
    }
};

// A NULL argument becomes "", so agent_status never sees a null pointer.
const char* value_text(sqlite3_value* v)
{
    const unsigned char* p = sqlite3_value_text(v);
    return p != nullptr ? reinterpret_cast<const char*>(p) : "";
}

// 1, 0, or -1 for NULL.
int value_flag(sqlite3_value* v)
{
    // The same three values as Query::col_flag, for a function's arguments.
    if (sqlite3_value_type(v) == SQLITE_NULL)
        return -1;
    return sqlite3_value_int64(v) != 0 ? 1 : 0;
}

// tg_status(stopped, last_seen, sigs_version, version, last_quick, last_full,
//           stale_before, offline_before, newest_sigs, newest_version, scan_since,
//           realtime, paused)
void sql_status(sqlite3_context* ctx, int, sqlite3_value** v)
{
    // The SQL arguments come in row order while agent_status takes the rule's values first: v[6]
    // to v[10] (the rule) lead, then v[0] to v[5] (the agent's own), then the two flags.
    const char* st = agent_status(sqlite3_value_int64(v[6]), sqlite3_value_int64(v[7]),
                                  sqlite3_value_int64(v[8]), value_text(v[9]), value_text(v[10]),
                                  value_text(v[0]), sqlite3_value_int64(v[1]),
                                  sqlite3_value_int64(v[2]), value_text(v[3]), value_text(v[4]),
                                  value_text(v[5]), value_flag(v[11]), value_flag(v[12]));
    // SQLITE_STATIC hands SQLite the pointer without a copy, so the text agent_status answers with
    // must stay valid after the call, as text with static storage does.
    sqlite3_result_text(ctx, st, -1, SQLITE_STATIC);
}

} // namespace

// Thirteen arguments, matching sql_status. SQLITE_DETERMINISTIC declares that equal arguments
// always give the same text, which lets SQLite avoid repeated calls.
static int register_fleet_functions(sqlite3* db)
{
    return sqlite3_create_function(db, "tg_status", 13, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   sql_status, nullptr, nullptr);
}

// Valid exactly when agent_sort_sql knows the name.
bool store_agent_sort_ok(const std::string& sort)
{
    return agent_sort_sql(sort) != nullptr;
}

// Valid exactly when detection_sort_sql knows the name.
bool store_detection_sort_ok(const std::string& sort)
{
    return detection_sort_sql(sort) != nullptr;
}

// The prepare's or the last step's code, through the same mapping as a cached statement.
static StoreResult prepared_fail(SqliteStore* s, Prepared& p)
{
    return fail(s, p.rc);
}

// The highest signatures version any agent reports (0 with no agents) and the distinct program
// versions, in no set order.
StoreResult sqlite_store_agents_versions(SqliteStore* s, std::vector<std::string>* versions,
                                         long long* sigs_version)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    *sigs_version = 0;
    {
        Query q(s, "SELECT COALESCE(max(sigs_version), 0) FROM agents");
        if (!q.ok())
            return fail(s, q.rc);
        if (q.step() != SQLITE_ROW)
            return fail(s, q.rc);
        *sigs_version = q.col_num(0);
    }
    Query q(s, "SELECT DISTINCT version FROM agents");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        versions->push_back(q.col_text(0));
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Counts the filtered agents, then reads one page of them with their status. Both statements are
// built from the same filters, so the total and the page agree.
StoreResult sqlite_store_agent_page(SqliteStore* s, const AgentQuery& f, const FleetNewest& newest,
                                    long long now, long long* total, std::vector<FleetAgent>* out)
{
    // The sort is checked before the lock is taken: an unknown name fails at once with its own
    // message.
    const char* order = agent_sort_sql(f.sort);
    if (order == nullptr) {
        s->err = "unknown sort";
        return STORE_ERROR;
    }
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Sql c;
    c.add("SELECT count(*)");
    add_agents_from(&c, newest, now);
    c.add(" WHERE 1");
    // Only this first build's answer is checked; the page below is built from the same `f`, so it
    // cannot fail where this one passed.
    if (!add_agent_filters(&c, f, "LIKE")) {
        s->err = "unknown state";
        return STORE_ERROR;
    }
    Prepared pc(s->db, c);
    if (pc.rc != SQLITE_OK || pc.step() != SQLITE_ROW)
        return prepared_fail(s, pc);
    *total = pc.num(0);
    Sql q;
    q.add("SELECT ").add(kAgentColumns).add(", a.status");
    add_agents_from(&q, newest, now);
    q.add(" WHERE 1");
    add_agent_filters(&q, f, "LIKE");
    // a.id follows the chosen sort in the same direction, so rows that tie keep one order from
    // page to page and none is shown twice or skipped.
    q.add(" ORDER BY ").add(order).add(f.descending ? " DESC" : "");
    q.add(", a.id").add(f.descending ? " DESC" : "").add(" LIMIT ");
    q.num(f.limit).add(" OFFSET ").num(f.offset);
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    while (p.step() == SQLITE_ROW) {
        FleetAgent a;
        a.row = read_agent(p, 0);
        // The status is the column after the last agent column (index 16), as the SELECT lists it.
        a.status = p.text(kAgentColumnCount);
        out->push_back(a);
    }
    return p.rc == SQLITE_DONE ? STORE_OK : prepared_fail(s, p);
}

// An agent outside the caller's groups answers NOT_FOUND, just like one that does not exist.
StoreResult sqlite_store_agent_get(SqliteStore* s, const std::vector<std::string>& groups,
                                   const std::string& id, const FleetNewest& newest, long long now,
                                   FleetAgent* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Sql q;
    q.add("SELECT ").add(kAgentColumns).add(", a.status");
    add_agents_from(&q, newest, now);
    q.add(" WHERE a.id = ").str(id);
    add_scope(&q, groups, "a.grp");
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    int rc = p.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return prepared_fail(s, p);
    out->row = read_agent(p, 0);
    out->status = p.text(kAgentColumnCount);
    return STORE_OK;
}

// The console's view of an agent's policies, read fresh rather than from the heartbeats' cache.
StoreResult sqlite_store_agent_policies(SqliteStore* s, const std::string& id,
                                        const std::string& group, std::vector<PolicyRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    return policies_in_force(s, group, id, out);
}

// Runs inside the heartbeat's savepoint, so a failed heartbeat takes its history row back with it.
static StoreResult history_add(SqliteStore* s, const HeartbeatIn& in, long long now)
{
    Query q(s, "INSERT INTO heartbeat_history(agent_id, time, version, sigs_version,"
               " stopped, scanned, detected, realtime, paused)"
               " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text_kept(1, in.install_id);
    q.num(2, now);
    q.text_kept(3, in.version);
    q.num(4, in.sigs_version);
    q.text_kept(5, in.stopping);
    q.num(6, in.scanned);
    q.num(7, in.detected);
    q.flag(8, in.realtime);
    q.flag(9, in.paused);
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Both tables are cut at the same age, kFleetHistorySeconds. Runs inside purge_old's transaction,
// on whichever connection purge_old was given.
static int purge_history(sqlite3* db, long long now)
{
    // Rate limits count for minutes: a day is more than any window.
    const char* by_day[] = {"DELETE FROM heartbeat_history WHERE time < ?1",
                            "DELETE FROM rate_events WHERE time < ?1"};
    int rc = SQLITE_OK;
    for (const char* q : by_day) {
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, q, -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, now - kFleetHistorySeconds);
            rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_OK)
            break;
    }
    return rc;
}

// Rows from `since` on, oldest first; rowid orders rows of the same second.
StoreResult sqlite_store_agent_history(SqliteStore* s, const std::string& id, long long since,
                                       std::vector<HistoryRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT time, version, sigs_version, stopped, scanned, detected, realtime, paused"
               " FROM heartbeat_history WHERE agent_id = ?1 AND time >= ?2 ORDER BY time, rowid");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, id);
    q.num(2, since);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        HistoryRow h;
        h.time = q.col_num(0);
        h.version = q.col_text(1);
        h.sigs_version = q.col_num(2);
        h.stopped = q.col_text(3);
        h.scanned = q.col_num(4);
        h.detected = q.col_num(5);
        h.realtime = q.col_flag(6);
        h.paused = q.col_flag(7);
        out->push_back(h);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// The newest reports first, at most `limit`, without their diagnostics.
StoreResult sqlite_store_agent_bug_reports(SqliteStore* s, const std::string& id, long long limit,
                                           std::vector<BugReportRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT id, time, platform, version, mode, description FROM bug_reports"
               " WHERE agent_id = ?1 ORDER BY time DESC, id DESC LIMIT ?2");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, id);
    q.num(2, limit);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        BugReportRow b;
        b.agent_id = id;
        b.id = q.col_num(0);
        b.time = q.col_num(1);
        b.platform = q.col_text(2);
        b.version = q.col_text(3);
        b.mode = q.col_text(4);
        b.description = q.col_text(5);
        out->push_back(b);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Works out statuses in C++ from the raw columns with agent_status (the same rule as tg_status),
// then counts detections per day from detection_days.
StoreResult sqlite_store_fleet_overview(SqliteStore* s, const std::vector<std::string>& groups,
                                        const FleetNewest& newest, long long now, int days,
                                        FleetOverview* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    {
        // One pass over the agents: by status, stop reason and version.
        StatusRule rule = status_rule(newest, now);
        // Only the columns agent_status needs, for every agent in the caller's groups.
        Sql q;
        q.add("SELECT a.stopped, a.last_seen, a.sigs_version, a.version, a.last_quick,"
              " a.last_full, a.realtime, a.paused FROM agents a WHERE 1");
        add_scope(&q, groups, "a.grp");
        Prepared p(s->db, q);
        if (p.rc != SQLITE_OK)
            return prepared_fail(s, p);
        std::map<std::string, long long> by, reasons, versions;
        // Few distinct values: counted by pointer and text first, into the maps after.
        std::vector<std::pair<const char*, long long>> status_n;
        std::vector<std::pair<std::string, long long>> version_n;
        // The pointer stays valid only until the next step. The stop reason is copied into the map
        // right away, and versions are stored as std::string.
        auto col = [&p](int i) {
            const unsigned char* t = sqlite3_column_text(p.st, i);
            return t != nullptr ? reinterpret_cast<const char*>(t) : "";
        };
        while (p.step() == SQLITE_ROW) {
            const char* stopped = col(0);
            const char* version = col(3);
            const char* status =
                agent_status(rule.stale_before, rule.offline_before, rule.sigs,
                             rule.version.c_str(), rule.scan_since, stopped, p.num(1), p.num(2),
                             version, col(4), col(5), p.flag(6), p.flag(7));
            out->total++;
            bool found = false;
            // A pointer comparison: every agent of one status gets the same pointer from
            // agent_status, and few statuses exist, so a short linear scan beats a map lookup per
            // row.
            for (auto& x : status_n) {
                if (x.first == status) {
                    x.second++;
                    found = true;
                    break;
                }
            }
            if (!found)
                status_n.emplace_back(status, 1);
            // Only stopped agents count toward the stop reasons, keyed by the stopped text.
            if (strcmp(status, "stopped") == 0)
                reasons[stopped]++;
            found = false;
            for (auto& x : version_n) {
                // A text comparison (std::string against the row's text), since each row's pointer
                // differs.
                if (x.first == version) {
                    x.second++;
                    found = true;
                    break;
                }
            }
            if (!found)
                version_n.emplace_back(version, 1);
        }
        if (p.rc != SQLITE_DONE)
            return prepared_fail(s, p);
        // "protected" goes into protected_now rather than the list of statuses.
        for (const auto& x : status_n) {
            if (strcmp(x.first, "protected") == 0)
                out->protected_now = x.second;
            else
                by[x.first] = x.second;
        }
        for (const auto& x : version_n)
            versions[x.first] += x.second;
        // Statuses come out in the rule's order, and ones that no agent has are left out.
        for (const char* st : kStatuses) {
            auto it = by.find(st);
            if (it != by.end())
                out->by_status.emplace_back(it->first, it->second);
        }
        // Most agents first; ties in name order, so equal counts keep a stable order.
        auto most_first = [](const std::pair<std::string, long long>& x,
                             const std::pair<std::string, long long>& y) {
            return x.second != y.second ? x.second > y.second : x.first < y.first;
        };
        out->stopped.assign(reasons.begin(), reasons.end());
        std::sort(out->stopped.begin(), out->stopped.end(), most_first);
        out->versions.assign(versions.begin(), versions.end());
        std::sort(out->versions.begin(), out->versions.end(), most_first);
    }
    // Day numbers since the epoch. Example: now / 86400 = 19000 and days = 7 gives first = 18994;
    // a row for day 18996 reads as index 2, today's as 6.
    long long first = now / 86400 - (days - 1);
    out->per_day.assign(static_cast<size_t>(days), 0);
    Sql q;
    q.add("SELECT day - ").num(first).add(", sum(n) FROM detection_days WHERE day >= ").num(first);
    add_scope(&q, groups, "grp");
    q.add(" GROUP BY day");
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    while (p.step() == SQLITE_ROW) {
        long long day = p.num(0);
        // Days outside the window (a detection stamped in the future) are dropped rather than
        // written out of range.
        if (day >= 0 && day < days)
            out->per_day[static_cast<size_t>(day)] = p.num(1);
    }
    return p.rc == SQLITE_DONE ? STORE_OK : prepared_fail(s, p);
}

// Fills up to `limit` agents: those with the most new detections first, then those whose
// protection went off, most recent first, each agent once.
StoreResult sqlite_store_fleet_attention(SqliteStore* s, const std::vector<std::string>& groups,
                                         const FleetNewest& newest, long long now, long long limit,
                                         std::vector<AttentionRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    std::vector<std::pair<std::string, long long>> picked; // agent, new detections
    {
        // New detections, from the count each agent keeps.
        Sql q;
        q.add("SELECT a.id, a.new_detections FROM agents a WHERE a.new_detections > 0");
        add_scope(&q, groups, "a.grp");
        q.add(" ORDER BY a.new_detections DESC, a.id LIMIT ").num(limit);
        Prepared p(s->db, q);
        if (p.rc != SQLITE_OK)
            return prepared_fail(s, p);
        while (p.step() == SQLITE_ROW)
            picked.emplace_back(p.text(0), p.num(1));
        if (p.rc != SQLITE_DONE)
            return prepared_fail(s, p);
    }
    // The second query runs only when new detections left room.
    if (static_cast<long long>(picked.size()) < limit) {
        // Then the agents whose protection was turned off (stopped, or
        // realtime off or paused while running), latest first.
        Sql q;
        q.add("SELECT id FROM (SELECT a.id, a.stopped_at AS t FROM agents a WHERE"
              " a.stopped_at > 0 AND a.stopped IN ('service stop', 'uninstall')");
        add_scope(&q, groups, "a.grp");
        q.add(" UNION ALL SELECT a.id, a.off_at AS t FROM agents a WHERE a.off_at > 0"
              " AND a.stopped = '' AND (a.realtime = 0 OR a.paused = 1)");
        add_scope(&q, groups, "a.grp");
        q.add(") ORDER BY t DESC, id LIMIT ").num(limit);
        Prepared p(s->db, q);
        if (p.rc != SQLITE_OK)
            return prepared_fail(s, p);
        // Stops once the list is full, leaving p.rc at SQLITE_ROW, which the check below accepts.
        while (p.step() == SQLITE_ROW && static_cast<long long>(picked.size()) < limit) {
            std::string id = p.text(0);
            bool seen = false;
            for (const auto& x : picked)
                seen = seen || x.first == id;
            if (!seen)
                picked.emplace_back(id, 0);
        }
        if (p.rc != SQLITE_DONE && p.rc != SQLITE_ROW)
            return prepared_fail(s, p);
    }
    for (const auto& x : picked) {
        AttentionRow r;
        // Re-enters the recursive lock through sqlite_store_agent_get, which applies the same
        // group scope and adds the status.
        StoreResult res = sqlite_store_agent_get(s, groups, x.first, newest, now, &r.agent);
        if (res == STORE_NOT_FOUND)
            continue; // its detections outlived it
        if (res != STORE_OK)
            return res;
        r.new_detections = x.second;
        out->push_back(r);
    }
    return STORE_OK;
}

// The column order read_detection reads; the hostname is empty when the agent is gone.
static const char kDetectionColumns[] =
    "d.id, d.time, d.agent_id, COALESCE(a.hostname, ''), d.threat, d.path, d.grp, d.state,"
    " d.state_by, d.state_at, d.note, d.sha256, d.rule";

// Counts the matching detections, then reads one page, selecting the page's ids in a subquery so
// that only those rows are joined to the agents.
StoreResult sqlite_store_detection_page(SqliteStore* s, const DetectionQuery& f, long long* total,
                                        std::vector<FleetDetection>* out)
{
    const char* order = detection_sort_sql(f.sort);
    if (order == nullptr) {
        s->err = "unknown sort";
        return STORE_ERROR;
    }
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Sql c;
    c.add("SELECT count(*) FROM detections d WHERE 1");
    add_detection_filters(&c, f);
    Prepared pc(s->db, c);
    if (pc.rc != SQLITE_OK || pc.step() != SQLITE_ROW)
        return prepared_fail(s, pc);
    *total = pc.num(0);
    // The page's ids first, from an index when one holds the filters and
    // the order, then only those rows are read.
    Sql q;
    const char* dir = f.descending ? " DESC" : "";
    q.add("SELECT ").add(kDetectionColumns);
    // Inside the subquery the filters, order, limit and offset work on the detections table alone.
    q.add(" FROM detections d LEFT JOIN agents a ON a.id = d.agent_id WHERE d.id IN"
          " (SELECT d.id FROM detections d WHERE 1");
    add_detection_filters(&q, f);
    q.add(" ORDER BY ").add(order).add(dir).add(", d.id").add(dir).add(" LIMIT ");
    q.num(f.limit).add(" OFFSET ").num(f.offset);
    // Ordered again outside: IN keeps no order, so the page is sorted as the subquery picked it.
    q.add(") ORDER BY ").add(order).add(dir).add(", d.id").add(dir);
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    while (p.step() == SQLITE_ROW)
        out->push_back(read_detection(p));
    return p.rc == SQLITE_DONE ? STORE_OK : prepared_fail(s, p);
}

// Each id is updated on its own within the caller's scope, all in one transaction; ids outside the
// scope or unknown are skipped, and *changed lists the ones that moved.
StoreResult sqlite_store_detections_set_state(SqliteStore* s,
                                              const std::vector<std::string>& groups,
                                              const std::vector<long long>& ids,
                                              const std::string& state, const std::string& by,
                                              const std::string& note, long long now,
                                              std::vector<long long>* changed)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    for (long long id : ids) {
        Sql q;
        q.add("UPDATE detections SET state = ").str(state).add(", state_by = ").str(by);
        q.add(", state_at = ").num(now).add(", note = ").str(note);
        q.add(" WHERE id = ").num(id);
        add_scope(&q, groups, "grp");
        Prepared p(s->db, q);
        if (p.rc != SQLITE_OK || p.step() != SQLITE_DONE)
            return prepared_fail(s, p);
        // The agents_new_state trigger adjusts new_detections whenever the state moves to or from
        // 'new'.
        if (sqlite3_changes(s->db) > 0)
            changed->push_back(id);
    }
    return t.commit();
}

// Reads the newest id first, then up to `limit` detections after `after`, in id order; *last can
// be beyond the page's last id when more are waiting.
StoreResult sqlite_store_detections_after(SqliteStore* s, long long after, long long limit,
                                          std::vector<FleetDetection>* out, long long* last)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    {
        Query q(s, "SELECT COALESCE(max(id), 0) FROM detections");
        if (!q.ok())
            return fail(s, q.rc);
        if (q.step() != SQLITE_ROW)
            return fail(s, q.rc);
        *last = q.col_num(0);
    }
    Sql q;
    q.add("SELECT ").add(kDetectionColumns);
    q.add(" FROM detections d LEFT JOIN agents a ON a.id = d.agent_id WHERE d.id > ").num(after);
    q.add(" ORDER BY d.id LIMIT ").num(limit);
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    while (p.step() == SQLITE_ROW)
        out->push_back(read_detection(p));
    return p.rc == SQLITE_DONE ? STORE_OK : prepared_fail(s, p);
}

// Counts and then lists commands with their state worked out in SQL, newest first, optionally for
// one agent or one state.
StoreResult sqlite_store_command_page(SqliteStore* s, const CommandQuery& f, long long now,
                                      long long* total, std::vector<CommandRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // Built twice (count, page): each statement numbers its own values.
    auto build = [&](Sql* q) {
        // kCommandState ends where the time belongs, so `now` is bound there and the CASE goes on
        // to expired, sent and pending. The state is a column of the subquery, so the state filter
        // can compare against it.
        q->add(" FROM (SELECT c.*, COALESCE(a.hostname, '') AS hostname, a.grp AS grp, ")
            .add(kCommandState)
            .num(now)
            .add(" THEN 'expired' WHEN c.delivered IS NOT NULL THEN 'sent' ELSE 'pending' END)"
                 " AS state FROM commands c LEFT JOIN agents a ON a.id = c.agent_id) c WHERE 1");
        add_scope(q, f.groups, "c.grp");
        if (!f.agent.empty())
            q->add(" AND c.agent_id = ").str(f.agent);
        if (!f.state.empty())
            q->add(" AND c.state = ").str(f.state);
    };
    Sql c;
    c.add("SELECT count(*)");
    build(&c);
    Prepared pc(s->db, c);
    if (pc.rc != SQLITE_OK || pc.step() != SQLITE_ROW)
        return prepared_fail(s, pc);
    *total = pc.num(0);
    Sql q;
    q.add("SELECT c.id, c.agent_id, c.hostname, c.name, c.queued, COALESCE(c.delivered, 0),"
          " COALESCE(c.acked, 0), c.expires, c.text, c.state");
    build(&q);
    q.add(" ORDER BY c.id DESC LIMIT ").num(f.limit).add(" OFFSET ").num(f.offset);
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    while (p.step() == SQLITE_ROW) {
        CommandRow r;
        r.id = p.num(0);
        r.agent_id = p.text(1);
        r.hostname = p.text(2);
        r.name = p.text(3);
        r.queued = p.num(4);
        r.delivered = p.num(5);
        r.acked = p.num(6);
        r.expires = p.num(7);
        r.text = p.text(8);
        r.state = p.text(9);
        out->push_back(r);
    }
    return p.rc == SQLITE_DONE ? STORE_OK : prepared_fail(s, p);
}

// *exists is false when the command's agent is gone; *group is then empty, read from the NULL of
// the join.
StoreResult sqlite_store_command_group(SqliteStore* s, long long id, std::string* group,
                                       bool* exists)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT a.grp, a.id IS NOT NULL FROM commands c LEFT JOIN agents a"
               " ON a.id = c.agent_id WHERE c.id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    int rc = q.step();
    if (rc == SQLITE_DONE)
        return STORE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    *group = q.col_text(0);
    *exists = q.col_num(1) != 0;
    return STORE_OK;
}

// Moves each agent the scope holds, and its detections with it, in one transaction; agents outside
// the scope or unknown are skipped, and *moved lists the ones that went.
StoreResult sqlite_store_agents_move(SqliteStore* s, const std::vector<std::string>& groups,
                                     const std::vector<std::string>& ids, const std::string& group,
                                     std::vector<std::string>* moved)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    for (const std::string& id : ids) {
        Sql q;
        q.add("UPDATE agents SET grp = ").str(group).add(" WHERE id = ").str(id);
        add_scope(&q, groups, "grp");
        Prepared p(s->db, q);
        if (p.rc != SQLITE_OK || p.step() != SQLITE_DONE)
            return prepared_fail(s, p);
        // No row changed: the agent is unknown or outside the scope, and its detections are left
        // alone.
        if (sqlite3_changes(s->db) == 0)
            continue;
        Query d(s, "UPDATE detections SET grp = ?2 WHERE agent_id = ?1");
        if (!d.ok())
            return fail(s, d.rc);
        d.text(1, id);
        d.text(2, group);
        int rc = d.step();
        if (rc != SQLITE_DONE)
            return fail(s, rc);
        moved->push_back(id);
    }
    return t.commit();
}

// The agents whose `column` is in [a, b) and that meet `also`.
static StoreResult agents_where(SqliteStore* s, const char* column, long long a, long long b,
                                const char* also, std::vector<AgentRow>* out)
{
    // `column` and `also` are literals from the two callers below; only the bounds are bound
    // values.
    Sql q;
    q.add("SELECT ").add(kAgentColumns).add(" FROM agents a WHERE ");
    q.add(column).add(" >= ").num(a).add(" AND ").add(column).add(" < ").num(b);
    q.add(" AND ").add(also).add(" ORDER BY a.id");
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    while (p.step() == SQLITE_ROW)
        out->push_back(read_agent(p, 0));
    return p.rc == SQLITE_DONE ? STORE_OK : prepared_fail(s, p);
}

// Picks agents whose last_seen lies in [from - S, to - S), with S = kFleetStaleSeconds: those that
// went stale during [from, to). Example with S = 600: from 1000, to 1060 pick last_seen in [400,
// 460).
StoreResult sqlite_store_agents_gone_stale(SqliteStore* s, long long from, long long to,
                                           std::vector<AgentRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    return agents_where(s, "a.last_seen", from - kFleetStaleSeconds, to - kFleetStaleSeconds,
                        "a.stopped = ''", out);
}

// Agents stopped by a service stop or uninstall during [from, to), then the running ones whose
// realtime protection went off or whose pause began then and is still in force.
StoreResult sqlite_store_agents_turned_off(SqliteStore* s, long long from, long long to,
                                           std::vector<AgentRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    StoreResult r = agents_where(s, "a.stopped_at", from, to,
                                 "a.stopped IN ('service stop', 'uninstall')", out);
    if (r != STORE_OK)
        return r;
    // Realtime protection turned off or a pause begun, and still so.
    std::vector<AgentRow> off;
    // A failure here still returns the rows of the first query already in *out, with the failure's
    // result.
    r = agents_where(s, "a.off_at", from, to, "a.stopped = '' AND (a.realtime = 0 OR a.paused = 1)",
                     &off);
    for (AgentRow& a : off)
        out->push_back(std::move(a));
    return r;
}

// The new webhook's id goes back in *id.
StoreResult sqlite_store_webhook_add(SqliteStore* s, const WebhookRow& w, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO webhooks(url, secret, created, created_by) VALUES(?1, ?2, ?3, ?4)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, w.url);
    q.text(2, w.secret);
    q.num(3, w.created);
    q.text(4, w.created_by);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    *id = sqlite3_last_insert_rowid(s->db);
    return STORE_OK;
}

// Every webhook with its secret, in creation order.
StoreResult sqlite_store_webhooks(SqliteStore* s, std::vector<WebhookRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT id, url, secret, created, created_by FROM webhooks ORDER BY id");
    if (!q.ok())
        return fail(s, q.rc);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        WebhookRow w;
        w.id = q.col_num(0);
        w.url = q.col_text(1);
        w.secret = q.col_text(2);
        w.created = q.col_num(3);
        w.created_by = q.col_text(4);
        out->push_back(w);
    }
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// NOT_FOUND when no webhook had that id.
StoreResult sqlite_store_webhook_remove(SqliteStore* s, long long id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "DELETE FROM webhooks WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    return sqlite3_changes(s->db) > 0 ? STORE_OK : STORE_NOT_FOUND;
}

// One row per event; sqlite_store_rate_times counts them, and purge_history drops those over a day
// old.
StoreResult sqlite_store_rate_add(SqliteStore* s, const std::string& key, long long now)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "INSERT INTO rate_events(key, time) VALUES(?1, ?2)");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, key);
    q.num(2, now);
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// The times of the key's events from `since` on, oldest first.
StoreResult sqlite_store_rate_times(SqliteStore* s, const std::string& key, long long since,
                                    std::vector<long long>* times)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT time FROM rate_events WHERE key = ?1 AND time >= ?2 ORDER BY time");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, key);
    q.num(2, since);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        times->push_back(q.col_num(0));
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// Deleting the events of a key that has none still answers OK.
StoreResult sqlite_store_rate_clear(SqliteStore* s, const std::string& key)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "DELETE FROM rate_events WHERE key = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.text(1, key);
    int rc = q.step();
    return rc == SQLITE_DONE ? STORE_OK : fail(s, rc);
}

// ---- The fleet's allow list ----

// Inside the caller's transaction.
static StoreResult allow_insert_in(SqliteStore* s, const AllowRow& a, long long* id)
{
    // allow_insert answers with one row, the entry's id; anything but that row is a failure. The
    // allow_version triggers raise the counter in the same transaction.
    Prepared p(s->db, allow_insert(a));
    if (p.rc != SQLITE_OK || p.step() != SQLITE_ROW)
        return prepared_fail(s, p);
    *id = p.num(0);
    // This connection's own writes do not move data_version.
    s->policies.valid = false;
    return STORE_OK;
}

// Its own transaction, or the caller's when sqlite_store_begin opened one.
StoreResult sqlite_store_allow_add(SqliteStore* s, const AllowRow& a, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r == STORE_OK)
        r = allow_insert_in(s, a, id);
    return r == STORE_OK ? t.commit() : r;
}

// NOT_FOUND when the id names no entry.
StoreResult sqlite_store_allow_get(SqliteStore* s, long long id, AllowRow* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Sql q;
    q.add("SELECT ").add(kAllowColumns).add(" FROM allow_list WHERE id = ").num(id);
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    if (p.step() == SQLITE_ROW) {
        *out = read_allow(p);
        return STORE_OK;
    }
    return p.rc == SQLITE_DONE ? STORE_NOT_FOUND : prepared_fail(s, p);
}

// The cache is cleared even when no row went, which costs only one extra read.
StoreResult sqlite_store_allow_remove(SqliteStore* s, long long id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "DELETE FROM allow_list WHERE id = ?1");
    if (!q.ok())
        return fail(s, q.rc);
    q.num(1, id);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(s, rc);
    s->policies.valid = false;
    return sqlite3_changes(s->db) > 0 ? STORE_OK : STORE_NOT_FOUND;
}

// The counter's single row; migration 4 inserts it.
StoreResult sqlite_store_allow_version(SqliteStore* s, long long* version)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Query q(s, "SELECT v FROM allow_version");
    if (!q.ok())
        return fail(s, q.rc);
    int rc = q.step();
    if (rc != SQLITE_ROW)
        return fail(s, rc);
    *version = q.col_num(0);
    return STORE_OK;
}

// Reads the counter and then the agent's entries, at most `limit`; the row's third column is read
// as the entry's id.
StoreResult sqlite_store_allow_for_agent(SqliteStore* s, const std::string& agent_id, long long now,
                                         long long limit, long long* version,
                                         std::vector<AllowRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    // The counter first: an entry changed between the two reads shows as
    // a newer version at the next heartbeat, never as an older one.
    StoreResult r = sqlite_store_allow_version(s, version);
    if (r != STORE_OK)
        return r;
    // The SQL comes from allow_for_agent, which the header shares with the other store.
    Prepared p(s->db, allow_for_agent(agent_id, now, limit));
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    while (p.step() == SQLITE_ROW) {
        AllowRow a;
        a.sha256 = p.text(0);
        a.expires_at = p.num(1);
        a.id = p.num(2);
        out->push_back(std::move(a));
    }
    return p.rc == SQLITE_DONE ? STORE_OK : prepared_fail(s, p);
}

// Counts with the same filters as the page, newest entries first.
StoreResult sqlite_store_allow_page(SqliteStore* s, const AllowQuery& f, long long* total,
                                    std::vector<AllowRow>* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Sql c;
    c.add("SELECT count(*) FROM allow_list WHERE 1");
    add_allow_filters(&c, f);
    Prepared pc(s->db, c);
    if (pc.rc != SQLITE_OK || pc.step() != SQLITE_ROW)
        return prepared_fail(s, pc);
    *total = pc.num(0);
    Sql q;
    q.add("SELECT ").add(kAllowColumns).add(" FROM allow_list WHERE 1");
    add_allow_filters(&q, f);
    q.add(" ORDER BY id DESC LIMIT ").num(f.limit).add(" OFFSET ").num(f.offset);
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    while (p.step() == SQLITE_ROW)
        out->push_back(read_allow(p));
    return p.rc == SQLITE_DONE ? STORE_OK : prepared_fail(s, p);
}

// A detection outside the caller's groups answers NOT_FOUND, just like one that does not exist.
StoreResult sqlite_store_detection_get(SqliteStore* s, const std::vector<std::string>& groups,
                                       long long id, FleetDetection* out)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Sql q;
    q.add("SELECT ").add(kDetectionColumns);
    q.add(" FROM detections d LEFT JOIN agents a ON a.id = d.agent_id WHERE d.id = ").num(id);
    add_scope(&q, groups, "d.grp");
    Prepared p(s->db, q);
    if (p.rc != SQLITE_OK)
        return prepared_fail(s, p);
    if (p.step() == SQLITE_ROW) {
        *out = read_detection(p);
        return STORE_OK;
    }
    return p.rc == SQLITE_DONE ? STORE_NOT_FOUND : prepared_fail(s, p);
}

// Marks the detection resolved and adds the allow-list entry in one transaction. If the detection
// is not in the caller's scope, nothing changes and the answer is NOT_FOUND.
StoreResult sqlite_store_false_positive(SqliteStore* s, const std::vector<std::string>& groups,
                                        long long detection_id, const AllowRow& a,
                                        const std::string& note, long long* id)
{
    std::lock_guard<std::recursive_mutex> g(s->lock);
    Txn t(s);
    StoreResult r = t.begin();
    if (r != STORE_OK)
        return r;
    Prepared p(s->db, detection_resolve(groups, detection_id, a.created_by, note, a.created_at));
    if (p.rc != SQLITE_OK || p.step() != SQLITE_DONE)
        return prepared_fail(s, p);
    // Checked before the insert, so no allow-list entry is made for a detection the scope does not
    // hold.
    if (sqlite3_changes(s->db) == 0)
        return STORE_NOT_FOUND;
    r = allow_insert_in(s, a, id);
    return r == STORE_OK ? t.commit() : r;
}
