#include "admin.h"

#include "crypto.h"
#include "store.h"

#include "cloud/manifest.h"
#include "cloud/policy.h"
#include "common/json.h"
#include "common/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// An agent is stale after three missed heartbeats at the default interval.
static const long long kStaleSeconds = 3 * 15 * 60;
static const long kDefaultExpiresDays = 30;
static const long kMaxExpiresDays = 3650;
static const size_t kGroupMax = 63;
static const long long kDefaultCommandExpiresSeconds = 7 * 86400;
static const long long kMaxCommandExpiresSeconds = 365 * 86400;

static const char* const kCommands[] = {"scan-now", "update-now", "reboot-now", "uninstall"};

static const char kUsage[] =
    "usage: tallowguard-server admin --db FILE COMMAND ...\n"
    "  agents [--json]\n"
    "  group AGENT_ID GROUP\n"
    "  policy set KEY VALUE [--group G | --agent ID]\n"
    "  policy unset KEY [--group G | --agent ID]\n"
    "  policy list [--json]\n"
    "  command NAME (--agent ID | --group G | --all) [--expires N(d|h|m|s)]\n"
    "  command cancel COMMAND_ID\n"
    "  commands [--agent ID] [--json]\n"
    "  detections [--json]\n"
    "  bug-reports [--json]\n"
    "  feed (add-domain D | remove-domain D | add-ip A | remove-ip A | show [--json])\n"
    "  keygen KEYFILE\n"
    "  publish signatures FILE [--key KEYFILE] [--expires-days N]\n"
    "  publish program FILE --version V [--key KEYFILE] [--expires-days N]\n"
    "  manifest raw JSONFILE\n"
    "  file NAME FILE\n";

// The command line after "admin": positional words and --options.
struct Args {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> opts; // name, value ("" for flags)
    std::string bad;                                       // an option that lacks its value
};

static bool takes_value(const std::string& name)
{
    return name == "--db" || name == "--group" || name == "--agent" || name == "--key" ||
           name == "--expires-days" || name == "--version" || name == "--expires";
}

static Args split_args(int argc, char** argv)
{
    Args a;
    for (int i = 1; i < argc; i++) {
        std::string w = argv[i];
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            if (takes_value(w)) {
                if (i + 1 >= argc) {
                    a.bad = w;
                    break;
                }
                a.opts.emplace_back(w, argv[++i]);
            } else {
                a.opts.emplace_back(w, "");
            }
        } else {
            a.words.push_back(w);
        }
    }
    return a;
}

static bool opt(const Args& a, const char* name, std::string* value = nullptr)
{
    for (const auto& o : a.opts) {
        if (o.first == name) {
            if (value != nullptr)
                *value = o.second;
            return true;
        }
    }
    return false;
}

static int fail(const std::string& msg)
{
    fprintf(stderr, "tallowguard-server: %s\n", msg.c_str());
    return 1;
}

static int store_fail(Store* s, StoreResult r)
{
    if (r == STORE_BUSY)
        return fail("the database stayed busy: " + store_error(s));
    return fail("database error: " + store_error(s));
}

static std::string utc(long long t)
{
    if (t <= 0)
        return "-";
    char buf[32];
    manifest_time_format(t, buf, sizeof buf);
    return buf;
}

static std::string jstr(const std::string& v)
{
    std::string s = "\"";
    json_escape_append(&s, v.c_str());
    s += "\"";
    return s;
}

// Prints rows as columns two spaces apart, the last column unpadded.
static void print_table(const std::vector<std::vector<std::string>>& rows)
{
    if (rows.empty())
        return;
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size() && i < width.size(); i++)
            width[i] = std::max(width[i], r[i].size());
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); i++) {
            line += r[i];
            if (i + 1 < r.size())
                line += std::string(width[i] - r[i].size() + 2, ' ');
        }
        printf("%s\n", line.c_str());
    }
}

// The first line of a text, cut to `max` bytes, for one table cell.
static std::string cell(const std::string& text, size_t max)
{
    std::string s = text.substr(0, text.find_first_of("\r\n"));
    if (s.size() > max)
        s = s.substr(0, max - 3) + "...";
    return s;
}

