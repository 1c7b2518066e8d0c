#include "console_fleet.h"

#include "crypto.h"
#include "webhooks.h"

#include "cloud/commands.h"
#include "cloud/manifest.h"
#include "cloud/policy.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

using json = nlohmann::json;

// Bounds of what a request may ask for.
static const long long kPerPageMax = 200;
static const long long kPerPageDefault = 50;
static const long long kOffsetMax = 1000000; // deep pages cost a scan of what they skip
static const size_t kBulkMax = 1000;         // ids in one bulk request
static const size_t kIdMax = 64;             // an agent id (32 hex digits today)
static const size_t kFilterMax = 256;        // a text filter
static const size_t kNoteMax = 1000;
static const size_t kGroupMax = 63; // as the admin command's groups
static const long long kCommandExpiresDefault = 7 * 86400;
static const long long kCommandExpiresMax = 365 * 86400;
// Agents unseen this long are left out of a command for a group or all (as
// the admin command's default expiry).
static const long long kCommandSeenDays = 30;
static const int kOverviewDays = 30;
static const long long kAttentionMax = 20;
static const long long kAgentDetectionsShown = 50;
static const long long kAgentReportsShown = 20;
static const long long kAgentCommandsShown = 50;
static const size_t kWebhooksMax = 20;

// JSON text of `doc`; invalid UTF-8 that an agent sent is replaced, never thrown on.
static std::string dump(const json& doc)
{
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

static ConsoleAnswer answer(const json& doc)
{
    return console_json(dump(doc));
}

// A whole base-10 number from min to max; false for anything else.
static bool parse_number(const std::string& text, long long min, long long max, long long* out)
{
    if (text.empty() || text.size() > 19)
        return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); k++) {
        if (text[k] < '0' || text[k] > '9')
            return false;
    }
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v < min || v > max)
        return false;
    *out = v;
    return true;
}

struct Paging {
    long long page = 1, per_page = kPerPageDefault;
    long long offset() const { return (page - 1) * per_page; }
};

// page and per_page from the query; false with the reason in *why.
static bool read_paging(const ConsoleRequest& req, Paging* p, std::string* why)
{
    const std::string* page = console_query(req, "page");
    const std::string* per = console_query(req, "per_page");
    if (per != nullptr && !parse_number(*per, 1, kPerPageMax, &p->per_page)) {
        *why = "per_page takes 1 to " + std::to_string(kPerPageMax);
        return false;
    }
    if (page != nullptr && !parse_number(*page, 1, kOffsetMax, &p->page)) {
        *why = "page takes a number from 1";
        return false;
    }
    if (p->offset() > kOffsetMax) {
        *why = "the page is too deep: narrow the filters";
        return false;
    }
    return true;
}

// A text filter from the query ("" when absent); false when too long.
static bool read_filter(const ConsoleRequest& req, const char* key, std::string* out,
                        std::string* why)
{
    const std::string* v = console_query(req, key);
    if (v == nullptr)
        return true;
    if (v->size() > kFilterMax) {
        *why = std::string(key) + " is longer than " + std::to_string(kFilterMax) + " bytes";
        return false;
    }
    *out = *v;
    return true;
}

// sort=field or -field, checked by `ok`.
static bool read_sort(const ConsoleRequest& req, bool (*ok)(const std::string&), std::string* field,
                      bool* descending, std::string* why)
{
    const std::string* v = console_query(req, "sort");
    if (v == nullptr)
        return true;
    std::string f = *v;
    bool desc = !f.empty() && f[0] == '-';
    if (desc)
        f.erase(0, 1);
    if (!ok(f)) {
        *why = "cannot sort by that field";
        return false;
    }
    *field = f;
    *descending = desc;
    return true;
}

static json list_doc(long long total, const Paging& p, json items)
{
    return json{{"total", total}, {"page", p.page}, {"per_page", p.per_page}, {"items", items}};
}

