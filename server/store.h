// The fleet server's storage: one narrow set of functions over an opaque
// handle, implemented over SQLite (store_sqlite.cpp, WAL, one file) and over
// PostgreSQL (store_pg.cpp, for several servers on one database); store.cpp
// sends each call to the one the handle was opened on.
//
// Every function may be called from any thread; a handle serialises its own
// use. Functions that change data do so in one transaction each, or inside
// the transaction that store_begin opened. Times are seconds since 1970 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct Store;

enum StoreResult {
    STORE_OK = 0,
    STORE_NOT_FOUND, // no such agent, policy, feed entry or file
    STORE_BAD_TOKEN, // the agent exists but the token does not match
    STORE_BUSY,      // the database stayed locked past the busy time-out
    STORE_ERROR,     // anything else; the message says what
};

struct AgentRow {
    std::string id, hostname, version, group, last_quick, last_full;
    long long registered = 0, last_seen = 0;
    long long sigs_version = 0, scanned = 0, detected = 0, heartbeats = 0;
    // The reason its last heartbeat gave for stopping ("" after a normal one).
    std::string stopped;
    long long stopped_at = 0;
    // What its last heartbeat said of realtime protection (1 on, 0 off) and
    // of a pause (1 paused, 0 not); -1 when it did not say (older agents).
    int realtime = -1, paused = -1;
};

// An agent's acknowledgement of one command it was sent: outcome "done",
// "failed" or "" (received, no outcome), with a short text.
struct CommandAck {
    long long id = 0;
    std::string outcome, text;
};

// What a heartbeat reports. `token_hash` is SHA-256 of the presented token.
struct HeartbeatIn {
    std::string install_id, hostname, version, last_quick, last_full;
    unsigned char token_hash[32];
    long long sigs_version = 0, scanned = 0, detected = 0;
    // An agent that acknowledges commands sends `acked` (even empty): it is
    // sent each open command again until it acknowledges it. Without it
    // each command is delivered once.
    bool acks_commands = false;
    std::vector<CommandAck> acks;
    // Why the agent is stopping ("" for a normal heartbeat): recorded, and
    // the answer carries no commands.
    std::string stopping;
    // Realtime protection on (1) or off (0), protection paused (1) or not
    // (0); -1 when the heartbeat left them out, as older agents do.
    int realtime = -1, paused = -1;
};

struct PolicyRow {
    std::string scope;  // "all", "group" or "agent"
    std::string target; // group name or agent id; "" for "all"
    std::string key;
    std::string value; // JSON text
};

// The answer to a heartbeat: the policies in force (one per key, the most
// specific scope winning) and the commands delivered by it.
struct HeartbeatOut {
    std::vector<PolicyRow> policies;
    std::vector<std::string> commands;
    std::vector<long long> command_ids; // beside commands, same order
    long long allow_list_version = 0;   // moves with every change to the allow list
};

// One queued command and where it stands: "pending", "sent",
// "acknowledged", "done", "failed", "expired" or "cancelled".
struct CommandRow {
    long long id = 0, queued = 0, delivered = 0, acked = 0, expires = 0;
    std::string agent_id, hostname, name, state, text;
};

struct DetectionRow {
    long long id = 0, time = 0;
    std::string agent_id, hostname, threat, path;
    // The file's SHA-256 (64 lower-case hex digits, "" when not hashed) and
    // the rule that fired (one printable line, "" when not reported).
    std::string sha256, rule;
};

struct BugReportRow {
    long long id = 0, time = 0;
    std::string agent_id, hostname, platform, version, mode, description, diagnostics;
};