// Agent-supplied text for the terminal: control characters (C0, DEL and
// C1) and the backslash written as escapes, so that no text can move the
// cursor, end a line or pass for another row.
static std::string shown(const std::string& text)
{
    std::string out;
    char buf[8];
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            snprintf(buf, sizeof buf, "\\u%04x", next);
            out += buf;
            i++;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

static bool read_file(const std::string& path, std::string* out, std::string* err)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok)
        *err = "cannot read " + path;
    return ok;
}

// "online" or "stale" by its last heartbeat, unless that heartbeat said
// it was stopping: "uninstalled" or "stopped (reason)".
static std::string agent_state(const AgentRow& g, long long now)
{
    if (g.stopped == "uninstall")
        return "uninstalled";
    if (!g.stopped.empty())
        return "stopped (" + g.stopped + ")";
    return now - g.last_seen <= kStaleSeconds ? "online" : "stale";
}

static int cmd_agents(Store* s, const Args& a)
{
    std::vector<AgentRow> agents;
    StoreResult r = store_agents(s, &agents);
    if (r != STORE_OK)
        return store_fail(s, r);
    long long now = static_cast<long long>(time(nullptr));
    if (opt(a, "--json")) {
        std::string out = "[";
        for (size_t i = 0; i < agents.size(); i++) {
            const AgentRow& g = agents[i];
            if (i > 0)
                out += ",";
            out += "{\"id\":" + jstr(g.id) + ",\"hostname\":" + jstr(g.hostname) +
                   ",\"version\":" + jstr(g.version) + ",\"group\":" + jstr(g.group) +
                   ",\"last_seen\":" + jstr(utc(g.last_seen)) +
                   ",\"scanned\":" + std::to_string(g.scanned) +
                   ",\"detected\":" + std::to_string(g.detected) +
                   ",\"sigs_version\":" + std::to_string(g.sigs_version) +
                   ",\"last_quick\":" + jstr(g.last_quick) + ",\"last_full\":" + jstr(g.last_full) +
                   ",\"heartbeats\":" + std::to_string(g.heartbeats) +
                   ",\"state\":" + jstr(agent_state(g, now)) + "}";
        }
        out += "]";
        printf("%s\n", out.c_str());
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"ID", "HOSTNAME", "VERSION", "GROUP", "LAST_SEEN", "SCANNED", "DETECTED",
                    "SIGS", "LAST_QUICK", "LAST_FULL", "STATE"});
    for (const AgentRow& g : agents) {
        rows.push_back({g.id, cell(g.hostname, 40), cell(g.version, 20), g.group, utc(g.last_seen),
                        std::to_string(g.scanned), std::to_string(g.detected),
                        std::to_string(g.sigs_version), g.last_quick.empty() ? "-" : g.last_quick,
                        g.last_full.empty() ? "-" : g.last_full, agent_state(g, now)});
    }
    print_table(rows);
    return 0;
}

static bool agent_exists(Store* s, const std::string& id, StoreResult* r)
{
    std::vector<AgentRow> agents;
    *r = store_agents(s, &agents);
    for (const AgentRow& g : agents)
        if (g.id == id)
            return true;
    return false;
}

