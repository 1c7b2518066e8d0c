// The storage functions over SQLite (store_sqlite.cpp), called by store.cpp
// for a handle opened on a file path: store.h says what each does.
#pragma once

#include "store.h"

// SqliteStore is only declared here, so it is an incomplete type to every includer. Callers can
// hold and pass SqliteStore pointers but cannot create, copy or look inside one. Every function
// below that works on an opened handle takes it as its first argument. std::string, std::vector
// and the row types used here reach this header through store.h.
struct SqliteStore;

// This and sqlite_store_create are the only declarations here that return a SqliteStore pointer.
// Both report text through err instead of sqlite_store_error, which needs a handle to ask. serving
// is a plain flag that only open takes.
SqliteStore* sqlite_store_open(const char* path, bool serving, std::string* err);
SqliteStore* sqlite_store_create(const char* path, std::string* err);
// maintain and close return void, so neither can report a failure to its caller.
void sqlite_store_maintain(SqliteStore* s);
void sqlite_store_close(SqliteStore* s);
// Returns a std::string by value, so the caller's copy stays valid after later calls on the same
// handle change its state.
std::string sqlite_store_error(SqliteStore* s);
StoreResult sqlite_store_ping(SqliteStore* s);
// lead returns a plain bool, not a StoreResult, so it carries no error detail beyond its yes or
// no.
bool sqlite_store_lead(SqliteStore* s);
// begin and commit return a StoreResult the caller can check. rollback returns void, so the caller
// learns nothing about whether it took effect.
StoreResult sqlite_store_begin(SqliteStore* s);
StoreResult sqlite_store_commit(SqliteStore* s);
void sqlite_store_rollback(SqliteStore* s);
// token_hash is written as a 32-byte array, but C++ adjusts an array parameter to a pointer and
// checks no bound. The caller must point at 32 readable bytes. The same precondition holds for
// every secret_hash, code_hash and token_hash parameter below.
StoreResult sqlite_store_add_agent(SqliteStore* s, const std::string& id,
                                   const unsigned char token_hash[32], const std::string& hostname,
                                   const std::string& version, long long now);
StoreResult sqlite_store_check_token(SqliteStore* s, const std::string& id,
                                     const unsigned char token_hash[32]);
StoreResult sqlite_store_heartbeat(SqliteStore* s, const HeartbeatIn& in, long long now,
                                   HeartbeatOut* out);
// This is the batch form: n inputs arrive through a pointer and a count. It returns void, so
// anything it reports can reach the caller only through out and result. Both must point at storage
// the function may write.
void sqlite_store_heartbeats(SqliteStore* s, const HeartbeatIn* in, size_t n, long long now,
                             HeartbeatOut* out, StoreResult* result);
StoreResult sqlite_store_agents(SqliteStore* s, std::vector<AgentRow>* out);
StoreResult sqlite_store_remove_agent(SqliteStore* s, const std::string& id);
StoreResult sqlite_store_set_group(SqliteStore* s, const std::string& id, const std::string& group);
// The new row's id comes back through the id pointer, not the return value, which stays the
// StoreResult status. The other add functions below that take a long long* id follow the same
// shape.
StoreResult sqlite_store_enrol_secret_add(SqliteStore* s, const unsigned char secret_hash[32],
                                          const std::string& group, long long now,
                                          long long expires, long long uses, long long* id);
StoreResult sqlite_store_enrol_secrets(SqliteStore* s, std::vector<EnrolSecretRow>* out);
StoreResult sqlite_store_enrol_secret_remove(SqliteStore* s, long long id);
// Unlike sqlite_store_add_agent, this one takes a secret hash as well as the agent's token hash.
// It also writes a group string back through the group pointer.
StoreResult sqlite_store_add_enrolled_agent(SqliteStore* s, const unsigned char secret_hash[32],
                                            const std::string& id,
                                            const unsigned char token_hash[32],
                                            const std::string& hostname, const std::string& version,
                                            long long now, std::string* group);
StoreResult sqlite_store_policy_set(SqliteStore* s, const PolicyRow& p);
StoreResult sqlite_store_policy_unset(SqliteStore* s, const std::string& scope,
                                      const std::string& target, const std::string& key);
StoreResult sqlite_store_policies(SqliteStore* s, std::vector<PolicyRow>* out);
// seen_since has a default of 0, so any call that omits it passes 0. A default written in a header
// applies only where this declaration is visible. The count comes back through the queued pointer
// as an int.
StoreResult sqlite_store_queue_command(SqliteStore* s, const std::string& name,
                                       const std::string& scope, const std::string& target,
                                       long long now, long long expires, int* queued,
                                       long long seen_since = 0);
StoreResult sqlite_store_commands(SqliteStore* s, const std::string& agent_id, long long now,
                                  std::vector<CommandRow>* out);
StoreResult sqlite_store_cancel_command(SqliteStore* s, long long id, long long now);
StoreResult sqlite_store_add_detection(SqliteStore* s, const std::string& agent_id,
                                       const std::string& threat, const std::string& path,
                                       long long now, const std::string& sha256,
                                       const std::string& rule);
