/*
 * Works out who a console request comes from, either by a "Bearer tgk_" API token or by the
 * tg_session cookie, both looked up by their SHA-256 hash. It also serves the sign-in, sign-out,
 * own-account, TOTP, account, token and settings routes. console_authenticate fills a ConsoleAuth
 * whose caller (role, groups, name, address) the route handlers receive. Sign-in checks the
 * failure counts in the database, runs a gated Argon2id check even for unknown names, then checks
 * the second factor and creates a session with a CSRF value. A caller limited to groups manages
 * only accounts and tokens inside its groups, and never grants a role above its own.
 */
#include "console_auth.h"

#include "accounts.h"
#include "api.h"
#include "console_json.h"
#include "crypto.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>

// The cookie name, used both when parsing Cookie headers and when building Set-Cookie.
static const char kCookie[] = "tg_session";

// ---- Sign-in limits: failures per account and per source address within
// a window; past the limit every attempt is answered 429, a right password
// included, until the oldest failure leaves the window.

static const long long kFailWindow = 15 * 60;
// With a 15-minute window, a sixth attempt on one account within 900 seconds of its first failure
// is answered 429.
static const size_t kAccountFailures = 5;
static const size_t kAddressFailures = 20;

// The failures are counted in the database, so that every server on it
// counts those the others saw: an account's under "account:NAME", an
// address's under "address:KEY".
static std::string account_key(const std::string& name)
{
    // Only called with names that passed account_name_ok, so every counted key comes from a
    // well-formed name.
    return "account:" + name;
}

static std::string address_key(const std::string& peer)
{
    return "address:" + api_source_key(peer);
}

// Seconds until `key` may try again (0 when it may now), in *wait.
static StoreResult wait_for(Store* s, const std::string& key, size_t limit, long long now,
                            long long* wait)
{
    std::vector<long long> times;
    // Asks for failures at or after now − 899, so a failure exactly 900 seconds old no longer
    // counts. For example, limit 5 reached with the first returned time at 1000 and now at 1500
    // gives a wait of 1000 + 900 − 1500 = 400 seconds.
    StoreResult r = store_rate_times(s, key, now - kFailWindow + 1, &times);
    *wait = 0;
    // On a store failure the wait stays 0 and the failure is returned, so the caller reports it
    // instead of letting the attempt through.
    if (r == STORE_OK && times.size() >= limit)
        *wait = std::max(1LL, times.front() + kFailWindow - now);
    return r;
}

// ---- Password checks: Argon2id takes 64 MiB a check, so no more than two
// run at once whatever the number of requests.

struct HashGate {
    // Guards `running`, the number of password checks in progress. `free` is signalled each time
    // one of them ends.
    std::mutex lock;
    std::condition_variable free;
    int running = 0;
};
static HashGate g_gate;
static const int kHashesAtOnce = 2;

static bool gated_password_check(const std::string& hash, const std::string& password)
{
    {
        std::unique_lock<std::mutex> g(g_gate.lock);
        // Waits until fewer than two checks run, and counts this one under the same lock, so a
        // third caller blocks here.
        g_gate.free.wait(g, [] { return g_gate.running < kHashesAtOnce; });
        g_gate.running++;
    }
    // The costly check runs outside the lock, so two of them can run in parallel.
    bool ok = password_check(hash, password);
    {
        std::lock_guard<std::mutex> g(g_gate.lock);
        g_gate.running--;
    }
    // Notified after the lock is released, waking one waiting check to take the freed place.
    g_gate.free.notify_one();
    return ok;
}

// ---- Who is asking.

// The value of the tg_session cookie in a Cookie header; "" when absent.
static std::string session_cookie(const std::string& header)
{
    // Splits the header on ';', skips leading spaces and matches the name exactly. For example,
    // "a=1; tg_session=ab " gives "ab". A cookie named "tg_sessionX" does not match because of the
    // length check, and the first match wins.
    size_t i = 0;
    while (i < header.size()) {
        size_t end = header.find(';', i);
        if (end == std::string::npos)
            end = header.size();
        size_t a = i;
        while (a < end && header[a] == ' ')
            a++;
        size_t eq = header.find('=', a);
        if (eq != std::string::npos && eq < end && header.compare(a, eq - a, kCookie) == 0 &&
            eq - a == strlen(kCookie)) {
            std::string v = header.substr(eq + 1, end - eq - 1);
            while (!v.empty() && v.back() == ' ')
                v.pop_back();
            return v;
        }
        i = end + 1;
    }
    return "";
}