static bool group_name_ok(const std::string& g)
{
    if (g.empty() || g.size() > kGroupMax)
        return false;
    for (unsigned char c : g)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

static int cmd_group(Store* s, const Args& a)
{
    if (a.words.size() != 3)
        return fail("usage: group AGENT_ID GROUP");
    if (!group_name_ok(a.words[2]))
        return fail("a group name is 1 to 63 printable characters");
    StoreResult r = store_set_group(s, a.words[1], a.words[2]);
    if (r == STORE_NOT_FOUND)
        return fail("no agent " + a.words[1]);
    if (r != STORE_OK)
        return store_fail(s, r);
    printf("agent %s is in group %s\n", a.words[1].c_str(), a.words[2].c_str());
    return 0;
}

// The scope of a policy or a command from --group / --agent (/ --all).
static bool scope_of(Store* s, const Args& a, bool all_flag, std::string* scope,
                     std::string* target, int* code)
{
    std::string g, id;
    bool has_g = opt(a, "--group", &g), has_a = opt(a, "--agent", &id);
    bool has_all = all_flag && opt(a, "--all");
    if (int(has_g) + int(has_a) + int(has_all) > 1) {
        *code = fail("give only one of --group, --agent" + std::string(all_flag ? ", --all" : ""));
        return false;
    }
    if (has_g) {
        if (!group_name_ok(g)) {
            *code = fail("a group name is 1 to 63 printable characters");
            return false;
        }
        *scope = "group";
        *target = g;
    } else if (has_a) {
        StoreResult r;
        if (!agent_exists(s, id, &r)) {
            *code = r != STORE_OK ? store_fail(s, r) : fail("no agent " + id);
            return false;
        }
        *scope = "agent";
        *target = id;
    } else if (all_flag && !has_all) {
        *code = fail("give --agent ID, --group G or --all");
        return false;
    } else {
        *scope = "all";
        target->clear();
    }
    return true;
}

static int cmd_policy(Store* s, const Args& a)
{
    const std::string sub = a.words.size() > 1 ? a.words[1] : "";
    if (sub == "list") {
        std::vector<PolicyRow> rows;
        StoreResult r = store_policies(s, &rows);
        if (r != STORE_OK)
            return store_fail(s, r);
        if (opt(a, "--json")) {
            std::string out = "[";
            for (size_t i = 0; i < rows.size(); i++) {
                if (i > 0)
                    out += ",";
                out += "{\"scope\":" + jstr(rows[i].scope) + ",\"target\":" + jstr(rows[i].target) +
                       ",\"key\":" + jstr(rows[i].key) + ",\"value\":" + rows[i].value + "}";
            }
            printf("%s]\n", out.c_str());
            return 0;
        }
        std::vector<std::vector<std::string>> t;
        t.push_back({"SCOPE", "TARGET", "KEY", "VALUE"});
        for (const PolicyRow& p : rows)
            t.push_back({p.scope, p.target.empty() ? "-" : p.target, p.key, p.value});
        print_table(t);
        return 0;
    }
    PolicyRow p;
    int code = 0;
    if (sub == "set") {
        if (a.words.size() != 4)
            return fail("usage: policy set KEY VALUE [--group G | --agent ID]");
        p.key = a.words[2];
        p.value = a.words[3];
        std::string why;
        if (!policy_value_valid(p.key.c_str(), p.value.c_str(), &why))
            return fail("policy " + p.key + " refused: " + why);
        if (!scope_of(s, a, false, &p.scope, &p.target, &code))
            return code;
        StoreResult r = store_policy_set(s, p);
        if (r != STORE_OK)
            return store_fail(s, r);
        printf("policy %s=%s set for %s%s%s\n", p.key.c_str(), p.value.c_str(), p.scope.c_str(),
               p.target.empty() ? "" : " ", p.target.c_str());
        return 0;
    }
    if (sub == "unset") {
        if (a.words.size() != 3)
            return fail("usage: policy unset KEY [--group G | --agent ID]");
        if (!scope_of(s, a, false, &p.scope, &p.target, &code))
            return code;
        StoreResult r = store_policy_unset(s, p.scope, p.target, a.words[2]);
        if (r == STORE_NOT_FOUND)
            return fail("no policy " + a.words[2] + " set for " + p.scope +
                        (p.target.empty() ? "" : " " + p.target));
        if (r != STORE_OK)
            return store_fail(s, r);
        printf("policy %s unset for %s%s%s\n", a.words[2].c_str(), p.scope.c_str(),
               p.target.empty() ? "" : " ", p.target.c_str());
        return 0;
    }
    return fail("usage: policy (set KEY VALUE | unset KEY) [--group G | --agent ID], policy list");
}

// "3d", "12h", "30m" or "90s": seconds, at most a year. false otherwise.
static bool duration_ok(const std::string& text, long long* seconds)
{
    static const char units[] = "dhms";
    static const long long unit_seconds[] = {86400, 3600, 60, 1};
    if (text.size() < 2 || text.size() > 9)
        return false;
    long long n = 0;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return false;
        n = n * 10 + (text[i] - '0');
    }
    const char* u = strchr(units, text.back());
    if (u == nullptr || *u == '\0' || n <= 0)
        return false;
    *seconds = n * unit_seconds[u - units];
    return *seconds <= kMaxCommandExpiresSeconds;
}

