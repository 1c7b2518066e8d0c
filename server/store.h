// The fleet server's storage: one narrow set of functions over an opaque
// handle. SQLite (store_sqlite.cpp, WAL, one file) is the implementation;
// another database only has to provide these functions.
//
// Every function may be called from any thread; a handle serialises its own
// use. Functions that change data do so in one transaction each, or inside
// the transaction that store_begin opened. Times are seconds since 1970 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
};

// What a heartbeat reports. `token_hash` is SHA-256 of the presented token.
struct HeartbeatIn {
    std::string install_id, hostname, version, last_quick, last_full;
    unsigned char token_hash[32];
    long long sigs_version = 0, scanned = 0, detected = 0;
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
};

struct DetectionRow {
    long long id = 0, time = 0;
    std::string agent_id, hostname, threat, path;
};

struct BugReportRow {
    long long id = 0, time = 0;
    std::string agent_id, hostname, platform, version, mode, description, diagnostics;
};

// Opens (creating when needed) the database at `path`. NULL with *err on
// failure. A `serving` handle leaves its upkeep to store_maintain, so that
// no request waits for it.
Store* store_open(const char* path, bool serving, std::string* err);
// Upkeep for a serving handle, called every second or so from a thread of
// its own (SQLite: copies the write-ahead log into the database file, beside
// the writers rather than inside one of their transactions).
void store_maintain(Store* s);
void store_close(Store* s);
// The message of the last failure on this handle (for STORE_ERROR / STORE_BUSY).
std::string store_error(Store* s);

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
// returned in *out is what was committed.
StoreResult store_heartbeat(Store* s, const HeartbeatIn& in, long long now, HeartbeatOut* out);
StoreResult store_agents(Store* s, std::vector<AgentRow>* out);
StoreResult store_set_group(Store* s, const std::string& id, const std::string& group);

// Policies. scope "all" (target ""), "group" or "agent".
StoreResult store_policy_set(Store* s, const PolicyRow& p);
StoreResult store_policy_unset(Store* s, const std::string& scope, const std::string& target,
                               const std::string& key);
StoreResult store_policies(Store* s, std::vector<PolicyRow>* out);

// Queues `name` for one agent (scope "agent"), the agents of a group
// ("group") or every agent ("all"); an agent that already has it pending
// does not get it twice. *queued says for how many agents it was queued.
StoreResult store_queue_command(Store* s, const std::string& name, const std::string& scope,
                                const std::string& target, long long now, int* queued);

// Reports.
StoreResult store_add_detection(Store* s, const std::string& agent_id, const std::string& threat,
                                const std::string& path, long long now);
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
