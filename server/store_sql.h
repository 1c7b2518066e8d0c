// The SQL both stores put together alike: the console's lists (filters,
// sorts, the agent status rule), the policies' precedence, the command
// states, and the reading of the rows they answer with. Each store runs the
// text with its own statements; the few places where the databases speak
// differently take the dialect's word as an argument.
#pragma once

#include "store.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace store_sql {

// SQL text with the values bound to its ?N in order.
struct Sql {
    std::string text;
    std::vector<std::pair<bool, std::string>> texts; // (is text, value)
    std::vector<long long> nums;
    std::vector<int> kinds; // 0 text (index into texts), 1 number (index into nums)
    std::vector<size_t> at;
    Sql& add(const char* piece)
    {
        text += piece;
        return *this;
    }
    Sql& str(const std::string& v)
    {
        texts.emplace_back(true, v);
        kinds.push_back(0);
        at.push_back(texts.size() - 1);
        text += "?" + std::to_string(kinds.size());
        return *this;
    }
    Sql& num(long long v)
    {
        nums.push_back(v);
        kinds.push_back(1);
        at.push_back(nums.size() - 1);
        text += "?" + std::to_string(kinds.size());
        return *this;
    }
};

// " AND <column> IN (the groups)" when the caller is limited to groups.
void add_scope(Sql* q, const std::vector<std::string>& groups, const char* column);

// An agent's status (see FleetAgent), for the agents table as `a`.
// What an agent is judged against at one moment.
struct StatusRule {
    long long stale_before = 0, offline_before = 0, sigs = 0;
    std::string version;
    char scan_since[32] = "";
};

StatusRule status_rule(const FleetNewest& newest, long long now);

// The one rule of an agent's status (see FleetAgent): for the lists as the
// SQL function tg_status, for the overview over the rows it reads.
// `realtime` and `paused` are 1, 0 or -1 (not reported: neither reason).
const char* agent_status(long long stale_before, long long offline_before, long long newest_sigs,
                         const char* newest_version, const char* scan_since, const char* stopped,
                         long long last_seen, long long sigs, const char* version,
                         const char* quick, const char* full, int realtime, int paused);

// An agent's status (see FleetAgent), for the agents table as `a`.
void add_status(Sql* q, const FleetNewest& newest, long long now);

// The agent columns the lists read, as `a`, and how many they are (what a
// query adds after them starts there).
extern const char kAgentColumns[];
const int kAgentColumnCount = 16;

// A row read from kAgentColumns at `first` (a store's statement type).
template <class Row> AgentRow read_agent(Row& p, int first)
{
    AgentRow a;
    a.id = p.text(first + 0);
    a.hostname = p.text(first + 1);
    a.version = p.text(first + 2);
    a.group = p.text(first + 3);
    a.registered = p.num(first + 4);
    a.last_seen = p.num(first + 5);
    a.sigs_version = p.num(first + 6);
    a.scanned = p.num(first + 7);
    a.detected = p.num(first + 8);
    a.last_quick = p.text(first + 9);
    a.last_full = p.text(first + 10);
    a.heartbeats = p.num(first + 11);
    a.stopped = p.text(first + 12);
    a.stopped_at = p.num(first + 13);
    a.realtime = p.flag(first + 14);
    a.paused = p.flag(first + 15);
    return a;
}

// Every status an agent can have, in the order of the rule.
const size_t kStatusCount = 10;
extern const char* const kStatuses[kStatusCount];

// The sort names the lists take, and the SQL each stands for (nullptr for
// another name).
const char* agent_sort_sql(const std::string& name);
const char* detection_sort_sql(const std::string& name);

// LIKE text matching `part` anywhere, its own % _ \ taken literally.
std::string like_anywhere(const std::string& part);

// The WHERE of an agent list, after "WHERE <true>"; `like` is the
// dialect's case-insensitive LIKE ("LIKE" in SQLite, "ILIKE" in PostgreSQL).
// False for an unknown state.
bool add_agent_filters(Sql* q, const AgentQuery& f, const char* like);

