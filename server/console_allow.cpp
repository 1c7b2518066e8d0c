/*
 * Serves the allow list routes and the marking of a detection as a false positive, on top of the
 * store. Each handler first checks the request: either paging and query filters, or a JSON body of
 * named members with byte limits. may_change then decides whether a caller limited to groups may
 * touch that scope and target. Only after that does the store call run. Each change is recorded
 * through console_audit, with audit_target as the target and audit_json as the before or after
 * document. allow_doc shapes every row for replies, and the routes table at the end binds each
 * handler to its method, path and lowest role.
 */
#include "console_allow.h"

#include "console_json.h"
#include "rules.h"

#include <cctype>

// Byte limit on the free-text note, checked by console_text in both allow_add and false_positive.
static const size_t kNoteMax = 1000;
// A 64-byte cap that also fits a 64-character hex digest exactly, so the same limit serves the
// sha256 query filter.
static const size_t kTargetMax = 64;           // an agent id or a group name
static const long long kExpiresDaysMax = 3650; // ten years
// Deepest row offset allow_list will ask the store for; anything deeper is refused with 400 rather
// than run.
static const long long kOffsetMax = 1000000;

// "target" carries the group for group scope and the agent id for every other scope, "all"
// included. "expired" is true only when an expiry is set and is not after `now`: expires_at 1000
// with now 1000 is expired, while expires_at 0 never is.
static Json allow_doc(const AllowRow& a, long long now)
{
    return Json{{"id", a.id},
                {"sha256", a.sha256},
                {"scope", a.scope},
                {"target", a.scope == "group" ? a.group : a.agent_id},
                {"note", a.note},
                {"created_by", a.created_by},
                {"created", a.created_at},
                {"expires", a.expires_at},
                {"expired", a.expires_at != 0 && a.expires_at <= now}};
}

// The audit trail's target of an entry: "all SHA", "group:G SHA", "agent:ID SHA".
static std::string audit_target(const AllowRow& a)
{
    // Any scope other than "group" or "agent" falls through to the "all" form, so the target
    // always names the digest.
    if (a.scope == "group")
        return "group:" + a.group + " " + a.sha256;
    if (a.scope == "agent")
        return "agent:" + a.agent_id + " " + a.sha256;
    return "all " + a.sha256;
}

// The entry's fields without its id, creator or creation time; they are written as the after
// document on add and the before document on remove.
static std::string audit_json(const AllowRow& a)
{
    return console_dump(Json{{"sha256", a.sha256},
                             {"scope", a.scope},
                             {"target", a.scope == "group" ? a.group : a.agent_id},
                             {"expires", a.expires_at},
                             {"note", a.note}});
}

// expires_in_days (optional, 1..kExpiresDaysMax) into *expires_at (0: never).
static bool read_expiry(const Json& body, long long now, long long* expires_at,
                        ConsoleAnswer* refusal)
{
    *expires_at = 0;
    // A missing or JSON-null member leaves *expires_at at 0, meaning the entry never expires.
    auto e = body.find("expires_in_days");
    if (e == body.end() || e->is_null())
        return true;
    // Only a JSON integer counts, so 1.5 or "30" is refused. For example, 30 days with now =
    // 1,000,000 gives 1,000,000 + 30 × 86400 = 3,592,000.
    if (!e->is_number_integer() || e->get<long long>() < 1 ||
        e->get<long long>() > kExpiresDaysMax) {
        *refusal = console_error(400, "expires_in_days takes 1 to " +
                                          std::to_string(kExpiresDaysMax) + " days");
        return false;
    }
    *expires_at = now + e->get<long long>() * 86400;
    return true;
}

// Whether the caller may change entries of this scope and target: a caller
// limited to groups only its groups' and their agents' (403 or 404 in
// *refusal otherwise, 404 for an agent that does not exist).
static bool may_change(Store* s, const Caller& caller, const AllowRow& a, long long now,
                       ConsoleAnswer* refusal)
{
    // Scope "all" is open only to a caller whose groups list is empty, meaning one not limited to
    // groups.
    if (a.scope == "all") {
        if (caller.groups.empty())
            return true;
        *refusal = console_error(403, "a caller limited to groups allows only for its groups");
        return false;
    }
    if (a.scope == "group") {
        if (caller_sees_group(caller, a.group))
            return true;
        *refusal = console_error(403, "that group is outside yours");
        return false;
    }
    // For agent scope, permission rests on whether store_agent_get finds the agent for the
    // caller's groups. A not-found result becomes a 404, and any other store failure is reported
    // as it is.
    FleetNewest none;
    FleetAgent agent;
    StoreResult r = store_agent_get(s, caller.groups, a.agent_id, none, now, &agent);
    if (r == STORE_OK)
        return true;
    *refusal =
        r == STORE_NOT_FOUND ? console_error(404, "no such agent") : console_store_failure(s, r);
    return false;
}

