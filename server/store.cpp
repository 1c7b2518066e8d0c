// The storage functions' one entry: each goes to the database the handle
// was opened on, PostgreSQL for a libpq URI ("postgresql://..." or
// "postgres://..."), else SQLite for a file path.
#include "store.h"

#include "store_pg.h"
#include "store_sqlite.h"

#include <cstring>

struct Store {
    // Set only when the handle was opened on a file path; stays null for a PostgreSQL handle.
    SqliteStore* lite = nullptr;
    // Set only when the path was a PostgreSQL URI. The forwarders test this field alone, so when
    // it is set, lite is never read.
    PgStore* pg = nullptr;
};

bool store_is_pg_uri(const char* where)
{
    return strncmp(where, "postgresql://", 13) == 0 || strncmp(where, "postgres://", 11) == 0;
}

// Turns a backend's open or create result into a handle. Each caller passes exactly one backend
// pointer and a literal null for the other. A null backend pointer means nothing was opened, so
// nullptr goes back rather than a wrapper with no backend. This keeps the rule that each Store has
// exactly one of lite or pg set.
static Store* wrap(SqliteStore* lite, PgStore* pg)
{
    if (lite == nullptr && pg == nullptr)
        return nullptr;
    // Heap-allocated here and freed only by store_close, which also closes the backend it holds.
    Store* s = new Store;
    s->lite = lite;
    s->pg = pg;
    return s;
}

Store* store_open(const char* path, bool serving, std::string* err)
{
    if (store_is_pg_uri(path))
        return wrap(nullptr, pg_store_open(path, serving, err));
    return wrap(sqlite_store_open(path, serving, err), nullptr);
}

// Uses the same routing as store_open but calls the backends' create functions, and it has no
// serving flag.
Store* store_create(const char* path, std::string* err)
{
    if (store_is_pg_uri(path))
        return wrap(nullptr, pg_store_create(path, err));
    return wrap(sqlite_store_create(path, err), nullptr);
}

// A null handle, such as the result of a failed store_open, is ignored. Otherwise only the backend
// the handle was opened on is closed, and then the wrapper is deleted. s must not be used or
// closed again afterwards.
void store_close(Store* s)
{
    if (s == nullptr)
        return;
    // pg is tested first. When it is null, lite must be set, because wrap never builds a Store
    // with neither pointer.
    if (s->pg != nullptr)
        pg_store_close(s->pg);
    else
        sqlite_store_close(s->lite);
    delete s;
}

// Unlike store_close, this function and every later one that takes a handle dereference s without
// a null test. They need a handle returned by store_open or store_create that store_close has not
// yet freed.
bool store_is_pg(Store* s)
{
    return s->pg != nullptr;
}

// Returns nothing, so this layer gives the caller no sign of whether maintenance succeeded.
void store_maintain(Store* s)
{
    if (s->pg != nullptr)
        pg_store_maintain(s->pg);
    else
        sqlite_store_maintain(s->lite);
}

// Reads the message from the same backend that served the handle's earlier calls; the text is
// returned by value.
std::string store_error(Store* s)
{
    return s->pg != nullptr ? pg_store_error(s->pg) : sqlite_store_error(s->lite);
}

StoreResult store_ping(Store* s)
{
    return s->pg != nullptr ? pg_store_ping(s->pg) : sqlite_store_ping(s->lite);
}

// One of the few forwarders that return a bool rather than a StoreResult. The backend's answer is
// passed back unchanged.
bool store_lead(Store* s)
{
    return s->pg != nullptr ? pg_store_lead(s->pg) : sqlite_store_lead(s->lite);
}

// Begin, commit and rollback all go to the handle's single backend object, so a transaction begun
// here is ended on the same object. Nothing at this layer records whether a transaction is open.
StoreResult store_begin(Store* s)
{
    return s->pg != nullptr ? pg_store_begin(s->pg) : sqlite_store_begin(s->lite);
}

StoreResult store_commit(Store* s)
{
    return s->pg != nullptr ? pg_store_commit(s->pg) : sqlite_store_commit(s->lite);
}

