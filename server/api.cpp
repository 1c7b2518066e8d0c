#include "api.h"

#include "crypto.h"

#include "common/json.h"

#include <cstdio>
#include <vector>

// Lengths of the credentials handed out at registration (random bytes,
// written as hex): 128 bits of id, 256 bits of token.
static const size_t kIdBytes = 16;
static const size_t kTokenBytes = 32;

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

static bool num(Fields* f, const char* key, long long* out)
{
    if (!f->missing.empty())
        return false;
    long v = 0;
    if (!json_long(f->doc, key, &v)) {
        f->missing = key;
        return false;
    }
    *out = v;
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

ApiAnswer api_register(Store* s, const char* body, size_t len, long long now,
                       const std::string& peer)
{
    (void)peer;
    ApiAnswer a;
    Fields f;
    if (!parse(&f, body, len, &a))
        return a;
    std::string hostname, version;
    str(&f, "hostname", &hostname);
    str(&f, "version", &version);
    if (!f.missing.empty())
        return missing_field(f);
    if (hostname.empty())
        return api_error(400, "missing or invalid field: hostname");
    std::string id = random_hex(kIdBytes);
    std::string token = random_hex(kTokenBytes);
    if (id.empty() || token.empty())
        return api_error(500, "no random numbers");
    unsigned char hash[32];
    sha256(token.data(), token.size(), hash);
    StoreResult r = store_add_agent(s, id, hash, hostname, version, now);
    if (r != STORE_OK)
        return store_failure(s, r);
    a.body = "{\"ok\":true";
    add_string(&a.body, "install_id", id);
    add_string(&a.body, "token", token);
    a.body += "}";
    return a;
}

ApiAnswer api_heartbeat(Store* s, const char* body, size_t len, long long now)
{
    ApiAnswer a;
    Fields f;
    if (!parse(&f, body, len, &a))
        return a;
    HeartbeatIn in;
    std::string token;
    str(&f, "install_id", &in.install_id);
    str(&f, "token", &token);
    str(&f, "hostname", &in.hostname);
    str(&f, "version", &in.version);
    num(&f, "sigs_version", &in.sigs_version);
    num(&f, "scanned", &in.scanned);
    num(&f, "detected", &in.detected);
    str(&f, "last_quick", &in.last_quick);
    str(&f, "last_full", &in.last_full);
    if (!f.missing.empty())
        return missing_field(f);
    sha256(token.data(), token.size(), in.token_hash);
    HeartbeatOut out;
    StoreResult r = store_heartbeat(s, in, now, &out);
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
    a.body += "]}";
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
    StoreResult r = store_add_detection(s, id, threat, path, now);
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

ApiAnswer api_threat_feed(Store* s, bool has_id, const std::string& install_id, bool has_token,
                          const std::string& token)
{
    if (!has_id)
        return api_error(400, "missing or invalid field: install_id");
    if (!has_token)
        return api_error(400, "missing or invalid field: token");
    unsigned char hash[32];
    sha256(token.data(), token.size(), hash);
    StoreResult r = store_check_token(s, install_id, hash);
    if (r == STORE_NOT_FOUND || r == STORE_BAD_TOKEN)
        return bad_token();
    if (r != STORE_OK)
        return store_failure(s, r);
    std::vector<std::string> domains, ips;
    r = store_feed(s, &domains, &ips);
    if (r != STORE_OK)
        return store_failure(s, r);
    ApiAnswer a;
    a.body = "{\"ok\":true";
    add_list(&a.body, "domains", domains);
    add_list(&a.body, "ips", ips);
    a.body += "}";
    return a;
}