StoreResult sqlite_store_add_bug_report(SqliteStore* s, const BugReportRow& r, long long* id);
StoreResult sqlite_store_detections(SqliteStore* s, std::vector<DetectionRow>* out);
StoreResult sqlite_store_bug_reports(SqliteStore* s, std::vector<BugReportRow>* out);
StoreResult sqlite_store_feed_add(SqliteStore* s, const std::string& kind,
                                  const std::string& value);
StoreResult sqlite_store_feed_remove(SqliteStore* s, const std::string& kind,
                                     const std::string& value);
// Fills two separate vectors, one for domains and one for ips, from a single call.
StoreResult sqlite_store_feed(SqliteStore* s, std::vector<std::string>* domains,
                              std::vector<std::string>* ips);
StoreResult sqlite_store_file_put(SqliteStore* s, const std::string& name, const std::string& data);
StoreResult sqlite_store_file_get(SqliteStore* s, const std::string& name, std::string* data);
// file_size hands back two values through pointers, a size and a stamp. file_read is addressed by
// a stamp and an offset instead of a name, with len as a size_t, and writes into out.
StoreResult sqlite_store_file_size(SqliteStore* s, const std::string& name, long long* size,
                                   long long* stamp);
StoreResult sqlite_store_file_read(SqliteStore* s, long long stamp, long long offset, size_t len,
                                   std::string* out);
StoreResult sqlite_store_audit_add(SqliteStore* s, const AuditRow& r, long long* id);
StoreResult sqlite_store_user_add(SqliteStore* s, const UserRow& u, long long* id);
// user_get takes both a name and an id. Which of them selects the row is decided in the
// definition, not here.
StoreResult sqlite_store_user_get(SqliteStore* s, const std::string& name, long long id,
                                  UserRow* out);
StoreResult sqlite_store_users(SqliteStore* s, std::vector<UserRow>* out);
StoreResult sqlite_store_user_update(SqliteStore* s, const UserRow& u);
StoreResult sqlite_store_user_remove(SqliteStore* s, long long id);
StoreResult sqlite_store_user_totp_step(SqliteStore* s, long long id, long long step);
StoreResult sqlite_store_recovery_set(SqliteStore* s, long long user_id,
                                      const std::vector<std::string>& code_hashes);
StoreResult sqlite_store_recovery_use(SqliteStore* s, long long user_id,
                                      const unsigned char code_hash[32]);
StoreResult sqlite_store_recovery_count(SqliteStore* s, long long user_id, long long* n);
StoreResult sqlite_store_session_add(SqliteStore* s, const unsigned char token_hash[32],
                                     const SessionRow& r, long long* id);
StoreResult sqlite_store_session_get(SqliteStore* s, const unsigned char token_hash[32],
                                     SessionRow* out);
StoreResult sqlite_store_session_touch(SqliteStore* s, long long id, long long now);
StoreResult sqlite_store_session_remove(SqliteStore* s, long long id);
StoreResult sqlite_store_sessions_end_user(SqliteStore* s, long long user_id);
StoreResult sqlite_store_sessions_clear_enrol(SqliteStore* s, long long user_id);
StoreResult sqlite_store_sessions_purge(SqliteStore* s, long long idle_before,
                                        long long begun_before);
StoreResult sqlite_store_token_add(SqliteStore* s, const unsigned char token_hash[32],
                                   const TokenRow& t, long long* id);
StoreResult sqlite_store_token_get(SqliteStore* s, const unsigned char token_hash[32],
                                   TokenRow* out);
StoreResult sqlite_store_tokens(SqliteStore* s, std::vector<TokenRow>* out);
StoreResult sqlite_store_token_remove(SqliteStore* s, long long id);
StoreResult sqlite_store_token_used(SqliteStore* s, long long id, long long now);
StoreResult sqlite_store_setting_get(SqliteStore* s, const std::string& key, std::string* value);
StoreResult sqlite_store_setting_set(SqliteStore* s, const std::string& key,
                                     const std::string& value);
// total is written through its own pointer, separate from the rows placed in out. A caller should
// not take out's size as the total. agent_page, detection_page, command_page and allow_page have
// the same pair of outputs.
StoreResult sqlite_store_audit_list(SqliteStore* s, const AuditQuery& q, std::vector<AuditRow>* out,
                                    long long* total);
StoreResult sqlite_store_audit_get(SqliteStore* s, long long id, AuditRow* out);
StoreResult sqlite_store_agents_versions(SqliteStore* s, std::vector<std::string>* versions,
                                         long long* sigs_version);
// Takes a FleetNewest and a now value alongside the query. agent_get, fleet_overview and
// fleet_attention below take the same pair.
StoreResult sqlite_store_agent_page(SqliteStore* s, const AgentQuery& q, const FleetNewest& newest,
                                    long long now, long long* total, std::vector<FleetAgent>* out);