// Accepts only lower-case hex of exactly n characters, so an upper-case token is refused.
static bool is_hex(const std::string& t, size_t n)
{
    if (t.size() != n)
        return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The session the request's cookie names, live or not. STORE_NOT_FOUND
// when there is no cookie or no such session.
static StoreResult cookie_session(Store* s, const ConsoleRequest& req, SessionRow* out)
{
    // A cookie that is not exactly 64 lower-case hex characters is treated as no session, without
    // touching the store.
    std::string token = session_cookie(req.cookie);
    if (!is_hex(token, 64))
        return STORE_NOT_FOUND;
    unsigned char hash[32];
    // Sessions are looked up by the SHA-256 of the cookie text, never by the text itself.
    sha256(token.data(), token.size(), hash);
    return store_session_get(s, hash, out);
}

static bool fill_caller(const std::string& role, const std::string& groups, Caller* c)
{
    // Both the role and the groups text must parse; either failing refuses the credential.
    return role_parse(role, &c->role) && account_groups_parse(groups, &c->groups);
}

static bool authenticate_token(Store* s, const ConsoleRequest& req, ConsoleAuth* out,
                               ConsoleAnswer* refusal)
{
    static const char kBearer[] = "Bearer ";
    const std::string& h = req.authorization;
    // The prefix is case-sensitive. A header without "Bearer " yields an empty token, which the
    // format check below refuses.
    std::string token =
        h.compare(0, strlen(kBearer), kBearer) == 0 ? h.substr(strlen(kBearer)) : "";
    // A valid token is "tgk_" followed by 64 lower-case hex characters, 68 characters in all.
    if (token.compare(0, 4, "tgk_") != 0 || !is_hex(token.substr(4), 64)) {
        *refusal = console_error(401, "the API token is not valid");
        return false;
    }
    unsigned char hash[32];
    // The hash covers the whole token, prefix included, matching how tokens_add hashes a new one.
    sha256(token.data(), token.size(), hash);
    TokenRow t;
    StoreResult r = store_token_get(s, hash, &t);
    if (r == STORE_NOT_FOUND) {
        *refusal = console_error(401, "the API token is not valid");
        return false;
    }
    if (r != STORE_OK) {
        *refusal = console_store_failure(s, r);
        return false;
    }
    // A token whose stored role or groups no longer parse is refused as not valid.
    if (!fill_caller(t.role, t.groups, &out->caller)) {
        *refusal = console_error(401, "the API token is not valid");
        return false;
    }
    out->caller.token_id = t.id;
    out->caller.name = "token:" + t.name;
    out->caller.address = req.peer;
    // last_used is written at most once a minute per token, and a failed write is ignored.
    if (req.now - t.last_used >= 60)
        store_token_used(s, t.id, req.now); // a lost record of use is no reason to refuse
    return true;
}

bool console_authenticate(Store* s, const ConsoleRequest& req, ConsoleAuth* out,
                          ConsoleAnswer* refusal)
{
    // Any Authorization header selects token authentication, even when a cookie is also sent;
    // there is no fallback to the cookie.
    if (!req.authorization.empty())
        return authenticate_token(s, req, out, refusal);
    SessionRow sess;
    StoreResult r = cookie_session(s, req, &sess);
    if (r == STORE_NOT_FOUND) {
        *refusal = console_error(401, "sign in first");
        return false;
    }
    if (r != STORE_OK) {
        *refusal = console_store_failure(s, r);
        return false;
    }
    // Both the idle and the absolute lifetime are checked. An ended session is deleted before the
    // refusal so it is not found again.
    if (req.now - sess.last_used > kSessionIdleSeconds ||
        req.now - sess.created > kSessionMaxSeconds) {
        store_session_remove(s, sess.id);
        *refusal = console_error(401, "the session has ended: sign in again");
        return false;
    }
    UserRow u;
    // Looked up by id with an empty name.
    r = store_user_get(s, "", sess.user_id, &u);
    // A missing or disabled account, or one whose role or groups no longer parse, ends the session
    // and answers 401. Other store failures fall through to the check below.
    if (r == STORE_NOT_FOUND ||
        (r == STORE_OK && (u.disabled || !fill_caller(u.role, u.groups, &out->caller)))) {
        store_session_remove(s, sess.id);
        *refusal = console_error(401, "sign in first");
        return false;
    }
    if (r != STORE_OK) {
        *refusal = console_store_failure(s, r);
        return false;
    }
    out->caller.user_id = u.id;
    out->caller.name = u.name;
    out->caller.address = req.peer;
    // Tells the caller of console_authenticate that this is a cookie session, together with the
    // session's CSRF value and its enrol-only flag.
    out->cookie = true;
    out->enrol_only = sess.enrol_only;
    out->csrf = sess.csrf;
    // Touched at most once a minute, so idle time is measured with up to 60 seconds of lag.
    if (req.now - sess.last_used >= 60)
        store_session_touch(s, sess.id, req.now);
    return true;
}

// ---- Settings.

static bool require_totp(Store* s, StoreResult* r)
{
    // A missing setting counts as not required, and only the exact text "true" turns the
    // requirement on.
    std::string v;
    *r = store_setting_get(s, "require_totp", &v);
    if (*r == STORE_NOT_FOUND)
        *r = STORE_OK;
    return v == "true";
}

// ---- Sign-in and sign-out.

static std::string cookie_header(const std::string& value, bool https, bool clear)
{
    // Clearing adds Max-Age=0, and Secure is added only when the request came over HTTPS.
    std::string c = std::string(kCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (clear)
        c += "; Max-Age=0";
    if (https)
        c += "; Secure";
    return c;
}

static Json user_json(const UserRow& u)
{
    std::vector<std::string> groups;
    account_groups_parse(u.groups, &groups);
    return Json{{"name", u.name},    {"role", u.role},         {"groups", groups},
                {"totp", u.totp_on}, {"disabled", u.disabled}, {"created", u.created}};
}

static ConsoleAnswer too_many(long long wait)
{
    // Retry-After carries the seconds computed by wait_for.
    ConsoleAnswer a = console_error(429, "too many failed sign-ins: try again later");
    a.headers.emplace_back("Retry-After", std::to_string(wait));
    return a;
}

ConsoleAnswer console_sign_in(Store* s, const ConsoleRequest& req)
{
    Json body;
    ConsoleAnswer refusal;
    if (!console_body(req, {"name", "password", "totp", "recovery"}, &body, &refusal))
        return refusal;
    std::string name, password, code, recovery;
    // Name and password are required; the TOTP code and recovery code are each optional, with
    // their own presence flags.
    if (!console_text(body, "name", 64, nullptr, &name, &refusal) ||
        !console_text(body, "password", kPasswordMax, nullptr, &password, &refusal))
        return refusal;
    bool has_code = false, has_recovery = false;
    if (!console_text(body, "totp", 16, &has_code, &code, &refusal) ||
        !console_text(body, "recovery", 64, &has_recovery, &recovery, &refusal))
        return refusal;
    // Only a well-formed name has a failure count of its own; any other is
    // refused below like a wrong password, after the same work.
    bool name_ok = account_name_ok(name);
    {
        long long by_name = 0, by_address = 0;
        // Limits are checked before any password work. The account's count is checked only for a
        // well-formed name, the address's always, and the longer wait wins: an account wait of 300
        // with an address wait of 0 gives 429 with Retry-After 300.
        StoreResult r = name_ok
                            ? wait_for(s, account_key(name), kAccountFailures, req.now, &by_name)
                            : STORE_OK;
        if (r == STORE_OK)
            r = wait_for(s, address_key(req.peer), kAddressFailures, req.now, &by_address);
        if (r != STORE_OK)
            return console_store_failure(s, r);
        long long wait = std::max(by_name, by_address);
        if (wait > 0)
            return too_many(wait);
    }
    UserRow u;
    // A malformed name goes straight to not-found without a store lookup.
    StoreResult r = name_ok ? store_user_get(s, name, 0, &u) : STORE_NOT_FOUND;
    if (r != STORE_OK && r != STORE_NOT_FOUND)
        return console_store_failure(s, r);
    // A disabled account is handled exactly like a missing one.
    bool found = r == STORE_OK && !u.disabled;
    // The same Argon2id work whether or not the account exists.
    bool ok =
        gated_password_check(found ? u.password_hash : password_dummy_hash(), password) && found;
    std::string why = "wrong name or password";
    // The second factor is looked at only after a right password. When both a TOTP code and a
    // recovery code are given, the TOTP code is used.
    if (ok && u.totp_on) {
        if (has_code) {
            // totp_match returns a nonzero step for a match newer than the last one used. Storing
            // that step keeps the same code from working twice.
            long long step = totp_match(u.totp_secret, code, req.now, u.totp_last_step);
            ok = step != 0 && store_user_totp_step(s, u.id, step) == STORE_OK;
            why = "wrong or used two-factor code";
        } else if (has_recovery) {
            std::string normal = recovery_code_normal(recovery);
            unsigned char hash[32];
            sha256(normal.data(), normal.size(), hash);
            // A recovery code is hashed from its normalized form, and store_recovery_use
            // succeeding uses it up.
            ok = store_recovery_use(s, u.id, hash) == STORE_OK;
            why = "wrong or used recovery code";
        } else {
            // A right password with no second factor answers 401 with totp_required, and records
            // no failure.
            ConsoleAnswer a = console_error(401, "a two-factor code is needed");
            a.body = console_dump(Json{
                {"ok", false}, {"error", "a two-factor code is needed"}, {"totp_required", true}});
            return a;
        }
    }
    Caller who;
    // A malformed name is recorded as "?" in the audit trail.
    who.name = name_ok ? name : "?";
    who.address = req.peer;
    // A failure counts against the account, when its name is well formed, and always against the
    // address.
    if (!ok) {
        if (name_ok)
            store_rate_add(s, account_key(name), req.now);
        store_rate_add(s, address_key(req.peer), req.now);
        console_audit(s, who, req.now, "session.refused", "");
        return console_error(401, why);
    }
    // Success clears the account's failures only; the address count stays until its window passes.
    store_rate_clear(s, account_key(name));
    bool required = require_totp(s, &r);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    // Sessions past either lifetime are removed on each successful sign-in.
    store_sessions_purge(s, req.now - kSessionIdleSeconds, req.now - kSessionMaxSeconds);
    std::string token = session_token_new(), csrf = random_hex(32);
    // An empty token or CSRF value means no random bytes were available, and no session is made.
    if (token.empty() || csrf.empty())
        return console_error(500, "no random numbers");
    unsigned char hash[32];
    sha256(token.data(), token.size(), hash);
    SessionRow sess;
    sess.user_id = u.id;
    sess.created = req.now;
    sess.csrf = csrf;
    // When the settings require TOTP and the account has none, the session is limited to the
    // routes in console_enrol_route.
    sess.enrol_only = required && !u.totp_on;
    // Only the hash is stored; the raw token leaves only in the Set-Cookie header.
    r = store_session_add(s, hash, sess, nullptr);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, who, req.now, "session.start", "user:" + u.name);
    ConsoleAnswer a = console_reply(Json{
        {"ok", true}, {"user", user_json(u)}, {"csrf", csrf}, {"enrol_only", sess.enrol_only}});
    a.headers.emplace_back("Set-Cookie", cookie_header(token, req.https, false));
    return a;
}

static ConsoleAnswer sign_out(Store* s, const Caller& c, const ConsoleRequest& req,
                              const std::vector<std::string>&)
{
    // An API token caller has user_id 0.
    if (c.user_id == 0)
        return console_error(400, "an API token has no session");
    SessionRow sess;
    // Ends the session the cookie names. A missing session still answers ok and clears the cookie.
    StoreResult r = cookie_session(s, req, &sess);
    if (r == STORE_OK)
        r = store_session_remove(s, sess.id);
    if (r != STORE_OK && r != STORE_NOT_FOUND)
        return console_store_failure(s, r);
    console_audit(s, c, req.now, "session.end", "user:" + c.name);
    ConsoleAnswer a = console_reply(Json{{"ok", true}});
    a.headers.emplace_back("Set-Cookie", cookie_header("", req.https, true));
    return a;
}

// ---- The caller's own account.

// The caller's account; false with the answer when it is a token or gone.
static bool own_account(Store* s, const Caller& c, UserRow* u, ConsoleAnswer* refusal)
{
    // An API token caller has no account, so user_id 0 is refused here.
    if (c.user_id == 0) {
        *refusal = console_error(400, "an API token has no account");
        return false;
    }
    StoreResult r = store_user_get(s, "", c.user_id, u);
    if (r == STORE_OK)
        return true;
    *refusal =
        r == STORE_NOT_FOUND ? console_error(401, "sign in first") : console_store_failure(s, r);
    return false;
}

static ConsoleAnswer me(Store* s, const Caller& c, const ConsoleRequest& req,
                        const std::vector<std::string>&)
{
    // These defaults are what an API token caller gets; a cookie caller's values are filled in
    // below.
    Json out{{"ok", true},          {"name", c.name},          {"role", role_name(c.role)},
             {"groups", c.groups},  {"totp", false},           {"csrf", ""},
             {"enrol_only", false}, {"token", c.token_id != 0}};
    if (c.user_id != 0) {
        UserRow u;
        ConsoleAnswer refusal;
        if (!own_account(s, c, &u, &refusal))
            return refusal;
        SessionRow sess;
        // If the session cannot be read, csrf stays "" and the request is not refused.
        if (cookie_session(s, req, &sess) == STORE_OK) {
            out["csrf"] = sess.csrf;
            out["enrol_only"] = sess.enrol_only;
        }
        out["totp"] = u.totp_on;
    }
    return console_reply(out);
}

static ConsoleAnswer change_password(Store* s, const Caller& c, const ConsoleRequest& req,
                                     const std::vector<std::string>&)
{
    Json body;
    ConsoleAnswer refusal;
    UserRow u;
    std::string old_pw, new_pw;
    if (!console_body(req, {"password", "new_password"}, &body, &refusal) ||
        !console_text(body, "password", kPasswordMax, nullptr, &old_pw, &refusal) ||
        !console_text(body, "new_password", kPasswordMax, nullptr, &new_pw, &refusal) ||
        !own_account(s, c, &u, &refusal))
        return refusal;
    // The present password goes through the same gate as sign-in; a wrong one answers 403.
    if (!gated_password_check(u.password_hash, old_pw))
        return console_error(403, "the present password is wrong");
    std::string why = password_refusal(new_pw);
    if (!why.empty())
        return console_error(400, why);
    u.password_hash = password_hash(new_pw);
    if (u.password_hash.empty())
        return console_error(500, "the password could not be hashed");
    StoreResult r = store_user_update(s, u);
    // Every session of the account ends, including this one. The reply clears the cookie and says
    // signed_out, so the client must sign in again.
    if (r == STORE_OK)
        r = store_sessions_end_user(s, u.id); // every session, this one too
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, c, req.now, "user.password", "user:" + u.name);
    ConsoleAnswer a = console_reply(Json{{"ok", true}, {"signed_out", true}});
    a.headers.emplace_back("Set-Cookie", cookie_header("", req.https, true));
    return a;
}

