/*
 * Builds the JSON bodies and URLs the agent sends to a fleet server, reads the server's answers,
 * and turns a heartbeat answer into a list of FleetAction entries. Those actions only describe the
 * work: log lines, config writes, guard switches and syncs. Remote commands go into a
 * CommandQueue. Commands with ids are checked against a CommandLedger of ids that already ran. The
 * ledger survives restarts as text through command_ledger_format and command_ledger_parse, its
 * unconfirmed outcomes go into the heartbeat's "acked" list, and command_ledger_confirm marks them
 * once sent. Text is cut on UTF-8 character boundaries before it enters a body or the ledger.
 */
#include "cloud/fleet.h"

#include "cloud/cloud.h"
#include "cloud/policy.h"
#include "common/limits.h"
#include "common/settings.h"
#include "common/settings_table.h"
#include "common/text.h"

#include <cstdio>
#include <cstring>

// The most commands with ids one answer may carry.
static const size_t kMaxAnswerCommands = 64;

// An exact, case-sensitive match against TG_REMOTE_COMMANDS; null is never known.
bool fleet_command_known(const char* name)
{
    if (name == nullptr)
        return false;
    for (const RemoteCommandName& c : TG_REMOTE_COMMANDS)
        if (strcmp(c.name, name) == 0)
            return true;
    return false;
}

// Refuses an unknown name, a full queue, or a name already waiting, so "scan-now" sent twice
// before it runs is queued once.
bool command_queue_push(CommandQueue* q, const char* name)
{
    if (!fleet_command_known(name) || q->count >= TG_COMMAND_QUEUE_MAX)
        return false;
    for (size_t i = 0; i < q->count; i++)
        if (strcmp(q->names[i], name) == 0)
            return false;
    bounded_copy(q->names[q->count], name, TG_COMMAND_NAME_SIZE);
    q->count++;
    return true;
}

// Same as command_queue_pop_id, with the id discarded.
bool command_queue_pop(CommandQueue* q, char* dest, size_t size)
{
    return command_queue_pop_id(q, dest, size, nullptr);
}

// Duplicates are judged by id, not by name: two "scan-now" entries with ids 5 and 6 both queue,
// while a second 5 does not. Ids must be positive.
bool command_queue_push_id(CommandQueue* q, const char* name, long long id)
{
    if (id <= 0 || !fleet_command_known(name) || q->count >= TG_COMMAND_QUEUE_MAX)
        return false;
    for (size_t i = 0; i < q->count; i++)
        if (q->ids[i] == id)
            return false;
    bounded_copy(q->names[q->count], name, TG_COMMAND_NAME_SIZE);
    q->ids[q->count] = id;
    q->count++;
    return true;
}

// First in, first out: element 0 is handed back, the rest move down one place, and the freed last
// slot is zeroed.
bool command_queue_pop_id(CommandQueue* q, char* dest, size_t size, long long* id)
{
    if (q->count == 0)
        return false;
    // With no destination the command is still removed.
    if (dest != nullptr && size > 0)
        bounded_copy(dest, q->names[0], size);
    if (id != nullptr)
        *id = q->ids[0];
    for (size_t i = 1; i < q->count; i++) {
        memcpy(q->names[i - 1], q->names[i], TG_COMMAND_NAME_SIZE);
        q->ids[i - 1] = q->ids[i];
    }
    q->count--;
    memset(q->names[q->count], 0, TG_COMMAND_NAME_SIZE);
    q->ids[q->count] = 0;
    return true;
}

// Length of the UTF-8 sequence that begins with `c` (1 for a stray byte).
static size_t seq_len(unsigned char c)
{
    // Lead bytes F0 to F4 start 4-byte sequences, E0 to EF start 3-byte ones and C2 to DF start
    // 2-byte ones. Continuation bytes, C0, C1 and F5 to FF count as 1, so a cut treats each of
    // them on its own.
    if (c >= 0xF0 && c <= 0xF4)
        return 4;
    if (c >= 0xE0)
        return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2)
        return 2;
    return 1;
}

// At most `max` bytes of `s`, not ending inside a character.
static std::string cut_text(const char* s, size_t max)
{
    std::string t = s != nullptr ? s : "";
    if (t.size() <= max)
        return t;
    size_t n = 0;
    // Walks whole characters and stops before one that would pass max. For example, "aé" (61 C3
    // A9) with max 2 gives "a", because the 2-byte "é" would end at byte 3.
    while (n < max) {
        size_t l = seq_len(static_cast<unsigned char>(t[n]));
        if (n + l > max)
            break;
        n += l;
    }
    return t.substr(0, n);
}