// Has no result, unlike begin and commit, so this layer cannot report a failed rollback to its
// caller.
void store_rollback(Store* s)
{
    if (s->pg != nullptr)
        pg_store_rollback(s->pg);
    else
        sqlite_store_rollback(s->lite);
}

// token_hash is declared as 32 bytes, but C++ treats an array parameter as a plain pointer, so the
// compiler does not check the size. Callers must pass at least 32 readable bytes. The same holds
// for every [32] parameter in the functions below.
StoreResult store_add_agent(Store* s, const std::string& id, const unsigned char token_hash[32],
                            const std::string& hostname, const std::string& version, long long now)
{
    return s->pg != nullptr
               ? pg_store_add_agent(s->pg, id, token_hash, hostname, version, now)
               : sqlite_store_add_agent(s->lite, id, token_hash, hostname, version, now);
}

StoreResult store_check_token(Store* s, const std::string& id, const unsigned char token_hash[32])
{
    return s->pg != nullptr ? pg_store_check_token(s->pg, id, token_hash)
                            : sqlite_store_check_token(s->lite, id, token_hash);
}

// in is only read, and out is filled by the backend. now is the caller's clock value, because this
// layer never reads a clock itself.
StoreResult store_heartbeat(Store* s, const HeartbeatIn& in, long long now, HeartbeatOut* out)
{
    return s->pg != nullptr ? pg_store_heartbeat(s->pg, in, now, out)
                            : sqlite_store_heartbeat(s->lite, in, now, out);
}

// The batch form. n is passed along with the in, out and result pointers, and this layer neither
// allocates nor checks them, so how large they must be is a contract between the caller and the
// backend. The function returns void, so outcomes arrive only through result.
void store_heartbeats(Store* s, const HeartbeatIn* in, size_t n, long long now, HeartbeatOut* out,
                      StoreResult* result)
{
    if (s->pg != nullptr)
        pg_store_heartbeats(s->pg, in, n, now, out, result);
    else
        sqlite_store_heartbeats(s->lite, in, n, now, out, result);
}

// The vector is handed to the backend by pointer; what it holds afterwards is decided entirely by
// that backend's code.
StoreResult store_agents(Store* s, std::vector<AgentRow>* out)
{
    return s->pg != nullptr ? pg_store_agents(s->pg, out) : sqlite_store_agents(s->lite, out);
}

// id is forwarded unchanged; an empty or unknown id is not screened here.
StoreResult store_remove_agent(Store* s, const std::string& id)
{
    return s->pg != nullptr ? pg_store_remove_agent(s->pg, id)
                            : sqlite_store_remove_agent(s->lite, id);
}

StoreResult store_set_group(Store* s, const std::string& id, const std::string& group)
{
    return s->pg != nullptr ? pg_store_set_group(s->pg, id, group)
                            : sqlite_store_set_group(s->lite, id, group);
}

// id is an out parameter filled by the backend. expires and uses are passed through with no range
// check at this layer.
StoreResult store_enrol_secret_add(Store* s, const unsigned char secret_hash[32],
                                   const std::string& group, long long now, long long expires,
                                   long long uses, long long* id)
{
    return s->pg != nullptr
               ? pg_store_enrol_secret_add(s->pg, secret_hash, group, now, expires, uses, id)
               : sqlite_store_enrol_secret_add(s->lite, secret_hash, group, now, expires, uses, id);
}

StoreResult store_enrol_secrets(Store* s, std::vector<EnrolSecretRow>* out)
{
    return s->pg != nullptr ? pg_store_enrol_secrets(s->pg, out)
                            : sqlite_store_enrol_secrets(s->lite, out);
}

StoreResult store_enrol_secret_remove(Store* s, long long id)
{
    return s->pg != nullptr ? pg_store_enrol_secret_remove(s->pg, id)
                            : sqlite_store_enrol_secret_remove(s->lite, id);
}

