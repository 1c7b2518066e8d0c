/*
 * Serves the console's fleet API: the overview, agent lists and detail, bulk moves and commands,
 * agent removal, detection lists and bulk state changes, command lists, queueing and cancelling,
 * and webhooks. Each handler bounds its query or body through the shared console helpers, asks the
 * store for rows limited to the caller's groups, turns rows into JSON documents and writes an
 * audit row for the changes it makes. fleet_newest supplies the newest program and signature
 * versions that the overview, the agent list and the agent detail pass to the store. kFleetRoutes
 * ties each method and path to a handler and the least role listed for it.
 */
#include "console_fleet.h"

#include "console_json.h"
#include "crypto.h"
#include "rules.h"
#include "webhooks.h"

#include "cloud/commands.h"
#include "cloud/fleet.h"
#include "cloud/manifest.h"
#include "cloud/policy.h"

#include <set>

// Bounds of what a request may ask for.
static const long long kOffsetMax = 1000000; // deep pages cost a scan of what they skip
static const size_t kBulkMax = 1000;         // ids in one bulk request
static const size_t kIdMax = 64;             // an agent id (32 hex digits today)
static const size_t kFilterMax = 256;        // a text filter
static const size_t kNoteMax = 1000;
static const size_t kGroupMax = 63; // as the admin command's groups
// A command expires a week after it is queued unless the request sets expires, which may reach a
// year at most.
static const long long kCommandExpiresDefault = 7 * 86400;
static const long long kCommandExpiresMax = 365 * 86400;
// Agents unseen this long are left out of a command for a group or all (as
// the admin command's default expiry).
static const long long kCommandSeenDays = 30;
// The overview counts detections per day over this many days, today included.
static const int kOverviewDays = 30;
// The overview lists at most this many agents needing attention.
static const long long kAttentionMax = 20;
// The next three bound the sections of one agent's page; their totals still count every row.
static const long long kAgentDetectionsShown = 50;
static const long long kAgentReportsShown = 20;
static const long long kAgentCommandsShown = 50;
// Adding a webhook is refused with 409 once this many exist.
static const size_t kWebhooksMax = 20;

// An optional text member: true when absent or valid, false with the
// refusal when present and not valid.
static bool optional_text(const Json& body, const char* key, size_t max, std::string* out,
                          ConsoleAnswer* refusal)
{
    bool present = false;
    // Required members pass nullptr for this flag; here a flag is passed and its value is never
    // read.
    return console_text(body, key, max, &present, out, refusal);
}

// page and per_page, and no deeper than the store is asked to skip.
static bool read_paging(const ConsoleRequest& req, ConsolePage* p, ConsoleAnswer* refusal)
{
    if (!console_paging(req, p, refusal))
        return false;
    // The offset is the one console_paging worked out; anything past kOffsetMax is refused instead
    // of being handed to the store.
    if (p->offset() > kOffsetMax) {
        *refusal = console_error(400, "the page is too deep: narrow the filters");
        return false;
    }
    return true;
}

// A text filter from the query ("" when absent); false when too long.
static bool read_filter(const ConsoleRequest& req, const char* key, std::string* out,
                        ConsoleAnswer* refusal)
{
    const std::string* v = console_query(req, key);
    // An absent filter leaves *out as it was, the empty default of the query structs used here.
    if (v == nullptr)
        return true;
    // The bound is in bytes: 256 passes, 257 is refused.
    if (v->size() > kFilterMax) {
        *refusal = console_error(400, std::string(key) + " is longer than " +
                                          std::to_string(kFilterMax) + " bytes");
        return false;
    }
    *out = *v;
    return true;
}

// sort=field or -field, checked by `ok`.
static bool read_sort(const ConsoleRequest& req, bool (*ok)(const std::string&), std::string* field,
                      bool* descending, ConsoleAnswer* refusal)
{
    const std::string* v = console_query(req, "sort");
    if (v == nullptr)
        return true;
    std::string f = *v;
    // A leading '-' asks for descending order: "-name" gives field "name" with descending true,
    // "name" gives ascending.
    bool desc = !f.empty() && f[0] == '-';
    if (desc)
        f.erase(0, 1);
    // A bare "-" or an empty value leaves an empty field for `ok` to judge.
    if (!ok(f)) {
        *refusal = console_error(400, "cannot sort by that field");
        return false;
    }
    *field = f;
    *descending = desc;
    return true;
}

// One of `words` (a null-ended list), or "".
static bool one_of(const std::string& v, const char* const* words)
{
    // Walks until the nullptr entry, so every list given here must end with one.
    for (; *words != nullptr; words++) {
        if (v == *words)
            return true;
    }
    // An empty value, as an absent filter leaves it, is always accepted.
    return v.empty();
}

