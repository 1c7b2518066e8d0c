#include "webhooks.h"

#include "store.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using json = nlohmann::json;

// Events waiting for one hook at most; past it the oldest go (and the next
// call says how many).
static const size_t kPendingMax = 10000;
// New detections read in one look.
static const long long kDetectionsPerLook = 2000;
// The longest wait between two tries of one batch.
static const long long kBackoffMaxSeconds = 3600;
// How much of an answer is read (it is not used).
static const size_t kAnswerMax = 64 * 1024;
// How far behind now the look for agent events stays.
static const long long kLagSeconds = 2;
// The settings key of the delivery cursor shared by the servers on one
// database: {"detection": the last detection id, "look": the last look time}.
static const char kCursorKey[] = "webhook_cursor";
// The cursor is written when its detection id moved, else when its look
// time moved this far (an agent event may then be sent again after a
// hand-over, as any event may).
static const long long kCursorEverySeconds = 30;

static bool host_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

bool webhook_url_parse(const std::string& url, WebhookUrl* out, std::string* why)
{
    if (url.size() > kWebhookUrlMax) {
        *why = "the URL is longer than " + std::to_string(kWebhookUrlMax) + " bytes";
        return false;
    }
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f) {
            *why = "the URL holds a space, a control character or a non-ASCII byte";
            return false;
        }
    }
    std::string lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    size_t at;
    if (lower.compare(0, 7, "http://") == 0) {
        out->https = false;
        at = 7;
    } else if (lower.compare(0, 8, "https://") == 0) {
        out->https = true;
        at = 8;
    } else {
        *why = "the URL must begin with http:// or https://";
        return false;
    }
    if (url.find('#') != std::string::npos) {
        *why = "the URL must not have a fragment (#)";
        return false;
    }
    size_t end = url.find_first_of("/?", at);
    std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (authority.find('@') != std::string::npos) {
        *why = "the URL must not carry a user name or password";
        return false;
    }
    std::string host, port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            *why = "the URL's IPv6 address has no ]";
            return false;
        }
        host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            *why = "the URL's host is not valid";
            return false;
        }
        port = rest.empty() ? "" : rest.substr(1);
        for (unsigned char c : host) {
            if (!isxdigit(c) && c != ':' && c != '.') {
                *why = "the URL's IPv6 address is not valid";
                return false;
            }
        }
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string::npos ? "" : authority.substr(colon + 1);
        for (unsigned char c : host) {
            if (!host_char(c)) {
                *why = "the URL's host is not valid";
                return false;
            }
        }
    }
    if (host.empty() || host.size() > 253) {
        *why = "the URL has no host";
        return false;
    }
    if (!port.empty() || authority.find(':') != std::string::npos) {
        long n = 0;
        bool digits = !port.empty() && port.size() <= 5;
        for (unsigned char c : port)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            n = strtol(port.c_str(), nullptr, 10);
        if (!digits || n < 1 || n > 65535) {
            *why = "the URL's port must be 1 to 65535";
            return false;
        }
    } else {
        port = out->https ? "443" : "80";
    }
    out->host = host;
    out->port = port;
    out->target = end == std::string::npos ? "/" : url.substr(end);
    if (out->target[0] == '?')
        out->target = "/" + out->target;
    return true;
}

std::string webhook_signature(const std::string& secret, const std::string& body)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
    static const char hex[] = "0123456789abcdef";
    std::string out = "sha256=";
    for (unsigned int i = 0; i < len; i++) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 15];
    }
    return out;
}

// Runs `ioc` until the operation just begun has ended: the stream's timer
// ends it at the call's deadline.
static void finish(net::io_context& ioc)
{
    ioc.restart();
    ioc.run();
}

// Writes the request and reads the answer's status over a connected stream.
template <class Stream>
static bool exchange(net::io_context& ioc, Stream& stream,
                     const http::request<http::string_body>& req, std::string* why)
{
    error_code ec;
    http::async_write(stream, req, [&](error_code e, size_t) { ec = e; });
    finish(ioc);
    if (ec) {
        *why = "sending: " + ec.message();
        return false;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kAnswerMax);
    http::async_read(stream, buffer, parser, [&](error_code e, size_t) { ec = e; });
    finish(ioc);
    if (ec && ec != http::error::body_limit) {
        *why = "reading the answer: " + ec.message();
        return false;
    }
    unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) {
        *why = "answered " + std::to_string(status);
        return false;
    }
    return true;
}

