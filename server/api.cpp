#include "api.h"

#include "crypto.h"
#include "rules.h"

#include "common/json.h"

#include <arpa/inet.h>

#include <simdjson.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// Lengths of the credentials handed out at registration (random bytes,
// written as hex): 128 bits of id, 256 bits of token.
static const size_t kIdBytes = 16;
static const size_t kTokenBytes = 32;
// An enrolment secret longer than this is not one the admin command made.
static const size_t kEnrolSecretMax = 256;

// Bounds of a heartbeat's acknowledgements: as many as an agent remembers
// running, each with a short text.
static const size_t kMaxAcks = 64;
static const size_t kAckTextMax = 200;

static const char* const kStopReasons[] = {"service stop", "uninstall", "update", "mode switch",
                                           "shutdown"};

std::string api_error_body(const char* message)
{
    std::string s = "{\"ok\":false,\"error\":\"";
    json_escape_append(&s, message);
    s += "\"}";
    return s;
}

ApiAnswer api_error(int status, const char* message)
{
    ApiAnswer a;
    a.status = status;
    a.body = api_error_body(message);
    return a;
}

static ApiAnswer store_failure(Store* s, StoreResult r)
{
    fprintf(stderr, "tallowguard-server: database: %s\n", store_error(s).c_str());
    if (r == STORE_BUSY)
        return api_error(503, "the database is busy, try again");
    return api_error(500, "database error");
}

static void add_string(std::string* out, const char* key, const std::string& value)
{
    *out += ",\"";
    *out += key;
    *out += "\":\"";
    json_escape_append(out, value.c_str());
    *out += "\"";
}

// The fields of one request body, read from the top-level object only.
struct Fields {
    JsonDoc doc;
    size_t len = 0;
    std::string missing; // first field missing or of the wrong kind
};

static bool parse(Fields* f, const char* body, size_t len, ApiAnswer* refusal)
{
    f->doc = json_parse_object(body, len);
    f->len = len;
    if (!f->doc.ok) {
        *refusal = api_error(400, "the body is not a JSON object");
        return false;
    }
    return true;
}

// A string field; on failure records the field for the refusal message.
static bool str(Fields* f, const char* key, std::string* out)
{
    if (!f->missing.empty())
        return false;
    std::vector<char> buf(f->len + 1);
    if (!json_string(f->doc, key, buf.data(), buf.size())) {
        f->missing = key;
        return false;
    }
    *out = buf.data();
    return true;
}

// An optional string field: "" when absent or not a string.
static void optional_str(Fields* f, const char* key, std::string* out)
{
    std::vector<char> buf(f->len + 1);
    bool cut = false;
    if (json_string(f->doc, key, buf.data(), buf.size(), &cut) && !cut)
        *out = buf.data();
}

static std::string lower_ascii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A detection's rule: one line of at most 255 bytes, no control
// characters and no '|' (the agents' record separator).
static const size_t kRuleMax = 255;
static bool rule_ok(const std::string& rule)
{
    if (rule.size() > kRuleMax)
        return false;
    for (unsigned char c : rule)
        if (c < 0x20 || c == 0x7f || c == '|')
            return false;
    return true;
}

static ApiAnswer missing_field(const Fields& f)
{
    std::string m = "missing or invalid field: " + f.missing;
    return api_error(400, m.c_str());
}

static ApiAnswer bad_token()
{
    return api_error(403, "unknown install_id or wrong token");
}

// Checks install_id and token against the store.
static bool authorised(Store* s, Fields* f, std::string* id, ApiAnswer* refusal)
{
    std::string token;
    str(f, "install_id", id);
    str(f, "token", &token);
    if (!f->missing.empty()) {
        *refusal = missing_field(*f);
        return false;
    }
    unsigned char hash[32];
    sha256(token.data(), token.size(), hash);
    StoreResult r = store_check_token(s, *id, hash);
    if (r == STORE_OK)
        return true;
    *refusal = (r == STORE_NOT_FOUND || r == STORE_BAD_TOKEN) ? bad_token() : store_failure(s, r);
    return false;
}

