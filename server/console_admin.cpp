/*
 * Serves the administrative part of the console's JSON API: the audit trail with its CSV export
 * and revert, policies, groups, the threat feed, enrolment secrets and published updates. Each
 * handler validates its query or body through the console_json helpers, refuses what the caller's
 * group limits hide, calls the store and writes an audit row for every change before replying.
 * Actions that touch what all agents share (the audit trail, feed edits, publishing updates and
 * scope "all" policies) refuse any caller limited to groups. The routes are gathered in
 * kAdminRoutes, whose roles the router checks before any handler here runs.
 */
#include "console_admin.h"

#include "console_json.h"
#include "publish.h"
#include "rules.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

// The signing key for update manifests, shared by updates_get and updates_publish; null means no
// key is set, which the two report as signing_key false or pass on to publish_update.
static std::atomic<EcKey*> g_update_key(nullptr);

void console_set_update_key(EcKey* key)
{
    g_update_key.store(key);
}

// Only a caller limited to no group changes what every agent shares.
static bool unlimited(const Caller& c, ConsoleAnswer* refusal)
{
    // An empty group list is the unlimited caller; on refusal the 403 answer is written to
    // *refusal for the handler to return as it is.
    if (c.groups.empty())
        return true;
    *refusal = console_error(403, "this needs a role that is not limited to groups");
    return false;
}

// A list answer, or the refusal of its sort or paging.
static ConsoleAnswer list_answer(const ConsoleRequest& req,
                                 std::initializer_list<const char*> fields, std::vector<Json> items)
{
    Json out;
    ConsoleAnswer refusal;
    // console_list fills either `out` or `refusal`, using `fields` as the members the request may
    // sort by.
    if (!console_list(req, fields, std::move(items), &out, &refusal))
        return refusal;
    return console_reply(out);
}

// ---- The audit trail.

std::string csv_cell(const std::string& text)
{
    std::string out = "\"";
    // A cell starting with =, +, -, @, tab or CR gets a leading apostrophe, so that a spreadsheet
    // opening the export takes it as text rather than a formula; "=1+2" becomes "'=1+2".
    if (!text.empty() && strchr("=+-@\t\r", text[0]) != nullptr)
        out += '\'';
    // Each quote is doubled inside the quoted cell: say "hi" becomes "say ""hi""".
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

static Json audit_json(const AuditRow& a)
{
    // before and after are stored as JSON text: empty becomes null, text that does not parse is
    // shown as a plain string, and anything else is embedded as parsed JSON.
    auto value = [](const std::string& text) {
        if (text.empty())
            return Json(nullptr);
        Json v = Json::parse(text, nullptr, false);
        return v.is_discarded() ? Json(text) : v;
    };
    return Json{{"id", a.id},
                {"time", a.time},
                {"who", a.who},
                {"address", a.address},
                {"action", a.action},
                {"target", a.target},
                {"before", value(a.before)},
                {"after", value(a.after)}};
}

static ConsoleAnswer audit_list(Store* s, const Caller& c, const ConsoleRequest& req,
                                const std::vector<std::string>&)
{
    ConsoleAnswer refusal;
    // The trail records every group's changes, so only an unlimited caller may read it.
    if (!unlimited(c, &refusal))
        return refusal;
    AuditQuery q;
    ConsolePage page;
    const std::string* who = console_query(req, "who");
    const std::string* action = console_query(req, "action");
    const std::string* format = console_query(req, "format");
    // from and to are bounds on the row time, each taking 0 to 2^40.
    if (!console_paging(req, &page, &refusal) ||
        !console_query_number(req, "from", 0, 1LL << 40, &q.from, &refusal) ||
        !console_query_number(req, "to", 0, 1LL << 40, &q.to, &refusal))
        return refusal;
    // Filters longer than 200 (who) or 64 (action) characters are refused before reaching the
    // store.
    if ((who != nullptr && who->size() > 200) || (action != nullptr && action->size() > 64))
        return console_error(400, "who or action is too long");
    bool csv = format != nullptr && *format == "csv";
    // An absent format means JSON; any value other than json or csv is a 400.
    if (format != nullptr && !csv && *format != "json")
        return console_error(400, "format is json or csv");
    q.who = who != nullptr ? *who : "";
    q.action = action != nullptr ? *action : "";
    // An export is every matching row, up to a bound; a page otherwise.
    q.offset = csv ? 0 : page.offset();
    // An export ignores the page and per_page values and takes at most 100000 rows from the first
    // matching one.
    q.limit = csv ? 100000 : page.per_page;
    std::vector<AuditRow> rows;
    long long total = 0;
    StoreResult r = store_audit_list(s, q, &rows, &total);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    if (csv) {
        ConsoleAnswer a;
        a.content_type = "text/csv; charset=utf-8";
        a.headers.emplace_back("Content-Disposition", "attachment; filename=\"audit.csv\"");
        // The CSV uses CRLF line ends; id and time are bare numbers, every text column goes
        // through csv_cell.
        a.body = "id,time,who,address,action,target,before,after\r\n";
        for (const AuditRow& row : rows) {
            a.body += std::to_string(row.id) + "," + std::to_string(row.time) + "," +
                      csv_cell(row.who) + "," + csv_cell(row.address) + "," + csv_cell(row.action) +
                      "," + csv_cell(row.target) + "," + csv_cell(row.before) + "," +
                      csv_cell(row.after) + "\r\n";
        }
        return a;
    }
    Json items = Json::array();
    for (const AuditRow& row : rows)
        items.push_back(audit_json(row));
    // total counts every matching row, not just the ones on this page.
    return console_reply(
        Json{{"total", total}, {"page", page.page}, {"per_page", page.per_page}, {"items", items}});
}

// A policy from an audit row's JSON ({"scope","target","key","value"}).
static bool policy_from_json(const std::string& text, PolicyRow* p)
{
    // Accepts only an object whose scope, target and key are strings and that has a value member
    // of any type.
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object())
        return false;
    auto str = [&v](const char* k, std::string* out) {
        auto it = v.find(k);
        if (it == v.end() || !it->is_string())
            return false;
        *out = it->get<std::string>();
        return true;
    };
    auto it = v.find("value");
    if (!str("scope", &p->scope) || !str("target", &p->target) || !str("key", &p->key) ||
        it == v.end())
        return false;
    // A null value becomes the empty string; any other value is kept as its JSON text.
    p->value = it->is_null() ? "" : console_dump(*it);
    return true;
}