// A linear search that returns the first entry with the id, or null.
static RanCommand* ledger_find(CommandLedger* l, long long id)
{
    for (size_t i = 0; i < l->count; i++)
        if (l->ran[i].id == id)
            return &l->ran[i];
    return nullptr;
}

bool command_ledger_has(const CommandLedger* l, long long id)
{
    return ledger_find(const_cast<CommandLedger*>(l), id) != nullptr;
}

void command_ledger_record(CommandLedger* l, long long id, bool ok, const char* text)
{
    // Ids of zero or below are never kept.
    if (id <= 0)
        return;
    RanCommand* e = ledger_find(l, id);
    // An id already held is overwritten in its place. A new id, when the ledger is full, drops the
    // oldest entry (index 0), so the entries stay ordered oldest first.
    if (e == nullptr) {
        if (l->count == TG_COMMANDS_REMEMBERED) {
            memmove(&l->ran[0], &l->ran[1], (TG_COMMANDS_REMEMBERED - 1) * sizeof(RanCommand));
            l->count--;
        }
        e = &l->ran[l->count++];
    }
    e->id = id;
    e->ok = ok;
    // Cleared so that the new outcome is acknowledged to the server again.
    e->confirmed = false;
    std::string t = cut_text(text, TG_COMMAND_TEXT_MAX);
    // Control bytes become spaces, so a text can never break the one-line-per-entry form of
    // command_ledger_format and command_ledger_parse.
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    bounded_copy(e->text, t.c_str(), sizeof(e->text));
}

// A repeat of an id that already ran is acknowledged again on the next heartbeat, not run again.
// Returns false for an id the ledger does not hold.
bool command_ledger_reack(CommandLedger* l, long long id)
{
    RanCommand* e = ledger_find(l, id);
    if (e == nullptr)
        return false;
    e->confirmed = false;
    return true;
}

// Copies of every unconfirmed entry, oldest first.
std::vector<FleetAck> command_ledger_pending(const CommandLedger* l)
{
    std::vector<FleetAck> out;
    for (size_t i = 0; i < l->count; i++)
        if (!l->ran[i].confirmed)
            out.push_back(FleetAck{l->ran[i].id, l->ran[i].ok, l->ran[i].text});
    return out;
}

void command_ledger_confirm(CommandLedger* l, const std::vector<FleetAck>& sent)
{
    for (const FleetAck& a : sent) {
        RanCommand* e = ledger_find(l, a.id);
        // An entry is confirmed only when its outcome and text still equal what was sent. If
        // record overwrote it in the meantime, it stays pending and goes out again.
        if (e != nullptr && e->ok == a.ok && a.text == e->text)
            e->confirmed = true;
    }
}

// One line per entry: "<id> done|failed <0|1> <text>", for example "42 done 1 scan started".
std::string command_ledger_format(const CommandLedger* l)
{
    std::string out;
    char head[64];
    for (size_t i = 0; i < l->count; i++) {
        const RanCommand& e = l->ran[i];
        snprintf(head, sizeof(head), "%lld %s %d ", e.id, e.ok ? "done" : "failed",
                 e.confirmed ? 1 : 0);
        out += head;
        out += e.text;
        out += "\n";
    }
    return out;
}

void command_ledger_parse(const char* text, size_t len, CommandLedger* out)
{
    // The ledger is rebuilt from scratch. Malformed lines are skipped, and when there are more
    // distinct ids than the ledger holds, the last ones are kept.
    out->count = 0;
    size_t pos = 0;
    while (text != nullptr && pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n')
            end++;
        std::string line(text + pos, end - pos);
        pos = end + 1;
        // Lines ending in CR LF are read like lines ending in LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // id, outcome and confirmation, each followed by one space.
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
        // Needs three spaces and an id of 1 to 18 characters. Eighteen digits top out at
        // 999999999999999999, below the long long limit, so the sum below cannot overflow.
        if (c == std::string::npos || a == 0 || a > 18)
            continue;
        long long id = 0;
        bool digits = true;
        for (size_t i = 0; i < a; i++) {
            digits = digits && line[i] >= '0' && line[i] <= '9';
            // After the first non-digit, id stays 0 and the line is skipped below.
            id = digits ? id * 10 + (line[i] - '0') : 0;
        }
        // For example, "7 failed 0 unknown command" gives a=1, b=8 and c=10, so the outcome is
        // "failed", seen is "0" and the text is "unknown command". The text may hold spaces.
        std::string outcome = line.substr(a + 1, b - a - 1), seen = line.substr(b + 1, c - b - 1);
        if (!digits || id <= 0 || (outcome != "done" && outcome != "failed") ||
            (seen != "0" && seen != "1"))
            continue;
        command_ledger_record(out, id, outcome == "done", line.c_str() + c + 1);
        out->ran[out->count - 1].confirmed = seen == "1";
    }
}