static int cmd_cancel(Store* s, const std::string& id_text)
{
    long long id = 0;
    bool digits = !id_text.empty() && id_text.size() <= 18;
    for (char c : id_text)
        digits = digits && isdigit(static_cast<unsigned char>(c));
    if (!digits || (id = atoll(id_text.c_str())) <= 0)
        return fail("usage: command cancel COMMAND_ID (the number admin commands shows)");
    long long now = static_cast<long long>(time(nullptr));
    StoreResult r = store_cancel_command(s, id, now);
    if (r == STORE_NOT_FOUND) {
        std::vector<CommandRow> rows;
        r = store_commands(s, "", now, &rows);
        if (r != STORE_OK)
            return store_fail(s, r);
        for (const CommandRow& c : rows)
            if (c.id == id)
                return fail("command " + id_text + " is " + c.state + " already");
        return fail("no command " + id_text);
    }
    if (r != STORE_OK)
        return store_fail(s, r);
    printf("command %s cancelled\n", id_text.c_str());
    return 0;
}

static int cmd_command(Store* s, const Args& a)
{
    if (a.words.size() == 3 && a.words[1] == "cancel")
        return cmd_cancel(s, a.words[2]);
    if (a.words.size() != 2)
        return fail("usage: command NAME (--agent ID | --group G | --all) [--expires N(d|h|m|s)]");
    long long expires = kDefaultCommandExpiresSeconds;
    std::string expires_text;
    if (opt(a, "--expires", &expires_text) && !duration_ok(expires_text, &expires))
        return fail("--expires takes a number and a unit, d, h, m or s (e.g. 3d), at most 365d");
    const std::string& name = a.words[1];
    bool known = false;
    for (const char* c : kCommands)
        known = known || name == c;
    if (!known)
        return fail("unknown command " + name + " (scan-now, update-now, reboot-now, uninstall)");
    std::string scope, target;
    int code = 0;
    if (!scope_of(s, a, true, &scope, &target, &code))
        return code;
    if (scope == "group") {
        // A mistyped group would queue nothing without a word.
        std::vector<AgentRow> agents;
        StoreResult r = store_agents(s, &agents);
        if (r != STORE_OK)
            return store_fail(s, r);
        bool any = false;
        for (const AgentRow& g : agents)
            any = any || g.group == target;
        if (!any)
            return fail("no agent in group " + target);
    }
    int queued = 0;
    long long now = static_cast<long long>(time(nullptr));
    StoreResult r = store_queue_command(s, name, scope, target, now, now + expires, &queued);
    if (r == STORE_NOT_FOUND)
        return fail("no agent " + target);
    if (r != STORE_OK)
        return store_fail(s, r);
    printf("%s queued for %d agent%s\n", name.c_str(), queued, queued == 1 ? "" : "s");
    return 0;
}

static int cmd_commands(Store* s, const Args& a)
{
    std::string agent;
    opt(a, "--agent", &agent);
    std::vector<CommandRow> rows;
    StoreResult r = store_commands(s, agent, static_cast<long long>(time(nullptr)), &rows);
    if (r != STORE_OK)
        return store_fail(s, r);
    if (opt(a, "--json")) {
        std::string out = "[";
        for (size_t i = 0; i < rows.size(); i++) {
            const CommandRow& c = rows[i];
            if (i > 0)
                out += ",";
            out += "{\"id\":" + std::to_string(c.id) + ",\"agent\":" + jstr(c.agent_id) +
                   ",\"hostname\":" + jstr(c.hostname) + ",\"name\":" + jstr(c.name) +
                   ",\"queued\":" + jstr(utc(c.queued)) + ",\"expires\":" + jstr(utc(c.expires)) +
                   ",\"state\":" + jstr(c.state) + ",\"text\":" + jstr(c.text) + "}";
        }
        out += "]";
        printf("%s\n", out.c_str());
        return 0;
    }
    std::vector<std::vector<std::string>> table;
    table.push_back({"ID", "AGENT", "HOSTNAME", "NAME", "QUEUED", "STATE", "OUTCOME"});
    for (const CommandRow& c : rows)
        table.push_back({std::to_string(c.id), c.agent_id, shown(c.hostname.substr(0, 40)), c.name,
                         utc(c.queued), c.state, c.text.empty() ? "-" : shown(c.text)});
    print_table(table);
    return 0;
}