// Registration attempts per source address, counted in the database (every
// server on it counts them all): at most `per_minute` within any minute.
static struct {
    std::mutex lock;
    bool open = false;
    int per_minute = 10;
} g_enrol;

void api_set_enrolment(bool open, int per_minute)
{
    std::lock_guard<std::mutex> g(g_enrol.lock);
    g_enrol.open = open;
    g_enrol.per_minute = per_minute;
}

std::string api_source_key(const std::string& peer)
{
    unsigned char a[16];
    if (inet_pton(AF_INET6, peer.c_str(), a) != 1)
        return peer;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char buf[INET6_ADDRSTRLEN];
    if (memcmp(a, mapped, 12) == 0 && inet_ntop(AF_INET, a + 12, buf, sizeof buf) != nullptr)
        return buf;
    return "6:" + to_hex(a, 8);
}

// Counts an attempt from `peer`: kAdmitted, kLimited when the source made its
// `per_minute` attempts within the last minute already (not counted), or
// kFailed (the database did not answer).
enum Admission { kAdmitted, kLimited, kFailed };
static Admission admit(Store* s, const std::string& peer, long long now)
{
    int per_minute;
    {
        std::lock_guard<std::mutex> g(g_enrol.lock);
        if (g_enrol.open || g_enrol.per_minute <= 0)
            return kAdmitted;
        per_minute = g_enrol.per_minute;
    }
    const std::string key = "register:" + api_source_key(peer);
    std::vector<long long> times;
    if (store_rate_times(s, key, now - 59, &times) != STORE_OK)
        return kFailed;
    if (times.size() >= static_cast<size_t>(per_minute))
        return kLimited;
    return store_rate_add(s, key, now) == STORE_OK ? kAdmitted : kFailed;
}

static bool enrolment_open()
{
    std::lock_guard<std::mutex> g(g_enrol.lock);
    return g_enrol.open;
}

ApiAnswer api_register(Store* s, const char* body, size_t len, long long now,
                       const std::string& peer)
{
    Admission admitted = admit(s, peer, now);
    if (admitted == kFailed)
        return store_failure(s, STORE_ERROR);
    if (admitted == kLimited)
        return api_error(429, "too many registrations from this address, try again later");
    ApiAnswer a;
    Fields f;
    if (!parse(&f, body, len, &a))
        return a;
    std::string hostname, version, secret;
    str(&f, "hostname", &hostname);
    str(&f, "version", &version);
    if (!f.missing.empty())
        return missing_field(f);
    if (hostname.empty())
        return api_error(400, "missing or invalid field: hostname");
    // Absent, or not a string: no secret. The answer to a bad one is the
    // same whatever was wrong with it.
    bool has_secret = str(&f, "enrol_secret", &secret) && !secret.empty();
    bool open = enrolment_open();
    if (!has_secret && !open)
        return api_error(403, "enrolment secret required");
    if (has_secret && secret.size() > kEnrolSecretMax && !open)
        return api_error(403, "enrolment secret not valid");
    std::string id = random_hex(kIdBytes);
    std::string token = random_hex(kTokenBytes);
    if (id.empty() || token.empty())
        return api_error(500, "no random numbers");
    unsigned char hash[32];
    sha256(token.data(), token.size(), hash);
    StoreResult r = STORE_NOT_FOUND;
    if (has_secret && secret.size() <= kEnrolSecretMax) {
        unsigned char secret_hash[32];
        sha256(secret.data(), secret.size(), secret_hash);
        std::string group;
        r = store_add_enrolled_agent(s, secret_hash, id, hash, hostname, version, now, &group);
    }
    if (r == STORE_NOT_FOUND && !open)
        return api_error(403, "enrolment secret not valid");
    if (r == STORE_NOT_FOUND)
        r = store_add_agent(s, id, hash, hostname, version, now);
    if (r != STORE_OK)
        return store_failure(s, r);
    a.body = "{\"ok\":true";
    add_string(&a.body, "install_id", id);
    add_string(&a.body, "token", token);
    a.body += "}";
    return a;
}