// agent_get, fleet_overview, fleet_attention, detections_set_state, agents_move, detection_get and
// false_positive each take a vector of group names in addition to their other arguments.
StoreResult sqlite_store_agent_get(SqliteStore* s, const std::vector<std::string>& groups,
                                   const std::string& id, const FleetNewest& newest, long long now,
                                   FleetAgent* out);
StoreResult sqlite_store_agent_policies(SqliteStore* s, const std::string& id,
                                        const std::string& group, std::vector<PolicyRow>* out);
StoreResult sqlite_store_agent_history(SqliteStore* s, const std::string& id, long long since,
                                       std::vector<HistoryRow>* out);
StoreResult sqlite_store_agent_bug_reports(SqliteStore* s, const std::string& id, long long limit,
                                           std::vector<BugReportRow>* out);
StoreResult sqlite_store_fleet_overview(SqliteStore* s, const std::vector<std::string>& groups,
                                        const FleetNewest& newest, long long now, int days,
                                        FleetOverview* out);
StoreResult sqlite_store_fleet_attention(SqliteStore* s, const std::vector<std::string>& groups,
                                         const FleetNewest& newest, long long now, long long limit,
                                         std::vector<AttentionRow>* out);
StoreResult sqlite_store_detection_page(SqliteStore* s, const DetectionQuery& q, long long* total,
                                        std::vector<FleetDetection>* out);
// The ids to act on go in through ids. The ids reported back come out through a separate changed
// vector, so the two lists can differ in length.
StoreResult sqlite_store_detections_set_state(SqliteStore* s,
                                              const std::vector<std::string>& groups,
                                              const std::vector<long long>& ids,
                                              const std::string& state, const std::string& by,
                                              const std::string& note, long long now,
                                              std::vector<long long>* changed);
// Takes an after value and a limit, and writes a last value through its pointer in addition to the
// rows in out.
StoreResult sqlite_store_detections_after(SqliteStore* s, long long after, long long limit,
                                          std::vector<FleetDetection>* out, long long* last);
StoreResult sqlite_store_command_page(SqliteStore* s, const CommandQuery& q, long long now,
                                      long long* total, std::vector<CommandRow>* out);
// exists is written separately from group, so the caller does not have to read meaning into an
// empty group string.
StoreResult sqlite_store_command_group(SqliteStore* s, long long id, std::string* group,
                                       bool* exists);
// The requested ids go in through ids, and the ones reported as moved come back through moved.
StoreResult sqlite_store_agents_move(SqliteStore* s, const std::vector<std::string>& groups,
                                     const std::vector<std::string>& ids, const std::string& group,
                                     std::vector<std::string>* moved);
// gone_stale and turned_off share the same shape: a from and to pair of long long values, with
// matching AgentRow results in out.
StoreResult sqlite_store_agents_gone_stale(SqliteStore* s, long long from, long long to,
                                           std::vector<AgentRow>* out);
StoreResult sqlite_store_agents_turned_off(SqliteStore* s, long long from, long long to,
                                           std::vector<AgentRow>* out);
StoreResult sqlite_store_webhook_add(SqliteStore* s, const WebhookRow& w, long long* id);
StoreResult sqlite_store_webhooks(SqliteStore* s, std::vector<WebhookRow>* out);
StoreResult sqlite_store_webhook_remove(SqliteStore* s, long long id);

// The fleet's allow list.
StoreResult sqlite_store_allow_add(SqliteStore* s, const AllowRow& a, long long* id);
StoreResult sqlite_store_allow_get(SqliteStore* s, long long id, AllowRow* out);
StoreResult sqlite_store_allow_remove(SqliteStore* s, long long id);
StoreResult sqlite_store_allow_version(SqliteStore* s, long long* version);
// Writes a version through its pointer alongside the rows, and takes both a now value and a limit.
StoreResult sqlite_store_allow_for_agent(SqliteStore* s, const std::string& agent_id, long long now,
                                         long long limit, long long* version,
                                         std::vector<AllowRow>* out);
StoreResult sqlite_store_allow_page(SqliteStore* s, const AllowQuery& q, long long* total,
                                    std::vector<AllowRow>* out);
StoreResult sqlite_store_detection_get(SqliteStore* s, const std::vector<std::string>& groups,
                                       long long id, FleetDetection* out);
// Takes the detection's id and the AllowRow to add as separate arguments, plus a note, and returns
// the new id through the id pointer.
StoreResult sqlite_store_false_positive(SqliteStore* s, const std::vector<std::string>& groups,
                                        long long detection_id, const AllowRow& a,
                                        const std::string& note, long long* id);
// Takes no handle and returns void. Whatever it sets is not tied to any SqliteStore passed in, and
// the caller gets no result back.
void sqlite_store_set_retain_days(int days);
StoreResult sqlite_store_rate_add(SqliteStore* s, const std::string& key, long long now);
// rate_add, rate_times and rate_clear are all keyed by a string. rate_times takes a since value
// and returns the times it finds as long long values in the times vector.
StoreResult sqlite_store_rate_times(SqliteStore* s, const std::string& key, long long since,
                                    std::vector<long long>* times);
StoreResult sqlite_store_rate_clear(SqliteStore* s, const std::string& key);