// One POST of `body` to `u`, within `timeout` seconds; false with the reason.
static bool post(const WebhookUrl& u, const std::string& body, const std::string& signature,
                 int timeout, std::string* why)
{
    net::io_context ioc;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    error_code ec = net::error::timed_out;
    bool resolved = false;
    resolver.async_resolve(u.host, u.port, [&](error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = r;
        resolved = true;
    });
    ioc.run_until(deadline);
    if (!resolved) {
        resolver.cancel();
        finish(ioc);
        *why = "resolving " + u.host + ": timed out";
        return false;
    }
    if (ec) {
        *why = "resolving " + u.host + ": " + ec.message();
        return false;
    }
    http::request<http::string_body> req{http::verb::post, u.target, 11};
    bool default_port = u.port == (u.https ? "443" : "80");
    bool v6 = u.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + u.host + "]" : u.host;
    req.set(http::field::host, default_port ? host : host + ":" + u.port);
    req.set(http::field::user_agent, "tallowguard-server");
    req.set(http::field::content_type, "application/json");
    req.set("X-Tallowguard-Signature", signature);
    req.set(http::field::connection, "close");
    req.body() = body;
    req.prepare_payload();
    if (!u.https) {
        beast::tcp_stream stream(ioc);
        stream.expires_at(deadline);
        stream.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
        finish(ioc);
        if (ec) {
            *why = "connecting: " + ec.message();
            return false;
        }
        return exchange(ioc, stream, req, why);
    }
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    if (!v6 && !SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str())) {
        *why = "cannot set the TLS host name";
        return false;
    }
    stream.set_verify_callback(net::ssl::host_name_verification(u.host));
    beast::get_lowest_layer(stream).expires_at(deadline);
    beast::get_lowest_layer(stream).async_connect(
        endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
    finish(ioc);
    if (!ec) {
        stream.async_handshake(net::ssl::stream_base::client, [&](error_code e) { ec = e; });
        finish(ioc);
    }
    if (ec) {
        *why = "connecting: " + ec.message();
        return false;
    }
    return exchange(ioc, stream, req, why);
}

// How far the hooks have been told: the events after these are to come.
struct Cursor {
    long long detection = 0;
    long long look = 0;
};

// An event and the look that collected it.
struct Queued {
    json event;
    long long look = 0;
};

// What one hook is waiting to send.
struct HookState {
    WebhookRow row;
    WebhookUrl url;
    bool url_ok = false;
    std::deque<Queued> pending;
    size_t dropped = 0;        // events that did not fit in pending
    std::vector<Queued> batch; // the batch being tried, if any
    size_t batch_dropped = 0;
    int tries = 0;           // failed tries of that batch
    long long next_call = 0; // not called again before this time
};

struct Webhooks {
    WebhookOptions opt;
    Store* store = nullptr;
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::map<long long, HookState> hooks;
    bool leading = false;         // whether the progress below is this server's to keep
    long long last_detection = 0; // the newest detection id already turned into events
    long long last_look = 0;      // the time events were last looked for
    long long looks = 0;          // looks made since leading, numbering them
    // The progress after each look whose events some hook still holds,
    // oldest first: once none holds them, its progress is the cursor.
    std::deque<std::pair<long long, Cursor>> marks;
    Cursor done;    // the progress all hooks have been told about
    Cursor written; // the cursor last written
};

static void say(const char* what, const std::string& detail)
{
    fprintf(stderr, "tallowguard-server: webhook: %s%s\n", what, detail.c_str());
}

// The hooks as the database has them now: new ones join, removed ones go
// with what they were waiting to send.
static void refresh_hooks(Webhooks* w)
{
    std::vector<WebhookRow> rows;
    if (store_webhooks(w->store, &rows) != STORE_OK)
        return;
    std::map<long long, HookState> next;
    for (const WebhookRow& r : rows) {
        auto it = w->hooks.find(r.id);
        HookState h;
        if (it != w->hooks.end())
            h = std::move(it->second);
        h.row = r;
        std::string why;
        h.url_ok = webhook_url_parse(r.url, &h.url, &why);
        next[r.id] = std::move(h);
    }
    w->hooks.swap(next);
}

// `at` is the time the event refers to: with the agent's id and the type, what
// a receiver drops a repeat by.
static json agent_event(const char* type, const AgentRow& a, long long at)
{
    return json{{"type", type},
                {"agent", a.id},
                {"at", at},
                {"hostname", a.hostname},
                {"group", a.group},
                {"last_seen", a.last_seen},
                {"stopped", a.stopped},
                {"stopped_at", a.stopped_at},
                {"realtime", a.realtime < 0 ? json(nullptr) : json(a.realtime == 1)},
                {"paused", a.paused < 0 ? json(nullptr) : json(a.paused == 1)}};
}

