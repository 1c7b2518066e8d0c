/*
 * Runs the server's `admin` command line. split_args turns argv into positional words and
 * --options, and admin_main then either handles keygen, migrate, backup and init itself or opens
 * the store and dispatches through a name table to one cmd_* handler. Each handler validates its
 * words, calls the store, records an audit row with console_audit under a "cli:" admin caller, and
 * prints either a hand-built JSON array or a padded table. Text that agents sent goes through
 * shown() before it reaches the terminal. g_expiry_days is set from --agent-expiry-days before any
 * handler runs, and decides which agents count as the fleet.
 */
#include "admin.h"

#include "accounts.h"
#include "console.h"
#include "crypto.h"
#include "publish.h"
#include "rules.h"
#include "store.h"
#include "store_copy.h"

#include "cloud/commands.h"
#include "cloud/manifest.h"
#include "cloud/policy.h"
#include "common/json.h"
#include "common/text.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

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
// Default and upper bound, in days, for publish --expires-days. duration_seconds also caps
// enrolment secret lifetimes at kMaxExpiresDays days, which is ten years.
static const long kDefaultExpiresDays = 30;
static const long kMaxExpiresDays = 3650;
// Agents not seen for this many days leave the list and the fan-out of
// commands (--agent-expiry-days).
static const long kDefaultExpiryDays = 30;
// Upper bound for --agent-expiry-days.
static const long kMaxDays = 36500;
// Default lifetime of a queued command is seven days; duration_ok refuses anything longer than 365
// days.
static const long long kDefaultCommandExpiresSeconds = 7 * 86400;
static const long long kMaxCommandExpiresSeconds = 365 * 86400;

// Printed on stderr with exit status 2 when no command is given, when --db is missing, or when the
// command word is unknown.
static const char kUsage[] =
    "usage: tallowguard-server admin --db FILE|URI [--agent-expiry-days N] COMMAND ...\n"
    "  init\n"
    "  backup TOFILE\n"
    "  agents [--all] [--json]\n"
    "  agents remove AGENT_ID\n"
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
    "  enrol-secret create --group G [--expires 30d] [--uses N]\n"
    "  enrol-secret list [--json]\n"
    "  enrol-secret revoke ID\n"
    "  keygen KEYFILE\n"
    "  publish signatures FILE [--key KEYFILE | --unsigned] [--expires-days N]\n"
    "  publish program FILE --version V [--key KEYFILE | --unsigned] [--expires-days N]\n"
    "  manifest raw JSONFILE\n"
    "  file NAME FILE\n"
    "  user add NAME --role admin|operator|viewer [--groups G,...]   (password on stdin)\n"
    "  user list [--json]\n"
    "  user remove NAME\n"
    "  user passwd NAME   (password on stdin)\n"
    "  token add NAME --role admin|operator|viewer [--groups G,...]\n"
    "  token list [--json]\n"
    "  token revoke ID\n"
    "tallowguard-server admin migrate --from FILE --to postgresql://...\n";

// The command line after "admin": positional words and --options.
struct Args {
    // Positional words in their original order; words[0] is the command and later words are its
    // arguments.
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> opts; // name, value ("" for flags)
    std::string bad;                                       // an option that lacks its value
};

// An option in this list always takes the next argv element as its value, even one that starts
// with "--". Any other "--x" is stored as a flag with an empty value, so an unknown option is
// accepted and has no effect unless a handler looks it up.
static bool takes_value(const std::string& name)
{
    return name == "--db" || name == "--group" || name == "--agent" || name == "--key" ||
           name == "--expires-days" || name == "--version" || name == "--agent-expiry-days" ||
           name == "--expires" || name == "--uses" || name == "--role" || name == "--groups" ||
           name == "--from" || name == "--to";
}

// argv[0] is skipped. A word must be longer than two characters to count as an option, so "--" and
// "-x" become positional words. Parsing stops at the first option that has no value and records it
// in bad.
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

// Only the first occurrence counts, so a repeated option keeps its first value. value is left
// untouched when the option is absent.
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
    // Every handler returns exit status 1 through this on a store failure, with a busy database
    // told apart from other errors.
    if (r == STORE_BUSY)
        return fail("the database stayed busy: " + store_error(s));
    return fail("database error: " + store_error(s));
}