// Writes a comma before every field except the one marked first. A null value is written as "".
static void add_string(std::string* out, const char* name, const char* value, bool first = false)
{
    if (!first)
        *out += ',';
    *out += '"';
    *out += name;
    *out += "\":\"";
    json_escape_append(out, value != nullptr ? value : "");
    *out += '"';
}

// Always starts with a comma, so a number is never the first field of an object.
static void add_number(std::string* out, const char* name, long value)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%ld", value);
    *out += ",\"";
    *out += name;
    *out += "\":";
    *out += buf;
}

// Escapes `src` character by character, stopping before the escaped text
// would pass `max` bytes.
static void add_string_cut(std::string* out, const char* name, const char* src, size_t max)
{
    *out += ",\"";
    *out += name;
    *out += "\":\"";
    std::string escaped, piece;
    const char* p = src != nullptr ? src : "";
    size_t n = strlen(p);
    // Each character is escaped on its own before the size test, so the cut falls between whole
    // escaped characters and never inside a UTF-8 sequence or an escape. max bounds the escaped
    // bytes, not the source bytes.
    for (size_t i = 0; i < n;) {
        size_t l = seq_len(static_cast<unsigned char>(p[i]));
        // A sequence cut short at the end of the text is taken as the bytes that remain.
        if (i + l > n)
            l = n - i;
        std::string one(p + i, l);
        piece.clear();
        json_escape_append(&piece, one.c_str());
        if (escaped.size() + piece.size() > max)
            break;
        escaped += piece;
        i += l;
    }
    *out += escaped;
    *out += '"';
}

std::string fleet_heartbeat_body(const HeartbeatFields& f)
{
    std::string b = "{";
    add_string(&b, "install_id", f.install_id, true);
    add_string(&b, "token", f.token);
    add_string(&b, "hostname", f.hostname);
    add_string(&b, "version", f.version);
    add_number(&b, "sigs_version", f.sigs_version);
    add_number(&b, "scanned", f.scanned);
    add_number(&b, "detected", f.detected);
    add_string(&b, "last_quick", cut_text(f.last_quick, TG_LAST_SCAN_MAX).c_str());
    add_string(&b, "last_full", cut_text(f.last_full, TG_LAST_SCAN_MAX).c_str());
    // realtime and paused are left out entirely when their state is Unknown.
    if (f.realtime != Reported::Unknown)
        b += f.realtime == Reported::Yes ? ",\"realtime\":true" : ",\"realtime\":false";
    if (f.paused != Reported::Unknown)
        b += f.paused == Reported::Yes ? ",\"paused\":true" : ",\"paused\":false";
    // "acked" is sent only with a list pointer; an empty list still gives "acked":[].
    if (f.acked != nullptr) {
        b += ",\"acked\":[";
        for (size_t i = 0; i < f.acked->size(); i++) {
            const FleetAck& a = (*f.acked)[i];
            char head[64];
            // Each ack object opens with its numeric id, with a comma before every object but the
            // first.
            snprintf(head, sizeof(head), "%s{\"id\":%lld", i > 0 ? "," : "", a.id);
            b += head;
            add_string(&b, "outcome", a.ok ? "done" : "failed");
            add_string(&b, "text", cut_text(a.text.c_str(), TG_COMMAND_TEXT_MAX).c_str());
            b += '}';
        }
        b += ']';
    }
    if (f.stopping != nullptr)
        add_string(&b, "stopping", f.stopping);
    b += '}';
    return b;
}

std::string fleet_register_body(const char* hostname, const char* version, const char* enrol_secret)
{
    std::string b = "{";
    add_string(&b, "hostname", hostname, true);
    add_string(&b, "version", version);
    // The secret goes into the body only when it is non-empty.
    if (enrol_secret != nullptr && enrol_secret[0] != '\0')
        add_string(&b, "enrol_secret", enrol_secret);
    b += '}';
    return b;
}