// ---- TOTP.

static ConsoleAnswer totp_start(Store* s, const Caller& c, const ConsoleRequest&,
                                const std::vector<std::string>&)
{
    UserRow u;
    ConsoleAnswer refusal;
    if (!own_account(s, c, &u, &refusal))
        return refusal;
    // A new secret replaces any earlier unconfirmed one, and TOTP stays off until confirmed.
    // Starting twice makes codes from the first secret fail.
    if (u.totp_on)
        return console_error(409, "two-factor sign-in is on already");
    u.totp_secret = totp_new_secret();
    if (u.totp_secret.empty())
        return console_error(500, "no random numbers");
    StoreResult r = store_user_update(s, u);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    return console_reply(
        Json{{"ok", true}, {"secret", u.totp_secret}, {"uri", totp_uri(u.name, u.totp_secret)}});
}

// The body's "code" checked against the account's secret and taken (never
// again); false with the answer when it is not a current code.
static bool take_code(Store* s, const UserRow& u, const ConsoleRequest& req, ConsoleAnswer* refusal)
{
    Json body;
    std::string code;
    if (!console_body(req, {"code"}, &body, refusal) ||
        !console_text(body, "code", 16, nullptr, &code, refusal))
        return false;
    long long step = totp_match(u.totp_secret, code, req.now, u.totp_last_step);
    // Step 0 (no match) is mapped to not-found so it answers 400, as does a step the store will
    // not take. Other store failures are reported as they are.
    StoreResult r = step != 0 ? store_user_totp_step(s, u.id, step) : STORE_NOT_FOUND;
    if (r == STORE_OK)
        return true;
    *refusal = r == STORE_NOT_FOUND ? console_error(400, "wrong or used two-factor code")
                                    : console_store_failure(s, r);
    return false;
}