static bool group_name_ok(const std::string& g)
{
    if (g.empty() || g.size() > kGroupMax)
        return false;
    for (unsigned char c : g) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

static bool command_known(const std::string& name, std::string* names)
{
    bool known = false;
    for (const RemoteCommandName& c : TG_REMOTE_COMMANDS) {
        known = known || name == c.name;
        *names += names->empty() ? "" : ", ";
        *names += c.name;
    }
    return known;
}

// The body as a JSON object; false with the answer in *refusal.
static bool read_body(const ConsoleRequest& req, json* doc, ConsoleAnswer* refusal)
{
    *doc = json::parse(req.body, nullptr, false);
    if (doc->is_discarded() || !doc->is_object()) {
        *refusal = console_error(400, "the body is not a JSON object");
        return false;
    }
    return true;
}

// A string member of at most `max` bytes; `required` says whether it must be there.
static bool member_string(const json& doc, const char* key, size_t max, bool required,
                          std::string* out)
{
    auto it = doc.find(key);
    if (it == doc.end())
        return !required;
    if (!it->is_string())
        return false;
    const std::string& v = it->get_ref<const std::string&>();
    if (v.size() > max)
        return false;
    *out = v;
    return true;
}

// "ids": an array of 1 to kBulkMax strings, each 1 to kIdMax bytes, without repeats.
static bool member_agent_ids(const json& doc, std::vector<std::string>* out)
{
    auto it = doc.find("ids");
    if (it == doc.end() || !it->is_array() || it->empty() || it->size() > kBulkMax)
        return false;
    std::set<std::string> seen;
    for (const json& v : *it) {
        if (!v.is_string())
            return false;
        const std::string& id = v.get_ref<const std::string&>();
        if (id.empty() || id.size() > kIdMax)
            return false;
        if (seen.insert(id).second)
            out->push_back(id);
    }
    return true;
}

static bool member_detection_ids(const json& doc, std::vector<long long>* out)
{
    auto it = doc.find("ids");
    if (it == doc.end() || !it->is_array() || it->empty() || it->size() > kBulkMax)
        return false;
    std::set<long long> seen;
    for (const json& v : *it) {
        if (!v.is_number_integer())
            return false;
        long long id = v.get<long long>();
        if (id <= 0)
            return false;
        if (seen.insert(id).second)
            out->push_back(id);
    }
    return true;
}

StoreResult fleet_newest(Store* s, FleetNewest* out)
{
    std::string text;
    StoreResult r = store_file_get(s, "manifest.json", &text);
    if (r != STORE_OK && r != STORE_NOT_FOUND)
        return r;
    if (r == STORE_OK) {
        Manifest m;
        if (manifest_parse(text.data(), text.size(), &m)) {
            out->version = m.version;
            out->sigs_version = m.sigs_version;
        }
    }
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
    if (out->sigs_version <= 0)
        out->sigs_version = sigs;
    if (out->version.empty()) {
        for (const std::string& v : versions) {
            if (out->version.empty() || version_newer(v.c_str(), out->version.c_str()))
                out->version = v;
        }
    }
    return STORE_OK;
}

static json agent_doc(const FleetAgent& a)
{
    const AgentRow& g = a.row;
    return json{{"id", g.id},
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
                {"heartbeats", g.heartbeats}};
}

static json detection_doc(const FleetDetection& d)
{
    return json{{"id", d.row.id},          {"time", d.row.time},
                {"agent", d.row.agent_id}, {"hostname", d.row.hostname},
                {"group", d.group},        {"threat", d.row.threat},
                {"path", d.row.path},      {"state", d.state},
                {"state_by", d.state_by},  {"state_at", d.state_at},
                {"note", d.note}};
}

static json command_doc(const CommandRow& c)
{
    return json{{"id", c.id},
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

static json pairs_doc(const std::vector<std::pair<std::string, long long>>& v, const char* key)
{
    json out = json::array();
    for (const auto& p : v)
        out.push_back(json{{key, p.first}, {"count", p.second}});
    return out;
}

// ---- overview ----

static ConsoleAnswer overview(Store* s, const Caller& caller, const ConsoleRequest& req,
                              const std::vector<std::string>&)
{
    FleetNewest newest;
    StoreResult r = fleet_newest(s, &newest);
    FleetOverview o;
    if (r == STORE_OK)
        r = store_fleet_overview(s, caller.groups, newest, req.now, kOverviewDays, &o);
    std::vector<AttentionRow> attention;
    if (r == STORE_OK)
        r = store_fleet_attention(s, caller.groups, newest, req.now, 7, kAttentionMax, &attention);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    json days = json::array();
    long long first = (req.now / 86400 - (kOverviewDays - 1)) * 86400;
    for (size_t i = 0; i < o.per_day.size(); i++)
        days.push_back(
            json{{"day", first + static_cast<long long>(i) * 86400}, {"count", o.per_day[i]}});
    json need = json::array();
    for (const AttentionRow& a : attention) {
        json d = agent_doc(a.agent);
        d["new_detections"] = a.new_detections;
        need.push_back(d);
    }
    // Agents do not report whether realtime protection is on or paused, so
    // those reasons are not among the statuses.
    return answer(
        json{{"protected", o.protected_now},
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
    q.groups = caller.groups;
    Paging p;
    std::string why;
    if (!read_paging(req, &p, &why) || !read_filter(req, "q", &q.q, &why) ||
        !read_filter(req, "group", &q.group, &why) ||
        !read_filter(req, "version", &q.version, &why) ||
        !read_filter(req, "state", &q.state, &why) ||
        !read_sort(req, store_agent_sort_ok, &q.sort, &q.descending, &why))
        return console_error(400, why);
    static const char* const kStates[] = {
        "",        "online",         "unprotected", "uninstalled",    "stopped",  "stale",
        "offline", "old_signatures", "old_program", "no_recent_scan", "protected"};
    bool state_ok = false;
    for (const char* st : kStates)
        state_ok = state_ok || q.state == st;
    if (!state_ok)
        return console_error(400, "unknown state");
    q.offset = p.offset();
    q.limit = p.per_page;
    FleetNewest newest;
    StoreResult r = fleet_newest(s, &newest);
    long long total = 0;
    std::vector<FleetAgent> rows;
    if (r == STORE_OK)
        r = store_agent_page(s, q, newest, req.now, &total, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    json items = json::array();
    for (const FleetAgent& a : rows)
        items.push_back(agent_doc(a));
    return answer(list_doc(total, p, items));
}

static ConsoleAnswer agent_one(Store* s, const Caller& caller, const ConsoleRequest& req,
                               const std::vector<std::string>& params)
{
    const std::string& id = params.at(0);
    if (id.empty() || id.size() > kIdMax)
        return console_error(404, "no such agent");
    FleetNewest newest;
    StoreResult r = fleet_newest(s, &newest);
    FleetAgent a;
    if (r == STORE_OK)
        r = store_agent_get(s, caller.groups, id, newest, req.now, &a);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such agent");
    std::vector<PolicyRow> policies;
    if (r == STORE_OK)
        r = store_agent_policies(s, id, a.row.group, &policies);
    DetectionQuery dq;
    dq.groups = caller.groups;
    dq.agent = id;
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
    if (r == STORE_OK)
        r = store_agent_history(s, id, req.now - kFleetHistorySeconds, &history);
    if (r != STORE_OK)
        return console_store_failure(s, r);

    // Every policy the agent knows, with where its value comes from; one
    // the server does not set is the agent's own setting ("default").
    json policy = json::array();
    size_t count = 0;
    const PolicyInfo* table = policy_table(&count);
    for (size_t i = 0; i < count; i++) {
        json entry{{"key", table[i].key}, {"value", nullptr}, {"origin", "default"}};
        for (const PolicyRow& p : policies) {
            if (p.key != table[i].key)
                continue;
            json v = json::parse(p.value, nullptr, false);
            entry["value"] = v.is_discarded() ? json(p.value) : v;
            entry["origin"] = p.scope;
        }
        policy.push_back(entry);
    }
    json d = json::array();
    for (const FleetDetection& x : detections)
        d.push_back(detection_doc(x));
    json b = json::array();
    for (const BugReportRow& x : reports)
        b.push_back(json{{"id", x.id},
                         {"time", x.time},
                         {"platform", x.platform},
                         {"version", x.version},
                         {"mode", x.mode},
                         {"description", x.description}});
    json c = json::array();
    for (const CommandRow& x : commands)
        c.push_back(command_doc(x));
    json h = json::array();
    for (const HistoryRow& x : history)
        h.push_back(json{{"time", x.time},
                         {"version", x.version},
                         {"sigs_version", x.sigs_version},
                         {"stopped", x.stopped},
                         {"scanned", x.scanned},
                         {"detected", x.detected}});
    json doc = agent_doc(a);
    doc["policy"] = policy;
    doc["detections"] = json{{"total", detections_total}, {"items", d}};
    doc["bug_reports"] = b;
    doc["commands"] = json{{"total", commands_total}, {"items", c}};
    doc["heartbeats"] = h;
    return answer(doc);
}

static ConsoleAnswer agents_bulk(Store* s, const Caller& caller, const ConsoleRequest& req,
                                 const std::vector<std::string>&)
{
    json doc;
    ConsoleAnswer refusal;
    if (!read_body(req, &doc, &refusal))
        return refusal;
    std::vector<std::string> ids;
    std::string action;
    if (!member_agent_ids(doc, &ids))
        return console_error(400,
                             "ids takes 1 to " + std::to_string(kBulkMax) + " agent ids (strings)");
    if (!member_string(doc, "action", 16, true, &action))
        return console_error(400, "action takes \"move\" or \"command\"");
    json after{{"ids", ids}};
    if (action == "move") {
        if (caller.role < Role::Admin)
            return console_error(403, "moving agents takes an admin");
        std::string group;
        if (!member_string(doc, "group", kGroupMax, true, &group) || !group_name_ok(group))
            return console_error(400, "group takes a name of 1 to 63 characters, without "
                                      "control characters");
        // A caller limited to groups moves agents only into one of them.
        if (!caller_sees_group(caller, group))
            return console_error(403, "that group is outside yours");
        std::vector<std::string> moved;
        StoreResult r = store_agents_move(s, caller.groups, ids, group, &moved);
        if (r != STORE_OK)
            return console_store_failure(s, r);
        after = json{{"group", group}, {"ids", moved}};
        if (!moved.empty())
            console_audit(s, caller, req.now, "agents.move", "group:" + group, "", dump(after));
        return answer(json{{"ok", true}, {"moved", moved.size()}, {"ids", moved}});
    }
    if (action != "command")
        return console_error(400, "action takes \"move\" or \"command\"");
    std::string name, names;
    if (!member_string(doc, "command", 64, true, &name) || !command_known(name, &names))
        return console_error(400, "command takes one of " + names);
    std::vector<std::string> queued_for;
    for (const std::string& id : ids) {
        // Only the caller's agents; one outside its groups is as if absent.
        FleetNewest none;
        FleetAgent a;
        StoreResult r = store_agent_get(s, caller.groups, id, none, req.now, &a);
        if (r == STORE_NOT_FOUND)
            continue;
        int queued = 0;
        if (r == STORE_OK)
            r = store_queue_command(s, name, "agent", id, req.now, req.now + kCommandExpiresDefault,
                                    &queued);
        if (r == STORE_NOT_FOUND)
            continue;
        if (r != STORE_OK)
            return console_store_failure(s, r);
        if (queued > 0)
            queued_for.push_back(id);
    }
    if (!queued_for.empty())
        console_audit(s, caller, req.now, "command.queue", "agents:" + name, "",
                      dump(json{{"name", name}, {"ids", queued_for}}));
    return answer(json{{"ok", true}, {"queued", queued_for.size()}, {"ids", queued_for}});
}

static ConsoleAnswer agent_delete(Store* s, const Caller& caller, const ConsoleRequest& req,
                                  const std::vector<std::string>& params)
{
    const std::string& id = params.at(0);
    if (id.empty() || id.size() > kIdMax)
        return console_error(404, "no such agent");
    FleetNewest none;
    FleetAgent a;
    StoreResult r = store_agent_get(s, caller.groups, id, none, req.now, &a);
    if (r == STORE_OK)
        r = store_remove_agent(s, id);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such agent");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, caller, req.now, "agent.remove", "agent:" + id,
                  dump(json{{"hostname", a.row.hostname}, {"group", a.row.group}}), "");
    return answer(json{{"ok", true}});
}

// ---- detections ----

static bool detection_state_ok(const std::string& st)
{
    return st == "new" || st == "acknowledged" || st == "resolved";
}

static ConsoleAnswer detections_list(Store* s, const Caller& caller, const ConsoleRequest& req,
                                     const std::vector<std::string>&)
{
    DetectionQuery q;
    q.groups = caller.groups;
    Paging p;
    std::string why, from, to;
    if (!read_paging(req, &p, &why) || !read_filter(req, "group", &q.group, &why) ||
        !read_filter(req, "threat", &q.threat, &why) ||
        !read_filter(req, "state", &q.state, &why) || !read_filter(req, "agent", &q.agent, &why) ||
        !read_filter(req, "from", &from, &why) || !read_filter(req, "to", &to, &why) ||
        !read_sort(req, store_detection_sort_ok, &q.sort, &q.descending, &why))
        return console_error(400, why);
    if (!q.state.empty() && !detection_state_ok(q.state))
        return console_error(400, "state takes new, acknowledged or resolved");
    if ((!from.empty() && !parse_number(from, 0, 1LL << 40, &q.from)) ||
        (!to.empty() && !parse_number(to, 0, 1LL << 40, &q.to)))
        return console_error(400, "from and to take seconds since 1970");
    if (console_query(req, "sort") == nullptr)
        q.descending = true; // newest first
    q.offset = p.offset();
    q.limit = p.per_page;
    long long total = 0;
    std::vector<FleetDetection> rows;
    StoreResult r = store_detection_page(s, q, &total, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    json items = json::array();
    for (const FleetDetection& d : rows)
        items.push_back(detection_doc(d));
    return answer(list_doc(total, p, items));
}

static ConsoleAnswer detections_bulk(Store* s, const Caller& caller, const ConsoleRequest& req,
                                     const std::vector<std::string>&)
{
    json doc;
    ConsoleAnswer refusal;
    if (!read_body(req, &doc, &refusal))
        return refusal;
    std::vector<long long> ids;
    std::string state, note;
    if (!member_detection_ids(doc, &ids))
        return console_error(400, "ids takes 1 to " + std::to_string(kBulkMax) +
                                      " detection ids (numbers)");
    if (!member_string(doc, "state", 16, true, &state) || !detection_state_ok(state))
        return console_error(400, "state takes new, acknowledged or resolved");
    if (!member_string(doc, "note", kNoteMax, false, &note))
        return console_error(400,
                             "note takes text of at most " + std::to_string(kNoteMax) + " bytes");
    std::vector<long long> changed;
    StoreResult r = store_detections_set_state(s, caller.groups, ids, state, caller.name, note,
                                               req.now, &changed);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    if (!changed.empty())
        console_audit(s, caller, req.now, "detections.state", "detections:" + state, "",
                      dump(json{{"ids", changed}, {"state", state}, {"note", note}}));
    return answer(json{{"ok", true}, {"changed", changed.size()}, {"ids", changed}});
}

// ---- commands ----

static ConsoleAnswer commands_list(Store* s, const Caller& caller, const ConsoleRequest& req,
                                   const std::vector<std::string>&)
{
    CommandQuery q;
    q.groups = caller.groups;
    Paging p;
    std::string why;
    if (!read_paging(req, &p, &why) || !read_filter(req, "agent", &q.agent, &why) ||
        !read_filter(req, "state", &q.state, &why))
        return console_error(400, why);
    static const char* const kStates[] = {"",     "pending", "sent",    "acknowledged",
                                          "done", "failed",  "expired", "cancelled"};
    bool ok = false;
    for (const char* st : kStates)
        ok = ok || q.state == st;
    if (!ok)
        return console_error(400, "state takes pending, sent, acknowledged, done, failed, "
                                  "expired or cancelled");
    q.offset = p.offset();
    q.limit = p.per_page;
    long long total = 0;
    std::vector<CommandRow> rows;
    StoreResult r = store_command_page(s, q, req.now, &total, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    json items = json::array();
    for (const CommandRow& c : rows)
        items.push_back(command_doc(c));
    return answer(list_doc(total, p, items));
}

static ConsoleAnswer commands_queue(Store* s, const Caller& caller, const ConsoleRequest& req,
                                    const std::vector<std::string>&)
{
    json doc;
    ConsoleAnswer refusal;
    if (!read_body(req, &doc, &refusal))
        return refusal;
    std::string name, names, scope, target;
    if (!member_string(doc, "name", 64, true, &name) || !command_known(name, &names))
        return console_error(400, "name takes one of " + names);
    if (!member_string(doc, "scope", 16, true, &scope) ||
        (scope != "agent" && scope != "group" && scope != "all"))
        return console_error(400, "scope takes agent, group or all");
    if (!member_string(doc, "target", kIdMax, scope != "all", &target) ||
        (scope == "all" && !target.empty()) || (scope != "all" && target.empty()))
        return console_error(400, "target takes the agent id or the group (none for all)");
    long long expires = kCommandExpiresDefault;
    auto e = doc.find("expires");
    if (e != doc.end()) {
        if (!e->is_number_integer() || e->get<long long>() < 60 ||
            e->get<long long>() > kCommandExpiresMax)
            return console_error(400, "expires takes 60 to " + std::to_string(kCommandExpiresMax) +
                                          " seconds");
        expires = e->get<long long>();
    }
    if (scope == "all" && !caller.groups.empty())
        return console_error(403, "a caller limited to groups queues for its groups");
    if (scope == "group" && !caller_sees_group(caller, target))
        return console_error(403, "that group is outside yours");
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
    StoreResult r = store_queue_command(s, name, scope, target, req.now, req.now + expires, &queued,
                                        req.now - kCommandSeenDays * 86400);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such agent");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, caller, req.now, "command.queue",
                  scope == "all" ? "all:" + name : scope + ":" + target + " " + name, "",
                  dump(json{{"name", name}, {"queued", queued}, {"expires", req.now + expires}}));
    return answer(json{{"ok", true}, {"queued", queued}});
}

static ConsoleAnswer command_cancel(Store* s, const Caller& caller, const ConsoleRequest& req,
                                    const std::vector<std::string>& params)
{
    long long id = 0;
    if (!parse_number(params.at(0), 1, 1LL << 62, &id))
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
    if (r == STORE_NOT_FOUND)
        return console_error(409, "the command is no longer open");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, caller, req.now, "command.cancel", "command:" + std::to_string(id));
    return answer(json{{"ok", true}});
}

// ---- webhooks ----

static ConsoleAnswer webhooks_list(Store* s, const Caller& caller, const ConsoleRequest&,
                                   const std::vector<std::string>&)
{
    if (!caller.groups.empty())
        return console_error(403, "webhooks carry every group's events: an admin of all groups "
                                  "manages them");
    std::vector<WebhookRow> rows;
    StoreResult r = store_webhooks(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    json items = json::array();
    for (const WebhookRow& w : rows)
        items.push_back(json{
            {"id", w.id}, {"url", w.url}, {"created", w.created}, {"created_by", w.created_by}});
    return answer(json{{"items", items}});
}

static ConsoleAnswer webhooks_add(Store* s, const Caller& caller, const ConsoleRequest& req,
                                  const std::vector<std::string>&)
{
    if (!caller.groups.empty())
        return console_error(403, "webhooks carry every group's events: an admin of all groups "
                                  "manages them");
    json doc;
    ConsoleAnswer refusal;
    if (!read_body(req, &doc, &refusal))
        return refusal;
    std::string url, why;
    if (!member_string(doc, "url", kWebhookUrlMax, true, &url))
        return console_error(400, "url takes an http or https URL of at most " +
                                      std::to_string(kWebhookUrlMax) + " bytes");
    WebhookUrl parsed;
    if (!webhook_url_parse(url, &parsed, &why))
        return console_error(400, why);
    std::vector<WebhookRow> rows;
    StoreResult r = store_webhooks(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    if (rows.size() >= kWebhooksMax)
        return console_error(409, "at most " + std::to_string(kWebhooksMax) + " webhooks");
    WebhookRow w;
    w.url = url;
    w.secret = random_hex(32);
    w.created = req.now;
    w.created_by = caller.name;
    if (w.secret.empty())
        return console_error(500, "no random bytes");
    long long id = 0;
    r = store_webhook_add(s, w, &id);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, caller, req.now, "webhook.add", "webhook:" + std::to_string(id), "",
                  dump(json{{"url", url}}));
    // The secret is shown this once.
    return answer(json{{"ok", true}, {"id", id}, {"url", url}, {"secret", w.secret}});
}

static ConsoleAnswer webhooks_remove(Store* s, const Caller& caller, const ConsoleRequest& req,
                                     const std::vector<std::string>& params)
{
    if (!caller.groups.empty())
        return console_error(403, "webhooks carry every group's events: an admin of all groups "
                                  "manages them");
    long long id = 0;
    if (!parse_number(params.at(0), 1, 1LL << 62, &id))
        return console_error(404, "no such webhook");
    StoreResult r = store_webhook_remove(s, id);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such webhook");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, caller, req.now, "webhook.remove", "webhook:" + std::to_string(id));
    return answer(json{{"ok", true}});
}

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
const size_t kFleetRouteCount = sizeof(kFleetRoutes) / sizeof(kFleetRoutes[0]);