bool fleet_enrol_secret_ok(const char* secret)
{
    if (secret == nullptr)
        return false;
    size_t n = 0;
    for (const char* p = secret; *p != '\0'; p++, n++)
        if (*p < 0x21 || *p > 0x7e || n >= TG_ENROL_SECRET_MAX)
            return false;
    return n > 0;
}

// Whether s is a digest as the fleet takes it: 64 lower-case hex digits.
static bool digest_text_ok(const char* s)
{
    if (s == nullptr)
        return false;
    size_t n = 0;
    // Stops at the 65th character instead of reading the whole string.
    for (; s[n] != '\0'; n++)
        if (n >= 64 || !((s[n] >= '0' && s[n] <= '9') || (s[n] >= 'a' && s[n] <= 'f')))
            return false;
    return n == 64;
}

std::string fleet_detection_body(const char* install_id, const char* token, const char* threat,
                                 const char* path, const char* rule, const char* sha256)
{
    std::string b = "{";
    add_string(&b, "install_id", install_id, true);
    add_string(&b, "token", token);
    add_string(&b, "threat", threat);
    add_string(&b, "path", cut_text(path, TG_DETECTION_PATH_MAX).c_str());
    add_string(&b, "rule", cut_text(rule, TG_DETECTION_RULE_MAX).c_str());
    // A value that is not 64 lower-case hex digits is sent as "", so the field is always present.
    // The threat name is not cut.
    add_string(&b, "sha256", digest_text_ok(sha256) ? sha256 : "");
    b += '}';
    return b;
}

std::string fleet_bug_report_body(const char* install_id, const char* token, const char* version,
                                  const char* description, const char* diagnostics)
{
    std::string b = "{";
    add_string(&b, "install_id", install_id, true);
    add_string(&b, "token", token);
    add_string(&b, "platform", "windows");
    add_string(&b, "version", version);
    add_string(&b, "mode", "tray");
    add_string_cut(&b, "description", description, TG_BUG_TEXT_MAX);
    add_string_cut(&b, "diagnostics", diagnostics, TG_BUG_TEXT_MAX);
    b += '}';
    return b;
}

std::string fleet_feed_url(const char* server_url, const char* install_id, const char* token)
{
    std::string u = server_url != nullptr ? server_url : "";
    u += "/api/threat-feed?install_id=";
    // Both values are percent-encoded, so an id "a b" travels as "install_id=a%20b".
    cloud_percent_encode_append(&u, install_id);
    u += "&token=";
    cloud_percent_encode_append(&u, token);
    return u;
}

std::string fleet_allow_list_url(const char* server_url, const char* install_id, const char* token)
{
    std::string u = server_url != nullptr ? server_url : "";
    u += "/api/allow-list?install_id=";
    cloud_percent_encode_append(&u, install_id);
    u += "&token=";
    cloud_percent_encode_append(&u, token);
    return u;
}

bool fleet_read_allow_list(const char* text, size_t len, long long* version, AllowList* out,
                           size_t* skipped)
{
    *skipped = 0;
    JsonDoc doc = json_parse_object(text, len);
    long long v = -1;
    std::vector<JsonDoc> items;
    // The whole answer is refused when it is not ok, has no version of 0 or more, or "entries" is
    // not a list within TG_ALLOW_MAX_ENTRIES.
    if (!doc.ok || !json_ok(doc) || !json_long_long(doc, "version", &v) || v < 0 ||
        !json_object_list(doc, "entries", TG_ALLOW_MAX_ENTRIES, &items))
        return false;
    AllowList list;
    for (const JsonDoc& e : items) {
        char hex[66];
        bool cut = false;
        long long expires = -1;
        uint8_t digest[SHA256_DIGEST_SIZE];
        bool good = e.ok && json_string(e, "sha256", hex, sizeof(hex), &cut) && !cut &&
                    strlen(hex) == 64 && json_long_long(e, "expires", &expires) && expires >= 0;
        for (size_t i = 0; good && i < 64; i++)
            good = (hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'a' && hex[i] <= 'f');
        // A bad entry (upper-case hex, no expiry, a refused allow_put) only counts as skipped. The
        // rest of the list is still taken.
        if (!good || sha256_parse_hex(hex, digest) != 1 ||
            !allow_put(&list, digest, expires, "fleet"))
            ++*skipped;
    }
    *version = v;
    *out = std::move(list);
    return true;
}