// group is an out parameter written by the backend. secret_hash and token_hash are both 32-byte
// arrays under the rule noted at store_add_agent.
StoreResult store_add_enrolled_agent(Store* s, const unsigned char secret_hash[32],
                                     const std::string& id, const unsigned char token_hash[32],
                                     const std::string& hostname, const std::string& version,
                                     long long now, std::string* group)
{
    return s->pg != nullptr ? pg_store_add_enrolled_agent(s->pg, secret_hash, id, token_hash,
                                                          hostname, version, now, group)
                            : sqlite_store_add_enrolled_agent(s->lite, secret_hash, id, token_hash,
                                                              hostname, version, now, group);
}

// The PolicyRow is taken by const reference, so this layer makes no copy before the backend sees
// it.
StoreResult store_policy_set(Store* s, const PolicyRow& p)
{
    return s->pg != nullptr ? pg_store_policy_set(s->pg, p) : sqlite_store_policy_set(s->lite, p);
}

// scope, target and key are forwarded in that order. All three are strings, so swapping two of
// them at a call site would still compile.
StoreResult store_policy_unset(Store* s, const std::string& scope, const std::string& target,
                               const std::string& key)
{
    return s->pg != nullptr ? pg_store_policy_unset(s->pg, scope, target, key)
                            : sqlite_store_policy_unset(s->lite, scope, target, key);
}

StoreResult store_policies(Store* s, std::vector<PolicyRow>* out)
{
    return s->pg != nullptr ? pg_store_policies(s->pg, out) : sqlite_store_policies(s->lite, out);
}

// queued is an out pointer, and seen_since comes after it in the parameter list. This order
// matches both backend functions, so keep all three signatures in step when adding a parameter.
StoreResult store_queue_command(Store* s, const std::string& name, const std::string& scope,
                                const std::string& target, long long now, long long expires,
                                int* queued, long long seen_since)
{
    return s->pg != nullptr ? pg_store_queue_command(s->pg, name, scope, target, now, expires,
                                                     queued, seen_since)
                            : sqlite_store_queue_command(s->lite, name, scope, target, now, expires,
                                                         queued, seen_since);
}

// now comes from the caller, as it does for every forwarder here that takes a time.
StoreResult store_commands(Store* s, const std::string& agent_id, long long now,
                           std::vector<CommandRow>* out)
{
    return s->pg != nullptr ? pg_store_commands(s->pg, agent_id, now, out)
                            : sqlite_store_commands(s->lite, agent_id, now, out);
}

StoreResult store_cancel_command(Store* s, long long id, long long now)
{
    return s->pg != nullptr ? pg_store_cancel_command(s->pg, id, now)
                            : sqlite_store_cancel_command(s->lite, id, now);
}

// Seven arguments go to both backends in the same order. threat, path, sha256 and rule are not
// checked or normalised at this layer.
StoreResult store_add_detection(Store* s, const std::string& agent_id, const std::string& threat,
                                const std::string& path, long long now, const std::string& sha256,
                                const std::string& rule)
{
    return s->pg != nullptr
               ? pg_store_add_detection(s->pg, agent_id, threat, path, now, sha256, rule)
               : sqlite_store_add_detection(s->lite, agent_id, threat, path, now, sha256, rule);
}

// The row is read by const reference, and id is an out parameter set by the backend.
StoreResult store_add_bug_report(Store* s, const BugReportRow& r, long long* id)
{
    return s->pg != nullptr ? pg_store_add_bug_report(s->pg, r, id)
                            : sqlite_store_add_bug_report(s->lite, r, id);
}

StoreResult store_detections(Store* s, std::vector<DetectionRow>* out)
{
    return s->pg != nullptr ? pg_store_detections(s->pg, out)
                            : sqlite_store_detections(s->lite, out);
}

StoreResult store_bug_reports(Store* s, std::vector<BugReportRow>* out)
{
    return s->pg != nullptr ? pg_store_bug_reports(s->pg, out)
                            : sqlite_store_bug_reports(s->lite, out);
}