static Json list_doc(long long total, const ConsolePage& p, Json items)
{
    // total counts every match, while items holds only this page.
    return Json{{"total", total}, {"page", p.page}, {"per_page", p.per_page}, {"items", items}};
}

// Whether the agent runs the command `name` (its own list decides);
// *names gets the names for a refusal. `name` has no NUL: the body's text
// was checked for control characters.
static bool command_known(const std::string& name, std::string* names)
{
    // The loop only builds the comma-separated names for the refusal text; *names is appended to,
    // so callers pass an empty string.
    for (const RemoteCommandName& c : TG_REMOTE_COMMANDS) {
        *names += names->empty() ? "" : ", ";
        *names += c.name;
    }
    // The answer comes from fleet_command_known, not from the loop above.
    return fleet_command_known(name.c_str());
}

// "ids": 1 to kBulkMax agent ids, repeats taken once.
static bool body_agent_ids(const Json& body, std::vector<std::string>* out, ConsoleAnswer* refusal)
{
    std::vector<std::string> ids;
    // console_text_list bounds the count to kBulkMax and each id to kIdMax bytes.
    if (!console_text_list(body, "ids", kBulkMax, kIdMax, nullptr, &ids, refusal))
        return false;
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        // Empty ids are dropped and repeats kept once, in the order first seen: ["a", "", "a",
        // "b"] yields ["a", "b"].
        if (!id.empty() && seen.insert(id).second)
            out->push_back(id);
    }
    // Dropping empties can leave nothing, as for [""], which is refused like an absent list.
    if (out->empty()) {
        *refusal = console_error(400, "ids takes 1 to " + std::to_string(kBulkMax) + " agent ids");
        return false;
    }
    return true;
}

// "ids": 1 to kBulkMax detection ids (positive whole numbers).
static bool body_detection_ids(const Json& body, std::vector<long long>* out,
                               ConsoleAnswer* refusal)
{
    auto it = body.find("ids");
    // The array must hold 1 to kBulkMax entries; when it is absent, ok is false and the loop never
    // dereferences `it`.
    bool ok = it != body.end() && it->is_array() && !it->empty() && it->size() <= kBulkMax;
    std::set<long long> seen;
    // The loop stops at the first bad entry; *out may then hold the earlier ids, but false is
    // returned.
    for (size_t i = 0; ok && i < it->size(); i++) {
        const Json& v = (*it)[i];
        // Only positive whole numbers pass: 0, -3, 2.5 or "7" refuse the whole request.
        ok = v.is_number_integer() && v.get<long long>() > 0;
        if (ok && seen.insert(v.get<long long>()).second)
            out->push_back(v.get<long long>());
    }
    if (!ok)
        *refusal = console_error(400, "ids takes 1 to " + std::to_string(kBulkMax) +
                                          " detection ids (numbers)");
    return ok;
}

StoreResult fleet_newest(Store* s, FleetNewest* out)
{
    std::string text;
    // The stored manifest is read first; a missing one is no error.
    StoreResult r = store_file_get(s, "manifest.json", &text);
    if (r != STORE_OK && r != STORE_NOT_FOUND)
        return r;
    if (r == STORE_OK) {
        Manifest m;
        // A manifest that does not parse is treated as if absent.
        if (manifest_parse(text.data(), text.size(), &m)) {
            out->version = m.version;
            out->sigs_version = m.sigs_version;
        }
    }
    // With both parts from the manifest the agents are not asked.
    if (!out->version.empty() && out->sigs_version > 0)
        return STORE_OK;
    // Nothing published (or only part): the newest the agents report.
    // An agent's report is taken as it is; one that claims a far newer
    // version only makes the others look old.
    std::vector<std::string> versions;
    long long sigs = 0;
    r = store_agents_versions(s, &versions, &sigs);
    if (r != STORE_OK)
        return r;
    // Only missing parts are filled: a manifest with a version but no sigs_version keeps its
    // version and takes the signature version the store reports from the agents.
    if (out->sigs_version <= 0)
        out->sigs_version = sigs;
    if (out->version.empty()) {
        for (const std::string& v : versions) {
            // The first reported version starts the search and any that version_newer ranks above
            // it replaces it, so the result is the newest reported.
            if (out->version.empty() || version_newer(v.c_str(), out->version.c_str()))
                out->version = v;
        }
    }
    return STORE_OK;
}