static ConsoleAnswer totp_confirm(Store* s, const Caller& c, const ConsoleRequest& req,
                                  const std::vector<std::string>&)
{
    UserRow u;
    ConsoleAnswer refusal;
    if (!own_account(s, c, &u, &refusal))
        return refusal;
    if (u.totp_on)
        return console_error(409, "two-factor sign-in is on already");
    // An empty secret means totp_start has not run for this account.
    if (u.totp_secret.empty())
        return console_error(409, "start the enrolment first (POST /api/v1/me/totp)");
    if (!take_code(s, u, req, &refusal))
        return refusal;
    // Each code is stored as the 32-byte SHA-256 of its normalized form, the same normalization
    // sign-in applies.
    std::vector<std::string> codes = recovery_codes_new(), hashes;
    if (codes.empty())
        return console_error(500, "no random numbers");
    for (const std::string& code : codes) {
        std::string normal = recovery_code_normal(code);
        unsigned char h[32];
        sha256(normal.data(), normal.size(), h);
        hashes.emplace_back(reinterpret_cast<const char*>(h), 32);
    }
    u.totp_on = true;
    // The steps run in this order: recovery hashes, then the account with TOTP on, then lifting
    // enrol-only on its sessions. The first failure stops the rest.
    StoreResult r = store_recovery_set(s, u.id, hashes);
    if (r == STORE_OK)
        r = store_user_update(s, u);
    if (r == STORE_OK)
        r = store_sessions_clear_enrol(s, u.id);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, c, req.now, "totp.on", "user:" + u.name);
    // The plain recovery codes appear only in this reply.
    return console_reply(Json{{"ok", true}, {"recovery_codes", codes}});
}