// Opens the Tallowguard database at `path`. NULL with *err on failure,
// among them a path that does not exist or holds something else. A
// `serving` handle creates the database when `path` does not exist yet
// (saying so on stderr), folds in a write-ahead log a crash left behind,
// drops the reports older than the retention, and leaves its upkeep to
// store_maintain, so that no request waits for it.
Store* store_open(const char* path, bool serving, std::string* err);
// Creates a new database at `path` (which must not exist), owner-only
// (mode 0600), and opens it. NULL with *err on failure.
Store* store_create(const char* path, std::string* err);
// Whether `where` names a PostgreSQL database (a libpq URI,
// "postgresql://..." or "postgres://..."); anything else is an SQLite file.
bool store_is_pg_uri(const char* where);
bool store_is_pg(Store* s);
// Detections and bug reports older than this many days are dropped by a
// serving handle (at start and by its upkeep). Set before store_open.
const int kStoreRetainDaysDefault = 180;
void store_set_retain_days(int days);
// Upkeep for a serving handle, called every second or so from a thread of
// its own (SQLite: copies the write-ahead log into the database file, beside
// the writers rather than inside one of their transactions, truncates the
// log when it has grown, and drops the reports past the retention now and
// then).
void store_maintain(Store* s);
void store_close(Store* s);
// The message of the last failure on this handle (for STORE_ERROR / STORE_BUSY).
std::string store_error(Store* s);
// STORE_OK when the database answers a trivial query (the health check).
StoreResult store_ping(Store* s);
// Whether this handle leads the jobs done once for all servers on the
// database (calling the webhooks): SQLite's always does; of PostgreSQL's,
// the one that holds an advisory lock, taken by the first that asks and
// given up only with its connection (its server stopped or died), when the
// next to ask takes it.
bool store_lead(Store* s);

// A write transaction around several calls (the admin command's publish).
// The calls in between then run inside it instead of their own.
StoreResult store_begin(Store* s);
StoreResult store_commit(Store* s);
void store_rollback(Store* s);

// Agents.
StoreResult store_add_agent(Store* s, const std::string& id, const unsigned char token_hash[32],
                            const std::string& hostname, const std::string& version, long long now);
// STORE_OK when `id` exists and SHA-256 of its token is `token_hash`.
StoreResult store_check_token(Store* s, const std::string& id, const unsigned char token_hash[32]);
// Checks the token, records the report, reads the policies in force and
// marks the pending commands delivered, all in one transaction: what is
// returned in *out is what was committed. Acknowledgements of ids that are
// not this agent's, or were acknowledged already, change nothing.
StoreResult store_heartbeat(Store* s, const HeartbeatIn& in, long long now, HeartbeatOut* out);
// Heartbeats that arrived together, in one transaction: in[i] is recorded
// as store_heartbeat would, with its outcome in result[i] and its answer in
// out[i]. One that is refused or fails changes nothing and leaves the others
// be; when the transaction does not commit, none took effect and each that
// would have is given that failure.
void store_heartbeats(Store* s, const HeartbeatIn* in, size_t n, long long now, HeartbeatOut* out,
                      StoreResult* result);
StoreResult store_agents(Store* s, std::vector<AgentRow>* out);
// Removes the agent and its pending commands (its reports stay); its token
// no longer works.
StoreResult store_remove_agent(Store* s, const std::string& id);
StoreResult store_set_group(Store* s, const std::string& id, const std::string& group);

// Enrolment secrets: only SHA-256 of a secret is kept. `expires` 0 is
// never; `uses_left` -1 is unlimited; `last_used` 0 is not yet.
struct EnrolSecretRow {
    long long id = 0, created = 0, expires = 0, uses_left = -1, last_used = 0;
    std::string group;
};
StoreResult store_enrol_secret_add(Store* s, const unsigned char secret_hash[32],
                                   const std::string& group, long long now, long long expires,
                                   long long uses, long long* id);
StoreResult store_enrol_secrets(Store* s, std::vector<EnrolSecretRow>* out);
// STORE_NOT_FOUND when there is no secret `id`.
StoreResult store_enrol_secret_remove(Store* s, long long id);
// Adds an agent admitted by the secret whose SHA-256 is `secret_hash`, in
// that secret's group (*group), and counts the use, in one transaction.
// Every usable secret is compared, in constant time. STORE_NOT_FOUND (and
// nothing changed) when no secret matches or the match is expired or used up.
StoreResult store_add_enrolled_agent(Store* s, const unsigned char secret_hash[32],
                                     const std::string& id, const unsigned char token_hash[32],
                                     const std::string& hostname, const std::string& version,
                                     long long now, std::string* group);

// Policies. scope "all" (target ""), "group" or "agent".
StoreResult store_policy_set(Store* s, const PolicyRow& p);
StoreResult store_policy_unset(Store* s, const std::string& scope, const std::string& target,
                               const std::string& key);
StoreResult store_policies(Store* s, std::vector<PolicyRow>* out);