static int cmd_detections(Store* s, const Args& a)
{
    std::vector<DetectionRow> rows;
    StoreResult r = store_detections(s, &rows);
    if (r != STORE_OK)
        return store_fail(s, r);
    if (opt(a, "--json")) {
        std::string out = "[";
        for (size_t i = 0; i < rows.size(); i++) {
            const DetectionRow& d = rows[i];
            if (i > 0)
                out += ",";
            out += "{\"id\":" + std::to_string(d.id) + ",\"time\":" + jstr(utc(d.time)) +
                   ",\"agent\":" + jstr(d.agent_id) + ",\"hostname\":" + jstr(d.hostname) +
                   ",\"threat\":" + jstr(d.threat) + ",\"path\":" + jstr(d.path) + "}";
        }
        printf("%s]\n", out.c_str());
        return 0;
    }
    std::vector<std::vector<std::string>> t;
    t.push_back({"ID", "TIME", "AGENT", "HOSTNAME", "THREAT", "PATH"});
    for (const DetectionRow& d : rows)
        t.push_back({std::to_string(d.id), utc(d.time), d.agent_id, cell(d.hostname, 40),
                     cell(d.threat, 60), d.path});
    print_table(t);
    return 0;
}

static int cmd_bug_reports(Store* s, const Args& a)
{
    std::vector<BugReportRow> rows;
    StoreResult r = store_bug_reports(s, &rows);
    if (r != STORE_OK)
        return store_fail(s, r);
    if (opt(a, "--json")) {
        std::string out = "[";
        for (size_t i = 0; i < rows.size(); i++) {
            const BugReportRow& b = rows[i];
            if (i > 0)
                out += ",";
            out += "{\"id\":" + std::to_string(b.id) + ",\"time\":" + jstr(utc(b.time)) +
                   ",\"agent\":" + jstr(b.agent_id) + ",\"hostname\":" + jstr(b.hostname) +
                   ",\"platform\":" + jstr(b.platform) + ",\"version\":" + jstr(b.version) +
                   ",\"mode\":" + jstr(b.mode) + ",\"description\":" + jstr(b.description) +
                   ",\"diagnostics\":" + jstr(b.diagnostics) + "}";
        }
        printf("%s]\n", out.c_str());
        return 0;
    }
    std::vector<std::vector<std::string>> t;
    t.push_back({"ID", "TIME", "AGENT", "HOSTNAME", "PLATFORM", "VERSION", "MODE", "DESCRIPTION"});
    for (const BugReportRow& b : rows)
        t.push_back({std::to_string(b.id), utc(b.time), b.agent_id, cell(b.hostname, 40),
                     cell(b.platform, 20), cell(b.version, 20), cell(b.mode, 20),
                     cell(b.description, 70)});
    print_table(t);
    return 0;
}

// A domain as the agent's hosts file and firewall take it: labels of
// letters, digits and hyphens (underscores allowed), dot-separated.
static bool domain_ok(const std::string& d)
{
    if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.')
        return false;
    size_t label = 0;
    for (unsigned char c : d) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!(isalnum(c) || c == '-' || c == '_') || ++label > 63)
            return false;
    }
    return true;
}

#include <arpa/inet.h>

static bool ip_ok(const std::string& ip)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