// The `acked` array: {"id":N,"outcome":"done"|"failed","text":"..."} each,
// the outcome and text optional. false on anything else.
// The heartbeat is the request every agent sends every few minutes, so it is
// read with simdjson: as strict as json_parse_object (one object, valid
// UTF-8, nothing after it, at most 64 levels), about ten times faster, and
// by the same value rules as the other endpoints: the last of repeated keys
// wins, integers as strtol reads their text, a string ends at a NUL.
struct SaxValue {
    enum Kind { Missing, String, Number, Bool, Other } kind = Missing;
    std::string text;
    bool number_ok = false; // a number that fits a long
    long long number = 0;
    bool flag = false; // a Bool's value
};

struct SaxAck {
    SaxValue id, outcome, text;
};

enum HeartbeatField {
    kInstallId,
    kToken,
    kHostname,
    kVersion,
    kSigsVersion,
    kScanned,
    kDetected,
    kLastQuick,
    kLastFull,
    kStopping,
    kAcked,
    kRealtime,
    kPaused,
    kFieldCount,
};

static const char* const kHeartbeatKeys[kFieldCount] = {
    "install_id", "token",     "hostname", "version", "sigs_version", "scanned", "detected",
    "last_quick", "last_full", "stopping", "acked",   "realtime",     "paused"};

static const size_t kMaxJsonDepth = 64;
// A body longer than this is parsed by a parser of its own, so that the
// threads' reused parsers stay small.
static const size_t kReusedParserMax = 64 * 1024;

static SaxValue value_of(simdjson::dom::element e)
{
    SaxValue v;
    v.kind = SaxValue::Number;
    switch (e.type()) {
    case simdjson::dom::element_type::INT64:
        v.number = e.get_int64().value_unsafe();
        v.number_ok = v.number >= LONG_MIN && v.number <= LONG_MAX;
        break;
    case simdjson::dom::element_type::UINT64: {
        uint64_t n = e.get_uint64().value_unsafe();
        v.number_ok = n <= static_cast<uint64_t>(LONG_MAX);
        v.number = static_cast<long long>(n);
        break;
    }
    case simdjson::dom::element_type::DOUBLE: {
        // strtol over the text: the integral part, when it fits.
        double d = e.get_double().value_unsafe();
        if (d > -9.2e18 && d < 9.2e18) {
            v.number = static_cast<long long>(d);
            v.number_ok = v.number >= LONG_MIN && v.number <= LONG_MAX;
        }
        break;
    }
    case simdjson::dom::element_type::STRING: {
        std::string_view t = e.get_string().value_unsafe();
        v.kind = SaxValue::String;
        v.text.assign(t.data(), t.size());
        break;
    }
    case simdjson::dom::element_type::BOOL:
        v.kind = SaxValue::Bool;
        v.flag = e.get_bool().value_unsafe();
        break;
    default:
        v.kind = SaxValue::Other;
        break;
    }
    return v;
}

struct HeartbeatFields {
    SaxValue fields[kFieldCount];
    std::vector<SaxAck> acks;
    bool acks_ok = false; // "acked" is an array of at most kMaxAcks objects
};