static ConsoleAnswer totp_off(Store* s, const Caller& c, const ConsoleRequest& req,
                              const std::vector<std::string>&)
{
    UserRow u;
    ConsoleAnswer refusal;
    if (!own_account(s, c, &u, &refusal))
        return refusal;
    if (!u.totp_on)
        return console_error(409, "two-factor sign-in is not on");
    StoreResult r;
    // While the settings require TOTP, it cannot be turned off; this is checked before a code is
    // used up.
    bool required = require_totp(s, &r);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    if (required)
        return console_error(409, "the settings require two-factor sign-in");
    // A current code is needed to turn TOTP off, and it is used up like any other.
    if (!take_code(s, u, req, &refusal))
        return refusal;
    u.totp_on = false;
    // The secret is cleared here and the recovery codes emptied below, so nothing of the old
    // enrolment remains.
    u.totp_secret.clear();
    r = store_user_update(s, u);
    if (r == STORE_OK)
        r = store_recovery_set(s, u.id, {});
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, c, req.now, "totp.off", "user:" + u.name);
    return console_reply(Json{{"ok", true}});
}

// ---- Accounts.

// Groups a caller may hand on: any when it is unlimited, else only some of
// its own (never none, which would be all).
static bool may_grant(const Caller& c, Role role, const std::vector<std::string>& groups,
                      ConsoleAnswer* refusal)
{
    // Roles compare by their numeric order in Role, and a higher value than the caller's own is
    // refused.
    if (static_cast<int>(role) > static_cast<int>(c.role)) {
        *refusal = console_error(403, "a role above your own cannot be given");
        return false;
    }
    // An unlimited caller may give any groups, including none (meaning all).
    if (c.groups.empty())
        return true;
    // A limited caller must give at least one group, all of them its own. For a caller limited to
    // [a, b]: [a] passes, [a, c] is refused, and [] is refused.
    bool ok = !groups.empty();
    for (const std::string& g : groups)
        ok = ok && std::find(c.groups.begin(), c.groups.end(), g) != c.groups.end();
    if (!ok)
        *refusal = console_error(403, "only groups you are limited to can be given");
    return ok;
}