static std::string utc(long long t)
{
    // A time of zero or less is shown as "-", which is how unset times such as a never-used token
    // print.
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

// Who the command line's audit rows name: the Unix user running it.
static Caller cli_caller()
{
    // The role is always Admin and the address always "local". When getpwuid finds no entry for
    // the effective uid, the number itself is used, for example "cli:1001".
    Caller c;
    passwd* pw = getpwuid(geteuid());
    c.name = "cli:" + (pw != nullptr ? std::string(pw->pw_name) : std::to_string(geteuid()));
    c.role = Role::Admin;
    c.address = "local";
    return c;
}

static void cli_audit(Store* s, const std::string& action, const std::string& target,
                      const std::string& before = "", const std::string& after = "")
{
    // Each audit row is stamped with the current wall-clock time.
    console_audit(s, cli_caller(), static_cast<long long>(time(nullptr)), action, target, before,
                  after);
}

static std::string shown(const std::string& t);

// Prints rows as columns two spaces apart, the last column unpadded; every
// cell shown() first, since most of them come from agents.
static void print_table(std::vector<std::vector<std::string>> rows)
{
    // rows is taken by value because each cell is rewritten through shown(). Widths are measured
    // afterwards, so escapes such as "\n" count toward the column width they take on screen.
    if (rows.empty())
        return;
    for (auto& r : rows)
        for (std::string& c : r)
            c = shown(c);
    // Column count comes from the header row. Each padded column gets its widest cell plus two
    // spaces: a 5-byte cell in a 12-wide column is followed by 9 spaces.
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

// The length of the UTF-8 sequence at t[i] and its code point, or 0 when
// the bytes there are not one (overlong, surrogate, cut short).
static size_t utf8_at(const std::string& t, size_t i, unsigned* cp)
{
    unsigned char c = static_cast<unsigned char>(t[i]);
    // The lead byte sets the length: C2–DF two bytes, E0–EF three, F0–F4 four. Bytes 80–C1, which
    // are continuations and overlong two-byte leads, give 0. F5 and above land in the three-byte
    // branch and are refused by the c >= 0xf5 test.
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (n == 0 || c >= 0xf5 || i + n > t.size())
        return 0;
    // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
    // Example: C3 A9 gives v=3 here, then (3<<6)|0x29 = 0xE9.
    unsigned v = c & (0x3f >> (n - 1));
    for (size_t k = 1; k < n; k++) {
        unsigned char d = static_cast<unsigned char>(t[i + k]);
        if ((d & 0xc0) != 0x80)
            return 0;
        v = (v << 6) | (d & 0x3f);
    }
    // kMin refuses overlong forms by length; E0 80 80 decodes to 0, which is below 0x800. The
    // other tests refuse values beyond Unicode and the UTF-16 surrogate range.
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *cp = v;
    return n;
}

// Text an agent sent, made safe for the admin's terminal: printable ASCII
// and printable UTF-8 as they are; line breaks and tabs as \n \r \t; other
// control bytes and bytes that are not UTF-8 as \xNN; C1 controls, line
// separators and direction overrides as \u{NNNN}. Its output contains no
// control character, so applying it twice changes nothing.
static std::string shown(const std::string& t)
{
    std::string out;
    char buf[16];
    for (size_t i = 0; i < t.size();) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        unsigned cp = 0;
        // Only bytes of 0x80 and above are tried as UTF-8. ASCII control bytes skip this and reach
        // the escapes below.
        size_t n = c >= 0x80 ? utf8_at(t, i, &cp) : 0;
        if (n > 0) {
            bool hidden = cp < 0xa0 || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
                          (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
                          cp == 0xfeff;
            if (hidden) {
                snprintf(buf, sizeof buf, "\\u{%04X}", cp);
                out += buf;
            } else {
                out.append(t, i, n);
            }
            i += n;
            continue;
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else {
            // Remaining bytes are ASCII controls or bytes that do not start valid UTF-8. ESC
            // becomes \x1b and a stray 0xff becomes \xff, so every output byte is printable.
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
        i++;
    }
    return out;
}

// A text for one table cell: shown(), cut to about `max` bytes (never
// inside a UTF-8 sequence).
static std::string cell(const std::string& text, size_t max)
{
    std::string s = shown(text);
    if (s.size() > max) {
        // Three bytes are kept for "...". The cut moves back past continuation bytes so that a
        // sequence is never split. Example: max=40 on a 50-byte text keeps 37 bytes and adds
        // "...", 40 in all. The length is measured after shown(), so escapes count toward max.
        size_t cut = max - 3;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80)
            cut--;
        s = s.substr(0, cut) + "...";
    }
    return s;
}

// The first line of a text, for one table cell.
static std::string first_line(const std::string& text, size_t max)
{
    // When the text has no line break, find_first_of returns npos and substr keeps the whole text.
    return cell(text.substr(0, text.find_first_of("\r\n")), max);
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
    // The file is read in 64 KiB chunks until fread returns 0. ferror then tells a read error from
    // a normal end of file.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok)
        *err = "cannot read " + path;
    return ok;
}

// Set once in admin_main before any handler runs, then read by seen_since, agent_state and
// cmd_command.
static long g_expiry_days = kDefaultExpiryDays;

// The agents seen since this time are the fleet; the others have expired.
static long long seen_since()
{
    // With the default of 30 days, this is now minus 2,592,000 seconds.
    return static_cast<long long>(time(nullptr)) - g_expiry_days * 86400LL;
}

// "online" or "stale" by its last heartbeat, unless that heartbeat said it
// was stopping ("uninstalled" or "stopped (reason)"), or it is so old that
// the agent has left the fleet ("expired").
static std::string agent_state(const AgentRow& g, long long now)
{
    // A stop reported by the agent wins over any timing. After that, an agent past the fleet
    // window is "expired". Otherwise kStaleSeconds (2700) splits the rest: seen 1000 s ago is
    // online, 3000 s ago is stale.
    if (g.stopped == "uninstall")
        return "uninstalled";
    if (!g.stopped.empty())
        return "stopped (" + g.stopped + ")";
    if (g.last_seen < now - g_expiry_days * 86400LL)
        return "expired";
    return now - g.last_seen <= kStaleSeconds ? "online" : "stale";
}

static int cmd_agents(Store* s, const Args& a)
{
    // A second word is allowed only as "agents remove ID". Anything else gets the usage message.
    if (a.words.size() > 1) {
        if (a.words[1] != "remove" || a.words.size() != 3)
            return fail("usage: agents [--all] [--json], agents remove AGENT_ID");
        StoreResult r = store_remove_agent(s, a.words[2]);
        if (r == STORE_NOT_FOUND)
            return fail("no agent " + a.words[2]);
        if (r != STORE_OK)
            return store_fail(s, r);
        // The audit row is written only after the store reports success, so a failed or unknown
        // removal leaves no record.
        cli_audit(s, "agent.remove", "agent:" + a.words[2]);
        printf("agent %s removed\n", a.words[2].c_str());
        return 0;
    }
    std::vector<AgentRow> agents;
    StoreResult r = store_agents(s, &agents);
    if (r != STORE_OK)
        return store_fail(s, r);
    long long now = static_cast<long long>(time(nullptr));
    // Without --all, agents are dropped with the same cut that agent_state calls "expired", so the
    // default listing never shows that state.
    if (!opt(a, "--all")) {
        long long since = seen_since();
        agents.erase(std::remove_if(agents.begin(), agents.end(),
                                    [since](const AgentRow& g) { return g.last_seen < since; }),
                     agents.end());
    }
    if (opt(a, "--json")) {
        std::string out = "[";
        for (size_t i = 0; i < agents.size(); i++) {
            const AgentRow& g = agents[i];
            if (i > 0)
                out += ",";
            // JSON is built by hand: strings through jstr, numbers through to_string. Times are
            // UTC text, or "-" when unset. Agent text is not shortened here, unlike in the table.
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
        // Free text from agents is shortened with cell(). The id and group stay whole, and
        // print_table still escapes them.
        rows.push_back({g.id, cell(g.hostname, 40), cell(g.version, 20), g.group, utc(g.last_seen),
                        std::to_string(g.scanned), std::to_string(g.detected),
                        std::to_string(g.sigs_version),
                        g.last_quick.empty() ? "-" : cell(g.last_quick, 40),
                        g.last_full.empty() ? "-" : cell(g.last_full, 40), agent_state(g, now)});
    }
    print_table(rows);
    return 0;
}

static bool agent_exists(Store* s, const std::string& id, StoreResult* r)
{
    // r is always set. A false return with r == STORE_OK means the list was read and the id is
    // absent, which lets callers tell a typo from a database error.
    std::vector<AgentRow> agents;
    *r = store_agents(s, &agents);
    for (const AgentRow& g : agents)
        if (g.id == id)
            return true;
    return false;
}

static int cmd_group(Store* s, const Args& a)
{
    if (a.words.size() != 3)
        return fail("usage: group AGENT_ID GROUP");
    // The group name is checked before the store is touched, so an invalid name fails without
    // reaching the store.
    if (!group_name_ok(a.words[2]))
        return fail("a group name is 1 to 63 printable characters");
    StoreResult r = store_set_group(s, a.words[1], a.words[2]);
    if (r == STORE_NOT_FOUND)
        return fail("no agent " + a.words[1]);
    if (r != STORE_OK)
        return store_fail(s, r);
    cli_audit(s, "agent.group", "agent:" + a.words[1], "", "{\"group\":" + jstr(a.words[2]) + "}");
    printf("agent %s is in group %s\n", a.words[1].c_str(), a.words[2].c_str());
    return 0;
}

// The scope of a policy or a command from --group / --agent (/ --all).
static bool scope_of(Store* s, const Args& a, bool all_flag, std::string* scope,
                     std::string* target, int* code)
{
    // At most one scope option may be given. With all_flag (commands), one must be given, and
    // --all is required for the whole fleet. Without it (policies), giving none means scope "all"
    // with an empty target. On false, code already holds the exit status from fail().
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
        // The agent must exist now, so a mistyped id fails here. A group name is only checked for
        // form; cmd_command also checks group membership.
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
    // sub is empty when no second word is given, which falls through to the usage message.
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
                // value is inserted as stored, without jstr, so it appears in the output as JSON
                // text rather than being quoted as a string.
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
        // Only --group or --agent are allowed here; scope "all" comes from giving neither.
        // policy_set_checked returns a refusal reason and, through had and before, any earlier
        // value for the audit row.
        if (!scope_of(s, a, false, &p.scope, &p.target, &code))
            return code;
        StoreResult r;
        PolicyRow before;
        bool had = false;
        std::string why = policy_set_checked(s, p, &before, &had, &r);
        // A store error is reported before the refusal text, since why may be empty or meaningless
        // when the store failed.
        if (r != STORE_OK)
            return store_fail(s, r);
        if (!why.empty())
            return fail("policy " + p.key + " refused: " + why);
        // The "before" part of the audit row stays empty when the key had no earlier value at this
        // scope.
        cli_audit(s, "policy.set", policy_audit_target(p), had ? policy_audit_json(before) : "",
                  policy_audit_json(p));
        printf("policy %s=%s set for %s%s%s\n", p.key.c_str(), p.value.c_str(), p.scope.c_str(),
               p.target.empty() ? "" : " ", p.target.c_str());
        return 0;
    }
    if (sub == "unset") {
        if (a.words.size() != 3)
            return fail("usage: policy unset KEY [--group G | --agent ID]");
        if (!scope_of(s, a, false, &p.scope, &p.target, &code))
            return code;
        PolicyRow before;
        bool had = false;
        // The current row is read first so the audit records what was removed. A STORE_NOT_FOUND
        // from either step gives the "no policy" message, and no audit row is written.
        StoreResult r = policy_current(s, p.scope, p.target, a.words[2], &before, &had);
        if (r == STORE_OK)
            r = store_policy_unset(s, p.scope, p.target, a.words[2]);
        if (r == STORE_OK)
            cli_audit(s, "policy.unset", policy_audit_target(before), policy_audit_json(before));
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
    // The last character picks the unit, and its position in units indexes unit_seconds. Example:
    // "3d" gives n=3, 'd' at index 0, so 259,200 seconds. The 9-character limit allows at most 8
    // digits, so n*86400 stays far within long long. "366d" is refused by the final test.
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
    // strchr would match the terminator of units for a trailing '\0' byte, so that case is refused
    // explicitly. n <= 0 refuses "0d".
    if (u == nullptr || *u == '\0' || n <= 0)
        return false;
    *seconds = n * unit_seconds[u - units];
    return *seconds <= kMaxCommandExpiresSeconds;
}

static int cmd_cancel(Store* s, const std::string& id_text)
{
    long long id = 0;
    // At most 18 digits always fits in a long long, so atoll cannot overflow. Zero is refused by
    // the <= 0 test.
    bool digits = !id_text.empty() && id_text.size() <= 18;
    for (char c : id_text)
        digits = digits && isdigit(static_cast<unsigned char>(c));
    if (!digits || (id = atoll(id_text.c_str())) <= 0)
        return fail("usage: command cancel COMMAND_ID (the number admin commands shows)");
    long long now = static_cast<long long>(time(nullptr));
    StoreResult r = store_cancel_command(s, id, now);
    // NOT_FOUND from the cancel does not say whether the command exists. Listing all commands
    // tells one that has already finished (reported with its state) from an id that was never
    // issued.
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
    cli_audit(s, "command.cancel", "command:" + id_text);
    printf("command %s cancelled\n", id_text.c_str());
    return 0;
}

static int cmd_command(Store* s, const Args& a)
{
    // "command cancel ID" is recognised before the name check, so "cancel" is never looked up as a
    // remote command name.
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
    std::string names;
    // The whole list is walked even after a match so that names holds every valid command for the
    // error message.
    for (const RemoteCommandName& c : TG_REMOTE_COMMANDS) {
        known = known || name == c.name;
        names += names.empty() ? "" : ", ";
        names += c.name;
    }
    if (!known)
        return fail("unknown command " + name + " (" + names + ")");
    std::string scope, target;
    int code = 0;
    if (!scope_of(s, a, true, &scope, &target, &code))
        return code;
    // Only agents inside the fleet window count. A group whose members have all expired is refused
    // the same way as a misspelt one.
    if (scope == "group") {
        // A mistyped group would queue nothing without a word.
        std::vector<AgentRow> agents;
        StoreResult r = store_agents(s, &agents);
        if (r != STORE_OK)
            return store_fail(s, r);
        long long since = seen_since();
        bool any = false;
        for (const AgentRow& g : agents)
            any = any || (g.group == target && g.last_seen >= since);
        if (!any)
            return fail("no agent in group " + target + " seen in the last " +
                        std::to_string(g_expiry_days) + " days");
    }
    int queued = 0;
    long long now = static_cast<long long>(time(nullptr));
    // seen_since() is passed so the fan-out skips expired agents, and queued reports how many rows
    // were made. The expiry is absolute: now plus the parsed duration.
    StoreResult r =
        store_queue_command(s, name, scope, target, now, now + expires, &queued, seen_since());
    if (r == STORE_NOT_FOUND)
        return fail("no agent " + target);
    if (r != STORE_OK)
        return store_fail(s, r);
    // The audit target is "all", "group:G" or "agent:ID", and the row records the absolute expiry
    // time and the fan-out count.
    cli_audit(s, "command.queue", scope == "all" ? scope : scope + ":" + target, "",
              "{\"name\":" + jstr(name) + ",\"expires\":" + std::to_string(now + expires) +
                  ",\"queued\":" + std::to_string(queued) + "}");
    printf("%s queued for %d agent%s\n", name.c_str(), queued, queued == 1 ? "" : "s");
    return 0;
}

static int cmd_commands(Store* s, const Args& a)
{
    std::string agent;
    // agent stays empty when --agent is absent.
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
        table.push_back({std::to_string(c.id), c.agent_id, cell(c.hostname, 40), c.name,
                         utc(c.queued), c.state, c.text.empty() ? "-" : cell(c.text, 100)});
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
                     first_line(b.description, 70)});
    print_table(t);
    return 0;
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
            // Both arrays are always present, even when empty.
            std::string out = "{\"domains\":[";
            for (size_t i = 0; i < domains.size(); i++)
                out += (i > 0 ? "," : "") + jstr(domains[i]);
            out += "],\"ips\":[";
            for (size_t i = 0; i < ips.size(); i++)
                out += (i > 0 ? "," : "") + jstr(ips[i]);
            printf("%s]}\n", out.c_str());
            return 0;
        }
        // Plain lines rather than a table: each entry shows its kind in a padded prefix, and the
        // entry passes through shown().
        for (const std::string& d : domains)
            printf("domain  %s\n", shown(d).c_str());
        for (const std::string& i : ips)
            printf("ip      %s\n", shown(i).c_str());
        return 0;
    }
    bool add = sub == "add-domain" || sub == "add-ip";
    bool remove = sub == "remove-domain" || sub == "remove-ip";
    if ((!add && !remove) || a.words.size() != 3)
        return fail("usage: feed (add-domain D | remove-domain D | add-ip A | remove-ip A | show)");
    // The kind comes from the subcommand name: "add-domain" and "remove-domain" give "domain", the
    // ip forms give "ip".
    std::string kind = sub.find("domain") != std::string::npos ? "domain" : "ip";
    std::string value;
    std::string why = feed_refusal(kind, a.words[2], &value);
    // Removal takes what is stored, so that an entry from before these
    // rules can still go.
    if (!why.empty() && add)
        return fail("feed " + kind + " " + shown(a.words[2]) + " refused: " + why);
    // The store gets value, the form that feed_refusal gave back, not the raw word from the
    // command line.
    StoreResult r = add ? store_feed_add(s, kind, value) : store_feed_remove(s, kind, value);
    if (r == STORE_NOT_FOUND)
        return fail(kind + " " + shown(value) + " is not in the feed");
    if (r != STORE_OK)
        return store_fail(s, r);
    // The audit target joins kind and value, e.g. "domain:" followed by the stored entry.
    cli_audit(s, add ? "feed.add" : "feed.remove", kind + ":" + value);
    printf("%s %s %s the feed\n", kind.c_str(), value.c_str(), add ? "in" : "removed from");
    return 0;
}