long long fleet_allow_version(const char* config, size_t config_len)
{
    char buf[32];
    setting_text(config, config_len, "allow_list_version", buf, sizeof(buf));
    long long v = 0;
    size_t n = 0;
    // Only 1 to 18 plain digits count. An empty value, a sign, trailing text or a longer number
    // gives 0: "12" is 12, and "12x" is 0.
    for (; buf[n] >= '0' && buf[n] <= '9' && n < 18; n++)
        v = v * 10 + (buf[n] - '0');
    return n > 0 && buf[n] == '\0' ? v : 0;
}

static bool read_string(const JsonDoc& doc, const char* key, size_t max, std::string* out)
{
    // Room for max bytes and the NUL, so a longer string comes back cut by json_string.
    std::string buf(max + 1, '\0');
    if (!json_string(doc, key, &buf[0], buf.size()))
        return false;
    // Cut at a character boundary: json_string cuts at a byte.
    *out = cut_text(buf.c_str(), max);
    return true;
}

// Returns false only when the text is not a JSON object. Otherwise each field is read on its own,
// and has_id and has_token say which strings were present.
bool fleet_read_register(const char* text, size_t len, RegisterAnswer* out)
{
    *out = RegisterAnswer();
    JsonDoc doc = json_parse_object(text, len);
    if (!doc.ok)
        return false;
    out->accepted = json_ok(doc);
    read_string(doc, "error", TG_REGISTER_ERROR_MAX, &out->error);
    out->has_id = read_string(doc, "install_id", TG_INSTALL_ID_MAX, &out->install_id);
    out->has_token = read_string(doc, "token", TG_TOKEN_MAX, &out->token);
    return true;
}

// ---- the heartbeat plan ----

namespace {

// Collects what a heartbeat answer asks for: config is the config.ini text the answer is compared
// against, and each method appends one FleetAction to out. Nothing here changes the config or a
// guard.
struct Plan {
    const char* config;
    size_t config_len;
    FleetToLocal to_local;
    std::vector<FleetAction>* out;