static int cmd_feed(Store* s, const Args& a)
{
    const std::string sub = a.words.size() > 1 ? a.words[1] : "";
    if (sub == "show") {
        std::vector<std::string> domains, ips;
        StoreResult r = store_feed(s, &domains, &ips);
        if (r != STORE_OK)
            return store_fail(s, r);
        if (opt(a, "--json")) {
            std::string out = "{\"domains\":[";
            for (size_t i = 0; i < domains.size(); i++)
                out += (i > 0 ? "," : "") + jstr(domains[i]);
            out += "],\"ips\":[";
            for (size_t i = 0; i < ips.size(); i++)
                out += (i > 0 ? "," : "") + jstr(ips[i]);
            printf("%s]}\n", out.c_str());
            return 0;
        }
        for (const std::string& d : domains)
            printf("domain  %s\n", d.c_str());
        for (const std::string& i : ips)
            printf("ip      %s\n", i.c_str());
        return 0;
    }
    bool add = sub == "add-domain" || sub == "add-ip";
    bool remove = sub == "remove-domain" || sub == "remove-ip";
    if ((!add && !remove) || a.words.size() != 3)
        return fail("usage: feed (add-domain D | remove-domain D | add-ip A | remove-ip A | show)");
    std::string kind = sub.find("domain") != std::string::npos ? "domain" : "ip";
    std::string value = a.words[2];
    if (kind == "domain") {
        for (char& c : value)
            c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
        if (!domain_ok(value))
            return fail("not a domain name: " + a.words[2]);
    } else if (!ip_ok(value)) {
        return fail("not an IPv4 or IPv6 address: " + value);
    }
    StoreResult r = add ? store_feed_add(s, kind, value) : store_feed_remove(s, kind, value);
    if (r == STORE_NOT_FOUND)
        return fail(kind + " " + value + " is not in the feed");
    if (r != STORE_OK)
        return store_fail(s, r);
    printf("%s %s %s the feed\n", kind.c_str(), value.c_str(), add ? "in" : "removed from");
    return 0;
}

static int cmd_keygen(const Args& a)
{
    if (a.words.size() != 2)
        return fail("usage: keygen KEYFILE");
    std::string pub, err;
    if (!ec_keygen(a.words[1].c_str(), &pub, &err))
        return fail(err);
    printf("%s\n", pub.c_str());
    return 0;
}

// Dotted decimal: digits, single dots between them, at most 31 characters.
static bool version_text_ok(const std::string& v)
{
    if (v.empty() || v.size() > 31 || v.front() == '.' || v.back() == '.')
        return false;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '.' ? v[i - 1] == '.' : !isdigit(static_cast<unsigned char>(v[i])))
            return false;
    }
    return true;
}

static int cmd_publish(Store* s, const Args& a)
{
    const std::string what = a.words.size() > 1 ? a.words[1] : "";
    if ((what != "signatures" && what != "program") || a.words.size() != 3)
        return fail("usage: publish (signatures FILE | program FILE --version V)"
                    " [--key KEYFILE] [--expires-days N]");
    std::string version, key, days_text, data, err;
    bool program = what == "program";
    if (program && (!opt(a, "--version", &version) || !version_text_ok(version)))
        return fail("publish program needs --version V, dotted decimal (such as 1.4.5)");
    bool has_key = opt(a, "--key", &key);
    long days = kDefaultExpiresDays;
    if (opt(a, "--expires-days", &days_text)) {
        char* end = nullptr;
        days = strtol(days_text.c_str(), &end, 10);
        if (days_text.empty() || *end != '\0' || days < 1 || days > kMaxExpiresDays)
            return fail("--expires-days takes 1 to 3650");
    }
    if (!read_file(a.words[2], &data, &err))
        return fail(err);

    StoreResult r = store_begin(s);
    if (r != STORE_OK)
        return store_fail(s, r);
    std::string old;
    Manifest m;
    memset(&m, 0, sizeof m);
    r = store_file_get(s, "manifest.json", &old);
    if (r == STORE_OK)
        manifest_parse(old.data(), old.size(), &m);
    else if (r != STORE_NOT_FOUND) {
        store_rollback(s);
        return store_fail(s, r);
    }
    std::string name, digest = sha256_hex(data.data(), data.size());
    if (program) {
        if (m.version[0] != '\0' && !version_newer(version.c_str(), m.version)) {
            store_rollback(s);
            return fail("version " + version + " is not newer than the published " + m.version);
        }
        name = "Tallowguard-" + version + ".exe";
        bounded_copy(m.version, version.c_str(), sizeof m.version);
        bounded_copy(m.exe_url, ("updates/" + name).c_str(), sizeof m.exe_url);
        bounded_copy(m.exe_sha256, digest.c_str(), sizeof m.exe_sha256);
    } else {
        // The agent starts at signature version 1: the first published
        // list is 2.
        m.sigs_version = std::max(m.sigs_version, 1L) + 1;
        name = "signatures-v" + std::to_string(m.sigs_version) + ".db";
        bounded_copy(m.sigs_url, ("updates/" + name).c_str(), sizeof m.sigs_url);
        bounded_copy(m.sigs_sha256, digest.c_str(), sizeof m.sigs_sha256);
    }
    m.expires[0] = '\0';
    m.signature[0] = '\0';
    std::string pub;
    if (has_key) {
        manifest_time_format(static_cast<long long>(time(nullptr)) + days * 86400LL, m.expires,
                             sizeof m.expires);
        std::string sig;
        if (!ec_sign(key.c_str(), manifest_canonical_text(m), &sig, &pub, &err)) {
            store_rollback(s);
            return fail(err);
        }
        bounded_copy(m.signature, sig.c_str(), sizeof m.signature);
    }
    r = store_file_put(s, name, data);
    if (r == STORE_OK)
        r = store_file_put(s, "manifest.json", manifest_to_json(m));
    if (r != STORE_OK) {
        store_rollback(s);
        return store_fail(s, r);
    }
    r = store_commit(s);
    if (r != STORE_OK)
        return store_fail(s, r);
    if (program)
        printf("published program %s as updates/%s\n", version.c_str(), name.c_str());
    else
        printf("published signatures v%ld as updates/%s\n", m.sigs_version, name.c_str());
    printf("sha256 %s\n", digest.c_str());
    if (has_key)
        printf("manifest signed, expires %s, public key %s\n", m.expires, pub.c_str());
    else
        printf("manifest not signed (no --key)\n");
    return 0;
}

