// The storage functions over PostgreSQL (store_pg.cpp), called by store.cpp
// for a handle opened on a libpq URI: store.h says what each does.
#pragma once

#include "store.h"

// Declared only here, so callers hold a PgStore solely as a pointer from pg_store_open or
// pg_store_create and pass it back to every other function; its fields are visible only where it
// is defined.
struct PgStore;

// `path` is the libpq URI; the return is just a pointer, so any message about a failure can only
// come back through *err. `serving` is a flag the caller chooses.
PgStore* pg_store_open(const char* path, bool serving, std::string* err);
PgStore* pg_store_create(const char* path, std::string* err);
void pg_store_maintain(PgStore* s);
void pg_store_close(PgStore* s);
std::string pg_store_error(PgStore* s);
StoreResult pg_store_ping(PgStore* s);
bool pg_store_lead(PgStore* s);
// Begin and commit report a StoreResult, but pg_store_rollback returns nothing, so a caller can
// never learn whether undoing a transaction failed.
StoreResult pg_store_begin(PgStore* s);
StoreResult pg_store_commit(PgStore* s);
void pg_store_rollback(PgStore* s);
// The [32] on a hash parameter is not enforced: C++ treats it as a plain pointer, so every caller
// must pass at least 32 readable bytes. This holds for each token, secret, code and session hash
// below.
StoreResult pg_store_add_agent(PgStore* s, const std::string& id,
                               const unsigned char token_hash[32], const std::string& hostname,
                               const std::string& version, long long now);
StoreResult pg_store_check_token(PgStore* s, const std::string& id,
                                 const unsigned char token_hash[32]);
// Handles one heartbeat and reports its own StoreResult.
StoreResult pg_store_heartbeat(PgStore* s, const HeartbeatIn& in, long long now, HeartbeatOut* out);
// Takes `in` and `out` as arrays of n heartbeats; it returns void, so its outcome comes back only
// through `result`.
void pg_store_heartbeats(PgStore* s, const HeartbeatIn* in, size_t n, long long now,
                         HeartbeatOut* out, StoreResult* result);
StoreResult pg_store_agents(PgStore* s, std::vector<AgentRow>* out);
StoreResult pg_store_remove_agent(PgStore* s, const std::string& id);
StoreResult pg_store_set_group(PgStore* s, const std::string& id, const std::string& group);
// The new secret's id is written to *id; `expires` and `uses` are passed through as given.
StoreResult pg_store_enrol_secret_add(PgStore* s, const unsigned char secret_hash[32],
                                      const std::string& group, long long now, long long expires,
                                      long long uses, long long* id);
StoreResult pg_store_enrol_secrets(PgStore* s, std::vector<EnrolSecretRow>* out);
StoreResult pg_store_enrol_secret_remove(PgStore* s, long long id);
// Takes the enrolment secret's hash along with the new agent's own token hash; the group the agent
// lands in is written to *group.
StoreResult pg_store_add_enrolled_agent(PgStore* s, const unsigned char secret_hash[32],
                                        const std::string& id, const unsigned char token_hash[32],
                                        const std::string& hostname, const std::string& version,
                                        long long now, std::string* group);
// Set and unset address a policy by scope, target and key, the three values that also pick the
// winner in store_sql's policies_pick.
StoreResult pg_store_policy_set(PgStore* s, const PolicyRow& p);
StoreResult pg_store_policy_unset(PgStore* s, const std::string& scope, const std::string& target,
                                  const std::string& key);
StoreResult pg_store_policies(PgStore* s, std::vector<PolicyRow>* out);
// `seen_since` defaults to 0, so callers that leave it out pass 0; how many commands were queued
// comes back through *queued.
StoreResult pg_store_queue_command(PgStore* s, const std::string& name, const std::string& scope,
                                   const std::string& target, long long now, long long expires,
                                   int* queued, long long seen_since = 0);
StoreResult pg_store_commands(PgStore* s, const std::string& agent_id, long long now,
                              std::vector<CommandRow>* out);
StoreResult pg_store_cancel_command(PgStore* s, long long id, long long now);
StoreResult pg_store_add_detection(PgStore* s, const std::string& agent_id,
                                   const std::string& threat, const std::string& path,
                                   long long now, const std::string& sha256,
                                   const std::string& rule);
