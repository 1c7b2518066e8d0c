/*
 * Builds pieces of SQL text for the fleet queries through an Sql builder, and keeps C++ copies of
 * two rules the SQL also applies, agent status and command state. The filter helpers append " AND
 * ..." clauses, so the caller must already have a WHERE for them to follow. Column and sort names
 * come only from fixed tables here, while caller values go through Sql::str and Sql::num.
 * status_rule turns the newest release facts and the clock into the thresholds that both
 * add_status (the SQL function tg_status) and agent_status use.
 */
#include "store_sql.h"

#include <cstring>
#include <ctime>
#include <map>

namespace store_sql {

// " AND <column> IN (the groups)" when the caller is limited to groups.
void add_scope(Sql* q, const std::vector<std::string>& groups, const char* column)
{
    // An empty list means the caller is not limited to groups, so nothing is added.
    if (groups.empty())
        return;
    q->add(" AND ").add(column).add(" IN (");
    for (size_t i = 0; i < groups.size(); i++) {
        if (i > 0)
            q->add(", ");
        q->str(groups[i]);
    }
    q->add(")");
}

StatusRule status_rule(const FleetNewest& newest, long long now)
{
    StatusRule r;
    // Agents whose last_seen falls before these points count as stale or offline in agent_status.
    r.stale_before = now - kFleetStaleSeconds;
    r.offline_before = now - kFleetOfflineSeconds;
    r.sigs = newest.sigs_version;
    r.version = newest.version;
    // Agents report their scans in their own local time, "YYYY-MM-DD HH:MM",
    // without its offset: the day is counted from the earliest local time
    // it can be now (UTC-14).
    time_t t = static_cast<time_t>(now - kFleetScanDays * 86400 - 14 * 3600);
    struct tm tm;
    gmtime_r(&t, &tm);
    // The "%Y-%m-%d %H:%M" form sorts as text in time order, and agent_status's strcmp relies on
    // that.
    strftime(r.scan_since, sizeof r.scan_since, "%Y-%m-%d %H:%M", &tm);
    return r;
}

// The one rule of an agent's status (see FleetAgent): for the lists as the
// SQL function tg_status, for the overview over the rows it reads.
// `realtime` and `paused` are 1, 0 or -1 (not reported: neither reason).
const char* agent_status(long long stale_before, long long offline_before, long long newest_sigs,
                         const char* newest_version, const char* scan_since, const char* stopped,
                         long long last_seen, long long sigs, const char* version,
                         const char* quick, const char* full, int realtime, int paused)
{
    // The checks run in the same order as kStatuses, and the first one to match wins; "uninstall"
    // must come before the generic stopped test.
    if (strcmp(stopped, "uninstall") == 0)
        return "uninstalled";
    if (stopped[0] != '\0')
        return "stopped";
    if (last_seen < stale_before)
        return "stale";
    if (last_seen < offline_before)
        return "offline";
    // Only exact 1 and exact 0 count here, so -1 (not reported) passes both tests.
    if (paused == 1)
        return "paused";
    if (realtime == 0)
        return "realtime_off";
    if (sigs < newest_sigs)
        return "old_signatures";
    // An empty newest_version skips the program check entirely.
    if (newest_version[0] != '\0' && strcmp(version, newest_version) != 0)
        return "old_program";
    // Takes the later of quick and full as text. An empty value sorts before any date, so an agent
    // with both empty is no_recent_scan.
    const char* last = strcmp(quick, full) >= 0 ? quick : full;
    if (strcmp(last, scan_since) < 0)
        return "no_recent_scan";
    return "protected";
}

// An agent's status (see FleetAgent), for the agents table as `a`.
void add_status(Sql* q, const FleetNewest& newest, long long now)
{
    StatusRule r = status_rule(newest, now);
    // The arguments must stay in the order of tg_status's parameters, and they refer to the agents
    // table through the alias `a`.
    q->add("tg_status(a.stopped, a.last_seen, a.sigs_version, a.version, a.last_quick,"
           " a.last_full, ")
        .num(r.stale_before)
        .add(", ")
        .num(r.offline_before)
        .add(", ")
        .num(r.sigs)
        .add(", ")
        .str(r.version)
        .add(", ")
        .str(r.scan_since)
        .add(", a.realtime, a.paused)");
}

extern const char kAgentColumns[];
// Every column is prefixed `a.`, so the query must alias the agents table or subquery as `a`, as
// add_agents_from does.
const char kAgentColumns[] =
    "a.id, a.hostname, a.version, a.grp, a.registered, a.last_seen, a.sigs_version, a.scanned,"
    " a.detected, a.last_quick, a.last_full, a.heartbeats, a.stopped, a.stopped_at,"
    " a.realtime, a.paused";
namespace {

struct SortColumn {
    const char* name;
    const char* sql;
};
// Maps sort names to SQL. Any name not listed gives nullptr, so only these fixed strings can reach
// an ORDER BY. "status" is the computed column, so it works only with add_agents_from's FROM.
const SortColumn kAgentSorts[] = {
    {"hostname", "a.hostname"},   {"id", "a.id"},
    {"group", "a.grp"},           {"version", "a.version"},
    {"last_seen", "a.last_seen"}, {"registered", "a.registered"},
    {"detected", "a.detected"},   {"sigs_version", "a.sigs_version"},
    {"status", "status"},
};
const SortColumn kDetectionSorts[] = {
    {"time", "d.time"}, {"threat", "d.threat"}, {"state", "d.state"},
    {"group", "d.grp"}, {"id", "d.id"},
};

// Scans the table in order and returns the first match; N is deduced from the array.
template <size_t N> const char* sort_sql(const SortColumn (&table)[N], const std::string& name)
{
    for (const SortColumn& c : table) {
        if (name == c.name)
            return c.sql;
    }
    return nullptr;
}

} // namespace

extern const char* const kStatuses[kStatusCount];
// add_agent_filters accepts a state filter only if it is one of these names.
const char* const kStatuses[kStatusCount] = {
    "uninstalled",  "stopped",        "stale",       "offline",        "paused",
    "realtime_off", "old_signatures", "old_program", "no_recent_scan", "protected"};

const char* agent_sort_sql(const std::string& name)
{
    return sort_sql(kAgentSorts, name);
}

const char* detection_sort_sql(const std::string& name)
{
    return sort_sql(kDetectionSorts, name);
}

// LIKE text matching `part` anywhere, its own % _ \ taken literally.
std::string like_anywhere(const std::string& part)
{
    // For example, "50%_off" becomes "%50\%\_off%". The result only works with ESCAPE '\', which
    // add_agent_filters appends.
    std::string out = "%";
    for (char c : part) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "%";
}

bool add_agent_filters(Sql* q, const AgentQuery& f, const char* like)
{
    add_scope(q, f.groups, "a.grp");
    if (!f.q.empty()) {
        std::string part = like_anywhere(f.q);
        // The search text matches either the hostname or the id, and `like` is put in exactly as
        // given.
        q->add(" AND (a.hostname ").add(like).add(" ").str(part);
        q->add(" ESCAPE '\\' OR a.id ").add(like).add(" ").str(part).add(" ESCAPE '\\')");
    }
    if (!f.group.empty())
        q->add(" AND a.grp = ").str(f.group);
    if (!f.version.empty())
        q->add(" AND a.version = ").str(f.version);
    // Returns false for an unknown state so the caller can reject it, but any clauses added before
    // that point stay in q.
    if (f.state.empty())
        return true;
    if (f.state == "online") {
        q->add(" AND status NOT IN ('uninstalled', 'stopped', 'stale', 'offline')");
        return true;
    }
    if (f.state == "unprotected") {
        q->add(" AND status != 'protected'");
        return true;
    }
    for (const char* st : kStatuses) {
        if (f.state == st) {
            q->add(" AND status = ").str(f.state);
            return true;
        }
    }
    return false;
}

extern const char kCommandState[];
// The text ends at "c.expires <= ", so the caller must append the time and close the expression.
const char kCommandState[] =
    // The same rule as command_state.
    "(CASE WHEN c.acked IS NOT NULL THEN (CASE WHEN c.outcome = '' THEN 'acknowledged'"
    " ELSE c.outcome END) WHEN c.cancelled IS NOT NULL THEN 'cancelled'"
    " WHEN c.once != 0 THEN 'sent' WHEN c.expires <= ";

int scope_rank(const std::string& scope)
{
    // agent ranks 2, group ranks 1, and any other scope ranks 0.
    return scope == "agent" ? 2 : scope == "group" ? 1 : 0;
}

// The policies in force for agent `id` of `group`: one per key, the most
// specific scope winning.
// The precedence of policies: one per key, the most specific scope (agent,
// then group, then all) winning; each with the scope and target it came
// from, in key order.
void policies_pick(const std::vector<const std::vector<PolicyRow>*>& candidates,
                   std::vector<PolicyRow>* out)
{
    std::map<std::string, const PolicyRow*> best;
    for (const std::vector<PolicyRow>* rows : candidates) {
        for (const PolicyRow& p : *rows) {
            auto it = best.find(p.key);
            // The strict < keeps the first row seen when two ranks are equal. The output comes out
            // in key order from std::map, copied out of the candidate vectors.
            if (it == best.end() || scope_rank(it->second->scope) < scope_rank(p.scope))
                best[p.key] = &p;
        }
    }
    for (auto& kv : best)
        out->push_back(*kv.second);
}

void clear_out(HeartbeatOut* out)
{
    out->policies.clear();
    out->commands.clear();
    out->command_ids.clear();
    out->allow_list_version = 0;
}

std::string command_state(long long acked, const std::string& outcome, bool cancelled, bool once,
                          long long expires, long long delivered, long long now)
{
    // The order matters: for example, an unacknowledged once-command is "sent" even after it has
    // expired, and acknowledgement beats cancellation.
    if (acked != 0)
        return outcome.empty() ? "acknowledged" : outcome;
    if (cancelled)
        return "cancelled";
    if (once)
        return "sent";
    if (expires <= now)
        return "expired";
    return delivered != 0 ? "sent" : "pending";
}

// "FROM (the agents with their status) a": the status is a column there,
// worked out only for the rows a filter, sort or answer needs it on.
void add_agents_from(Sql* q, const FleetNewest& newest, long long now)
{
    // Keeping the alias `a` lets filters use both a.* columns and `status`.
    q->add(" FROM (SELECT a.*, ");
    add_status(q, newest, now);
    q->add(" AS status FROM agents a) a");
}

void add_detection_filters(Sql* q, const DetectionQuery& f)
{
    add_scope(q, f.groups, "d.grp");
    // A value of 0 or below leaves that end open; `to` itself is excluded.
    if (f.from > 0)
        q->add(" AND d.time >= ").num(f.from);
    if (f.to > 0)
        q->add(" AND d.time < ").num(f.to);
    if (!f.group.empty())
        q->add(" AND d.grp = ").str(f.group);
    if (!f.threat.empty())
        q->add(" AND d.threat = ").str(f.threat);
    if (!f.state.empty())
        q->add(" AND d.state = ").str(f.state);
    if (!f.agent.empty())
        q->add(" AND d.agent_id = ").str(f.agent);
}

const char kAllowColumns[] =
    "id, sha256, scope, grp, agent_id, note, created_by, created_at, expires_at";

Sql allow_insert(const AllowRow& a)
{
    Sql q;
    q.add("INSERT INTO allow_list(sha256, scope, grp, agent_id, note, created_by, created_at,"
          " expires_at) VALUES(");
    q.str(a.sha256).add(", ").str(a.scope).add(", ").str(a.group).add(", ").str(a.agent_id);
    q.add(", ").str(a.note).add(", ").str(a.created_by).add(", ").num(a.created_at).add(", ");
    q.num(a.expires_at);
    // Adding an existing (sha256, scope, grp, agent_id) updates the row in place, and RETURNING
    // gives its id both when it is new and when it is updated.
    q.add(") ON CONFLICT(sha256, scope, grp, agent_id) DO UPDATE SET note = excluded.note,"
          " created_by = excluded.created_by, created_at = excluded.created_at,"
          " expires_at = excluded.expires_at RETURNING id");
    return q;
}

Sql allow_for_agent(const std::string& agent_id, long long now, long long limit)
{
    // One row per digest: never expiring when any of its entries never
    // does, else the latest expiry.
    Sql q;
    // For example, live entries expiring at 0 and 500 give 0, while 300 and 500 give 500. If the
    // agent is unknown, the grp subquery yields NULL, so no group entry matches.
    q.add("SELECT sha256, CASE WHEN min(expires_at) = 0 THEN 0 ELSE max(expires_at) END,"
          " max(id) FROM allow_list WHERE (expires_at = 0 OR expires_at > ");
    q.num(now).add(") AND (scope = 'all' OR (scope = 'agent' AND agent_id = ").str(agent_id);
    q.add(") OR (scope = 'group' AND grp = (SELECT grp FROM agents WHERE id = ").str(agent_id);
    // The digests of the newest entries come first, and at most `limit` of them are returned.
    q.add("))) GROUP BY sha256 ORDER BY max(id) DESC LIMIT ").num(limit);
    return q;
}

static void add_in(Sql* q, const std::vector<std::string>& values)
{
    q->add(" IN (");
    for (size_t i = 0; i < values.size(); i++) {
        if (i > 0)
            q->add(", ");
        q->str(values[i]);
    }
    q->add(")");
}

void add_allow_filters(Sql* q, const AllowQuery& f)
{
    if (!f.groups.empty()) {
        // Entries for "all" are always visible; group and agent entries show only within the
        // caller's groups.
        q->add(" AND (scope = 'all' OR (scope = 'group' AND grp");
        add_in(q, f.groups);
        q->add(") OR (scope = 'agent' AND agent_id IN (SELECT id FROM agents WHERE grp");
        add_in(q, f.groups);
        q->add(")))");
    }
    if (!f.scope.empty())
        q->add(" AND scope = ").str(f.scope);
    if (!f.group.empty())
        q->add(" AND grp = ").str(f.group);
    if (!f.agent.empty())
        q->add(" AND agent_id = ").str(f.agent);
    if (!f.sha256.empty())
        q->add(" AND sha256 = ").str(f.sha256);
    // A value of 1 keeps only expired entries and 0 only live ones; any other value applies no
    // expiry filter.
    if (f.expired == 1)
        q->add(" AND expires_at <> 0 AND expires_at <= ").num(f.now);
    else if (f.expired == 0)
        q->add(" AND (expires_at = 0 OR expires_at > ").num(f.now).add(")");
}

Sql detection_resolve(const std::vector<std::string>& groups, long long id, const std::string& by,
                      const std::string& note, long long now)
{
    Sql q;
    q.add("UPDATE detections SET state = 'resolved', state_by = ").str(by);
    q.add(", state_at = ").num(now).add(", note = ").str(note);
    q.add(" WHERE id = ").num(id);
    // The group limit means an id outside the caller's groups updates no row.
    add_scope(&q, groups, "grp");
    return q;
}

} // namespace store_sql