// kind and value are both strings passed in the same order to add and remove, so a call with them
// swapped still compiles.
StoreResult store_feed_add(Store* s, const std::string& kind, const std::string& value)
{
    return s->pg != nullptr ? pg_store_feed_add(s->pg, kind, value)
                            : sqlite_store_feed_add(s->lite, kind, value);
}

StoreResult store_feed_remove(Store* s, const std::string& kind, const std::string& value)
{
    return s->pg != nullptr ? pg_store_feed_remove(s->pg, kind, value)
                            : sqlite_store_feed_remove(s->lite, kind, value);
}

// domains and ips are two separate out vectors, filled in a single backend call.
StoreResult store_feed(Store* s, std::vector<std::string>* domains, std::vector<std::string>* ips)
{
    return s->pg != nullptr ? pg_store_feed(s->pg, domains, ips)
                            : sqlite_store_feed(s->lite, domains, ips);
}

// data is a std::string, which can hold arbitrary bytes, including NUL, so file contents pass
// through without any length field.
StoreResult store_file_put(Store* s, const std::string& name, const std::string& data)
{
    return s->pg != nullptr ? pg_store_file_put(s->pg, name, data)
                            : sqlite_store_file_put(s->lite, name, data);
}

StoreResult store_file_get(Store* s, const std::string& name, std::string* data)
{
    return s->pg != nullptr ? pg_store_file_get(s->pg, name, data)
                            : sqlite_store_file_get(s->lite, name, data);
}

// size and stamp are both out parameters written by the backend in one call.
StoreResult store_file_size(Store* s, const std::string& name, long long* size, long long* stamp)
{
    return s->pg != nullptr ? pg_store_file_size(s->pg, name, size, stamp)
                            : sqlite_store_file_size(s->lite, name, size, stamp);
}

// Addresses the data by stamp rather than by name. offset is a long long and len a size_t, and
// both are passed unchanged.
StoreResult store_file_read(Store* s, long long stamp, long long offset, size_t len,
                            std::string* out)
{
    return s->pg != nullptr ? pg_store_file_read(s->pg, stamp, offset, len, out)
                            : sqlite_store_file_read(s->lite, stamp, offset, len, out);
}

// The audit row is forwarded whole, and the new id comes back through id.
StoreResult store_audit_add(Store* s, const AuditRow& r, long long* id)
{
    return s->pg != nullptr ? pg_store_audit_add(s->pg, r, id)
                            : sqlite_store_audit_add(s->lite, r, id);
}

StoreResult store_user_add(Store* s, const UserRow& u, long long* id)
{
    return s->pg != nullptr ? pg_store_user_add(s->pg, u, id)
                            : sqlite_store_user_add(s->lite, u, id);
}

// Both name and id are always sent, so the choice of which one the lookup uses is made in the
// backend, not here.
StoreResult store_user_get(Store* s, const std::string& name, long long id, UserRow* out)
{
    return s->pg != nullptr ? pg_store_user_get(s->pg, name, id, out)
                            : sqlite_store_user_get(s->lite, name, id, out);
}

StoreResult store_users(Store* s, std::vector<UserRow>* out)
{
    return s->pg != nullptr ? pg_store_users(s->pg, out) : sqlite_store_users(s->lite, out);
}

// The update takes the whole UserRow. This layer picks no fields and does no merging.
StoreResult store_user_update(Store* s, const UserRow& u)
{
    return s->pg != nullptr ? pg_store_user_update(s->pg, u) : sqlite_store_user_update(s->lite, u);
}

StoreResult store_user_remove(Store* s, long long id)
{
    return s->pg != nullptr ? pg_store_user_remove(s->pg, id)
                            : sqlite_store_user_remove(s->lite, id);
}

// id and step are both long long, so passing them in the wrong order would not be caught at
// compile time.
StoreResult store_user_totp_step(Store* s, long long id, long long step)
{
    return s->pg != nullptr ? pg_store_user_totp_step(s->pg, id, step)
                            : sqlite_store_user_totp_step(s->lite, id, step);
}