// Bytes of randomness in an enrolment secret (written as hex).
static const size_t kEnrolSecretBytes = 24;
// Upper bound for --uses.
static const long long kMaxUses = 1000000;

// "30d", "12h", "90m" or "45s" (1 second to ten years) in seconds; 0 when
// the text is not of that form.
static long long duration_seconds(const std::string& text)
{
    // The 12-character limit leaves at most 11 digits, so n*86400 stays within long long. An
    // unknown unit gives mult 0 and so secs 0, which callers read as invalid. Example: "30d" gives
    // 2,592,000; "3651d" exceeds 3650 days and gives 0.
    if (text.size() < 2 || text.size() > 12)
        return 0;
    char unit = text.back();
    long long mult = unit == 'd'   ? 86400
                     : unit == 'h' ? 3600
                     : unit == 'm' ? 60
                     : unit == 's' ? 1
                                   : 0;
    long long n = 0;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        n = n * 10 + (text[i] - '0');
    }
    long long secs = n * mult;
    return secs > 0 && secs <= kMaxExpiresDays * 86400 ? secs : 0;
}

static int cmd_enrol_secret(Store* s, const Args& a)
{
    const std::string sub = a.words.size() >= 2 ? a.words[1] : "";
    long long now = static_cast<long long>(time(nullptr));
    if (sub == "create" && a.words.size() == 2) {
        std::string group, expires_text, uses_text;
        if (!opt(a, "--group", &group) || !group_name_ok(group))
            return fail("enrol-secret create needs --group G (1 to 63 printable characters)");
        // expires 0 means no expiry and uses -1 means unlimited. The list view reads the same
        // values back as "never" and "unlimited".
        long long expires = 0, uses = -1;
        if (opt(a, "--expires", &expires_text)) {
            long long secs = duration_seconds(expires_text);
            if (secs == 0)
                return fail("--expires takes a time such as 30d, 12h, 90m or 45s (at most 3650d)");
            expires = now + secs;
        }
        if (opt(a, "--uses", &uses_text)) {
            char* end = nullptr;
            uses = strtoll(uses_text.c_str(), &end, 10);
            // end must reach the terminator, so text such as "5x" or "" is refused, as are values
            // outside 1 to kMaxUses.
            if (uses_text.empty() || *end != '\0' || uses < 1 || uses > kMaxUses)
                return fail("--uses takes 1 to 1000000");
        }
        std::string secret = random_hex(kEnrolSecretBytes);
        if (secret.empty())
            return fail("no random numbers");
        unsigned char hash[32];
        // Only the SHA-256 of the hex text is stored, so the secret cannot be shown again later.
        sha256(secret.data(), secret.size(), hash);
        long long id = 0;
        StoreResult r = store_enrol_secret_add(s, hash, group, now, expires, uses, &id);
        if (r != STORE_OK)
            return store_fail(s, r);
        cli_audit(s, "enrol_secret.add", "enrol_secret:" + std::to_string(id), "",
                  "{\"group\":" + jstr(group) + ",\"expires\":" + std::to_string(expires) +
                      ",\"uses\":" + std::to_string(uses) + "}");
        // The only time the secret is shown: the database keeps its hash.
        printf("%s\n", secret.c_str());
        // The notice goes to stderr so stdout carries only the secret and can be captured by a
        // pipe.
        fprintf(stderr, "enrolment secret %lld for group %s (shown once; keep it safe)\n", id,
                group.c_str());
        return 0;
    }
    if (sub == "list" && a.words.size() == 2) {
        std::vector<EnrolSecretRow> rows;
        StoreResult r = store_enrol_secrets(s, &rows);
        if (r != STORE_OK)
            return store_fail(s, r);
        // Expiry is tested before remaining uses, so an expired, used-up secret shows as
        // "expired". An expires of 0 never expires.
        auto state = [now](const EnrolSecretRow& e) {
            return e.expires != 0 && e.expires <= now ? "expired"
                   : e.uses_left == 0                 ? "used up"
                                                      : "valid";
        };
        auto uses = [](const EnrolSecretRow& e) {
            return e.uses_left < 0 ? std::string("unlimited") : std::to_string(e.uses_left);
        };
        if (opt(a, "--json")) {
            std::string out = "[";
            for (size_t i = 0; i < rows.size(); i++) {
                const EnrolSecretRow& e = rows[i];
                if (i > 0)
                    out += ",";
                out +=
                    "{\"id\":" + std::to_string(e.id) + ",\"group\":" + jstr(e.group) +
                    ",\"created\":" + jstr(utc(e.created)) +
                    ",\"expires\":" + (e.expires != 0 ? jstr(utc(e.expires)) : "null") +
                    ",\"uses_left\":" + (e.uses_left < 0 ? "null" : std::to_string(e.uses_left)) +
                    ",\"last_used\":" + (e.last_used != 0 ? jstr(utc(e.last_used)) : "null") +
                    ",\"state\":" + jstr(state(e)) + "}";
            }
            printf("%s]\n", out.c_str());
            return 0;
        }
        std::vector<std::vector<std::string>> table;
        table.push_back({"ID", "GROUP", "CREATED", "EXPIRES", "USES_LEFT", "LAST_USE", "STATE"});
        for (const EnrolSecretRow& e : rows)
            table.push_back({std::to_string(e.id), e.group, utc(e.created),
                             e.expires != 0 ? utc(e.expires) : "never", uses(e), utc(e.last_used),
                             state(e)});
        print_table(table);
        return 0;
    }
    if (sub == "revoke" && a.words.size() == 3) {
        const std::string& text = a.words[2];
        char* end = nullptr;
        // end must reach the terminator, and ids below 1 are refused before the store is asked.
        long long id = strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || id < 1)
            return fail("enrol-secret revoke takes the ID that enrol-secret list shows");
        StoreResult r = store_enrol_secret_remove(s, id);
        if (r == STORE_NOT_FOUND)
            return fail("no enrolment secret " + text);
        if (r != STORE_OK)
            return store_fail(s, r);
        cli_audit(s, "enrol_secret.remove", "enrol_secret:" + std::to_string(id));
        printf("enrolment secret %lld revoked\n", id);
        return 0;
    }
    return fail("usage: enrol-secret create --group G [--expires 30d] [--uses N] | list [--json] "
                "| revoke ID");
}