static bool heartbeat_fields(const char* body, size_t len, HeartbeatFields* out)
{
    thread_local simdjson::dom::parser reused;
    thread_local bool reused_ready = false;
    simdjson::dom::parser own;
    simdjson::dom::parser* parser = &reused;
    if (len > kReusedParserMax) {
        parser = &own;
    } else if (!reused_ready) {
        if (reused.allocate(kReusedParserMax, kMaxJsonDepth) != simdjson::SUCCESS)
            return false;
        reused_ready = true;
    }
    if (parser == &own && own.allocate(len, kMaxJsonDepth) != simdjson::SUCCESS)
        return false;
    // A byte order mark before the object is allowed, as json_parse_object allows it.
    if (len >= 3 && memcmp(body, "\xEF\xBB\xBF", 3) == 0) {
        body += 3;
        len -= 3;
    }
    simdjson::dom::object top;
    if (parser->parse(body, len, true).get_object().get(top) != simdjson::SUCCESS)
        return false;
    for (simdjson::dom::key_value_pair kv : top) {
        int f = -1;
        for (int i = 0; i < kFieldCount; i++) {
            if (kv.key == kHeartbeatKeys[i])
                f = i;
        }
        if (f < 0)
            continue;
        out->fields[f] = value_of(kv.value);
        if (f != kAcked)
            continue;
        // A repeated "acked" replaces the one before.
        out->acks.clear();
        simdjson::dom::array items;
        out->acks_ok =
            kv.value.get_array().get(items) == simdjson::SUCCESS && items.size() <= kMaxAcks;
        if (!out->acks_ok)
            continue;
        for (simdjson::dom::element item : items) {
            simdjson::dom::object o;
            if (item.get_object().get(o) != simdjson::SUCCESS) {
                out->acks_ok = false;
                break;
            }
            SaxAck a;
            for (simdjson::dom::key_value_pair ikv : o) {
                if (ikv.key == "id")
                    a.id = value_of(ikv.value);
                else if (ikv.key == "outcome")
                    a.outcome = value_of(ikv.value);
                else if (ikv.key == "text")
                    a.text = value_of(ikv.value);
            }
            out->acks.push_back(std::move(a));
        }
    }
    return true;
}

// A string value as the other endpoints read it: up to its first NUL.
static bool sax_string(const SaxValue& v, std::string* out)
{
    if (v.kind != SaxValue::String)
        return false;
    *out = v.text.substr(0, strnlen(v.text.c_str(), v.text.size()));
    return true;
}

static bool read_acks(const HeartbeatFields& sax, std::vector<CommandAck>* out)
{
    if (!sax.acks_ok)
        return false;
    for (const SaxAck& item : sax.acks) {
        CommandAck a;
        if (item.id.kind != SaxValue::Number || !item.id.number_ok || item.id.number <= 0)
            return false;
        a.id = item.id.number;
        if (item.outcome.kind != SaxValue::Missing) {
            // Compared as the first seven bytes, up to a NUL.
            if (item.outcome.kind != SaxValue::String)
                return false;
            std::string o = item.outcome.text.substr(0, 7);
            o.resize(strnlen(o.c_str(), o.size()));
            if (o != "done" && o != "failed")
                return false;
            a.outcome = o;
        }
        if (item.text.kind != SaxValue::Missing) {
            if (item.text.kind != SaxValue::String || item.text.text.size() > kAckTextMax)
                return false;
            sax_string(item.text, &a.text);
        }
        out->push_back(a);
    }
    return true;
}