// code_hashes arrives as a vector of strings, while store_recovery_use takes a 32-byte array. This
// layer converts neither form.
StoreResult store_recovery_set(Store* s, long long user_id,
                               const std::vector<std::string>& code_hashes)
{
    return s->pg != nullptr ? pg_store_recovery_set(s->pg, user_id, code_hashes)
                            : sqlite_store_recovery_set(s->lite, user_id, code_hashes);
}

StoreResult store_recovery_use(Store* s, long long user_id, const unsigned char code_hash[32])
{
    return s->pg != nullptr ? pg_store_recovery_use(s->pg, user_id, code_hash)
                            : sqlite_store_recovery_use(s->lite, user_id, code_hash);
}

// n is an out parameter. The count comes from the backend, with no caching at this layer.
StoreResult store_recovery_count(Store* s, long long user_id, long long* n)
{
    return s->pg != nullptr ? pg_store_recovery_count(s->pg, user_id, n)
                            : sqlite_store_recovery_count(s->lite, user_id, n);
}

// The 32-byte token_hash is passed separately from the SessionRow, and the new id comes back
// through id.
StoreResult store_session_add(Store* s, const unsigned char token_hash[32], const SessionRow& r,
                              long long* id)
{
    return s->pg != nullptr ? pg_store_session_add(s->pg, token_hash, r, id)
                            : sqlite_store_session_add(s->lite, token_hash, r, id);
}

StoreResult store_session_get(Store* s, const unsigned char token_hash[32], SessionRow* out)
{
    return s->pg != nullptr ? pg_store_session_get(s->pg, token_hash, out)
                            : sqlite_store_session_get(s->lite, token_hash, out);
}

// now is supplied by the caller, so a test clock offset applied upstream reaches the backend
// through this argument.
StoreResult store_session_touch(Store* s, long long id, long long now)
{
    return s->pg != nullptr ? pg_store_session_touch(s->pg, id, now)
                            : sqlite_store_session_touch(s->lite, id, now);
}

StoreResult store_session_remove(Store* s, long long id)
{
    return s->pg != nullptr ? pg_store_session_remove(s->pg, id)
                            : sqlite_store_session_remove(s->lite, id);
}

// The next two functions act on every session of one user_id, and the backend decides which rows
// match.
StoreResult store_sessions_end_user(Store* s, long long user_id)
{
    return s->pg != nullptr ? pg_store_sessions_end_user(s->pg, user_id)
                            : sqlite_store_sessions_end_user(s->lite, user_id);
}

StoreResult store_sessions_clear_enrol(Store* s, long long user_id)
{
    return s->pg != nullptr ? pg_store_sessions_clear_enrol(s->pg, user_id)
                            : sqlite_store_sessions_clear_enrol(s->lite, user_id);
}

// idle_before and begun_before are two separate cutoffs passed in that order. Both are long long,
// so swapping them at a call site would compile silently.
StoreResult store_sessions_purge(Store* s, long long idle_before, long long begun_before)
{
    return s->pg != nullptr ? pg_store_sessions_purge(s->pg, idle_before, begun_before)
                            : sqlite_store_sessions_purge(s->lite, idle_before, begun_before);
}

// The same shape as store_session_add: a hash array, a row by const reference, and an id out
// parameter.
StoreResult store_token_add(Store* s, const unsigned char token_hash[32], const TokenRow& t,
                            long long* id)
{
    return s->pg != nullptr ? pg_store_token_add(s->pg, token_hash, t, id)
                            : sqlite_store_token_add(s->lite, token_hash, t, id);
}

StoreResult store_token_get(Store* s, const unsigned char token_hash[32], TokenRow* out)
{
    return s->pg != nullptr ? pg_store_token_get(s->pg, token_hash, out)
                            : sqlite_store_token_get(s->lite, token_hash, out);
}

StoreResult store_tokens(Store* s, std::vector<TokenRow>* out)
{
    return s->pg != nullptr ? pg_store_tokens(s->pg, out) : sqlite_store_tokens(s->lite, out);
}