static bool file_name_ok(const std::string& n)
{
    if (n.empty() || n.size() > 200 || !isalnum(static_cast<unsigned char>(n[0])))
        return false;
    for (unsigned char c : n)
        if (!(isalnum(c) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

static int cmd_put_file(Store* s, const std::string& name, const std::string& path)
{
    std::string data, err;
    if (!read_file(path, &data, &err))
        return fail(err);
    StoreResult r = store_file_put(s, name, data);
    if (r != STORE_OK)
        return store_fail(s, r);
    printf("serving %s (%zu bytes) at /updates/%s\n", path.c_str(), data.size(), name.c_str());
    return 0;
}

int admin_main(int argc, char** argv)
{
    Args a = split_args(argc, argv);
    if (!a.bad.empty())
        return fail(a.bad + " needs a value");
    std::string db;
    if (a.words.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = a.words[0];
    if (cmd == "keygen")
        return cmd_keygen(a);
    if (!opt(a, "--db", &db) || db.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    typedef int (*Fn)(Store*, const Args&);
    struct Entry {
        const char* name;
        Fn fn;
    };
    static const Entry table[] = {
        {"agents", cmd_agents},   {"group", cmd_group},           {"policy", cmd_policy},
        {"command", cmd_command}, {"detections", cmd_detections}, {"bug-reports", cmd_bug_reports},
        {"feed", cmd_feed},       {"publish", cmd_publish},       {"commands", cmd_commands},
    };
    Fn fn = nullptr;
    for (const Entry& e : table)
        if (cmd == e.name)
            fn = e.fn;
    bool raw = cmd == "manifest" && a.words.size() == 3 && a.words[1] == "raw";
    bool file = cmd == "file" && a.words.size() == 3;
    if (fn == nullptr && !raw && !file) {
        if (cmd == "manifest" || cmd == "file")
            return fail("usage: manifest raw JSONFILE, file NAME FILE");
        fputs(kUsage, stderr);
        return 2;
    }
    if (file && !file_name_ok(a.words[1]))
        return fail("a file name is letters, digits, '.', '_' and '-', starting with a letter or "
                    "digit");
    std::string err;
    Store* s = store_open(db.c_str(), false, &err);
    if (s == nullptr)
        return fail(err);
    int code = fn != nullptr ? fn(s, a)
               : raw         ? cmd_put_file(s, "manifest.json", a.words[2])
                             : cmd_put_file(s, a.words[1], a.words[2]);
    store_close(s);
    return code;
}