// As with the other add functions here, the new row's id is written through the pointer.
StoreResult pg_store_add_bug_report(PgStore* s, const BugReportRow& r, long long* id);
StoreResult pg_store_detections(PgStore* s, std::vector<DetectionRow>* out);
StoreResult pg_store_bug_reports(PgStore* s, std::vector<BugReportRow>* out);
StoreResult pg_store_feed_add(PgStore* s, const std::string& kind, const std::string& value);
StoreResult pg_store_feed_remove(PgStore* s, const std::string& kind, const std::string& value);
// Fills two separate lists, one for domains and one for ips.
StoreResult pg_store_feed(PgStore* s, std::vector<std::string>* domains,
                          std::vector<std::string>* ips);
StoreResult pg_store_file_put(PgStore* s, const std::string& name, const std::string& data);
StoreResult pg_store_file_get(PgStore* s, const std::string& name, std::string* data);
// Gives a file's size together with a stamp.
StoreResult pg_store_file_size(PgStore* s, const std::string& name, long long* size,
                               long long* stamp);
// Reads `len` bytes at `offset` of the file known by `stamp`, which lets a large file be read in
// pieces. The stamp has the same type as the one pg_store_file_size writes.
StoreResult pg_store_file_read(PgStore* s, long long stamp, long long offset, size_t len,
                               std::string* out);
StoreResult pg_store_audit_add(PgStore* s, const AuditRow& r, long long* id);
StoreResult pg_store_user_add(PgStore* s, const UserRow& u, long long* id);
// Takes both a name and an id to find a user.
StoreResult pg_store_user_get(PgStore* s, const std::string& name, long long id, UserRow* out);
StoreResult pg_store_users(PgStore* s, std::vector<UserRow>* out);
StoreResult pg_store_user_update(PgStore* s, const UserRow& u);
StoreResult pg_store_user_remove(PgStore* s, long long id);
StoreResult pg_store_user_totp_step(PgStore* s, long long id, long long step);
StoreResult pg_store_recovery_set(PgStore* s, long long user_id,
                                  const std::vector<std::string>& code_hashes);
// Takes one 32-byte code hash, whereas pg_store_recovery_set takes its hashes as strings.
StoreResult pg_store_recovery_use(PgStore* s, long long user_id, const unsigned char code_hash[32]);
StoreResult pg_store_recovery_count(PgStore* s, long long user_id, long long* n);
StoreResult pg_store_session_add(PgStore* s, const unsigned char token_hash[32],
                                 const SessionRow& r, long long* id);
StoreResult pg_store_session_get(PgStore* s, const unsigned char token_hash[32], SessionRow* out);
StoreResult pg_store_session_touch(PgStore* s, long long id, long long now);
StoreResult pg_store_session_remove(PgStore* s, long long id);
StoreResult pg_store_sessions_end_user(PgStore* s, long long user_id);
StoreResult pg_store_sessions_clear_enrol(PgStore* s, long long user_id);
StoreResult pg_store_sessions_purge(PgStore* s, long long idle_before, long long begun_before);
StoreResult pg_store_token_add(PgStore* s, const unsigned char token_hash[32], const TokenRow& t,
                               long long* id);
StoreResult pg_store_token_get(PgStore* s, const unsigned char token_hash[32], TokenRow* out);
StoreResult pg_store_tokens(PgStore* s, std::vector<TokenRow>* out);
StoreResult pg_store_token_remove(PgStore* s, long long id);
StoreResult pg_store_token_used(PgStore* s, long long id, long long now);
StoreResult pg_store_setting_get(PgStore* s, const std::string& key, std::string* value);
StoreResult pg_store_setting_set(PgStore* s, const std::string& key, const std::string& value);
// Fills one page of audit rows and writes the count of all matches to *total.
StoreResult pg_store_audit_list(PgStore* s, const AuditQuery& q, std::vector<AuditRow>* out,
                                long long* total);
StoreResult pg_store_audit_get(PgStore* s, long long id, AuditRow* out);
StoreResult pg_store_agents_versions(PgStore* s, std::vector<std::string>* versions,
                                     long long* sigs_version);
// The FleetNewest and `now` passed to these fleet functions are inputs to each agent's status, as
// in store_sql's status_rule.
StoreResult pg_store_agent_page(PgStore* s, const AgentQuery& q, const FleetNewest& newest,
                                long long now, long long* total, std::vector<FleetAgent>* out);
StoreResult pg_store_agent_get(PgStore* s, const std::vector<std::string>& groups,
                               const std::string& id, const FleetNewest& newest, long long now,
                               FleetAgent* out);