StoreResult store_token_remove(Store* s, long long id)
{
    return s->pg != nullptr ? pg_store_token_remove(s->pg, id)
                            : sqlite_store_token_remove(s->lite, id);
}

// now is the caller's time value, forwarded as given.
StoreResult store_token_used(Store* s, long long id, long long now)
{
    return s->pg != nullptr ? pg_store_token_used(s->pg, id, now)
                            : sqlite_store_token_used(s->lite, id, now);
}

// value is an out string written by the backend. What it holds when the key is missing depends on
// the backend.
StoreResult store_setting_get(Store* s, const std::string& key, std::string* value)
{
    return s->pg != nullptr ? pg_store_setting_get(s->pg, key, value)
                            : sqlite_store_setting_get(s->lite, key, value);
}

StoreResult store_setting_set(Store* s, const std::string& key, const std::string& value)
{
    return s->pg != nullptr ? pg_store_setting_set(s->pg, key, value)
                            : sqlite_store_setting_set(s->lite, key, value);
}

// total receives a count alongside the page of rows in out; both come from one backend call.
StoreResult store_audit_list(Store* s, const AuditQuery& q, std::vector<AuditRow>* out,
                             long long* total)
{
    return s->pg != nullptr ? pg_store_audit_list(s->pg, q, out, total)
                            : sqlite_store_audit_list(s->lite, q, out, total);
}

StoreResult store_audit_get(Store* s, long long id, AuditRow* out)
{
    return s->pg != nullptr ? pg_store_audit_get(s->pg, id, out)
                            : sqlite_store_audit_get(s->lite, id, out);
}

// versions and sigs_version are both out parameters filled together.
StoreResult store_agents_versions(Store* s, std::vector<std::string>* versions,
                                  long long* sigs_version)
{
    return s->pg != nullptr ? pg_store_agents_versions(s->pg, versions, sigs_version)
                            : sqlite_store_agents_versions(s->lite, versions, sigs_version);
}

// newest and now travel with the query, and both backends receive identical arguments.
StoreResult store_agent_page(Store* s, const AgentQuery& q, const FleetNewest& newest,
                             long long now, long long* total, std::vector<FleetAgent>* out)
{
    return s->pg != nullptr ? pg_store_agent_page(s->pg, q, newest, now, total, out)
                            : sqlite_store_agent_page(s->lite, q, newest, now, total, out);
}

// groups comes before id here, while the single-agent forwarders above take id first.
StoreResult store_agent_get(Store* s, const std::vector<std::string>& groups, const std::string& id,
                            const FleetNewest& newest, long long now, FleetAgent* out)
{
    return s->pg != nullptr ? pg_store_agent_get(s->pg, groups, id, newest, now, out)
                            : sqlite_store_agent_get(s->lite, groups, id, newest, now, out);
}

StoreResult store_agent_policies(Store* s, const std::string& id, const std::string& group,
                                 std::vector<PolicyRow>* out)
{
    return s->pg != nullptr ? pg_store_agent_policies(s->pg, id, group, out)
                            : sqlite_store_agent_policies(s->lite, id, group, out);
}

// since is forwarded unchanged as the lower time bound the backend works from.
StoreResult store_agent_history(Store* s, const std::string& id, long long since,
                                std::vector<HistoryRow>* out)
{
    return s->pg != nullptr ? pg_store_agent_history(s->pg, id, since, out)
                            : sqlite_store_agent_history(s->lite, id, since, out);
}

StoreResult store_agent_bug_reports(Store* s, const std::string& id, long long limit,
                                    std::vector<BugReportRow>* out)
{
    return s->pg != nullptr ? pg_store_agent_bug_reports(s->pg, id, limit, out)
                            : sqlite_store_agent_bug_reports(s->lite, id, limit, out);
}

// days is an int, unlike the long long times around it, and is passed without bounds checks.
StoreResult store_fleet_overview(Store* s, const std::vector<std::string>& groups,
                                 const FleetNewest& newest, long long now, int days,
                                 FleetOverview* out)
{
    return s->pg != nullptr ? pg_store_fleet_overview(s->pg, groups, newest, now, days, out)
                            : sqlite_store_fleet_overview(s->lite, groups, newest, now, days, out);
}