    // The setting's value, with its default from the settings table.
    std::string get(const char* key) const
    {
        char buf[4200];
        setting_text(config, config_len, key, buf, sizeof(buf));
        return buf;
    }
    // The value as the file holds it: "" when the line is missing, so that a
    // copy of it hands back exactly what was there.
    std::string held(const char* key) const
    {
        char buf[4200];
        settings_get(config, config_len, key, buf, sizeof(buf), "");
        return buf;
    }
    void log(const char* level, const std::string& text)
    {
        FleetAction a{FleetOp::Log, level, "", text, 0, FleetGuard::Firewall};
        out->push_back(a);
    }
    void write(const char* key, const std::string& value)
    {
        FleetAction a{FleetOp::WriteConfig, nullptr, key, value, 0, FleetGuard::Firewall};
        out->push_back(a);
    }
    void guard(FleetGuard g, int on)
    {
        FleetAction a{FleetOp::SwitchGuard, nullptr, "", "", on, g};
        out->push_back(a);
    }
    void allow_sync(long long version)
    {
        FleetAction a{FleetOp::AllowSync,      nullptr, "",
                      std::to_string(version), 0,       FleetGuard::Firewall};
        out->push_back(a);
    }
    void feed_sync()
    {
        FleetAction a{FleetOp::FeedSync, nullptr, "", "", 0, FleetGuard::Firewall};
        out->push_back(a);
    }
    void realtime(int on)
    {
        FleetAction a{FleetOp::SetRealtime, nullptr, "", "", on, FleetGuard::Firewall};
        out->push_back(a);
    }
};

// Formats one number with f. The result is cut to 159 characters.
std::string fmt_d(const char* f, int v)
{
    char buf[160];
    snprintf(buf, sizeof(buf), f, v);
    return buf;
}

std::string fmt(const char* f, long v)
{
    char buf[160];
    snprintf(buf, sizeof(buf), f, v);
    return buf;
}

// Puts v in place of the first "%s" of f without printf, so a "%" inside v is copied literally and
// v's length is not limited. f must contain "%s".
std::string fmt_s(const char* f, const std::string& v)
{
    std::string out;
    const char* at = strstr(f, "%s");
    out.assign(f, static_cast<size_t>(at - f));
    out += v;
    out += at + 2;
    return out;
}

// The value, cut to p.max_len, must equal one of p.choices exactly. A value that is not a string
// or is not listed gives false.
bool choice_value(const JsonDoc& doc, const PolicyInfo& p, std::string* out)
{
    std::string v;
    if (!read_string(doc, p.key, p.max_len, &v))
        return false;
    for (const char* const* c = p.choices; *c != nullptr; c++)
        if (v == *c) {
            *out = v;
            return true;
        }
    return false;
}

// The config.ini row a policy sets (the settings table holds the pairing).
const SettingRow& policy_setting(const char* policy)
{
    // Dereferenced without a check, so every policy key passed here must have a row in the
    // settings table.
    return *setting_for_policy(policy);
}

std::string policy_line(const SettingRow& row, const std::string& value)
{
    return std::string("cloud: policy ") + setting_policy_name(row) + "=" + value;
}

void plan_guard(Plan* pl, const JsonDoc& doc, const char* key, FleetGuard g, bool sync_when_on)
{
    int on = 0;
    // Acts only when the policy differs from the config's value. With firewall at "1", true does
    // nothing, while false logs and switches the guard off.
    if (!json_bool(doc, key, &on))
        return;
    on = on ? 1 : 0;
    const SettingRow& row = policy_setting(key);
    // Any value other than "1", the default included, counts as off.
    int current = pl->get(row.key) == "1" ? 1 : 0;
    if (on == current)
        return;
    pl->log("INFO", policy_line(row, on ? "1" : "0"));
    pl->guard(g, on);
    // Only firewall and web protection ask for a threat-feed sync, and only when switched on.
    if (on && sync_when_on)
        pl->feed_sync();
}

void plan_schedule(Plan* pl, const JsonDoc& doc)
{
    std::string raw;
    // A missing key leaves the schedule as it is. A present key with no valid day releases a
    // managed schedule.
    if (!json_has(doc, "policy_scan_days"))
        return;
    // A days value that is not a string counts as an empty list.
    read_string(doc, "policy_scan_days", TG_POLICY_DAYS_MAX, &raw);
    std::string days = policy_normalise_days(raw.c_str());
    bool managed = pl->get("scan_sched_managed") == "1";
    if (days.empty()) {
        // Released: the user's own schedule comes back. Only a managed
        // schedule is handed back; one that is the user's already stays.
        if (!managed)
            return;
        std::string d = pl->held("scan_days_local");
        pl->write("scan_days", d);
        pl->write("scan_time", pl->held("scan_time_local"));
        pl->write("scan_freq", pl->get("scan_freq_local"));
        pl->write("scan_sched_managed", "0");
        pl->log("INFO",
                fmt_s("cloud: policy released scan schedule to local control (restored '%s')", d));
        return;
    }
    std::string t_raw, t;
    // A days list with a missing or invalid time is ignored whole, days included.
    if (!read_string(doc, "policy_scan_time", TG_POLICY_TIME_MAX, &t_raw) ||
        !policy_normalise_time(t_raw.c_str(), &t))
        return;
    // The user's schedule is saved only on the first managed answer, so later ones never overwrite
    // the saved copy with policy values.
    if (!managed) {
        pl->write("scan_days_local", pl->held("scan_days"));
        pl->write("scan_time_local", pl->held("scan_time"));
        pl->write("scan_freq_local", pl->get("scan_freq"));
    }
    pl->write("scan_days", days);
    pl->write("scan_time", t);
    pl->write("scan_sched_managed", "1");
    pl->log("INFO", "cloud: policy scan schedule " + days + " @ " + t);
    std::string freq;
    // The frequency is optional: when it is missing or not an allowed choice, the days and time
    // still apply.
    if (choice_value(doc, *policy_find("policy_scan_frequency"), &freq)) {
        const SettingRow& row = policy_setting("policy_scan_frequency");
        pl->write(row.key, freq);
        pl->log("INFO", policy_line(row, freq));
    }
}

// The longest value a config.ini line holds for `key` (the line, its CR LF
// and the terminator fit TG_SETTING_LINE_SIZE).
size_t setting_room(const char* key)
{
    // The line is key, "=", value, CR LF and NUL. For example, "exclusions_local" (16 characters)
    // leaves TG_SETTING_LINE_SIZE - 20 bytes for the value.
    return TG_SETTING_LINE_SIZE - 1 - 2 - strlen(key) - 1;
}

// The whole ";"-separated entries of `list` that fit `room` bytes: config.ini
// would cut a longer value inside an entry, and a cut path excludes more
// than the path. *count gets the number kept.
std::string fit_entries(const std::string& list, size_t room, size_t* count)
{
    std::string out;
    size_t n = 0, start = 0;
    // For example, "a;bb;ccc" with room 5: "a" takes 1 byte and ";bb" brings it to 4, but ";ccc"
    // would reach 8, so the result is "a;bb" and the count is 2.
    while (start < list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        size_t need = (end - start) + (out.empty() ? 0 : 1);
        if (out.size() + need > room)
            break;
        if (!out.empty())
            out += ';';
        out.append(list, start, end - start);
        n++;
        start = end + 1;
    }
    if (count != nullptr)
        *count = n;
    return out;
}

void plan_exclusions(Plan* pl, const JsonDoc& doc)
{
    // No key means no change. A list that keeps no path releases exclusions only if they are
    // managed.
    if (!json_has(doc, "policy_exclusions"))
        return;
    std::string raw, joined;
    read_string(doc, "policy_exclusions", TG_POLICY_EXCLUSIONS_MAX, &raw);
    size_t kept = policy_split_exclusions(raw.c_str(), &joined);
    bool managed = pl->get("exclusions_managed") == "1";
    if (kept == 0) {
        if (!managed)
            return;
        pl->write("exclusions", pl->held("exclusions_local"));
        pl->write("exclusions_managed", "0");
        pl->log("INFO", "cloud: policy released exclusions to local control");
        return;
    }
    std::string local;
    // One path that cannot be converted to the code page refuses the whole list.
    if (pl->to_local != nullptr && !pl->to_local(joined, &local)) {
        pl->log("WARN", "cloud: policy exclusions not applied: a path has no exact form in this "
                        "system's code page");
        return;
    }
    if (pl->to_local == nullptr)
        local = joined;
    // Both keys hold what fits the shorter line of the two.
    size_t room = setting_room("exclusions_local");
    size_t fitted = 0;
    local = fit_entries(local, room, &fitted);
    if (fitted < kept) {
        pl->log("WARN", fmt_d("cloud: policy exclusions: only the first %d entries fit config.ini",
                              static_cast<int>(fitted)));
        kept = fitted;
    }
    // When not even the first entry fits, nothing is written, though the warning above was logged.
    if (kept == 0)
        return;
    // The user's list is saved only when taking over, cut to whole entries so it fits its own
    // line.
    if (!managed)
        pl->write("exclusions_local", fit_entries(pl->held("exclusions"), room, nullptr));
    pl->write("exclusions", local);
    pl->write("exclusions_managed", "1");
    pl->log("INFO", fmt_d("cloud: policy exclusions=%d entries", static_cast<int>(kept)));
}

void plan_bool_setting(Plan* pl, const JsonDoc& doc, const char* key)
{
    int on = 0;
    // Unlike a guard, the value is written and logged on every answer that carries the key, even
    // when it is unchanged.
    if (!json_bool(doc, key, &on))
        return;
    const SettingRow& row = policy_setting(key);
    const char* v = on ? "1" : "0";
    pl->write(row.key, v);
    pl->log("INFO", policy_line(row, v));
}

void plan_int_setting(Plan* pl, const JsonDoc& doc, const char* key)
{
    const PolicyInfo* p = policy_find(key);
    long v = 0;
    // Limits come from the policy table. A value outside them, or not a number, is ignored.
    if (!json_long(doc, key, &v) || v < p->min || v > p->max)
        return;
    const SettingRow& row = policy_setting(key);
    pl->write(row.key, fmt("%ld", v));
    pl->log("INFO", policy_line(row, fmt("%ld", v)));
}

void plan_choice_setting(Plan* pl, const JsonDoc& doc, const char* key)
{
    std::string v;
    if (!choice_value(doc, *policy_find(key), &v))
        return;
    const SettingRow& row = policy_setting(key);
    pl->write(row.key, v);
    pl->log("INFO", policy_line(row, v));
}

// Commands with ids: each queued once, none that ran already.
void plan_command_ids(Plan* pl, const JsonDoc& doc, CommandQueue* queue, CommandLedger* ledger)
{
    std::vector<std::string> names;
    std::vector<long long> ids;
    // Both lists must parse and have the same length, or no command from this answer is queued.
    if (!json_string_list(doc, "commands", kMaxAnswerCommands, TG_COMMAND_ELEMENT_MAX, &names,
                          true) ||
        !json_integer_list(doc, "command_ids", kMaxAnswerCommands, &ids) ||
        ids.size() != names.size()) {
        pl->log("WARN", "cloud: remote commands ignored: command_ids does not match commands");
        return;
    }
    for (size_t i = 0; i < ids.size(); i++) {
        const std::string& n = names[i];
        if (ids[i] <= 0)
            continue;
        // An id in the ledger is acknowledged again, never queued a second time.
        if (ledger != nullptr && command_ledger_reack(ledger, ids[i])) {
            pl->log("INFO", "cloud: remote command " + std::to_string(ids[i]) + " ran already");
            continue;
        }
        if (!fleet_command_known(n.c_str())) {
            // An unknown name still gets a failed outcome, so the server hears back about that id.
            if (ledger != nullptr)
                command_ledger_record(ledger, ids[i], false, "unknown command");
            continue;
        }
        // push_id refuses an id already waiting, so a command repeated across heartbeats before it
        // runs stays queued once.
        if (command_queue_push_id(queue, n.c_str(), ids[i]))
            pl->log("INFO", "cloud: remote command queued: " + n);
    }
}

void plan_commands(Plan* pl, const JsonDoc& doc, CommandQueue* queue, CommandLedger* ledger)
{
    // The presence of "command_ids" alone chooses the id path, even when that path then refuses
    // the lists.
    if (json_has(doc, "command_ids")) {
        plan_command_ids(pl, doc, queue, ledger);
        return;
    }
    std::vector<std::string> names;
    // Without ids, names are matched as they stand. The queue caps them and keeps each name once.
    if (!json_string_list(doc, "commands", 4096, TG_COMMAND_ELEMENT_MAX, &names))
        return;
    for (const std::string& n : names)
        if (command_queue_push(queue, n.c_str()))
            pl->log("INFO", "cloud: remote command queued: " + n);
}

} // namespace