// The events since the last look.
static std::vector<json> collect(Webhooks* w, long long now)
{
    std::vector<json> events;
    std::vector<FleetDetection> found;
    long long last = 0;
    if (store_detections_after(w->store, w->last_detection, kDetectionsPerLook, &found, &last) ==
        STORE_OK) {
        for (const FleetDetection& d : found) {
            events.push_back(json{{"type", "detection"},
                                  {"id", d.row.id},
                                  {"time", d.row.time},
                                  {"agent", d.row.agent_id},
                                  {"hostname", d.row.hostname},
                                  {"group", d.group},
                                  {"threat", d.row.threat},
                                  {"path", d.row.path}});
            w->last_detection = d.row.id;
        }
    }
    // A heartbeat is committed a moment after its time was taken: the
    // window ends a little behind now so that none falls between two looks.
    long long upto = now - kLagSeconds;
    std::vector<AgentRow> stale, off;
    if (upto > w->last_look) {
        if (store_agents_gone_stale(w->store, w->last_look, upto, &stale) == STORE_OK)
            for (const AgentRow& a : stale)
                events.push_back(agent_event("agent_stale", a, a.last_seen + kFleetStaleSeconds));
        if (store_agents_turned_off(w->store, w->last_look, upto, &off) == STORE_OK)
            for (const AgentRow& a : off)
                events.push_back(agent_event("protection_off", a,
                                             a.stopped.empty() ? a.last_seen : a.stopped_at));
        w->last_look = upto;
    }
    return events;
}

// Calls each hook that has something to send and may be called now.
static void deliver(Webhooks* w, std::unique_lock<std::mutex>& held, long long now)
{
    for (auto& kv : w->hooks) {
        HookState& h = kv.second;
        if (h.batch.empty()) {
            while (!h.pending.empty() && h.batch.size() < w->opt.batch_max) {
                h.batch.push_back(std::move(h.pending.front()));
                h.pending.pop_front();
            }
            h.batch_dropped = h.dropped;
            h.dropped = 0;
            h.tries = 0;
        }
        if (h.batch.empty() || now < h.next_call)
            continue;
        if (!h.url_ok) {
            say("dropped a batch for a hook whose URL cannot be called: ", h.row.url);
            h.batch.clear();
            continue;
        }
        json events = json::array();
        for (const Queued& q : h.batch)
            events.push_back(q.event);
        json doc{{"events", std::move(events)}, {"sent", now}};
        if (h.batch_dropped > 0)
            doc["dropped"] = h.batch_dropped;
        std::string body = doc.dump(-1, ' ', false, json::error_handler_t::replace);
        std::string signature = webhook_signature(h.row.secret, body);
        WebhookUrl url = h.url;
        // The call is made without the lock: stopping need not wait for it
        // to begin, only for it to end.
        held.unlock();
        std::string why;
        bool ok = post(url, body, signature, w->opt.timeout, &why);
        held.lock();
        long long after = static_cast<long long>(time(nullptr));
        if (ok) {
            h.batch.clear();
            h.next_call = after + w->opt.interval;
            continue;
        }
        h.tries++;
        if (h.tries >= w->opt.attempts) {
            say("gave up on a batch after failed calls to ", h.row.url + ": " + why);
            h.batch.clear();
            h.next_call = after + w->opt.interval;
            continue;
        }
        long long wait = static_cast<long long>(w->opt.interval) << std::min(h.tries - 1, 20);
        h.next_call = after + std::min(wait, kBackoffMaxSeconds);
        say("a call failed, tried again later: ", h.row.url + ": " + why);
    }
}

// The cursor the last leader wrote: STORE_OK, STORE_NOT_FOUND when there is
// none or it is not one (a setting is text anyone with the database could
// have put), or the store's failure.
static StoreResult cursor_read(Store* s, Cursor* out)
{
    std::string text;
    StoreResult r = store_setting_get(s, kCursorKey, &text);
    if (r != STORE_OK)
        return r;
    const json doc = text.size() > 256 ? json() : json::parse(text, nullptr, false);
    auto detection = doc.find("detection"); // end() unless an object
    auto look = doc.find("look");
    if (detection == doc.end() || look == doc.end() || !detection->is_number_integer() ||
        !look->is_number_integer() || detection->get<long long>() < 0 ||
        look->get<long long>() < 0) {
        say("the delivery cursor is not valid, on from now", "");
        return STORE_NOT_FOUND;
    }
    out->detection = detection->get<long long>();
    out->look = look->get<long long>();
    return STORE_OK;
}

static void cursor_write(Webhooks* w, const Cursor& c)
{
    json doc{{"detection", c.detection}, {"look", c.look}};
    if (store_setting_set(w->store, kCursorKey, doc.dump()) != STORE_OK) {
        say("cannot write the delivery cursor: ", store_error(w->store));
        return;
    }
    w->written = c;
}