// limit is a long long passed as given; a zero or negative value is not screened here.
StoreResult store_fleet_attention(Store* s, const std::vector<std::string>& groups,
                                  const FleetNewest& newest, long long now, long long limit,
                                  std::vector<AttentionRow>* out)
{
    return s->pg != nullptr
               ? pg_store_fleet_attention(s->pg, groups, newest, now, limit, out)
               : sqlite_store_fleet_attention(s->lite, groups, newest, now, limit, out);
}

StoreResult store_detection_page(Store* s, const DetectionQuery& q, long long* total,
                                 std::vector<FleetDetection>* out)
{
    return s->pg != nullptr ? pg_store_detection_page(s->pg, q, total, out)
                            : sqlite_store_detection_page(s->lite, q, total, out);
}

// changed is an out list. ids, state, by and note go to the backend in one call, so whether the
// change is applied as a single unit is up to the backend.
StoreResult store_detections_set_state(Store* s, const std::vector<std::string>& groups,
                                       const std::vector<long long>& ids, const std::string& state,
                                       const std::string& by, const std::string& note,
                                       long long now, std::vector<long long>* changed)
{
    return s->pg != nullptr
               ? pg_store_detections_set_state(s->pg, groups, ids, state, by, note, now, changed)
               : sqlite_store_detections_set_state(s->lite, groups, ids, state, by, note, now,
                                                   changed);
}

// after and limit pass through, and last is an out parameter written by the backend.
StoreResult store_detections_after(Store* s, long long after, long long limit,
                                   std::vector<FleetDetection>* out, long long* last)
{
    return s->pg != nullptr ? pg_store_detections_after(s->pg, after, limit, out, last)
                            : sqlite_store_detections_after(s->lite, after, limit, out, last);
}

StoreResult store_command_page(Store* s, const CommandQuery& q, long long now, long long* total,
                               std::vector<CommandRow>* out)
{
    return s->pg != nullptr ? pg_store_command_page(s->pg, q, now, total, out)
                            : sqlite_store_command_page(s->lite, q, now, total, out);
}

// exists is an out flag kept separate from the StoreResult.
StoreResult store_command_group(Store* s, long long id, std::string* group, bool* exists)
{
    return s->pg != nullptr ? pg_store_command_group(s->pg, id, group, exists)
                            : sqlite_store_command_group(s->lite, id, group, exists);
}

// groups, ids and the target group are forwarded together, and moved is an out list filled by the
// backend.
StoreResult store_agents_move(Store* s, const std::vector<std::string>& groups,
                              const std::vector<std::string>& ids, const std::string& group,
                              std::vector<std::string>* moved)
{
    return s->pg != nullptr ? pg_store_agents_move(s->pg, groups, ids, group, moved)
                            : sqlite_store_agents_move(s->lite, groups, ids, group, moved);
}

// from and to are passed in that order to both backends. Both are long long, so a swapped call
// still compiles.
StoreResult store_agents_gone_stale(Store* s, long long from, long long to,
                                    std::vector<AgentRow>* out)
{
    return s->pg != nullptr ? pg_store_agents_gone_stale(s->pg, from, to, out)
                            : sqlite_store_agents_gone_stale(s->lite, from, to, out);
}

StoreResult store_agents_turned_off(Store* s, long long from, long long to,
                                    std::vector<AgentRow>* out)
{
    return s->pg != nullptr ? pg_store_agents_turned_off(s->pg, from, to, out)
                            : sqlite_store_agents_turned_off(s->lite, from, to, out);
}

// The webhook row goes by const reference, and the id comes back through the out pointer.
StoreResult store_webhook_add(Store* s, const WebhookRow& w, long long* id)
{
    return s->pg != nullptr ? pg_store_webhook_add(s->pg, w, id)
                            : sqlite_store_webhook_add(s->lite, w, id);
}