// The "role" and "groups" members when present; false with the answer
// when one is not valid or not the caller's to give.
static bool role_and_groups(const Json& body, const Caller& c, bool required, Role* role,
                            std::vector<std::string>* groups, ConsoleAnswer* refusal)
{
    std::string role_text;
    bool has_role = false, has_groups = false;
    if (!console_text(body, "role", 16, required ? nullptr : &has_role, &role_text, refusal) ||
        !console_text_list(body, "groups", 64, 63, &has_groups, groups, refusal))
        return false;
    // The role is parsed only when required or present; otherwise *role keeps the value it came in
    // with, which is the account's current role in users_change.
    if ((required || has_role) && !role_parse(role_text, role)) {
        *refusal = console_error(400, "role is viewer, operator or admin");
        return false;
    }
    for (const std::string& g : *groups) {
        if (!account_group_ok(g)) {
            *refusal = console_error(400, "a group is 1 to 63 characters, no comma");
            return false;
        }
    }
    // Checks the resulting role and groups, so in users_change even unchanged values must be the
    // caller's to give.
    return may_grant(c, *role, *groups, refusal);
}

// Whether a caller limited to groups manages an account or token limited
// to `groups` (only some of its own).
static bool manages(const Caller& c, const std::string& groups)
{
    std::vector<std::string> list;
    ConsoleAnswer ignored;
    // Uses Viewer so only the groups decide. An unlimited caller manages everything, and groups
    // text that does not parse is never managed.
    return account_groups_parse(groups, &list) && may_grant(c, Role::Viewer, list, &ignored);
}