static ConsoleAnswer audit_revert(Store* s, const Caller& c, const ConsoleRequest& req,
                                  const std::vector<std::string>& params)
{
    ConsoleAnswer refusal;
    // A revert can touch any group's policy, so it needs an unlimited caller.
    if (!unlimited(c, &refusal))
        return refusal;
    long long id = 0;
    AuditRow row;
    // An id that is not a valid path number is answered as a missing row.
    StoreResult r =
        console_path_id(params[0], &id) ? store_audit_get(s, id, &row) : STORE_NOT_FOUND;
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such audit row");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // Only rows of these three actions carry policy JSON; reverting a revert undoes that revert in
    // turn.
    if (row.action != "policy.set" && row.action != "policy.unset" && row.action != "policy.revert")
        return console_error(409, "only a policy change can be reverted");
    // What the row changed, and what it found before (none: the policy was unset).
    PolicyRow changed, before;
    // A row with a before value restores it; a row whose before is empty or not a policy (a policy
    // that did not exist before) takes the policy's name from after and removes it. E.g.
    // policy.set of group:lab scan_time from 30 to 60 puts 30 back, while policy.set creating it
    // unsets it.
    bool had_before = !row.before.empty() && policy_from_json(row.before, &before);
    if (!had_before && !policy_from_json(row.after, &changed))
        return console_error(409, "the audit row does not say which policy it changed");
    const PolicyRow& which = had_before ? before : changed;
    PolicyRow now_row;
    bool had_now = false;
    // The current value is read first so the new audit row can record what the revert replaces.
    r = policy_current(s, which.scope, which.target, which.key, &now_row, &had_now);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    if (had_before) {
        // The earlier value is checked against the rules as they are now, and refused with 409 if
        // it would no longer be taken.
        std::string why = policy_refusal(s, before, &r);
        if (r != STORE_OK)
            return console_store_failure(s, r);
        if (!why.empty())
            return console_error(409, "the earlier value is no longer taken: " + why);
        r = store_policy_set(s, before);
    } else if (had_now) {
        r = store_policy_unset(s, which.scope, which.target, which.key);
    }
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // The audit row records the current value as before and the restored value as after, so this
    // row can itself be reverted.
    console_audit(s, c, req.now, "policy.revert", policy_audit_target(which),
                  had_now ? policy_audit_json(now_row) : "",
                  had_before ? policy_audit_json(before) : "");
    return console_reply(
        Json{{"ok", true},
             {"policy", had_before ? Json::parse(policy_audit_json(before)) : Json(nullptr)}});
}