// The start of a command's state as SQL over `c` (the same rule as
// command_state); the caller adds the time and the rest.
extern const char kCommandState[];

int scope_rank(const std::string& scope);

// The policies in force for agent `id` of `group`: one per key, the most
// specific scope winning.
// The precedence of policies: one per key, the most specific scope (agent,
// then group, then all) winning; each with the scope and target it came
// from, in key order.
void policies_pick(const std::vector<const std::vector<PolicyRow>*>& candidates,
                   std::vector<PolicyRow>* out);

void clear_out(HeartbeatOut* out);

std::string command_state(long long acked, const std::string& outcome, bool cancelled, bool once,
                          long long expires, long long delivered, long long now);

// "FROM (the agents with their status) a": the status is a column there,
// worked out only for the rows a filter, sort or answer needs it on.
void add_agents_from(Sql* q, const FleetNewest& newest, long long now);

void add_detection_filters(Sql* q, const DetectionQuery& f);

template <class Query> void read_user(Query& q, UserRow* u)
{
    u->id = q.col_num(0);
    u->name = q.col_text(1);
    u->role = q.col_text(2);
    u->groups = q.col_text(3);
    u->password_hash = q.col_text(4);
    u->totp_secret = q.col_text(5);
    u->totp_on = q.col_num(6) != 0;
    u->totp_last_step = q.col_num(7);
    u->created = q.col_num(8);
    u->disabled = q.col_num(9) != 0;
}

template <class Query> void read_audit(Query& q, AuditRow* a)
{
    a->id = q.col_num(0);
    a->time = q.col_num(1);
    a->who = q.col_text(2);
    a->address = q.col_text(3);
    a->action = q.col_text(4);
    a->target = q.col_text(5);
    a->before = q.col_text(6);
    a->after = q.col_text(7);
}

template <class Query> void bind_audit_filter(Query& q, const AuditQuery& f)
{
    q.text(1, f.who);
    q.text(2, f.action);
    q.num(3, f.from);
    q.num(4, f.to);
}

template <class Row> FleetDetection read_detection(Row& p)
{
    FleetDetection d;
    d.row.id = p.num(0);
    d.row.time = p.num(1);
    d.row.agent_id = p.text(2);
    d.row.hostname = p.text(3);
    d.row.threat = p.text(4);
    d.row.path = p.text(5);
    d.group = p.text(6);
    d.state = p.text(7);
    d.state_by = p.text(8);
    d.state_at = p.num(9);
    d.note = p.text(10);
    d.row.sha256 = p.text(11);
    d.row.rule = p.text(12);
    return d;
}

// ---- The allow list (table allow_list, counter allow_version).

// The columns an entry is read from, unprefixed.
extern const char kAllowColumns[];

template <class Row> AllowRow read_allow(Row& p)
{
    AllowRow a;
    a.id = p.num(0);
    a.sha256 = p.text(1);
    a.scope = p.text(2);
    a.group = p.text(3);
    a.agent_id = p.text(4);
    a.note = p.text(5);
    a.created_by = p.text(6);
    a.created_at = p.num(7);
    a.expires_at = p.num(8);
    return a;
}

// Adds the entry or refreshes the same digest for the same scope and
// target; answers one row, its id.
Sql allow_insert(const AllowRow& a);
// The entries for one agent (see store_allow_for_agent): rows of
// kAllowColumns' sha256 and expires_at, as columns 0 and 1.
Sql allow_for_agent(const std::string& agent_id, long long now, long long limit);
// The WHERE of the console's list, after "WHERE <true>".
void add_allow_filters(Sql* q, const AllowQuery& f);
// Resolves one detection the scope holds, as a false positive.
Sql detection_resolve(const std::vector<std::string>& groups, long long id, const std::string& by,
                      const std::string& note, long long now);

} // namespace store_sql