// true, false, or null when the agent did not report it.
static Json flag_doc(int v)
{
    // -1 gives null, 0 gives false, any positive value true.
    return v < 0 ? Json(nullptr) : Json(v != 0);
}

static Json agent_doc(const FleetAgent& a)
{
    const AgentRow& g = a.row;
    return Json{{"id", g.id},
                {"hostname", g.hostname},
                {"group", g.group},
                {"version", g.version},
                {"sigs_version", g.sigs_version},
                {"registered", g.registered},
                {"last_seen", g.last_seen},
                {"status", a.status},
                {"stopped", g.stopped},
                {"stopped_at", g.stopped_at},
                {"last_quick", g.last_quick},
                {"last_full", g.last_full},
                {"scanned", g.scanned},
                {"detected", g.detected},
                {"heartbeats", g.heartbeats},
                {"realtime", flag_doc(g.realtime)},
                {"paused", flag_doc(g.paused)}};
}

static Json detection_doc(const FleetDetection& d)
{
    return Json{{"id", d.row.id},          {"time", d.row.time},
                {"agent", d.row.agent_id}, {"hostname", d.row.hostname},
                {"group", d.group},        {"threat", d.row.threat},
                {"path", d.row.path},      {"state", d.state},
                {"state_by", d.state_by},  {"state_at", d.state_at},
                {"note", d.note},          {"sha256", d.row.sha256},
                {"rule", d.row.rule}};
}

static Json command_doc(const CommandRow& c)
{
    return Json{{"id", c.id},
                {"agent", c.agent_id},
                {"hostname", c.hostname},
                {"name", c.name},
                {"state", c.state},
                {"queued", c.queued},
                {"delivered", c.delivered},
                {"acked", c.acked},
                {"expires", c.expires},
                {"text", c.text}};
}

static Json pairs_doc(const std::vector<std::pair<std::string, long long>>& v, const char* key)
{
    // Each pair becomes one object: ("online", 5) with key "status" gives {"status": "online",
    // "count": 5}.
    Json out = Json::array();
    for (const auto& p : v)
        out.push_back(Json{{key, p.first}, {"count", p.second}});
    return out;
}

// ---- overview ----

static ConsoleAnswer overview(Store* s, const Caller& caller, const ConsoleRequest& req,
                              const std::vector<std::string>&)
{
    FleetNewest newest;
    // Each store step runs only when the one before succeeded, and the first failure is answered
    // once below.
    StoreResult r = fleet_newest(s, &newest);
    FleetOverview o;
    if (r == STORE_OK)
        r = store_fleet_overview(s, caller.groups, newest, req.now, kOverviewDays, &o);
    std::vector<AttentionRow> attention;
    if (r == STORE_OK)
        r = store_fleet_attention(s, caller.groups, newest, req.now, kAttentionMax, &attention);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json days = Json::array();
    // first is the start, in whole 86400-second days, of the oldest day in the window: with now in
    // day 20000 and 30 days, first is 19971 * 86400, and entry i is labelled first plus i days,
    // ending on today.
    long long first = (req.now / 86400 - (kOverviewDays - 1)) * 86400;
    for (size_t i = 0; i < o.per_day.size(); i++)
        days.push_back(
            Json{{"day", first + static_cast<long long>(i) * 86400}, {"count", o.per_day[i]}});
    Json need = Json::array();
    for (const AttentionRow& a : attention) {
        Json d = agent_doc(a.agent);
        // Each agent needing attention carries its count of new detections beside the usual agent
        // fields.
        d["new_detections"] = a.new_detections;
        need.push_back(d);
    }
    return console_reply(
        Json{{"protected", o.protected_now},
             {"total", o.total},
             {"newest", {{"version", newest.version}, {"sigs_version", newest.sigs_version}}},
             {"by_status", pairs_doc(o.by_status, "status")},
             {"stopped", pairs_doc(o.stopped, "reason")},
             {"detections_per_day", days},
             {"versions", pairs_doc(o.versions, "version")},
             {"attention", need}});
}

// ---- agents ----