static int cmd_keygen(const Args& a)
{
    if (a.words.size() != 2)
        return fail("usage: keygen KEYFILE");
    std::string pub, err;
    // ec_keygen writes the key to KEYFILE; the public key printed on stdout is what to give the
    // agents.
    if (!ec_keygen(a.words[1].c_str(), &pub, &err))
        return fail(err);
    printf("%s\n", pub.c_str());
    return 0;
}

static int cmd_publish(Store* s, const Args& a)
{
    const std::string what = a.words.size() > 1 ? a.words[1] : "";
    if ((what != "signatures" && what != "program") || a.words.size() != 3)
        return fail("usage: publish (signatures FILE | program FILE --version V)"
                    " [--key KEYFILE | --unsigned] [--expires-days N]");
    std::string version, key, days_text, data, err, pub;
    bool program = what == "program";
    // A version is required only for programs; signatures take their number from publish_update
    // (out.sigs_version).
    if (program && !opt(a, "--version", &version))
        return fail("publish program needs --version V, dotted decimal (such as 1.4.5)");
    if (program && !version_valid(version.c_str()))
        return fail("version " + shown(version) +
                    " refused: a version is 1 to 8 numbers of 1 to 9 digits joined by dots, "
                    "at most 31 characters (such as 1.4.5)");
    bool has_key = opt(a, "--key", &key);
    bool unsigned_ok = opt(a, "--unsigned");
    // Giving neither option passes a null key with unsigned_ok false, and publish_update decides
    // what follows. The messages printed afterwards depend only on has_key.
    if (has_key && unsigned_ok)
        return fail("give --key or --unsigned, not both");
    long days = kDefaultExpiresDays;
    if (opt(a, "--expires-days", &days_text)) {
        char* end = nullptr;
        days = strtol(days_text.c_str(), &end, 10);
        // end must reach the terminator, and the range is 1 to kMaxExpiresDays.
        if (days_text.empty() || *end != '\0' || days < 1 || days > kMaxExpiresDays)
            return fail("--expires-days takes 1 to 3650");
    }
    if (!read_file(a.words[2], &data, &err))
        return fail(err);
    // The key (and any pass-phrase prompt) before the transaction: the
    // server's requests wait while it is open.
    EcKeyHolder ec(has_key ? ec_key_load(key.c_str(), &pub, &err) : nullptr);
    if (has_key && ec.get() == nullptr)
        return fail(err);

    PublishRequest in;
    in.program = program;
    in.version = version;
    in.data = &data;
    in.key = ec.get();
    in.unsigned_ok = unsigned_ok;
    in.days = days;
    in.now = static_cast<long long>(time(nullptr));
    PublishResult out;
    StoreResult r = STORE_OK;
    if (!publish_update(s, in, &out, &err, &r))
        return r != STORE_OK ? store_fail(s, r) : fail(err);
    std::string name = out.name, digest = out.digest;
    // The audit row records the published file name and its SHA-256, plus the version for
    // programs.
    cli_audit(s, program ? "update.program" : "update.signatures", "updates/" + name, "",
              "{\"file\":" + jstr(name) + ",\"sha256\":" + jstr(digest) +
                  (program ? ",\"version\":" + jstr(version) : std::string()) + "}");
    if (program)
        printf("published program %s as updates/%s\n", version.c_str(), name.c_str());
    else
        printf("published signatures v%ld as updates/%s\n", out.sigs_version, name.c_str());
    printf("sha256 %s\n", digest.c_str());
    if (has_key)
        printf("manifest signed, expires %s, public key %s\n", out.expires.c_str(), pub.c_str());
    else
        printf("manifest not signed (no --key)\n");
    return 0;
}