static ConsoleAnswer users_list(Store* s, const Caller& c, const ConsoleRequest& req,
                                const std::vector<std::string>&)
{
    std::vector<UserRow> rows;
    StoreResult r = store_users(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    std::vector<Json> items;
    // Accounts outside the caller's groups are dropped before console_list handles the listing
    // with these field names.
    for (const UserRow& u : rows)
        if (manages(c, u.groups))
            items.push_back(user_json(u));
    Json out;
    ConsoleAnswer refusal;
    if (!console_list(req, {"name", "role", "created", "disabled", "totp"}, std::move(items), &out,
                      &refusal))
        return refusal;
    return console_reply(out);
}

static ConsoleAnswer users_add(Store* s, const Caller& c, const ConsoleRequest& req,
                               const std::vector<std::string>&)
{
    Json body;
    ConsoleAnswer refusal;
    std::string password;
    UserRow u;
    Role role = Role::Viewer;
    std::vector<std::string> groups;
    if (!console_body(req, {"name", "password", "role", "groups"}, &body, &refusal) ||
        !console_text(body, "name", 64, nullptr, &u.name, &refusal) ||
        !console_text(body, "password", kPasswordMax, nullptr, &password, &refusal) ||
        !role_and_groups(body, c, true, &role, &groups, &refusal))
        return refusal;
    if (!account_name_ok(u.name))
        return console_error(400, "a name is 1 to 64 letters, digits, '.', '_' or '-', starting "
                                  "with a letter or digit");
    std::string why = password_refusal(password);
    if (!why.empty())
        return console_error(400, why);
    u.role = role_name(role);
    u.groups = account_groups_text(groups);
    u.created = req.now;
    u.password_hash = password_hash(password);
    if (u.password_hash.empty())
        return console_error(500, "the password could not be hashed");
    StoreResult r = store_user_add(s, u, &u.id);
    // The store answers STORE_BAD_TOKEN for a name already taken, which becomes a 409.
    if (r == STORE_BAD_TOKEN)
        return console_error(409, "an account of that name exists");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json after = user_json(u);
    console_audit(s, c, req.now, "user.add", "user:" + u.name, "", console_dump(after));
    return console_reply(Json{{"ok", true}, {"user", after}});
}

// The account named in the path; false with the answer when there is none
// or it is outside the caller's groups.
static bool named_account(Store* s, const Caller& c, const std::string& name, UserRow* u,
                          ConsoleAnswer* refusal)
{
    // An invalid name and an account outside the caller's groups both answer 404, so a limited
    // admin cannot tell them apart.
    StoreResult r = account_name_ok(name) ? store_user_get(s, name, 0, u) : STORE_NOT_FOUND;
    if (r == STORE_OK && !manages(c, u->groups))
        r = STORE_NOT_FOUND; // a limited admin manages only accounts within its groups
    if (r == STORE_OK)
        return true;
    *refusal =
        r == STORE_NOT_FOUND ? console_error(404, "no such account") : console_store_failure(s, r);
    return false;
}

static ConsoleAnswer users_change(Store* s, const Caller& c, const ConsoleRequest& req,
                                  const std::vector<std::string>& params)
{
    Json body;
    ConsoleAnswer refusal;
    UserRow u;
    if (!console_body(req, {"role", "groups", "password", "disabled"}, &body, &refusal) ||
        !named_account(s, c, params[0], &u, &refusal))
        return refusal;
    Json before = user_json(u);
    // Role and groups start from the account's current values, so members absent from the body
    // keep them.
    Role role;
    role_parse(u.role, &role);
    std::vector<std::string> groups;
    account_groups_parse(u.groups, &groups);
    if (!role_and_groups(body, c, false, &role, &groups, &refusal))
        return refusal;
    bool disabled = u.disabled;
    bool has_disabled = false, new_password = false;
    std::string password;
    if (!console_flag(body, "disabled", &has_disabled, &disabled, &refusal) ||
        !console_text(body, "password", kPasswordMax, &new_password, &password, &refusal))
        return refusal;
    // An admin cannot disable their own account or give it a role other than Admin.
    if (u.id == c.user_id && (disabled || role != Role::Admin))
        return console_error(409, "you cannot disable or demote your own account");
    if (new_password) {
        std::string why = password_refusal(password);
        if (!why.empty())
            return console_error(400, why);
        u.password_hash = password_hash(password);
        if (u.password_hash.empty())
            return console_error(500, "the password could not be hashed");
    }
    u.role = role_name(role);
    u.groups = account_groups_text(groups);
    u.disabled = disabled;
    StoreResult r = store_user_update(s, u);
    // A new password or a disabled account ends every session of that account.
    if (r == STORE_OK && (new_password || disabled))
        r = store_sessions_end_user(s, u.id);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json after = user_json(u);
    console_audit(s, c, req.now, new_password ? "user.password" : "user.change", "user:" + u.name,
                  console_dump(before), console_dump(after));
    return console_reply(Json{{"ok", true}, {"user", after}});
}

static ConsoleAnswer users_remove(Store* s, const Caller& c, const ConsoleRequest& req,
                                  const std::vector<std::string>& params)
{
    UserRow u;
    ConsoleAnswer refusal;
    if (!named_account(s, c, params[0], &u, &refusal))
        return refusal;
    if (u.id == c.user_id)
        return console_error(409, "you cannot remove your own account");
    StoreResult r = store_user_remove(s, u.id);
    // Not-found is accepted, since the account may have been removed after it was read above.
    if (r != STORE_OK && r != STORE_NOT_FOUND)
        return console_store_failure(s, r);
    console_audit(s, c, req.now, "user.remove", "user:" + u.name, console_dump(user_json(u)));
    return console_reply(Json{{"ok", true}});
}

// ---- API tokens.

static Json token_json(const TokenRow& t)
{
    std::vector<std::string> groups;
    account_groups_parse(t.groups, &groups);
    return Json{{"id", t.id},       {"name", t.name},       {"role", t.role},
                {"groups", groups}, {"created", t.created}, {"last_used", t.last_used}};
}

static ConsoleAnswer tokens_list(Store* s, const Caller& c, const ConsoleRequest& req,
                                 const std::vector<std::string>&)
{
    std::vector<TokenRow> rows;
    StoreResult r = store_tokens(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    std::vector<Json> items;
    for (const TokenRow& t : rows)
        if (manages(c, t.groups))
            items.push_back(token_json(t));
    Json out;
    ConsoleAnswer refusal;
    if (!console_list(req, {"id", "name", "role", "created", "last_used"}, std::move(items), &out,
                      &refusal))
        return refusal;
    return console_reply(out);
}

static ConsoleAnswer tokens_add(Store* s, const Caller& c, const ConsoleRequest& req,
                                const std::vector<std::string>&)
{
    Json body;
    ConsoleAnswer refusal;
    TokenRow t;
    Role role = Role::Viewer;
    std::vector<std::string> groups;
    if (!console_body(req, {"name", "role", "groups"}, &body, &refusal) ||
        !console_text(body, "name", 64, nullptr, &t.name, &refusal) ||
        !role_and_groups(body, c, true, &role, &groups, &refusal))
        return refusal;
    if (!account_name_ok(t.name))
        return console_error(400, "a name is 1 to 64 letters, digits, '.', '_' or '-', starting "
                                  "with a letter or digit");
    t.role = role_name(role);
    t.groups = account_groups_text(groups);
    t.created = req.now;
    // The plain token appears only in this reply; the store keeps its hash.
    std::string token = api_token_new();
    if (token.empty())
        return console_error(500, "no random numbers");
    unsigned char hash[32];
    sha256(token.data(), token.size(), hash);
    StoreResult r = store_token_add(s, hash, t, &t.id);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    Json after = token_json(t);
    console_audit(s, c, req.now, "token.add", "token:" + t.name, "", console_dump(after));
    return console_reply(Json{{"ok", true}, {"token", token}, {"item", after}});
}

static ConsoleAnswer tokens_remove(Store* s, const Caller& c, const ConsoleRequest& req,
                                   const std::vector<std::string>& params)
{
    const std::string& text = params[0];
    // At most 18 digits keeps std::stoll within range, because every 18-digit number is below
    // 2^63.
    bool digits = !text.empty() && text.size() <= 18;
    for (char ch : text)
        digits = digits && ch >= '0' && ch <= '9';
    if (!digits)
        return console_error(404, "no such token");
    long long id = std::stoll(text);
    // All tokens are read so the one with this id can be found and its groups checked.
    std::vector<TokenRow> rows;
    StoreResult r = store_tokens(s, &rows);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    const TokenRow* t = nullptr;
    for (const TokenRow& row : rows)
        if (row.id == id)
            t = &row;
    // A token outside the caller's groups answers exactly like a missing one.
    if (t == nullptr || !manages(c, t->groups))
        return console_error(404, "no such token");
    r = store_token_remove(s, id);
    if (r == STORE_NOT_FOUND)
        return console_error(404, "no such token");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, c, req.now, "token.remove", "token:" + t->name, console_dump(token_json(*t)));
    return console_reply(Json{{"ok", true}});
}

// ---- Settings.

static ConsoleAnswer settings_get(Store* s, const Caller&, const ConsoleRequest&,
                                  const std::vector<std::string>&)
{
    StoreResult r;
    bool required = require_totp(s, &r);
    if (r != STORE_OK)
        return console_store_failure(s, r);
    return console_reply(Json{{"require_totp", required}});
}

static ConsoleAnswer settings_put(Store* s, const Caller& c, const ConsoleRequest& req,
                                  const std::vector<std::string>&)
{
    Json body;
    ConsoleAnswer refusal;
    bool want = false;
    if (!console_body(req, {"require_totp"}, &body, &refusal) ||
        !console_flag(body, "require_totp", nullptr, &want, &refusal))
        return refusal;
    // Checked after the body is parsed, so a malformed body from a limited admin gets a 400 first.
    if (!c.groups.empty())
        return console_error(403, "only an admin of all groups changes the settings");
    StoreResult r;
    // The previous value is read for the audit's before document.
    bool before = require_totp(s, &r);
    if (r == STORE_OK)
        r = store_setting_set(s, "require_totp", want ? "true" : "false");
    if (r != STORE_OK)
        return console_store_failure(s, r);
    console_audit(s, c, req.now, "settings.set", "require_totp",
                  console_dump(Json{{"require_totp", before}}),
                  console_dump(Json{{"require_totp", want}}));
    return console_reply(Json{{"ok", true}, {"require_totp", want}});
}

// The own-account routes need only Viewer, so any signed-in role may use them; account, token and
// settings routes need Admin.
const ConsoleRoute kAuthRoutes[] = {
    {"DELETE", "/api/v1/session", Role::Viewer, sign_out},
    {"GET", "/api/v1/me", Role::Viewer, me},
    {"POST", "/api/v1/me/password", Role::Viewer, change_password},
    {"POST", "/api/v1/me/totp", Role::Viewer, totp_start},
    {"POST", "/api/v1/me/totp/confirm", Role::Viewer, totp_confirm},
    {"DELETE", "/api/v1/me/totp", Role::Viewer, totp_off},
    {"GET", "/api/v1/users", Role::Admin, users_list},
    {"POST", "/api/v1/users", Role::Admin, users_add},
    {"PATCH", "/api/v1/users/{name}", Role::Admin, users_change},
    {"DELETE", "/api/v1/users/{name}", Role::Admin, users_remove},
    {"GET", "/api/v1/tokens", Role::Admin, tokens_list},
    {"POST", "/api/v1/tokens", Role::Admin, tokens_add},
    {"DELETE", "/api/v1/tokens/{id}", Role::Admin, tokens_remove},
    {"GET", "/api/v1/settings", Role::Admin, settings_get},
    {"PUT", "/api/v1/settings", Role::Admin, settings_put},
};
const size_t kAuthRouteCount = sizeof kAuthRoutes / sizeof kAuthRoutes[0];

// Matches the exact method and route pattern (not the request path) against the four routes an
// enrol-only session keeps: reading itself, starting and confirming TOTP, and signing out.
bool console_enrol_route(const char* method, const char* pattern)
{
    static const char* const kAllowed[][2] = {{"GET", "/api/v1/me"},
                                              {"POST", "/api/v1/me/totp"},
                                              {"POST", "/api/v1/me/totp/confirm"},
                                              {"DELETE", "/api/v1/session"}};
    for (const auto& a : kAllowed)
        if (strcmp(method, a[0]) == 0 && strcmp(pattern, a[1]) == 0)
            return true;
    return false;
}