// ---- Policies.

static bool agent_group(Store* s, const std::string& id, std::string* group, StoreResult* r)
{
    // Scans every agent for the id; false both when it is not found and when the store failed,
    // which the caller tells apart by *r.
    std::vector<AgentRow> agents;
    *r = store_agents(s, &agents);
    for (const AgentRow& g : agents) {
        if (g.id == id) {
            *group = g.group;
            return true;
        }
    }
    return false;
}

// Whether the caller sees a policy's scope: every caller sees "all"; a
// group or an agent by the group.
static bool sees_policy(Store* s, const Caller& c, const PolicyRow& p, StoreResult* r)
{
    *r = STORE_OK;
    // An unlimited caller sees every policy; scope "all" is visible to every caller.
    if (p.scope == "all" || c.groups.empty())
        return true;
    if (p.scope == "group")
        return caller_sees_group(c, p.target);
    // Any other scope is taken as an agent id: an unknown agent is unseen with *r OK.
    std::string group;
    return agent_group(s, p.target, &group, r) && caller_sees_group(c, group);
}

static ConsoleAnswer policies_list(Store* s, const Caller& c, const ConsoleRequest& req,
                                   const std::vector<std::string>&)
{
    std::vector<PolicyRow> rows;
    StoreResult r = store_policies(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    std::vector<Json> items;
    for (const PolicyRow& p : rows) {
        // Policies outside the caller's groups are left out silently; a store failure during the
        // check ends the listing.
        if (!sees_policy(s, c, p, &r)) {
            if (r != STORE_OK)
                return console_store_failure(s, r);
            continue;
        }
        // Each item has the same JSON shape that policy audit rows carry.
        items.push_back(Json::parse(policy_audit_json(p), nullptr, false));
    }
    return list_answer(req, {"scope", "target", "key"}, std::move(items));
}

// The policy a body names: {scope, target, key} and, with `value`, its
// value (any JSON). false with the answer when the body is not one, or its
// scope is outside the caller's groups (404, as if the agent did not exist).
static bool policy_body(Store* s, const Caller& c, const ConsoleRequest& req, bool with_value,
                        PolicyRow* p, ConsoleAnswer* refusal)
{
    Json body;
    // scope takes up to 8 characters, key up to 64 and target up to 128, where target may be
    // absent.
    if (!console_body(req, {"scope", "target", "key", "value"}, &body, refusal) ||
        !console_text(body, "scope", 8, nullptr, &p->scope, refusal) ||
        !console_text(body, "key", 64, nullptr, &p->key, refusal))
        return false;
    bool has_target = false;
    if (!console_text(body, "target", 128, &has_target, &p->target, refusal))
        return false;
    if (with_value) {
        auto it = body.find("value");
        if (it == body.end()) {
            *refusal = console_error(400, "value is missing");
            return false;
        }
        // The value is kept as JSON text, so 30 and "30" are different values.
        p->value = console_dump(*it);
    } else if (console_has(body, "value")) {
        *refusal = console_error(400, "the body has a member this endpoint does not take");
        return false;
    }
    // Scope "all" reaches every agent, so a limited caller gets 403 here before any lookup.
    if (p->scope == "all" && !unlimited(c, refusal))
        return false;
    StoreResult r;
    if (!sees_policy(s, c, *p, &r)) {
        *refusal = r != STORE_OK ? console_store_failure(s, r)
                                 : console_error(404, p->scope == "agent" ? "no such agent"
                                                                          : "no such group");
        return false;
    }
    return true;
}

// The agents a policy's scope reaches.
static StoreResult agents_reached(Store* s, const PolicyRow& p, long long* n)
{
    // Counts the agents the scope covers: all of them for "all", those whose group equals the
    // target for "group", the one with that id for "agent". A store failure leaves the count at 0
    // and returns the failure.
    std::vector<AgentRow> agents;
    StoreResult r = store_agents(s, &agents);
    *n = 0;
    for (const AgentRow& g : agents)
        if (p.scope == "all" || (p.scope == "group" && g.group == p.target) ||
            (p.scope == "agent" && g.id == p.target))
            (*n)++;
    return r;
}

static ConsoleAnswer policies_check(Store* s, const Caller& c, const ConsoleRequest& req,
                                    const std::vector<std::string>&)
{
    PolicyRow p;
    ConsoleAnswer refusal;
    // Checks a policy without storing it or writing an audit row, which is why a viewer may call
    // it.
    if (!policy_body(s, c, req, true, &p, &refusal))
        return refusal;
    StoreResult r;
    std::string why = policy_refusal(s, p, &r);
    PolicyRow before;
    bool had = false;
    long long reached = 0;
    // Each store step runs only while the previous ones succeeded, so one failure check covers all
    // three.
    if (r == STORE_OK)
        r = policy_current(s, p.scope, p.target, p.key, &before, &had);
    if (r == STORE_OK)
        r = agents_reached(s, p, &reached);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json out{{"ok", true}, {"valid", why.empty()}, {"why", why}, {"agents", reached}};
    out["before"] = had ? Json::parse(before.value, nullptr, false) : Json(nullptr);
    // after is given only for a value that would be taken; an invalid one shows null with its
    // reason in why.
    out["after"] = why.empty() ? Json::parse(p.value, nullptr, false) : Json(nullptr);
    // changes compares the JSON text: a current 30 and a proposed 30 give false, a proposed 60
    // gives true, and a policy not yet set always gives true.
    out["changes"] = why.empty() && (!had || before.value != p.value);
    return console_reply(out);
}

static ConsoleAnswer policies_set(Store* s, const Caller& c, const ConsoleRequest& req,
                                  const std::vector<std::string>&)
{
    PolicyRow p;
    ConsoleAnswer refusal;
    if (!policy_body(s, c, req, true, &p, &refusal))
        return refusal;
    StoreResult r;
    PolicyRow before;
    bool had = false;
    // policy_set_checked checks and stores in one call, filling the value it replaced; a non-empty
    // reason means nothing was stored.
    std::string why = policy_set_checked(s, p, &before, &had, &r);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    if (!why.empty())
        return console_error(400, "policy " + p.key + " refused: " + why);
    // The before member is empty for a new policy, which is what audit_revert reads to undo it by
    // unsetting.
    console_audit(s, c, req.now, "policy.set", policy_audit_target(p),
                  had ? policy_audit_json(before) : "", policy_audit_json(p));
    return console_reply(Json{{"ok", true}});
}

static ConsoleAnswer policies_unset(Store* s, const Caller& c, const ConsoleRequest& req,
                                    const std::vector<std::string>&)
{
    PolicyRow p;
    ConsoleAnswer refusal;
    if (!policy_body(s, c, req, false, &p, &refusal))
        return refusal;
    PolicyRow before;
    bool had = false;
    // The current value is read first, both to answer 404 for a missing policy and to record what
    // the unset removes.
    StoreResult r = policy_current(s, p.scope, p.target, p.key, &before, &had);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    if (!had)
        return console_error(404, "no such policy");
    r = store_policy_unset(s, p.scope, p.target, p.key);
    // The policy may still be gone by the time of the unset; that is answered 404 as well.
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such policy");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // Only the before value is recorded, so reverting this row restores it.
    console_audit(s, c, req.now, "policy.unset", policy_audit_target(before),
                  policy_audit_json(before));
    return console_reply(Json{{"ok", true}});
}

// ---- Groups: those of the agents and of group policies, as the caller sees them.

static ConsoleAnswer groups_list(Store* s, const Caller& c, const ConsoleRequest& req,
                                 const std::vector<std::string>&)
{
    std::vector<AgentRow> agents;
    std::vector<PolicyRow> policies;
    StoreResult r = store_agents(s, &agents);
    if (r == STORE_OK)
        r = store_policies(s, &policies);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // A map keeps the groups sorted by name with their agent count; the agents without a group
    // appear under "" for unlimited callers only.
    std::map<std::string, long long> count;
    for (const AgentRow& g : agents)
        if (caller_sees_group(c, g.group))
            count[g.group]++;
    for (const PolicyRow& p : policies)
        if (p.scope == "group" && caller_sees_group(c, p.target))
            count.emplace(p.target, 0);
    std::vector<Json> items;
    for (const auto& kv : count)
        items.push_back(Json{{"name", kv.first}, {"agents", kv.second}});
    return list_answer(req, {"name", "agents"}, std::move(items));
}

// ---- The threat feed.

static ConsoleAnswer feed_get(Store* s, const Caller&, const ConsoleRequest&,
                              const std::vector<std::string>&)
{
    std::vector<std::string> domains, ips;
    StoreResult r = store_feed(s, &domains, &ips);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    return console_reply(Json{{"domains", domains}, {"ips", ips}});
}

static ConsoleAnswer feed_change(Store* s, const Caller& c, const ConsoleRequest& req, bool add)
{
    Json body;
    ConsoleAnswer refusal;
    std::string kind, value, canon;
    // value takes up to 253 characters; a limited caller is refused only after the body itself has
    // been checked.
    if (!console_body(req, {"kind", "value"}, &body, &refusal) ||
        !console_text(body, "kind", 8, nullptr, &kind, &refusal) ||
        !console_text(body, "value", 253, nullptr, &value, &refusal) || !unlimited(c, &refusal))
        return refusal;
    if (kind != "domain" && kind != "ip")
        return console_error(400, "kind is domain or ip");
    // feed_refusal gives the reason a value is refused, empty when it is taken, and fills canon
    // with the form that is stored and recorded.
    std::string why = feed_refusal(kind, value, &canon);
    // Removal takes what is stored, so that an entry from before these
    // rules can still go.
    if (!why.empty() && add)
        return console_error(400, kind + " refused: " + why);
    // Adding and removing both use the canonical form, and a removal of something absent from the
    // feed gets 404.
    StoreResult r = add ? store_feed_add(s, kind, canon) : store_feed_remove(s, kind, canon);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "not in the feed");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // The target names the entry as kind:value, such as domain: followed by the stored name.
    console_audit(s, c, req.now, add ? "feed.add" : "feed.remove", kind + ":" + canon);
    return console_reply(Json{{"ok", true}, {"kind", kind}, {"value", canon}});
}