StoreResult store_webhooks(Store* s, std::vector<WebhookRow>* out)
{
    return s->pg != nullptr ? pg_store_webhooks(s->pg, out) : sqlite_store_webhooks(s->lite, out);
}

StoreResult store_webhook_remove(Store* s, long long id)
{
    return s->pg != nullptr ? pg_store_webhook_remove(s->pg, id)
                            : sqlite_store_webhook_remove(s->lite, id);
}

// Takes no handle, so the value is handed to both backends whichever one is in use, and the call
// does not need any store to be open.
void store_set_retain_days(int days)
{
    sqlite_store_set_retain_days(days);
    pg_store_set_retain_days(days);
}

// key and now are forwarded unchanged; this layer keeps no counter of its own.
StoreResult store_rate_add(Store* s, const std::string& key, long long now)
{
    return s->pg != nullptr ? pg_store_rate_add(s->pg, key, now)
                            : sqlite_store_rate_add(s->lite, key, now);
}

// times is an out vector. since is the caller's cutoff and is not adjusted here.
StoreResult store_rate_times(Store* s, const std::string& key, long long since,
                             std::vector<long long>* times)
{
    return s->pg != nullptr ? pg_store_rate_times(s->pg, key, since, times)
                            : sqlite_store_rate_times(s->lite, key, since, times);
}

StoreResult store_rate_clear(Store* s, const std::string& key)
{
    return s->pg != nullptr ? pg_store_rate_clear(s->pg, key)
                            : sqlite_store_rate_clear(s->lite, key);
}

// The AllowRow is read by const reference, and the new id comes back through id.
StoreResult store_allow_add(Store* s, const AllowRow& a, long long* id)
{
    return s->pg != nullptr ? pg_store_allow_add(s->pg, a, id)
                            : sqlite_store_allow_add(s->lite, a, id);
}

StoreResult store_allow_get(Store* s, long long id, AllowRow* out)
{
    return s->pg != nullptr ? pg_store_allow_get(s->pg, id, out)
                            : sqlite_store_allow_get(s->lite, id, out);
}

StoreResult store_allow_remove(Store* s, long long id)
{
    return s->pg != nullptr ? pg_store_allow_remove(s->pg, id)
                            : sqlite_store_allow_remove(s->lite, id);
}

// version is an out parameter written by the backend.
StoreResult store_allow_version(Store* s, long long* version)
{
    return s->pg != nullptr ? pg_store_allow_version(s->pg, version)
                            : sqlite_store_allow_version(s->lite, version);
}

// Takes seven arguments; version and out are both out parameters filled in one call.
StoreResult store_allow_for_agent(Store* s, const std::string& agent_id, long long now,
                                  long long limit, long long* version, std::vector<AllowRow>* out)
{
    return s->pg != nullptr
               ? pg_store_allow_for_agent(s->pg, agent_id, now, limit, version, out)
               : sqlite_store_allow_for_agent(s->lite, agent_id, now, limit, version, out);
}

// total and out are filled together from the query, as in the other page functions.
StoreResult store_allow_page(Store* s, const AllowQuery& q, long long* total,
                             std::vector<AllowRow>* out)
{
    return s->pg != nullptr ? pg_store_allow_page(s->pg, q, total, out)
                            : sqlite_store_allow_page(s->lite, q, total, out);
}

StoreResult store_detection_get(Store* s, const std::vector<std::string>& groups, long long id,
                                FleetDetection* out)
{
    return s->pg != nullptr ? pg_store_detection_get(s->pg, groups, id, out)
                            : sqlite_store_detection_get(s->lite, groups, id, out);
}

// The detection id, the AllowRow and the note reach the backend in a single call, so any pairing
// of the two writes happens there.
StoreResult store_false_positive(Store* s, const std::vector<std::string>& groups,
                                 long long detection_id, const AllowRow& a, const std::string& note,
                                 long long* id)
{
    return s->pg != nullptr
               ? pg_store_false_positive(s->pg, groups, detection_id, a, note, id)
               : sqlite_store_false_positive(s->lite, groups, detection_id, a, note, id);
}