// Becoming the leader: on from where the hooks were last told about, or,
// when no server has told them anything yet, from now.
static void resume(Webhooks* w, long long now)
{
    for (auto& kv : w->hooks) {
        kv.second.pending.clear();
        kv.second.batch.clear();
        kv.second.dropped = 0;
    }
    w->marks.clear();
    w->looks = 0;
    Cursor c;
    StoreResult r = cursor_read(w->store, &c);
    if (r != STORE_OK && r != STORE_NOT_FOUND) {
        // Tried again at the next look rather than start over from now.
        say("cannot read the delivery cursor: ", store_error(w->store));
        w->leading = false;
        return;
    }
    if (r == STORE_OK) {
        w->last_detection = c.detection;
        w->last_look = std::min(c.look, now - kLagSeconds);
        w->done = Cursor{w->last_detection, w->last_look};
        w->written = w->done;
        say("this server calls the hooks now, on after detection ",
            std::to_string(w->last_detection));
        return;
    }
    std::vector<FleetDetection> none;
    if (store_detections_after(w->store, 1LL << 62, 1, &none, &w->last_detection) != STORE_OK) {
        say("cannot read the detections: ", store_error(w->store));
        w->leading = false;
        return;
    }
    w->last_look = now - kLagSeconds;
    w->done = Cursor{w->last_detection, w->last_look};
    cursor_write(w, w->done);
    say("this server calls the hooks now, on after detection ", std::to_string(w->last_detection));
}

// The progress whose events every hook has sent or given up on becomes the
// cursor, written when it moved enough to be worth a write.
static void advance(Webhooks* w, bool force)
{
    long long held = 1LL << 62; // the oldest look whose events a hook still holds
    for (auto& kv : w->hooks) {
        const HookState& h = kv.second;
        if (!h.batch.empty())
            held = std::min(held, h.batch.front().look);
        else if (!h.pending.empty())
            held = std::min(held, h.pending.front().look);
    }
    while (!w->marks.empty() && w->marks.front().first < held) {
        w->done = w->marks.front().second;
        w->marks.pop_front();
    }
    bool moved = w->done.detection != w->written.detection ||
                 w->done.look >= w->written.look + kCursorEverySeconds ||
                 (force && w->done.look != w->written.look);
    if (moved)
        cursor_write(w, w->done);
}

static void run(Webhooks* w)
{
    std::unique_lock<std::mutex> held(w->lock);
    while (!w->stop) {
        long long now = static_cast<long long>(time(nullptr));
        refresh_hooks(w);
        // Of several servers on one database, one calls the hooks; the
        // others wait to take over from its cursor.
        if (!store_lead(w->store)) {
            w->leading = false;
            w->wake.wait_for(held, std::chrono::seconds(1), [w] { return w->stop; });
            continue;
        }
        if (!w->leading) {
            w->leading = true;
            resume(w, now);
        }
        if (w->leading && w->hooks.empty()) {
            // Nobody to tell: the events so far are passed over unread.
            std::vector<FleetDetection> none;
            if (store_detections_after(w->store, 1LL << 62, 1, &none, &w->last_detection) ==
                STORE_OK) {
                w->last_look = std::max(w->last_look, now - kLagSeconds);
                w->marks.clear();
                w->done = Cursor{w->last_detection, w->last_look};
                advance(w, false);
            }
        } else if (w->leading) {
            std::vector<json> events = collect(w, now);
            long long look = ++w->looks;
            w->marks.emplace_back(look, Cursor{w->last_detection, w->last_look});
            for (auto& kv : w->hooks) {
                HookState& h = kv.second;
                for (const json& e : events) {
                    if (h.pending.size() >= kPendingMax) {
                        h.pending.pop_front();
                        h.dropped++;
                    }
                    h.pending.push_back(Queued{e, look});
                }
            }
            deliver(w, held, now);
            advance(w, false);
        }
        w->wake.wait_for(held, std::chrono::seconds(1), [w] { return w->stop; });
    }
    // Stopping: what has been told is kept for the next leader.
    if (w->leading)
        advance(w, true);
}

Webhooks* webhooks_start(const std::string& db, const WebhookOptions& opt)
{
    std::string err;
    Store* s = store_open(db.c_str(), false, &err);
    if (s == nullptr) {
        say("cannot open the database: ", err);
        return nullptr;
    }
    Webhooks* w = new Webhooks;
    w->opt = opt;
    w->store = s;
    w->thread = std::thread(run, w);
    return w;
}

void webhooks_stop(Webhooks* w)
{
    if (w == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(w->lock);
        w->stop = true;
    }
    w->wake.notify_all();
    w->thread.join();
    store_close(w->store);
    delete w;
}