// Queues `name` for one agent (scope "agent"), the agents of a group
// ("group") or every agent ("all"); an agent that already has it pending
// does not get it twice. It is not sent after `expires`. *queued says for
// how many agents it was queued. With scope "all" or "group", agents last
// seen before `seen_since` are left out.
StoreResult store_queue_command(Store* s, const std::string& name, const std::string& scope,
                                const std::string& target, long long now, long long expires,
                                int* queued, long long seen_since = 0);
// Every command, or one agent's (agent_id not ""), oldest first, with its
// state as of `now`.
StoreResult store_commands(Store* s, const std::string& agent_id, long long now,
                           std::vector<CommandRow>* out);
// Cancels a command that is still pending or sent: STORE_NOT_FOUND when no
// such command is open.
StoreResult store_cancel_command(Store* s, long long id, long long now);

// Reports. `sha256` and `rule` are stored as given: the caller checks them.
StoreResult store_add_detection(Store* s, const std::string& agent_id, const std::string& threat,
                                const std::string& path, long long now,
                                const std::string& sha256 = "", const std::string& rule = "");
StoreResult store_add_bug_report(Store* s, const BugReportRow& r, long long* id);
StoreResult store_detections(Store* s, std::vector<DetectionRow>* out);
StoreResult store_bug_reports(Store* s, std::vector<BugReportRow>* out);

// Threat feed; kind "domain" or "ip". Adding an entry that is there is not an error.
StoreResult store_feed_add(Store* s, const std::string& kind, const std::string& value);
StoreResult store_feed_remove(Store* s, const std::string& kind, const std::string& value);
StoreResult store_feed(Store* s, std::vector<std::string>* domains, std::vector<std::string>* ips);

// Files served under /updates/ (manifest.json among them).
StoreResult store_file_put(Store* s, const std::string& name, const std::string& data);
StoreResult store_file_get(Store* s, const std::string& name, std::string* data);
// A file read in pieces (downloads): its size and a stamp naming this version
// of it (a replaced file gets a new stamp). store_file_read reads `len` bytes
// at `offset` of that version, STORE_NOT_FOUND once it was replaced: a
// download never mixes two versions, and holds no lock between pieces.
StoreResult store_file_size(Store* s, const std::string& name, long long* size, long long* stamp);
StoreResult store_file_read(Store* s, long long stamp, long long offset, size_t len,
                            std::string* out);

// The audit trail: one row per admin action, whoever made it and however.
// `before` and `after` are JSON text ("" when there is none).
struct AuditRow {
    long long id = 0, time = 0;
    std::string who, address, action, target, before, after;
};
StoreResult store_audit_add(Store* s, const AuditRow& r, long long* id);

// ---- The console: accounts, sessions, API tokens, settings, the audit list.

// An account of the console. `groups` is "a,b" ("" for all groups);
// `password_hash` libsodium's Argon2id string; `totp_secret` base32 (set
// while enrolling, in force once `totp_on`); `totp_last_step` the step of
// the last code taken, so that none is taken twice.
struct UserRow {
    long long id = 0, created = 0, totp_last_step = 0;
    std::string name, role, groups, password_hash, totp_secret;
    bool totp_on = false, disabled = false;
};
// STORE_BAD_TOKEN when the name is taken.
StoreResult store_user_add(Store* s, const UserRow& u, long long* id);
// By name (id 0) or by id. STORE_NOT_FOUND when there is none.
StoreResult store_user_get(Store* s, const std::string& name, long long id, UserRow* out);
StoreResult store_users(Store* s, std::vector<UserRow>* out);
// Writes role, groups, password_hash, totp_secret, totp_on and disabled of
// the account `u.id`.
StoreResult store_user_update(Store* s, const UserRow& u);
// Removes the account, its sessions and its recovery codes.
StoreResult store_user_remove(Store* s, long long id);
// Takes TOTP step `step` for the account: STORE_NOT_FOUND (nothing
// changed) when it is not later than the last one taken.
StoreResult store_user_totp_step(Store* s, long long id, long long step);
// Replaces the account's recovery codes by these SHA-256 hashes.
StoreResult store_recovery_set(Store* s, long long user_id,
                               const std::vector<std::string>& code_hashes);
// Uses up the recovery code whose SHA-256 is `code_hash` (compared in
// constant time with each of the account's): STORE_NOT_FOUND when none.
StoreResult store_recovery_use(Store* s, long long user_id, const unsigned char code_hash[32]);
StoreResult store_recovery_count(Store* s, long long user_id, long long* n);