static bool file_name_ok(const std::string& n)
{
    // Same rule as account names but up to 200 characters. No '/' can appear, and a leading '.' is
    // refused.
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
    // Only manifest.json is checked for content. Any other name is stored as given.
    if (name == "manifest.json") {
        Manifest m;
        if (!manifest_parse(data.data(), data.size(), &m))
            return fail(path + " is not a JSON object");
        // The manifest's own reading cuts a long version: read it whole here.
        char version[64] = "";
        bool cut = false;
        JsonDoc doc = json_parse_object(data.data(), data.size());
        // A 64-byte buffer with a cut flag catches versions that are too long. An absent or empty
        // version passes, and any other must satisfy version_valid.
        json_string(doc, "version", version, sizeof version, &cut);
        if (cut || (version[0] != '\0' && !version_valid(version)))
            return fail("version " + shown(version) + (cut ? "..." : "") +
                        " refused: a version is 1 to 8 numbers of 1 to 9 digits joined by dots, "
                        "at most 31 characters (such as 1.4.5)");
    }
    StoreResult r = store_file_put(s, name, data);
    if (r != STORE_OK)
        return store_fail(s, r);
    cli_audit(s, "update.file", "updates/" + name, "",
              "{\"sha256\":" + jstr(sha256_hex(data.data(), data.size())) + "}");
    printf("serving %s (%zu bytes) at /updates/%s\n", path.c_str(), data.size(), name.c_str());
    return 0;
}