StoreResult pg_store_agent_policies(PgStore* s, const std::string& id, const std::string& group,
                                    std::vector<PolicyRow>* out);
StoreResult pg_store_agent_history(PgStore* s, const std::string& id, long long since,
                                   std::vector<HistoryRow>* out);
StoreResult pg_store_agent_bug_reports(PgStore* s, const std::string& id, long long limit,
                                       std::vector<BugReportRow>* out);
StoreResult pg_store_fleet_overview(PgStore* s, const std::vector<std::string>& groups,
                                    const FleetNewest& newest, long long now, int days,
                                    FleetOverview* out);
StoreResult pg_store_fleet_attention(PgStore* s, const std::vector<std::string>& groups,
                                     const FleetNewest& newest, long long now, long long limit,
                                     std::vector<AttentionRow>* out);
StoreResult pg_store_detection_page(PgStore* s, const DetectionQuery& q, long long* total,
                                    std::vector<FleetDetection>* out);
// The ids actually changed come back in *changed, which may be fewer than the `ids` asked for.
StoreResult pg_store_detections_set_state(PgStore* s, const std::vector<std::string>& groups,
                                          const std::vector<long long>& ids,
                                          const std::string& state, const std::string& by,
                                          const std::string& note, long long now,
                                          std::vector<long long>* changed);
// Returns up to `limit` detections after `after` and writes a value to *last for the next call.
StoreResult pg_store_detections_after(PgStore* s, long long after, long long limit,
                                      std::vector<FleetDetection>* out, long long* last);
StoreResult pg_store_command_page(PgStore* s, const CommandQuery& q, long long now,
                                  long long* total, std::vector<CommandRow>* out);
// Writes the command's group and, separately, whether the command exists at all.
StoreResult pg_store_command_group(PgStore* s, long long id, std::string* group, bool* exists);
StoreResult pg_store_agents_move(PgStore* s, const std::vector<std::string>& groups,
                                 const std::vector<std::string>& ids, const std::string& group,
                                 std::vector<std::string>* moved);
// Both this and pg_store_agents_turned_off take a window given by `from` and `to`.
StoreResult pg_store_agents_gone_stale(PgStore* s, long long from, long long to,
                                       std::vector<AgentRow>* out);
StoreResult pg_store_agents_turned_off(PgStore* s, long long from, long long to,
                                       std::vector<AgentRow>* out);
StoreResult pg_store_webhook_add(PgStore* s, const WebhookRow& w, long long* id);
StoreResult pg_store_webhooks(PgStore* s, std::vector<WebhookRow>* out);
StoreResult pg_store_webhook_remove(PgStore* s, long long id);

// The fleet's allow list.
StoreResult pg_store_allow_add(PgStore* s, const AllowRow& a, long long* id);
StoreResult pg_store_allow_get(PgStore* s, long long id, AllowRow* out);
StoreResult pg_store_allow_remove(PgStore* s, long long id);
StoreResult pg_store_allow_version(PgStore* s, long long* version);
// Returns the agent's entries, capped by `limit`, along with a version through *version.
StoreResult pg_store_allow_for_agent(PgStore* s, const std::string& agent_id, long long now,
                                     long long limit, long long* version,
                                     std::vector<AllowRow>* out);
StoreResult pg_store_allow_page(PgStore* s, const AllowQuery& q, long long* total,
                                std::vector<AllowRow>* out);
StoreResult pg_store_detection_get(PgStore* s, const std::vector<std::string>& groups, long long id,
                                   FleetDetection* out);
// Takes the detection's id and the allow entry to add, plus a note; the new entry's id comes back
// through *id.
StoreResult pg_store_false_positive(PgStore* s, const std::vector<std::string>& groups,
                                    long long detection_id, const AllowRow& a,
                                    const std::string& note, long long* id);
// Takes no PgStore, so the number of days is one setting for the whole process rather than for a
// single handle.
void pg_store_set_retain_days(int days);
// Adds a time under `key`; pg_store_rate_times reads back the times since `since`, and
// pg_store_rate_clear drops those kept for the key.
StoreResult pg_store_rate_add(PgStore* s, const std::string& key, long long now);
StoreResult pg_store_rate_times(PgStore* s, const std::string& key, long long since,
                                std::vector<long long>* times);
StoreResult pg_store_rate_clear(PgStore* s, const std::string& key);