static ConsoleAnswer feed_add(Store* s, const Caller& c, const ConsoleRequest& req,
                              const std::vector<std::string>&)
{
    return feed_change(s, c, req, true);
}

static ConsoleAnswer feed_remove(Store* s, const Caller& c, const ConsoleRequest& req,
                                 const std::vector<std::string>&)
{
    return feed_change(s, c, req, false);
}

// ---- Enrolment secrets.

static const long long kMaxSecretDays = 3650;
// Bounds for a new secret: 1 to 3650 days of life and 1 to 1000000 uses.
static const long long kMaxSecretUses = 1000000;

static Json secret_json(const EnrolSecretRow& e)
{
    // expires 0 is a secret that never expires and a negative uses_left one with no use limit;
    // both show as null. Neither the secret nor its hash appears here.
    return Json{{"id", e.id},
                {"group", e.group},
                {"created", e.created},
                {"expires", e.expires != 0 ? Json(e.expires) : Json(nullptr)},
                {"uses_left", e.uses_left >= 0 ? Json(e.uses_left) : Json(nullptr)},
                {"last_used", e.last_used}};
}

static ConsoleAnswer secrets_list(Store* s, const Caller& c, const ConsoleRequest& req,
                                  const std::vector<std::string>&)
{
    std::vector<EnrolSecretRow> rows;
    StoreResult r = store_enrol_secrets(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    std::vector<Json> items;
    // A limited caller sees only its own groups' secrets; those with group "" only an unlimited
    // caller sees.
    for (const EnrolSecretRow& e : rows)
        if (caller_sees_group(c, e.group))
            items.push_back(secret_json(e));
    return list_answer(req, {"id", "group", "created", "expires", "uses_left", "last_used"},
                       std::move(items));
}

static ConsoleAnswer secrets_add(Store* s, const Caller& c, const ConsoleRequest& req,
                                 const std::vector<std::string>&)
{
    Json body;
    ConsoleAnswer refusal;
    std::string group;
    if (!console_body(req, {"group", "expires_days", "uses"}, &body, &refusal) ||
        !console_text(body, "group", 63, nullptr, &group, &refusal))
        return refusal;
    if (!group_name_ok(group))
        return console_error(400, "a group name is 1 to 63 printable characters");
    // A limited caller may create secrets only for its own groups, so agents enrolling with the
    // secret land where it may see them.
    if (!caller_sees_group(c, group))
        return console_error(403, "only groups you are limited to");
    // The defaults are no expiry (0) and no use limit (-1), matching what secret_json shows as
    // null.
    long long expires = 0, uses = -1;
    auto it = body.find("expires_days");
    if (it != body.end()) {
        if (!it->is_number_integer() || it->get<long long>() < 1 ||
            it->get<long long>() > kMaxSecretDays)
            return console_error(400, "expires_days takes 1 to 3650");
        // The expiry is an absolute time: 30 days from now is now + 2592000 seconds.
        expires = req.now + it->get<long long>() * 86400;
    }
    it = body.find("uses");
    if (it != body.end()) {
        if (!it->is_number_integer() || it->get<long long>() < 1 ||
            it->get<long long>() > kMaxSecretUses)
            return console_error(400, "uses takes 1 to 1000000");
        uses = it->get<long long>();
    }
    std::string secret = random_hex(24);
    // An empty result means no random data was available, and nothing is stored then.
    if (secret.empty())
        return console_error(500, "no random numbers");
    unsigned char hash[32];
    // The store and the audit row get only the SHA-256 hash and the row fields; the secret itself
    // goes back in this answer alone.
    sha256(secret.data(), secret.size(), hash);
    EnrolSecretRow e;
    e.group = group;
    e.created = req.now;
    e.expires = expires;
    e.uses_left = uses;
    StoreResult r = store_enrol_secret_add(s, hash, group, req.now, expires, uses, &e.id);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json after = secret_json(e);
    console_audit(s, c, req.now, "enrol_secret.add", "enrol_secret:" + std::to_string(e.id), "",
                  console_dump(after));
    return console_reply(Json{{"ok", true}, {"secret", secret}, {"item", after}});
}

static ConsoleAnswer secrets_remove(Store* s, const Caller& c, const ConsoleRequest& req,
                                    const std::vector<std::string>& params)
{
    long long id = 0;
    std::vector<EnrolSecretRow> rows;
    StoreResult r = store_enrol_secrets(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    const EnrolSecretRow* found = nullptr;
    // The secret is looked up among the listed rows so that one in a group the caller does not see
    // is answered like one that does not exist.
    if (console_path_id(params[0], &id))
        for (const EnrolSecretRow& e : rows)
            if (e.id == id && caller_sees_group(c, e.group))
                found = &e;
    if (found == nullptr)
        return console_error(404, "no such enrolment secret");
    // The row may still vanish between the listing and the removal; that is a 404 too.
    r = store_enrol_secret_remove(s, id);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such enrolment secret");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, c, req.now, "enrol_secret.remove", "enrol_secret:" + std::to_string(id),
                  console_dump(secret_json(*found)));
    return console_reply(Json{{"ok", true}});
}

// ---- Updates.

static ConsoleAnswer updates_get(Store* s, const Caller&, const ConsoleRequest&,
                                 const std::vector<std::string>&)
{
    std::string text;
    StoreResult r = store_file_get(s, "manifest.json", &text);
    if (r == STORE_NOT_FOUND)
        return console_reply(Json{{"manifest", nullptr}, {"signing_key", g_update_key != nullptr}});
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json m = Json::parse(text, nullptr, false);
    // A stored manifest that does not parse is shown as null rather than failing the request.
    return console_reply(Json{{"manifest", m.is_discarded() ? Json(nullptr) : m},
                              {"signing_key", g_update_key != nullptr}});
}

// POST /api/v1/updates/{signatures|program}: the body is the file itself
// (at most what the transport takes for an upload, 64 MiB); a program names its version
// in the query (?version=1.4.5).
static ConsoleAnswer updates_publish(Store* s, const Caller& c, const ConsoleRequest& req,
                                     const std::vector<std::string>& params)
{
    ConsoleAnswer refusal;
    if (!unlimited(c, &refusal))
        return refusal;
    // kind comes from the {kind} path part; any other value is a 404 like an unknown path.
    const std::string& kind = params[0];
    if (kind != "signatures" && kind != "program")
        return console_error(404, "no such kind of update (signatures or program)");
    if (req.body.empty())
        return console_error(400, "the body is the file to publish, and it is empty");
    PublishRequest in;
    in.program = kind == "program";
    const std::string* version = console_query(req, "version");
    // A program needs a version of at most 31 characters here; its form is checked by
    // publish_update.
    if (in.program && (version == nullptr || version->size() > 31))
        return console_error(400, "a program needs ?version=, dotted decimal (such as 1.4.5)");
    if (!in.program && version != nullptr)
        return console_error(400, "a signature list takes no version");
    in.version = version != nullptr ? *version : "";
    // The data is pointed at, not copied; the request outlives the publish call.
    in.data = &req.body;
    in.key = g_update_key.load();
    in.now = req.now;
    PublishResult out;
    std::string err;
    StoreResult r = STORE_OK;
    if (!publish_update(s, in, &out, &err, &r)) {
        if (r != STORE_OK)
            return console_store_failure(s, r);
        // Without a key, a publish failure that mentions signing is reworded to say the server has
        // no --update-key.
        if (in.key == nullptr && err.find("signed") != std::string::npos)
            err = "the published manifest is signed and this server has no --update-key";
        // Any other publishing failure is a conflict with what is published, answered 409 with
        // publish_update's message.
        return console_error(409, err);
    }
    // The audit row and the answer share the published file's name, digest and whether its
    // manifest was signed, plus the program version or the signature list's version.
    Json after{{"file", out.name}, {"sha256", out.digest}, {"signed", out.signed_manifest}};
    if (in.program)
        after["version"] = in.version;
    else
        after["sigs_version"] = out.sigs_version;
    console_audit(s, c, req.now, in.program ? "update.program" : "update.signatures",
                  "updates/" + out.name, "", console_dump(after));
    return console_reply(Json{{"ok", true}, {"published", after}});
}

// The least role for each admin endpoint: reading is mostly open to viewers, feed edits need an
// operator, and the rest an admin. policies/check is a POST yet writes nothing, so a viewer may
// call it.
const ConsoleRoute kAdminRoutes[] = {
    {"GET", "/api/v1/audit", Role::Admin, audit_list},
    {"POST", "/api/v1/audit/{id}/revert", Role::Admin, audit_revert},
    {"GET", "/api/v1/policies", Role::Viewer, policies_list},
    {"POST", "/api/v1/policies/check", Role::Viewer, policies_check},
    {"PUT", "/api/v1/policies", Role::Admin, policies_set},
    {"DELETE", "/api/v1/policies", Role::Admin, policies_unset},
    {"GET", "/api/v1/groups", Role::Viewer, groups_list},
    {"GET", "/api/v1/feed", Role::Viewer, feed_get},
    {"POST", "/api/v1/feed", Role::Operator, feed_add},
    {"DELETE", "/api/v1/feed", Role::Operator, feed_remove},
    {"GET", "/api/v1/enrolment-secrets", Role::Admin, secrets_list},
    {"POST", "/api/v1/enrolment-secrets", Role::Admin, secrets_add},
    {"DELETE", "/api/v1/enrolment-secrets/{id}", Role::Admin, secrets_remove},
    {"GET", "/api/v1/updates", Role::Viewer, updates_get},
    {"POST", "/api/v1/updates/{kind}", Role::Admin, updates_publish},
};
// The count follows the table, so adding a route needs no other change here.
const size_t kAdminRouteCount = sizeof kAdminRoutes / sizeof kAdminRoutes[0];