// One line of stdin without its line break; false at the end of input or
// past `max` bytes.
static bool read_line(std::string* out, size_t max)
{
    out->clear();
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        // The size is tested before each push, so a line longer than max fails once one more byte
        // arrives after the buffer has passed max.
        if (out->size() > max)
            return false;
        out->push_back(static_cast<char>(c));
    }
    // A trailing carriage return is dropped so that CRLF input gives the same password as LF
    // input.
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    // An empty line ended by '\n' is true with an empty result, which password_refusal then
    // refuses. End of input with nothing read is false.
    return c == '\n' || !out->empty();
}

// A new password from stdin: asked twice, not echoed, on a terminal; one
// line from a pipe. false (said why) when it is not usable.
static bool read_new_password(std::string* out)
{
    bool tty = isatty(STDIN_FILENO) != 0;
    termios old;
    // Echo is turned off only when the terminal settings could be read, so that they can be put
    // back exactly.
    bool quiet = tty && tcgetattr(STDIN_FILENO, &old) == 0;
    if (quiet) {
        termios t = old;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
    }
    std::string again;
    if (tty)
        fputs("password: ", stderr);
    // Prompts go to stderr so stdout stays free for command output.
    bool ok = read_line(out, kPasswordMax);
    if (ok && tty) {
        fputs("\nagain: ", stderr);
        ok = read_line(&again, kPasswordMax) && again == *out;
        fputs("\n", stderr);
        if (!ok)
            fputs("tallowguard-server: the two passwords differ\n", stderr);
    }
    // Echo is restored on every path before the function returns, including a mismatch. TCSAFLUSH
    // drops any input still pending.
    if (quiet)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (!ok) {
        if (!tty)
            fputs("tallowguard-server: no password on stdin\n", stderr);
        return false;
    }
    // Length rules are checked only after the terminal is restored, so the refusal prints with
    // echo back on.
    std::string why = password_refusal(*out);
    if (!why.empty()) {
        fprintf(stderr, "tallowguard-server: %s\n", why.c_str());
        return false;
    }
    return true;
}

static std::string groups_json(const std::string& groups)
{
    std::vector<std::string> list;
    // The result of the parse is not checked; for stored text that does not parse, list holds the
    // groups read before the bad part.
    account_groups_parse(groups, &list);
    std::string out = "[";
    for (size_t i = 0; i < list.size(); i++)
        out += (i > 0 ? "," : "") + jstr(list[i]);
    return out + "]";
}