static ConsoleAnswer allow_list(Store* s, const Caller& caller, const ConsoleRequest& req,
                                const std::vector<std::string>&)
{
    AllowQuery q;
    q.groups = caller.groups;
    q.now = req.now;
    ConsolePage p;
    ConsoleAnswer refusal;
    // console_paging fills the page number and page size, or sets the refusal for bad paging
    // parameters.
    if (!console_paging(req, &p, &refusal))
        return refusal;
    // Checked before any filter is read, so a too-deep page is refused even when the filters are
    // malformed.
    if (p.offset() > kOffsetMax)
        return console_error(400, "the page is too deep: narrow the filters");
    // Pairs each query key with the AllowQuery member it fills. Each value present is capped at
    // kTargetMax bytes, and an absent key leaves its member empty, which means no filter.
    struct Filter {
        const char* key;
        std::string* out;
    };
    for (Filter f : {Filter{"scope", &q.scope}, Filter{"group", &q.group},
                     Filter{"agent", &q.agent}, Filter{"sha256", &q.sha256}}) {
        const std::string* v = console_query(req, f.key);
        if (v == nullptr)
            continue;
        if (v->size() > kTargetMax)
            return console_error(400, std::string(f.key) + " is longer than " +
                                          std::to_string(kTargetMax) + " bytes");
        *f.out = *v;
    }
    // An empty scope means "any scope"; otherwise only the three known scopes pass.
    if (!q.scope.empty() && q.scope != "all" && q.scope != "group" && q.scope != "agent")
        return console_error(400, "scope takes all, group or agent");
    // The digest filter is lower-cased, so an upper-case and a lower-case hex digest ask for the
    // same rows.
    for (char& c : q.sha256)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Only the exact texts "true" and "false" are accepted; when the key is absent, q.expired
    // keeps its default and expiry does not filter the list.
    const std::string* expired = console_query(req, "expired");
    if (expired != nullptr) {
        if (*expired == "true")
            q.expired = 1;
        else if (*expired == "false")
            q.expired = 0;
        else
            return console_error(400, "expired takes true or false");
    }
    // The store applies offset and limit and returns the full match count in `total` for the
    // reply.
    q.offset = p.offset();
    q.limit = p.per_page;
    long long total = 0;
    std::vector<AllowRow> rows;
    StoreResult r = store_allow_page(s, q, &total, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json items = Json::array();
    for (const AllowRow& a : rows)
        items.push_back(allow_doc(a, req.now));
    return console_reply(
        Json{{"total", total}, {"page", p.page}, {"per_page", p.per_page}, {"items", items}});
}

static ConsoleAnswer allow_add(Store* s, const Caller& caller, const ConsoleRequest& req,
                               const std::vector<std::string>&)
{
    Json doc;
    ConsoleAnswer refusal;
    // Reads the body as a JSON document limited to these member names; a body that console_body
    // refuses ends the request with its answer.
    if (!console_body(req, {"sha256", "scope", "target", "expires_in_days", "note"}, &doc,
                      &refusal))
        return refusal;
    std::string sha, target;
    AllowRow a;
    bool present = false;
    // A null presence pointer makes sha256 and scope required, while target and note are optional.
    // The checks run in order and the first failure's refusal is returned.
    if (!console_text(doc, "sha256", 64, nullptr, &sha, &refusal) ||
        !console_text(doc, "scope", 16, nullptr, &a.scope, &refusal) ||
        !console_text(doc, "target", kTargetMax, &present, &target, &refusal) ||
        !console_text(doc, "note", kNoteMax, &present, &a.note, &refusal) ||
        !read_expiry(doc, req.now, &a.expires_at, &refusal))
        return refusal;
    // allow_digest_refusal either gives a reason to refuse or writes the accepted digest into
    // a.sha256, which is what gets stored.
    std::string why = allow_digest_refusal(sha, &a.sha256);
    if (!why.empty())
        return console_error(400, why);
    if (a.scope != "all" && a.scope != "group" && a.scope != "agent")
        return console_error(400, "scope takes all, group or agent");
    // The target must be empty exactly when the scope is "all". Scope "all" with target "lab" is
    // refused, and so is scope "group" with no target.
    if ((a.scope == "all") != target.empty())
        return console_error(400, "target takes the group or the agent id (none for all)");
    if (a.scope == "group") {
        if (!group_name_ok(target))
            return console_error(400, "the group name is not valid");
        a.group = target;
    } else if (a.scope == "agent") {
        a.agent_id = target;
    }
    // Runs after every shape check, so a malformed request gets a 400 before any 403 or 404 about
    // permission.
    if (!may_change(s, caller, a, req.now, &refusal))
        return refusal;
    a.created_by = caller.name;
    a.created_at = req.now;
    // The store assigns the new entry's id into a.id, which allow_doc then returns to the client.
    StoreResult r = store_allow_add(s, a, &a.id);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // An add has no before document: the empty string is the before and the entry is the after.
    console_audit(s, caller, req.now, "allow.add", audit_target(a), "", audit_json(a));
    return console_reply(Json{{"ok", true}, {"item", allow_doc(a, req.now)}});
}

static ConsoleAnswer allow_remove(Store* s, const Caller& caller, const ConsoleRequest& req,
                                  const std::vector<std::string>& params)
{
    long long id = 0;
    // A path id that does not parse is answered exactly like an id that does not exist.
    if (!console_path_id(params[0], &id))
        return console_error(404, "no such allow list entry");
    AllowRow a;
    StoreResult r = store_allow_get(s, id, &a);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such allow list entry");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // An entry of another group's, or of an agent outside the caller's
    // groups, is answered as if it did not exist; an unlimited caller
    // removes an agent's entry also when the agent is gone.
    ConsoleAnswer refusal;
    if (a.scope == "group" && !caller_sees_group(caller, a.group))
        return console_error(404, "no such allow list entry");
    // Only limited callers check agent entries. A 404 from may_change is reworded as this entry's
    // own 404, while a 403 or a store failure passes through unchanged.
    if (a.scope == "agent" && !caller.groups.empty() &&
        !may_change(s, caller, a, req.now, &refusal))
        return refusal.status == 404 ? console_error(404, "no such allow list entry") : refusal;
    // For an "all" entry, a limited caller gets the 403 from may_change, and an unlimited caller
    // passes.
    if (a.scope == "all" && !may_change(s, caller, a, req.now, &refusal))
        return refusal;
    // The entry can still be gone by now if another request removed it after the read above, so
    // not-found is checked again.
    r = store_allow_remove(s, id);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such allow list entry");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // A removal records the entry as the before document and an empty after.
    console_audit(s, caller, req.now, "allow.remove", audit_target(a), audit_json(a), "");
    return console_reply(Json{{"ok", true}});
}

static ConsoleAnswer false_positive(Store* s, const Caller& caller, const ConsoleRequest& req,
                                    const std::vector<std::string>& params)
{
    // An id that does not parse becomes the same 404 as a detection that does not exist.
    long long id = 0;
    if (!console_path_id(params[0], &id))
        return console_error(404, "no such detection");
    Json doc;
    ConsoleAnswer refusal;
    if (!console_body(req, {"scope", "expires_in_days", "note"}, &doc, &refusal))
        return refusal;
    AllowRow a;
    bool present = false;
    // Only scope is required here; the target is taken from the detection itself, never from the
    // body.
    if (!console_text(doc, "scope", 16, nullptr, &a.scope, &refusal) ||
        !console_text(doc, "note", kNoteMax, &present, &a.note, &refusal) ||
        !read_expiry(doc, req.now, &a.expires_at, &refusal))
        return refusal;
    if (a.scope != "all" && a.scope != "group" && a.scope != "agent")
        return console_error(400, "scope takes all, group or agent");
    FleetDetection d;
    // The detection is read through the caller's groups, so the store decides what a limited
    // caller can see.
    StoreResult r = store_detection_get(s, caller.groups, id, &d);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such detection");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    if (d.row.sha256.empty())
        return console_error(400, "the agent did not report this file's digest, so it cannot be "
                                  "allowed: add it to the allow list by its digest");
    std::string why = allow_digest_refusal(d.row.sha256, &a.sha256);
    if (!why.empty())
        return console_error(400, why);
    // Scope picks the target from the detection: its agent's group for "group", the agent id for
    // "agent", and nothing for "all".
    if (a.scope == "group")
        a.group = d.group;
    else if (a.scope == "agent")
        a.agent_id = d.row.agent_id;
    // A group that fails group_name_ok, such as none at all, is answered as the detection's agent
    // having no group.
    if (a.scope == "group" && !group_name_ok(a.group))
        return console_error(400, "the detection's agent has no group");
    if (!may_change(s, caller, a, req.now, &refusal))
        return refusal;
    a.created_by = caller.name;
    a.created_at = req.now;
    // The note for the store call gets a fixed prefix: a caller note "build tool" gives "false
    // positive: build tool". a.note itself keeps the caller's text, which is what the audit and
    // the reply show.
    std::string note = "false positive";
    if (!a.note.empty())
        note += ": " + a.note;
    // The store call is given the caller's groups again and may still answer not found.
    r = store_false_positive(s, caller.groups, id, a, note, &a.id);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such detection");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // The audit target prefixes the detection id, for example "detection:42 group:lab " followed
    // by the digest.
    console_audit(s, caller, req.now, "detection.false_positive",
                  "detection:" + std::to_string(id) + " " + audit_target(a), "", audit_json(a));
    return console_reply(Json{{"ok", true}, {"item", allow_doc(a, req.now)}});
}

// Viewers may list the allow list; adding, removing and false-positive marking need at least
// Operator.
const ConsoleRoute kAllowRoutes[] = {
    {"GET", "/api/v1/allow-list", Role::Viewer, allow_list},
    {"POST", "/api/v1/allow-list", Role::Operator, allow_add},
    {"DELETE", "/api/v1/allow-list/{id}", Role::Operator, allow_remove},
    {"POST", "/api/v1/detections/{id}/false-positive", Role::Operator, false_positive},
};
// The count is derived from the array, so adding a route needs no other change.
const size_t kAllowRouteCount = sizeof(kAllowRoutes) / sizeof(kAllowRoutes[0]);