static ConsoleAnswer agents_list(Store* s, const Caller& caller, const ConsoleRequest& req,
                                 const std::vector<std::string>&)
{
    AgentQuery q;
    // The caller's groups go into the query so the store limits rows to them.
    q.groups = caller.groups;
    ConsolePage p;
    ConsoleAnswer refusal;
    // The checks stop at the first failure and its refusal is answered.
    if (!read_paging(req, &p, &refusal) || !read_filter(req, "q", &q.q, &refusal) ||
        !read_filter(req, "group", &q.group, &refusal) ||
        !read_filter(req, "version", &q.version, &refusal) ||
        !read_filter(req, "state", &q.state, &refusal) ||
        !read_sort(req, store_agent_sort_ok, &q.sort, &q.descending, &refusal))
        return refusal;
    // The list ends in nullptr for one_of; an absent state filter passes as empty.
    static const char* const kStates[] = {
        "online",         "unprotected", "uninstalled",  "stopped",        "stale",
        "offline",        "paused",      "realtime_off", "old_signatures", "old_program",
        "no_recent_scan", "protected",   nullptr};
    if (!one_of(q.state, kStates))
        return console_error(400, "unknown state");
    // The store gets the offset and limit of this page and reports the total of all matches.
    q.offset = p.offset();
    q.limit = p.per_page;
    FleetNewest newest;
    // The newest versions and the request time are passed to the store with the query.
    StoreResult r = fleet_newest(s, &newest);
    long long total = 0;
    std::vector<FleetAgent> rows;
    if (r == STORE_OK)
        r = store_agent_page(s, q, newest, req.now, &total, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json items = Json::array();
    for (const FleetAgent& a : rows)
        items.push_back(agent_doc(a));
    return console_reply(list_doc(total, p, items));
}

static ConsoleAnswer agent_one(Store* s, const Caller& caller, const ConsoleRequest& req,
                               const std::vector<std::string>& params)
{
    const std::string& id = params.at(0);
    // An empty or overlong id is answered as an unknown agent without asking the store.
    if (id.empty() || id.size() > kIdMax)
        return console_error(404, "no such agent");
    FleetNewest newest;
    StoreResult r = fleet_newest(s, &newest);
    FleetAgent a;
    if (r == STORE_OK)
        r = store_agent_get(s, caller.groups, id, newest, req.now, &a);
    // Checked before the chain goes on, so a missing agent gives 404 rather than a store failure.
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such agent");
    std::vector<PolicyRow> policies;
    // The agent's group, read from the row just fetched, is passed with its id to find the
    // policies that apply.
    if (r == STORE_OK)
        r = store_agent_policies(s, id, a.row.group, &policies);
    DetectionQuery dq;
    dq.groups = caller.groups;
    dq.agent = id;
    // Only the first kAgentDetectionsShown rows come back, while detections_total counts all of
    // them.
    dq.limit = kAgentDetectionsShown;
    long long detections_total = 0;
    std::vector<FleetDetection> detections;
    if (r == STORE_OK)
        r = store_detection_page(s, dq, &detections_total, &detections);
    std::vector<BugReportRow> reports;
    if (r == STORE_OK)
        r = store_agent_bug_reports(s, id, kAgentReportsShown, &reports);
    CommandQuery cq;
    cq.groups = caller.groups;
    cq.agent = id;
    cq.limit = kAgentCommandsShown;
    long long commands_total = 0;
    std::vector<CommandRow> commands;
    if (r == STORE_OK)
        r = store_command_page(s, cq, req.now, &commands_total, &commands);
    std::vector<HistoryRow> history;
    // History covers the last kFleetHistorySeconds up to the request time.
    if (r == STORE_OK)
        r = store_agent_history(s, id, req.now - kFleetHistorySeconds, &history);
    // Any failure in the chain above is answered here, once.
    if (r != STORE_OK)
        return console_store_failure(s, r);

    // Every policy the agent knows, with where its value comes from; one
    // the server does not set is the agent's own setting ("default").
    Json policy = Json::array();
    size_t count = 0;
    const PolicyInfo* table = policy_table(&count);
    // The policy table drives the output: each entry appears once, with a null value and origin
    // "default" unless a stored row matches its key.
    for (size_t i = 0; i < count; i++) {
        Json entry{{"key", table[i].key}, {"value", nullptr}, {"origin", "default"}};
        // When several rows share a key, the last one in the list wins, since each overwrites the
        // entry.
        for (const PolicyRow& p : policies) {
            if (p.key != table[i].key)
                continue;
            // The stored value is parsed without exceptions; text that does not parse is sent as a
            // string, so "5" becomes 5 and "abc" stays "abc".
            Json v = Json::parse(p.value, nullptr, false);
            entry["value"] = v.is_discarded() ? Json(p.value) : v;
            entry["origin"] = p.scope;
        }
        policy.push_back(entry);
    }
    Json d = Json::array();
    for (const FleetDetection& x : detections)
        d.push_back(detection_doc(x));
    Json b = Json::array();
    for (const BugReportRow& x : reports)
        b.push_back(Json{{"id", x.id},
                         {"time", x.time},
                         {"platform", x.platform},
                         {"version", x.version},
                         {"mode", x.mode},
                         {"description", x.description}});
    Json c = Json::array();
    for (const CommandRow& x : commands)
        c.push_back(command_doc(x));
    Json h = Json::array();
    for (const HistoryRow& x : history)
        h.push_back(Json{{"time", x.time},
                         {"version", x.version},
                         {"sigs_version", x.sigs_version},
                         {"stopped", x.stopped},
                         {"scanned", x.scanned},
                         {"detected", x.detected},
                         {"realtime", flag_doc(x.realtime)},
                         {"paused", flag_doc(x.paused)}});
    // Setting "heartbeats" below replaces agent_doc's heartbeat count with the history list.
    Json doc = agent_doc(a);
    doc["policy"] = policy;
    doc["detections"] = Json{{"total", detections_total}, {"items", d}};
    doc["bug_reports"] = b;
    doc["commands"] = Json{{"total", commands_total}, {"items", c}};
    doc["heartbeats"] = h;
    return console_reply(doc);
}

static ConsoleAnswer agents_bulk(Store* s, const Caller& caller, const ConsoleRequest& req,
                                 const std::vector<std::string>&)
{
    Json doc;
    ConsoleAnswer refusal;
    // Only these four members are accepted in the body.
    if (!console_body(req, {"ids", "action", "group", "command"}, &doc, &refusal))
        return refusal;
    std::vector<std::string> ids;
    std::string action;
    // ids and action are required whatever the action.
    if (!body_agent_ids(doc, &ids, &refusal) ||
        !console_text(doc, "action", 16, nullptr, &action, &refusal))
        return refusal;
    Json after{{"ids", ids}};
    if (action == "move") {
        // The route needs only Operator, so moving checks for Admin here.
        if (caller.role < Role::Admin)
            return console_error(403, "moving agents takes an admin");
        std::string group;
        if (!console_text(doc, "group", kGroupMax, nullptr, &group, &refusal))
            return refusal;
        if (!group_name_ok(group))
            return console_error(400, "group takes a name of 1 to 63 bytes without control "
                                      "characters");
        // A caller limited to groups moves agents only into one of them.
        if (!caller_sees_group(caller, group))
            return console_error(403, "that group is outside yours");
        std::vector<std::string> moved;
        // The store gets the caller's groups and reports in moved the ids it moved; nothing is
        // audited when none moved.
        StoreResult r = store_agents_move(s, caller.groups, ids, group, &moved);
        if (r != STORE_OK)
            return console_store_failure(s, r);
        after = Json{{"group", group}, {"ids", moved}};
        if (!moved.empty())
            console_audit(s, caller, req.now, "agents.move", "group:" + group, "",
                          console_dump(after));
        return console_reply(Json{{"ok", true}, {"moved", moved.size()}, {"ids", moved}});
    }
    if (action != "command")
        return console_error(400, "action takes \"move\" or \"command\"");
    std::string name, names;
    if (!console_text(doc, "command", 64, nullptr, &name, &refusal))
        return refusal;
    if (!command_known(name, &names))
        return console_error(400, "command takes one of " + names);
    std::vector<std::string> queued_for;
    for (const std::string& id : ids) {
        // Only the caller's agents; one outside its groups is as if absent.
        FleetNewest none;
        FleetAgent a;
        StoreResult r = store_agent_get(s, caller.groups, id, none, req.now, &a);
        // Agents unknown or outside the caller's groups are skipped without an error.
        if (r == STORE_NOT_FOUND)
            continue;
        int queued = 0;
        if (r == STORE_OK)
            r = store_queue_command(s, name, "agent", id, req.now, req.now + kCommandExpiresDefault,
                                    &queued);
        // An agent gone between lookup and queueing is skipped too.
        if (r == STORE_NOT_FOUND)
            continue;
        // A store failure ends the loop; commands queued before it stay queued, and no audit row
        // is written for them.
        if (r != STORE_OK)
            return console_store_failure(s, r);
        // Only agents for which the store reports a queued command are listed and audited.
        if (queued > 0)
            queued_for.push_back(id);
    }
    // One audit row covers the whole batch.
    if (!queued_for.empty())
        console_audit(s, caller, req.now, "command.queue", "agents:" + name, "",
                      console_dump(Json{{"name", name}, {"ids", queued_for}}));
    return console_reply(Json{{"ok", true}, {"queued", queued_for.size()}, {"ids", queued_for}});
}

static ConsoleAnswer agent_delete(Store* s, const Caller& caller, const ConsoleRequest& req,
                                  const std::vector<std::string>& params)
{
    const std::string& id = params.at(0);
    if (id.empty() || id.size() > kIdMax)
        return console_error(404, "no such agent");
    FleetNewest none;
    FleetAgent a;
    // The lookup checks that the caller may see the agent and keeps its hostname and group for the
    // audit row.
    StoreResult r = store_agent_get(s, caller.groups, id, none, req.now, &a);
    if (r == STORE_OK)
        r = store_remove_agent(s, id);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such agent");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // The audit's before holds the removed agent's hostname and group; after is empty.
    console_audit(s, caller, req.now, "agent.remove", "agent:" + id,
                  console_dump(Json{{"hostname", a.row.hostname}, {"group", a.row.group}}), "");
    return console_reply(Json{{"ok", true}});
}

// ---- detections ----

static bool detection_state_ok(const std::string& st)
{
    // Exactly these three states are accepted, in filters and in changes alike.
    return st == "new" || st == "acknowledged" || st == "resolved";
}

static ConsoleAnswer detections_list(Store* s, const Caller& caller, const ConsoleRequest& req,
                                     const std::vector<std::string>&)
{
    DetectionQuery q;
    q.groups = caller.groups;
    ConsolePage p;
    ConsoleAnswer refusal;
    if (!read_paging(req, &p, &refusal) || !read_filter(req, "group", &q.group, &refusal) ||
        !read_filter(req, "threat", &q.threat, &refusal) ||
        !read_filter(req, "state", &q.state, &refusal) ||
        !read_filter(req, "agent", &q.agent, &refusal) ||
        !console_query_number(req, "from", 0, 1LL << 40, &q.from, &refusal) ||
        !console_query_number(req, "to", 0, 1LL << 40, &q.to, &refusal) ||
        !read_sort(req, store_detection_sort_ok, &q.sort, &q.descending, &refusal))
        return refusal;
    if (!q.state.empty() && !detection_state_ok(q.state))
        return console_error(400, "state takes new, acknowledged or resolved");

    // Only an absent sort flips the order; "sort=time" style values stay ascending as read_sort
    // set them.
    if (console_query(req, "sort") == nullptr)
        q.descending = true; // newest first
    q.offset = p.offset();
    q.limit = p.per_page;
    long long total = 0;
    std::vector<FleetDetection> rows;
    StoreResult r = store_detection_page(s, q, &total, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json items = Json::array();
    for (const FleetDetection& d : rows)
        items.push_back(detection_doc(d));
    return console_reply(list_doc(total, p, items));
}

static ConsoleAnswer detections_bulk(Store* s, const Caller& caller, const ConsoleRequest& req,
                                     const std::vector<std::string>&)
{
    Json doc;
    ConsoleAnswer refusal;
    if (!console_body(req, {"ids", "state", "note"}, &doc, &refusal))
        return refusal;
    std::vector<long long> ids;
    std::string state, note;
    if (!body_detection_ids(doc, &ids, &refusal) ||
        !console_text(doc, "state", 16, nullptr, &state, &refusal) ||
        !optional_text(doc, "note", kNoteMax, &note, &refusal))
        return refusal;
    if (!detection_state_ok(state))
        return console_error(400, "state takes new, acknowledged or resolved");
    std::vector<long long> changed;
    // The caller's groups bound which ids change; the name, note and time go with the new state,
    // and changed lists only the ids the store updated.
    StoreResult r = store_detections_set_state(s, caller.groups, ids, state, caller.name, note,
                                               req.now, &changed);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // Nothing is audited when no detection changed.
    if (!changed.empty())
        console_audit(s, caller, req.now, "detections.state", "detections:" + state, "",
                      console_dump(Json{{"ids", changed}, {"state", state}, {"note", note}}));
    return console_reply(Json{{"ok", true}, {"changed", changed.size()}, {"ids", changed}});
}

// ---- commands ----

static ConsoleAnswer commands_list(Store* s, const Caller& caller, const ConsoleRequest& req,
                                   const std::vector<std::string>&)
{
    CommandQuery q;
    q.groups = caller.groups;
    ConsolePage p;
    ConsoleAnswer refusal;
    if (!read_paging(req, &p, &refusal) || !read_filter(req, "agent", &q.agent, &refusal) ||
        !read_filter(req, "state", &q.state, &refusal))
        return refusal;
    // Ends in nullptr for one_of; an absent state filter passes as empty.
    static const char* const kStates[] = {"pending", "sent",    "acknowledged", "done",
                                          "failed",  "expired", "cancelled",    nullptr};
    if (!one_of(q.state, kStates))
        return console_error(400, "state takes pending, sent, acknowledged, done, failed, "
                                  "expired or cancelled");
    q.offset = p.offset();
    q.limit = p.per_page;
    long long total = 0;
    std::vector<CommandRow> rows;
    StoreResult r = store_command_page(s, q, req.now, &total, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json items = Json::array();
    for (const CommandRow& c : rows)
        items.push_back(command_doc(c));
    return console_reply(list_doc(total, p, items));
}

static ConsoleAnswer commands_queue(Store* s, const Caller& caller, const ConsoleRequest& req,
                                    const std::vector<std::string>&)
{
    Json doc;
    ConsoleAnswer refusal;
    if (!console_body(req, {"name", "scope", "target", "expires"}, &doc, &refusal))
        return refusal;
    std::string name, names, scope, target;
    if (!console_text(doc, "name", 64, nullptr, &name, &refusal) ||
        !console_text(doc, "scope", 16, nullptr, &scope, &refusal) ||
        !optional_text(doc, "target", kIdMax, &target, &refusal))
        return refusal;
    if (!command_known(name, &names))
        return console_error(400, "name takes one of " + names);
    if (scope != "agent" && scope != "group" && scope != "all")
        return console_error(400, "scope takes agent, group or all");
    // "all" takes no target, "agent" and "group" need one: "all" with "x" is refused, as is
    // "group" with none.
    if ((scope == "all") != target.empty())
        return console_error(400, "target takes the agent id or the group (none for all)");
    long long expires = kCommandExpiresDefault;
    auto e = doc.find("expires");
    if (e != doc.end()) {
        // expires counts seconds from now: 3600 makes the command expire an hour after queueing;
        // under 60, over a year or not a whole number is refused.
        if (!e->is_number_integer() || e->get<long long>() < 60 ||
            e->get<long long>() > kCommandExpiresMax)
            return console_error(400, "expires takes 60 to " + std::to_string(kCommandExpiresMax) +
                                          " seconds");
        expires = e->get<long long>();
    }
    // A caller limited to groups may not reach every agent at once.
    if (scope == "all" && !caller.groups.empty())
        return console_error(403, "a caller limited to groups queues for its groups");
    if (scope == "group" && !caller_sees_group(caller, target))
        return console_error(403, "that group is outside yours");
    // An agent target must exist within the caller's groups before anything is queued.
    if (scope == "agent") {
        FleetNewest none;
        FleetAgent a;
        StoreResult r = store_agent_get(s, caller.groups, target, none, req.now, &a);
        if (r == STORE_NOT_FOUND)
            return console_error(404, "no such agent");
        if (r != STORE_OK)
            return console_store_failure(s, r);
    }
    int queued = 0;
    // The last argument is the cut-off time: with a 30-day window, agents last seen before now
    // minus 2592000 seconds are left out.
    StoreResult r = store_queue_command(s, name, scope, target, req.now, req.now + expires, &queued,
                                        req.now - kCommandSeenDays * 86400);
    // A 404 from the store covers an agent gone between the check above and queueing.
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such agent");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // The target reads "all:NAME", "group:G NAME" or "agent:ID NAME"; the row is written even when
    // queued is 0.
    console_audit(
        s, caller, req.now, "command.queue",
        scope == "all" ? "all:" + name : scope + ":" + target + " " + name, "",
        console_dump(Json{{"name", name}, {"queued", queued}, {"expires", req.now + expires}}));
    return console_reply(Json{{"ok", true}, {"queued", queued}});
}

static ConsoleAnswer command_cancel(Store* s, const Caller& caller, const ConsoleRequest& req,
                                    const std::vector<std::string>& params)
{
    long long id = 0;
    // An id that console_path_id does not accept is answered as an unknown command.
    if (!console_path_id(params.at(0), &id))
        return console_error(404, "no such command");
    std::string group;
    bool agent_exists = false;
    StoreResult r = store_command_group(s, id, &group, &agent_exists);
    // A command for an agent outside the caller's groups (or one removed,
    // for a limited caller) is as if absent.
    if (r == STORE_OK && !caller.groups.empty() &&
        (!agent_exists || !caller_sees_group(caller, group)))
        r = STORE_NOT_FOUND;
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such command");
    if (r == STORE_OK)
        r = store_cancel_command(s, id, req.now);
    // A second not-found comes from the cancel itself and means the command exists but is no
    // longer open, hence 409 rather than 404.
    if (r == STORE_NOT_FOUND)
        return console_error(409, "the command is no longer open");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, caller, req.now, "command.cancel", "command:" + std::to_string(id));
    return console_reply(Json{{"ok", true}});
}

// ---- webhooks ----

static ConsoleAnswer webhooks_list(Store* s, const Caller& caller, const ConsoleRequest&,
                                   const std::vector<std::string>&)
{
    // Only callers not limited to groups pass, besides the Admin role the route asks.
    if (!caller.groups.empty())
        return console_error(403, "webhooks carry every group's events: an admin of all groups "
                                  "manages them");
    std::vector<WebhookRow> rows;
    StoreResult r = store_webhooks(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json items = Json::array();
    for (const WebhookRow& w : rows)
        items.push_back(Json{
            {"id", w.id}, {"url", w.url}, {"created", w.created}, {"created_by", w.created_by}});
    return console_reply(Json{{"items", items}});
}

static ConsoleAnswer webhooks_add(Store* s, const Caller& caller, const ConsoleRequest& req,
                                  const std::vector<std::string>&)
{
    if (!caller.groups.empty())
        return console_error(403, "webhooks carry every group's events: an admin of all groups "
                                  "manages them");
    Json doc;
    ConsoleAnswer refusal;
    if (!console_body(req, {"url"}, &doc, &refusal))
        return refusal;
    std::string url, why;
    // The URL is bounded to kWebhookUrlMax bytes, then webhook_url_parse decides, its reason
    // becoming the 400 text.
    if (!console_text(doc, "url", kWebhookUrlMax, nullptr, &url, &refusal))
        return refusal;
    WebhookUrl parsed;
    if (!webhook_url_parse(url, &parsed, &why))
        return console_error(400, why);
    std::vector<WebhookRow> rows;
    StoreResult r = store_webhooks(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // The count is checked before adding: with 20 stored, a 21st is refused with 409.
    if (rows.size() >= kWebhooksMax)
        return console_error(409, "at most " + std::to_string(kWebhooksMax) + " webhooks");
    WebhookRow w;
    w.url = url;
    w.secret = random_hex(32);
    w.created = req.now;
    w.created_by = caller.name;
    // An empty secret means random_hex failed, and nothing is stored.
    if (w.secret.empty())
        return console_error(500, "no random bytes");
    long long id = 0;
    r = store_webhook_add(s, w, &id);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // The audit row records the URL but not the secret.
    console_audit(s, caller, req.now, "webhook.add", "webhook:" + std::to_string(id), "",
                  console_dump(Json{{"url", url}}));
    // The secret is shown this once.
    return console_reply(Json{{"ok", true}, {"id", id}, {"url", url}, {"secret", w.secret}});
}

static ConsoleAnswer webhooks_remove(Store* s, const Caller& caller, const ConsoleRequest& req,
                                     const std::vector<std::string>& params)
{
    if (!caller.groups.empty())
        return console_error(403, "webhooks carry every group's events: an admin of all groups "
                                  "manages them");
    long long id = 0;
    if (!console_path_id(params.at(0), &id))
        return console_error(404, "no such webhook");
    StoreResult r = store_webhook_remove(s, id);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such webhook");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, caller, req.now, "webhook.remove", "webhook:" + std::to_string(id));
    return console_reply(Json{{"ok", true}});
}

// Each row gives the method, the path pattern and the least role; the part matched by {id} reaches
// the handler as params.at(0).
const ConsoleRoute kFleetRoutes[] = {
    {"GET", "/api/v1/overview", Role::Viewer, overview},
    {"GET", "/api/v1/agents", Role::Viewer, agents_list},
    {"POST", "/api/v1/agents/bulk", Role::Operator, agents_bulk}, // move: admin
    {"GET", "/api/v1/agents/{id}", Role::Viewer, agent_one},
    {"DELETE", "/api/v1/agents/{id}", Role::Admin, agent_delete},
    {"GET", "/api/v1/detections", Role::Viewer, detections_list},
    {"POST", "/api/v1/detections/bulk", Role::Operator, detections_bulk},
    {"GET", "/api/v1/commands", Role::Viewer, commands_list},
    {"POST", "/api/v1/commands", Role::Operator, commands_queue},
    {"DELETE", "/api/v1/commands/{id}", Role::Operator, command_cancel},
    {"GET", "/api/v1/webhooks", Role::Admin, webhooks_list},
    {"POST", "/api/v1/webhooks", Role::Admin, webhooks_add},
    {"DELETE", "/api/v1/webhooks/{id}", Role::Admin, webhooks_remove},
};
// Counted from the array itself, so adding a row needs no other change.
const size_t kFleetRouteCount = sizeof(kFleetRoutes) / sizeof(kFleetRoutes[0]);