bool api_heartbeat_read(const char* body, size_t len, HeartbeatIn* in, ApiAnswer* refusal)
{
    HeartbeatFields sax;
    if (body == nullptr || !heartbeat_fields(body, len, &sax)) {
        *refusal = api_error(400, "the body is not a JSON object");
        return false;
    }
    std::string token;
    std::string* strings[] = {&in->install_id, &token,  &in->hostname,   &in->version,  nullptr,
                              nullptr,         nullptr, &in->last_quick, &in->last_full};
    long long* numbers[] = {nullptr,           nullptr,      nullptr,      nullptr,
                            &in->sigs_version, &in->scanned, &in->detected};
    for (int i = kInstallId; i <= kLastFull; i++) {
        const SaxValue& v = sax.fields[i];
        bool ok;
        if (strings[i] != nullptr) {
            ok = sax_string(v, strings[i]);
        } else {
            ok = v.kind == SaxValue::Number && v.number_ok;
            if (ok)
                *numbers[i] = v.number;
        }
        if (!ok) {
            *refusal = api_error(
                400, (std::string("missing or invalid field: ") + kHeartbeatKeys[i]).c_str());
            return false;
        }
    }
    in->acks_commands = sax.fields[kAcked].kind != SaxValue::Missing;
    if (in->acks_commands && !read_acks(sax, &in->acks)) {
        *refusal = api_error(400, "missing or invalid field: acked (at most 64 of {\"id\":N,"
                                  "\"outcome\":\"done\"|\"failed\",\"text\":\"at most 200 "
                                  "bytes\"})");
        return false;
    }
    if (sax.fields[kStopping].kind != SaxValue::Missing) {
        bool known = false;
        if (sax_string(sax.fields[kStopping], &in->stopping))
            for (const char* r : kStopReasons)
                known = known || in->stopping == r;
        if (!known) {
            *refusal = api_error(400, "missing or invalid field: stopping (service stop, "
                                      "uninstall, update, mode switch or shutdown)");
            return false;
        }
    }
    // Realtime protection and the pause: true or false when present; older
    // agents leave both out.
    int* flags[] = {&in->realtime, &in->paused};
    for (int i = kRealtime; i <= kPaused; i++) {
        const SaxValue& v = sax.fields[i];
        if (v.kind == SaxValue::Missing)
            continue;
        if (v.kind != SaxValue::Bool) {
            *refusal = api_error(
                400,
                (std::string("invalid field: ") + kHeartbeatKeys[i] + " (true or false)").c_str());
            return false;
        }
        *flags[i - kRealtime] = v.flag ? 1 : 0;
    }
    sha256(token.data(), token.size(), in->token_hash);
    return true;
}

ApiAnswer api_heartbeat_answer(Store* s, bool acks_commands, StoreResult r, const HeartbeatOut& out)
{
    ApiAnswer a;
    if (r == STORE_NOT_FOUND || r == STORE_BAD_TOKEN)
        return bad_token();
    if (r != STORE_OK)
        return store_failure(s, r);
    a.body.reserve(256);
    a.body = "{\"ok\":true";
    for (const PolicyRow& p : out.policies) {
        // Values were checked as JSON when they were set.
        a.body += ",\"";
        json_escape_append(&a.body, p.key.c_str());
        a.body += "\":";
        a.body += p.value;
    }
    a.body += ",\"commands\":[";
    for (size_t i = 0; i < out.commands.size(); i++) {
        if (i > 0)
            a.body += ",";
        a.body += "\"";
        json_escape_append(&a.body, out.commands[i].c_str());
        a.body += "\"";
    }
    a.body += "],\"allow_list_version\":";
    a.body += std::to_string(out.allow_list_version);
    // Ids only for an agent that acknowledges: an older one does not read them.
    if (acks_commands) {
        a.body += ",\"command_ids\":[";
        for (size_t i = 0; i < out.command_ids.size(); i++) {
            if (i > 0)
                a.body += ",";
            a.body += std::to_string(out.command_ids[i]);
        }
        a.body += "]";
    }
    a.body += "}";
    return a;
}

ApiAnswer api_detection(Store* s, const char* body, size_t len, long long now)
{
    ApiAnswer a;
    Fields f;
    if (!parse(&f, body, len, &a))
        return a;
    std::string id, threat, path;
    if (!authorised(s, &f, &id, &a))
        return a;
    str(&f, "threat", &threat);
    str(&f, "path", &path);
    if (!f.missing.empty())
        return missing_field(f);
    // Optional (older agents send neither); a value that is not what an
    // agent sends is stored empty rather than refusing the report.
    std::string sha, rule;
    optional_str(&f, "sha256", &sha);
    optional_str(&f, "rule", &rule);
    sha = sha256_hex_ok(sha) ? lower_ascii(sha) : "";
    if (!rule_ok(rule))
        rule.clear();
    StoreResult r = store_add_detection(s, id, threat, path, now, sha, rule);
    if (r != STORE_OK)
        return store_failure(s, r);
    a.body = "{\"ok\":true}";
    return a;
}