bool fleet_heartbeat_plan(const JsonDoc& doc, const char* config, size_t config_len,
                          FleetToLocal to_local, CommandQueue* queue, std::vector<FleetAction>* out,
                          CommandLedger* ledger)
{
    // Cleared first; an answer that is not ok yields no actions and leaves the queue untouched.
    out->clear();
    if (!json_ok(doc))
        return false;
    Plan pl{config, config_len, to_local, out};
    int on = 0;
    // The realtime action is added on every answer that carries the key, whether or not it changes
    // anything.
    if (json_bool(doc, "policy_realtime", &on)) {
        pl.realtime(on ? 1 : 0);
        pl.log("INFO", fmt_d("cloud: policy realtime=%d", on ? 1 : 0));
    }
    // Actions are appended in the order of these calls, so whoever applies out sees realtime first
    // and an allow-list sync last.
    plan_int_setting(&pl, doc, "policy_scan_hours");
    plan_guard(&pl, doc, "policy_firewall", FleetGuard::Firewall, true);
    plan_guard(&pl, doc, "policy_webprotect", FleetGuard::WebProtect, true);
    plan_guard(&pl, doc, "policy_rtp", FleetGuard::AdvancedRtp, false);
    plan_guard(&pl, doc, "policy_usb", FleetGuard::UsbGuard, false);
    plan_bool_setting(&pl, doc, "policy_lock_toggles");
    plan_int_setting(&pl, doc, "policy_feed_hours");
    plan_choice_setting(&pl, doc, "policy_rw_sens");
    plan_choice_setting(&pl, doc, "policy_quar_action");
    plan_choice_setting(&pl, doc, "policy_heur_action");
    plan_schedule(&pl, doc);
    plan_exclusions(&pl, doc);
    plan_bool_setting(&pl, doc, "policy_tamper_pin");
    plan_commands(&pl, doc, queue, ledger);
    long long allow_version = 0;
    // A sync is asked for whenever the server's version differs from the stored one, lower as well
    // as higher. For example, stored 3 and answer 4 give AllowSync "4".
    if (json_long_long(doc, "allow_list_version", &allow_version) && allow_version >= 0 &&
        allow_version != fleet_allow_version(config, config_len))
        pl.allow_sync(allow_version);
    return true;
}