static std::string user_json(const UserRow& u)
{
    // The JSON holds no password hash or TOTP secret, so it can go into audit rows and listings.
    return "{\"name\":" + jstr(u.name) + ",\"role\":" + jstr(u.role) +
           ",\"groups\":" + groups_json(u.groups) + ",\"totp\":" + (u.totp_on ? "true" : "false") +
           ",\"disabled\":" + (u.disabled ? "true" : "false") +
           ",\"created\":" + std::to_string(u.created) + "}";
}

// --role and --groups of user add and token add.
static bool role_groups(const Args& a, std::string* role, std::string* groups)
{
    Role r;
    std::string text;
    // The role is normalised through role_parse and role_name, so the stored text is the canonical
    // name.
    if (!opt(a, "--role", &text) || !role_parse(text, &r)) {
        fail("give --role admin, operator or viewer");
        return false;
    }
    *role = role_name(r);
    std::vector<std::string> list;
    std::string g;
    opt(a, "--groups", &g);
    if (!account_groups_parse(g, &list)) {
        fail("--groups takes group names separated by commas (1 to 63 characters each)");
        return false;
    }
    *groups = account_groups_text(list);
    return true;
}

static const char kNameRule[] =
    "a name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit";

static int cmd_user(Store* s, const Args& a)
{
    const std::string sub = a.words.size() > 1 ? a.words[1] : "";
    if (sub == "list" && a.words.size() == 2) {
        std::vector<UserRow> rows;
        StoreResult r = store_users(s, &rows);
        if (r != STORE_OK)
            return store_fail(s, r);
        if (opt(a, "--json")) {
            std::string out = "[";
            for (size_t i = 0; i < rows.size(); i++)
                out += (i > 0 ? "," : "") + user_json(rows[i]);
            printf("%s]\n", out.c_str());
            return 0;
        }
        std::vector<std::vector<std::string>> t;
        t.push_back({"NAME", "ROLE", "GROUPS", "TOTP", "CREATED", "STATE"});
        for (const UserRow& u : rows)
            t.push_back({u.name, u.role, u.groups.empty() ? "(all)" : u.groups,
                         u.totp_on ? "on" : "off", utc(u.created),
                         u.disabled ? "disabled" : "active"});
        print_table(t);
        return 0;
    }
    if ((sub != "add" && sub != "remove" && sub != "passwd") || a.words.size() != 3)
        return fail("usage: user add NAME --role R [--groups G,...] | list [--json] | remove NAME "
                    "| passwd NAME");
    const std::string& name = a.words[2];
    // The name is checked for add, remove and passwd alike, before any store call.
    if (!account_name_ok(name))
        return fail(kNameRule);
    UserRow u;
    if (sub == "add") {
        u.name = name;
        if (!role_groups(a, &u.role, &u.groups))
            return 1;
        std::string password;
        if (!read_new_password(&password))
            return 1;
        u.password_hash = password_hash(password);
        if (u.password_hash.empty())
            return fail("the password could not be hashed");
        u.created = static_cast<long long>(time(nullptr));
        StoreResult r = store_user_add(s, u, &u.id);
        // STORE_BAD_TOKEN from store_user_add is reported as a duplicate account name.
        if (r == STORE_BAD_TOKEN)
            return fail("an account " + name + " exists already");
        if (r != STORE_OK)
            return store_fail(s, r);
        cli_audit(s, "user.add", "user:" + name, "", user_json(u));
        printf("account %s added (%s)\n", name.c_str(), u.role.c_str());
        return 0;
    }
    // The account is loaded first: remove needs its id, and passwd writes back the whole row with
    // only the hash replaced.
    StoreResult r = store_user_get(s, name, 0, &u);
    if (r == STORE_NOT_FOUND)
        return fail("no account " + name);
    if (r != STORE_OK)
        return store_fail(s, r);
    if (sub == "remove") {
        r = store_user_remove(s, u.id);
        if (r != STORE_OK)
            return store_fail(s, r);
        // The removed account's JSON goes in the "before" part of the audit row.
        cli_audit(s, "user.remove", "user:" + name, user_json(u));
        printf("account %s removed\n", name.c_str());
        return 0;
    }
    std::string password;
    if (!read_new_password(&password))
        return 1;
    u.password_hash = password_hash(password);
    if (u.password_hash.empty())
        return fail("the password could not be hashed");
    // Sessions are ended only after the new hash is stored. A failure in either step gives the
    // store error, and no audit row is written.
    r = store_user_update(s, u);
    if (r == STORE_OK)
        r = store_sessions_end_user(s, u.id);
    if (r != STORE_OK)
        return store_fail(s, r);
    cli_audit(s, "user.password", "user:" + name);
    printf("password of %s changed; its sessions ended\n", name.c_str());
    return 0;
}