ApiAnswer api_bug_report(Store* s, const char* body, size_t len, long long now)
{
    ApiAnswer a;
    Fields f;
    if (!parse(&f, body, len, &a))
        return a;
    BugReportRow b;
    if (!authorised(s, &f, &b.agent_id, &a))
        return a;
    str(&f, "platform", &b.platform);
    str(&f, "version", &b.version);
    str(&f, "mode", &b.mode);
    str(&f, "description", &b.description);
    str(&f, "diagnostics", &b.diagnostics);
    if (!f.missing.empty())
        return missing_field(f);
    b.time = now;
    long long id = 0;
    StoreResult r = store_add_bug_report(s, b, &id);
    if (r != STORE_OK)
        return store_failure(s, r);
    a.body = "{\"ok\":true,\"id\":" + std::to_string(id) + "}";
    return a;
}

static void add_list(std::string* out, const char* key, const std::vector<std::string>& items)
{
    *out += ",\"";
    *out += key;
    *out += "\":[";
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0)
            *out += ",";
        *out += "\"";
        json_escape_append(out, items[i].c_str());
        *out += "\"";
    }
    *out += "]";
}

ApiAnswer api_health(Store* s)
{
    StoreResult r = store_ping(s);
    if (r == STORE_OK) {
        ApiAnswer a;
        a.body = "{\"ok\":true}";
        return a;
    }
    fprintf(stderr, "tallowguard-server: health check: database: %s\n", store_error(s).c_str());
    return api_error(503, "the database does not answer");
}

// The agent's own credentials on a GET (the query's install_id and token):
// true when they hold; otherwise *refused is the answer to give.
static bool agent_checked(Store* s, bool has_id, const std::string& install_id, bool has_token,
                          const std::string& token, ApiAnswer* refused)
{
    if (!has_id) {
        *refused = api_error(400, "missing or invalid field: install_id");
        return false;
    }
    if (!has_token) {
        *refused = api_error(400, "missing or invalid field: token");
        return false;
    }
    unsigned char hash[32];
    sha256(token.data(), token.size(), hash);
    StoreResult r = store_check_token(s, install_id, hash);
    if (r == STORE_OK)
        return true;
    *refused = r == STORE_NOT_FOUND || r == STORE_BAD_TOKEN ? bad_token() : store_failure(s, r);
    return false;
}

ApiAnswer api_threat_feed(Store* s, bool has_id, const std::string& install_id, bool has_token,
                          const std::string& token)
{
    ApiAnswer refused;
    if (!agent_checked(s, has_id, install_id, has_token, token, &refused))
        return refused;
    std::vector<std::string> domains, ips;
    StoreResult r = store_feed(s, &domains, &ips);
    if (r != STORE_OK)
        return store_failure(s, r);
    ApiAnswer a;
    a.body = "{\"ok\":true";
    add_list(&a.body, "domains", domains);
    add_list(&a.body, "ips", ips);
    a.body += "}";
    return a;
}

ApiAnswer api_allow_list(Store* s, bool has_id, const std::string& install_id, bool has_token,
                         const std::string& token, long long now)
{
    ApiAnswer refused;
    if (!agent_checked(s, has_id, install_id, has_token, token, &refused))
        return refused;
    long long version = 0;
    std::vector<AllowRow> rows;
    StoreResult r = store_allow_for_agent(s, install_id, now, kAllowForAgentMax, &version, &rows);
    if (r != STORE_OK)
        return store_failure(s, r);
    ApiAnswer a;
    a.body.reserve(64 + rows.size() * 96);
    a.body = "{\"ok\":true,\"version\":" + std::to_string(version) + ",\"entries\":[";
    for (size_t i = 0; i < rows.size(); i++) {
        if (i > 0)
            a.body += ",";
        // Digests were checked (64 lower-case hex digits) when they were added.
        a.body += "{\"sha256\":\"";
        json_escape_append(&a.body, rows[i].sha256.c_str());
        a.body += "\",\"expires\":" + std::to_string(rows[i].expires_at) + "}";
    }
    a.body += "]}";
    return a;
}