// A signed-in session, found by SHA-256 of its cookie. `enrol_only`: the
// account must enrol TOTP before anything else.
struct SessionRow {
    long long id = 0, user_id = 0, created = 0, last_used = 0;
    std::string csrf;
    bool enrol_only = false;
};
StoreResult store_session_add(Store* s, const unsigned char token_hash[32], const SessionRow& r,
                              long long* id);
StoreResult store_session_get(Store* s, const unsigned char token_hash[32], SessionRow* out);
StoreResult store_session_touch(Store* s, long long id, long long now);
StoreResult store_session_remove(Store* s, long long id);
// Ends every session of an account (password changed, account disabled).
StoreResult store_sessions_end_user(Store* s, long long user_id);
StoreResult store_sessions_clear_enrol(Store* s, long long user_id);
// Drops the sessions idle since before `idle_before` or begun before `begun_before`.
StoreResult store_sessions_purge(Store* s, long long idle_before, long long begun_before);

// An API token, found by SHA-256 of the token.
struct TokenRow {
    long long id = 0, created = 0, last_used = 0;
    std::string name, role, groups;
};
StoreResult store_token_add(Store* s, const unsigned char token_hash[32], const TokenRow& t,
                            long long* id);
StoreResult store_token_get(Store* s, const unsigned char token_hash[32], TokenRow* out);
StoreResult store_tokens(Store* s, std::vector<TokenRow>* out);
// STORE_NOT_FOUND when there is no token `id`.
StoreResult store_token_remove(Store* s, long long id);
// Records a use at `now`, unless one was recorded in the minute before.
StoreResult store_token_used(Store* s, long long id, long long now);

// Rate limits' events (failed sign-ins, registration attempts), kept in
// the database so that every server on it counts them all: `key` names what
// is limited (an account, a source address). Rows older than a day are
// dropped by the upkeep.
StoreResult store_rate_add(Store* s, const std::string& key, long long now);
// The times of `key`'s failures at or after `since`, oldest first.
StoreResult store_rate_times(Store* s, const std::string& key, long long since,
                             std::vector<long long>* times);
StoreResult store_rate_clear(Store* s, const std::string& key);

// The console's settings: key to JSON text. STORE_NOT_FOUND when unset.
StoreResult store_setting_get(Store* s, const std::string& key, std::string* value);
StoreResult store_setting_set(Store* s, const std::string& key, const std::string& value);

// The audit trail read back, newest first: rows whose `who` and `action`
// are these ("" for any) and whose time is within [from, to] (0 for open),
// `limit` rows from `offset`; *total counts all that match.
struct AuditQuery {
    std::string who, action;
    long long from = 0, to = 0, offset = 0, limit = 50;
};
StoreResult store_audit_list(Store* s, const AuditQuery& q, std::vector<AuditRow>* out,
                             long long* total);
StoreResult store_audit_get(Store* s, long long id, AuditRow* out);

// ---- The console's fleet views ----
//
// Every function below that takes `groups` shows or changes only what
// belongs to an agent of one of those groups (an empty list: every group).
// The filtering, sorting, paging and counting are done by the SQL.

// How the server judges an agent from what it reports. Agents report no
// heartbeat interval, so the default one (15 minutes) is assumed.
const long long kFleetOfflineSeconds = 3 * 15 * 60; // three missed heartbeats
const long long kFleetStaleSeconds = 86400;         // a day without one
const long long kFleetScanDays = 1;                 // a quick scan at least this often
const long long kFleetHistorySeconds = 86400;       // heartbeat history kept this long
// A heartbeat adds a row to the history when the last row of its agent is
// this old, or when its program, signatures or stop state changed.
const long long kFleetHistoryEverySeconds = 3600;

// The program and signatures an agent is judged against (the console takes
// the published ones, else the newest the agents report).
struct FleetNewest {
    std::string version;
    long long sigs_version = 0;
};
// The program versions the agents report (each once) and the highest
// signatures version.
StoreResult store_agents_versions(Store* s, std::vector<std::string>* versions,
                                  long long* sigs_version);

// An agent's status, the first that applies: "uninstalled", "stopped"
// (AgentRow::stopped says why), "stale", "offline", "paused", "realtime_off"
// (neither for an agent that does not report them), "old_signatures",
// "old_program", "no_recent_scan", "protected".
struct FleetAgent {
    AgentRow row;
    std::string status;
};