static int cmd_token(Store* s, const Args& a)
{
    const std::string sub = a.words.size() > 1 ? a.words[1] : "";
    if (sub == "list" && a.words.size() == 2) {
        std::vector<TokenRow> rows;
        StoreResult r = store_tokens(s, &rows);
        if (r != STORE_OK)
            return store_fail(s, r);
        if (opt(a, "--json")) {
            std::string out = "[";
            for (size_t i = 0; i < rows.size(); i++) {
                const TokenRow& k = rows[i];
                // created and last_used are raw numbers here, unlike the UTC text in the table.
                out += (i > 0 ? "," : "") + std::string("{\"id\":") + std::to_string(k.id) +
                       ",\"name\":" + jstr(k.name) + ",\"role\":" + jstr(k.role) +
                       ",\"groups\":" + groups_json(k.groups) +
                       ",\"created\":" + std::to_string(k.created) +
                       ",\"last_used\":" + std::to_string(k.last_used) + "}";
            }
            printf("%s]\n", out.c_str());
            return 0;
        }
        std::vector<std::vector<std::string>> t;
        t.push_back({"ID", "NAME", "ROLE", "GROUPS", "CREATED", "LAST_USE"});
        for (const TokenRow& k : rows)
            t.push_back({std::to_string(k.id), k.name, k.role,
                         k.groups.empty() ? "(all)" : k.groups, utc(k.created), utc(k.last_used)});
        print_table(t);
        return 0;
    }
    if (sub == "add" && a.words.size() == 3) {
        TokenRow k;
        k.name = a.words[2];
        if (!account_name_ok(k.name))
            return fail(kNameRule);
        if (!role_groups(a, &k.role, &k.groups))
            return 1;
        k.created = static_cast<long long>(time(nullptr));
        // The token is made only after the name, role and groups have passed, so a refused request
        // uses no randomness and stores nothing.
        std::string token = api_token_new();
        if (token.empty())
            return fail("no random numbers");
        unsigned char hash[32];
        // Only the SHA-256 of the whole "tgk_..." text is stored.
        sha256(token.data(), token.size(), hash);
        StoreResult r = store_token_add(s, hash, k, &k.id);
        if (r != STORE_OK)
            return store_fail(s, r);
        cli_audit(s, "token.add", "token:" + k.name, "",
                  "{\"id\":" + std::to_string(k.id) + ",\"name\":" + jstr(k.name) +
                      ",\"role\":" + jstr(k.role) + ",\"groups\":" + groups_json(k.groups) + "}");
        // The only time the token is shown: the database keeps its hash.
        printf("%s\n", token.c_str());
        fprintf(stderr, "API token %lld (%s) for %s (shown once; keep it safe)\n", k.id,
                k.role.c_str(), k.name.c_str());
        return 0;
    }
    if (sub == "revoke" && a.words.size() == 3) {
        const std::string& text = a.words[2];
        char* end = nullptr;
        long long id = strtoll(text.c_str(), &end, 10);
        // end must reach the terminator, and ids below 1 are refused before the store is asked.
        if (text.empty() || *end != '\0' || id < 1)
            return fail("token revoke takes the ID that token list shows");
        StoreResult r = store_token_remove(s, id);
        if (r == STORE_NOT_FOUND)
            return fail("no token " + text);
        if (r != STORE_OK)
            return store_fail(s, r);
        cli_audit(s, "token.remove", "token:" + text);
        printf("token %lld revoked\n", id);
        return 0;
    }
    return fail("usage: token add NAME --role R [--groups G,...] | list [--json] | revoke ID");
}

int admin_main(int argc, char** argv)
{
    Args a = split_args(argc, argv);
    // An option at the end of argv without its value stops everything before any command runs.
    if (!a.bad.empty())
        return fail(a.bad + " needs a value");
    std::string db;
    if (a.words.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = a.words[0];
    // keygen needs no database, so it runs before --db is required.
    if (cmd == "keygen")
        return cmd_keygen(a);
    std::string err;
    // migrate takes --from and --to in place of --db and must be the only word.
    if (cmd == "migrate") {
        std::string from, to, summary;
        if (a.words.size() != 1 || !opt(a, "--from", &from) || !opt(a, "--to", &to) ||
            from.empty() || to.empty())
            return fail("usage: admin migrate --from FILE --to postgresql://...");
        if (!store_copy_to_pg(from.c_str(), to.c_str(), &summary, &err))
            return fail(err);
        printf("%scopied %s into the PostgreSQL database\n", summary.c_str(), from.c_str());
        return 0;
    }
    if (!opt(a, "--db", &db) || db.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::string days_text;
    if (opt(a, "--agent-expiry-days", &days_text)) {
        char* end = nullptr;
        // Parsed before the command runs so that every handler sees the same fleet window.
        g_expiry_days = strtol(days_text.c_str(), &end, 10);
        if (days_text.empty() || *end != '\0' || g_expiry_days < 1 || g_expiry_days > kMaxDays)
            return fail("--agent-expiry-days takes 1 to 36500");
    }
    // backup works from the database path and does not open a store here.
    if (cmd == "backup") {
        if (a.words.size() != 2)
            return fail("usage: admin --db FILE|URI backup TOFILE");
        if (!store_backup(db.c_str(), a.words[1].c_str(), &err))
            return fail(err);
        printf("backed up to %s\n", a.words[1].c_str());
        return 0;
    }
    if (cmd == "init") {
        if (a.words.size() != 1)
            return fail("usage: admin --db FILE init");
        // init only creates the database and closes it again.
        Store* s = store_create(db.c_str(), &err);
        if (s == nullptr)
            return fail(err);
        store_close(s);
        printf("created the database %s\n", db.c_str());
        return 0;
    }
    typedef int (*Fn)(Store*, const Args&);
    struct Entry {
        const char* name;
        Fn fn;
    };
    // Handlers that all take an open store and the parsed arguments; the forms that do not fit
    // this shape are handled above and below.
    static const Entry table[] = {
        {"agents", cmd_agents},
        {"group", cmd_group},
        {"policy", cmd_policy},
        {"command", cmd_command},
        {"detections", cmd_detections},
        {"bug-reports", cmd_bug_reports},
        {"feed", cmd_feed},
        {"publish", cmd_publish},
        {"enrol-secret", cmd_enrol_secret},
        {"commands", cmd_commands},
        {"user", cmd_user},
        {"token", cmd_token},
    };
    Fn fn = nullptr;
    for (const Entry& e : table)
        if (cmd == e.name)
            fn = e.fn;
    // "manifest raw JSONFILE" stores a file under the fixed name manifest.json, and "file NAME
    // FILE" under a checked name.
    bool raw = cmd == "manifest" && a.words.size() == 3 && a.words[1] == "raw";
    bool file = cmd == "file" && a.words.size() == 3;
    if (fn == nullptr && !raw && !file) {
        if (cmd == "manifest" || cmd == "file")
            return fail("usage: manifest raw JSONFILE, file NAME FILE");
        fputs(kUsage, stderr);
        return 2;
    }
    // The file name is checked before the store is opened, so a bad name costs no database
    // connection.
    if (file && !file_name_ok(a.words[1]))
        return fail("a file name is letters, digits, '.', '_' and '-', starting with a letter or "
                    "digit");
    Store* s = store_open(db.c_str(), false, &err);
    if (s == nullptr)
        return fail(err);
    // The store is closed after any handler, whatever status it returns.
    int code = fn != nullptr ? fn(s, a)
               : raw         ? cmd_put_file(s, "manifest.json", a.words[2])
                             : cmd_put_file(s, a.words[1], a.words[2]);
    store_close(s);
    return code;
}