struct AgentQuery {
    std::vector<std::string> groups; // the caller's scope
    std::string q;                   // a part of the host name or id ("" any)
    std::string group, version;      // exact ("" any)
    // A status above, "online" (seen within kFleetOfflineSeconds and not
    // stopped) or "unprotected" (any but "protected"); "" any.
    std::string state;
    std::string sort = "hostname"; // hostname, id, group, version, last_seen, registered,
                                   // detected, sigs_version, status
    bool descending = false;
    long long offset = 0, limit = 50;
};
// Whether `sort` names a column store_agent_page sorts by.
bool store_agent_sort_ok(const std::string& sort);
StoreResult store_agent_page(Store* s, const AgentQuery& q, const FleetNewest& newest,
                             long long now, long long* total, std::vector<FleetAgent>* out);
// One agent, STORE_NOT_FOUND when it does not exist or is outside `groups`.
StoreResult store_agent_get(Store* s, const std::vector<std::string>& groups, const std::string& id,
                            const FleetNewest& newest, long long now, FleetAgent* out);

// The policies in force for an agent, one per key set anywhere, with the
// scope it comes from in PolicyRow::scope ("agent", "group", "all").
StoreResult store_agent_policies(Store* s, const std::string& id, const std::string& group,
                                 std::vector<PolicyRow>* out);

// One row of an agent's heartbeat history. Agents do not report whether
// realtime protection is on or paused, so the history holds what they do.
struct HistoryRow {
    long long time = 0, sigs_version = 0, scanned = 0, detected = 0;
    std::string version, stopped;
    int realtime = -1, paused = -1; // as in AgentRow
};
StoreResult store_agent_history(Store* s, const std::string& id, long long since,
                                std::vector<HistoryRow>* out);
// An agent's newest bug reports (at most `limit`), without their diagnostics.
StoreResult store_agent_bug_reports(Store* s, const std::string& id, long long limit,
                                    std::vector<BugReportRow>* out);

// The overview's counts: agents by status ("stopped" by its reason),
// detections per day, program versions in use.
struct FleetOverview {
    long long total = 0, protected_now = 0;
    std::vector<std::pair<std::string, long long>> by_status; // status, count
    std::vector<std::pair<std::string, long long>> stopped;   // reason, count
    std::vector<long long> per_day;                           // oldest day first
    std::vector<std::pair<std::string, long long>> versions;  // most used first
};
// `days` whole UTC days ending with today.
StoreResult store_fleet_overview(Store* s, const std::vector<std::string>& groups,
                                 const FleetNewest& newest, long long now, int days,
                                 FleetOverview* out);
// The agents that need attention first: those with most new (not yet
// acknowledged or resolved) detections, then those whose protection was
// turned off (a stop for "service stop" or "uninstall"), latest first; at
// most `limit`.
struct AttentionRow {
    FleetAgent agent;
    long long new_detections = 0;
};
StoreResult store_fleet_attention(Store* s, const std::vector<std::string>& groups,
                                  const FleetNewest& newest, long long now, long long limit,
                                  std::vector<AttentionRow>* out);

// Detections with their handling: "new", "acknowledged" or "resolved", by
// whom, when, with a note.
struct FleetDetection {
    DetectionRow row;
    std::string group, state, state_by, note;
    long long state_at = 0;
};
struct DetectionQuery {
    std::vector<std::string> groups;
    long long from = 0, to = 0; // time from..to-1; 0: open
    std::string group, threat, state, agent;
    std::string sort = "time"; // time, threat, state, group, id
    bool descending = true;
    long long offset = 0, limit = 50;
};
bool store_detection_sort_ok(const std::string& sort);
StoreResult store_detection_page(Store* s, const DetectionQuery& q, long long* total,
                                 std::vector<FleetDetection>* out);
// Sets the state of each of `ids` the scope holds, recording who, when
// and the note, in one transaction. *changed gets the ids it changed.
StoreResult store_detections_set_state(Store* s, const std::vector<std::string>& groups,
                                       const std::vector<long long>& ids, const std::string& state,
                                       const std::string& by, const std::string& note,
                                       long long now, std::vector<long long>* changed);
// The detections after id `after` (oldest first, at most `limit`), with
// their agent's group; *last gets the newest id there is (0: none).
StoreResult store_detections_after(Store* s, long long after, long long limit,
                                   std::vector<FleetDetection>* out, long long* last);

struct CommandQuery {
    std::vector<std::string> groups;
    std::string agent, state;
    long long offset = 0, limit = 50;
};
// Newest first; state as store_commands gives it.
StoreResult store_command_page(Store* s, const CommandQuery& q, long long now, long long* total,
                               std::vector<CommandRow>* out);
// The group of command `id`'s agent (STORE_NOT_FOUND when there is no such
// command; *exists false when its agent is gone).
StoreResult store_command_group(Store* s, long long id, std::string* group, bool* exists);

// Moves each agent of `ids` the scope holds into `group`, its detections
// with it, in one transaction. *moved gets the ids moved.
StoreResult store_agents_move(Store* s, const std::vector<std::string>& groups,
                              const std::vector<std::string>& ids, const std::string& group,
                              std::vector<std::string>* moved);

// Agents that went stale (last seen in [from, to) minus kFleetStaleSeconds,
// not stopped), and agents that turned protection off (a stop for "service
// stop" or "uninstall" at a time in [from, to), or a heartbeat in it that
// said realtime protection went off or a pause began, and still says so).
StoreResult store_agents_gone_stale(Store* s, long long from, long long to,
                                    std::vector<AgentRow>* out);
StoreResult store_agents_turned_off(Store* s, long long from, long long to,
                                    std::vector<AgentRow>* out);

// Webhooks: the secret signs each delivery, so it is kept as it is (not
// hashed) and shown only when made.
struct WebhookRow {
    long long id = 0, created = 0;
    std::string url, secret, created_by;
};
StoreResult store_webhook_add(Store* s, const WebhookRow& w, long long* id);
StoreResult store_webhooks(Store* s, std::vector<WebhookRow>* out);
StoreResult store_webhook_remove(Store* s, long long id);

// ---- The fleet's allow list ----
//
// Digests the agents never treat as a threat: for every agent (scope
// "all"), the agents of a group ("group", `group`) or one agent ("agent",
// `agent_id`). `expires_at` 0 is never. Every change moves a counter kept in
// the database (store_allow_version), which heartbeats hand to the agents.
struct AllowRow {
    long long id = 0, created_at = 0, expires_at = 0;
    std::string sha256, scope, group, agent_id, note, created_by;
};
// The most entries an agent is sent.
const long long kAllowForAgentMax = 10000;
// Adds the entry, or, when the same digest is there for the same scope and
// target, gives that one this entry's note, author, time and expiry. *id
// gets its id.
StoreResult store_allow_add(Store* s, const AllowRow& a, long long* id);
// STORE_NOT_FOUND when there is no entry `id`.
StoreResult store_allow_get(Store* s, long long id, AllowRow* out);
StoreResult store_allow_remove(Store* s, long long id);
StoreResult store_allow_version(Store* s, long long* version);
// The entries that apply to agent `agent_id` (scope all, its group, itself),
// not expired at `now`, one per digest (the longest expiry), newest first,
// at most `limit`; *version is the counter read before them.
StoreResult store_allow_for_agent(Store* s, const std::string& agent_id, long long now,
                                  long long limit, long long* version, std::vector<AllowRow>* out);
struct AllowQuery {
    // The caller's groups: with some, only entries of those groups and of
    // agents in them are listed (scope "all" ones too, which they read).
    std::vector<std::string> groups;
    std::string scope, group, agent, sha256; // exact ("" any)
    int expired = -1;                        // 1 only expired, 0 only live, -1 both
    long long now = 0, offset = 0, limit = 50;
};
// Newest first.
StoreResult store_allow_page(Store* s, const AllowQuery& q, long long* total,
                             std::vector<AllowRow>* out);
// One detection the scope holds (STORE_NOT_FOUND otherwise).
StoreResult store_detection_get(Store* s, const std::vector<std::string>& groups, long long id,
                                FleetDetection* out);
// A false positive: adds `a` (as store_allow_add) and resolves detection
// `detection_id` by `a.created_by` with `note`, in one transaction.
// STORE_NOT_FOUND (nothing changed) when the scope does not hold the
// detection.
StoreResult store_false_positive(Store* s, const std::vector<std::string>& groups,
                                 long long detection_id, const AllowRow& a, const std::string& note,
                                 long long* id);
