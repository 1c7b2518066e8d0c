// The HTTP(S) front over Boost.Beast and Boost.Asio: every connection is
// asynchronous, so an idle or slow one holds no thread; a few threads run
// them all. Everything a client sends is bounded while it is read: the
// header block (size, field count, a deadline), the body (1 MiB whatever its
// framing, a deadline, no content coding), the connections (in all and per
// source address) and the wait for the next request on a kept-alive one.
#include "serve.h"

#include "api.h"
#include "console.h"
#include "store.h"
#include "webhooks.h"

#include "common/text.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Request bodies above this are refused with 413 while they are read.
static const size_t kMaxBody = 1024 * 1024;
// A file published from the console (a program, a signature list) is the
// one body that may be larger: from a caller that presents credentials,
// one such body at a time on this server, with a longer deadline. Whether
// the caller may publish is decided once the body is in, as for any request.
static const size_t kMaxUpload = 64 * 1024 * 1024;
static const int kUploadSeconds = 300;
// The header block: bytes and fields (431 beyond either).
static const size_t kMaxHeaderBytes = 16 * 1024;
static const size_t kMaxHeaderFields = 100;
// Threads running the connections by default.
static const int kDefaultThreads = 4;
// Writing an answer, or one piece of a download, must end within this.
static const int kWriteSeconds = 30;
// A download is read from the store and sent in pieces of this size.
static const size_t kPiece = 256 * 1024;
// After a refusal the connection reads (and drops) what the client still
// sends for a while, so that the client sees the answer rather than a reset.
static const int kLingerSeconds = 2;
static const size_t kLingerBytes = 4 * 1024 * 1024;
// Connections waiting to be accepted (the kernel caps it at somaxconn).
static const int kListenBacklog = 1024;
// The most heartbeats recorded in one transaction.
static const size_t kMaxBatch = 1024;

static const char kJson[] = "application/json";

// Forward-secret AEAD suites for TLS 1.2 (TLS 1.3 has only such suites).
static const char kTls12Ciphers[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

bool parse_listen(const char* text, std::string* host, int* port)
{
    const char* colon = nullptr;
    std::string h;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (close == nullptr || close[1] != ':')
            return false;
        h.assign(text + 1, close);
        colon = close + 1;
    } else {
        colon = strrchr(text, ':');
        if (colon == nullptr)
            return false;
        h.assign(text, colon);
    }
    if (h.empty() || colon[1] == '\0')
        return false;
    char* end = nullptr;
    long p = strtol(colon + 1, &end, 10);
    if (*end != '\0' || p < 0 || p > 65535)
        return false;
    *host = h;
    *port = static_cast<int>(p);
    return true;
}

static long long now_utc()
{
    return static_cast<long long>(time(nullptr));
}

// %XX decoding (and '+' as a space in a query); a broken escape stays as it is.
static std::string url_decode(beast::string_view s, bool query)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size() + 0 && hex_digit_value(s[i + 1]) >= 0 &&
            hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else if (c == '+' && query) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The first value of `key` in a query string; false when it is not there.
static bool query_value(beast::string_view query, const char* key, std::string* out)
{
    while (!query.empty()) {
        size_t amp = query.find('&');
        beast::string_view part = query.substr(0, amp);
        query = amp == beast::string_view::npos ? beast::string_view() : query.substr(amp + 1);
        size_t eq = part.find('=');
        beast::string_view k = part.substr(0, eq);
        if (url_decode(k, true) == key) {
            *out = eq == beast::string_view::npos ? std::string()
                                                  : url_decode(part.substr(eq + 1), true);
            return true;
        }
    }
    return false;
}

// A name under /updates/: [A-Za-z0-9][A-Za-z0-9._-]*
static bool is_file_name(const std::string& n)
{
    if (n.empty() || !isalnum(static_cast<unsigned char>(n[0])))
        return false;
    for (char c : n) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

// The agents' endpoints, each once: its path (a prefix when it ends in
// '/'), the one method it takes (GET takes HEAD too) and what answers it.
enum class AgentEndpoint {
    Register,
    Heartbeat,
    Detection,
    BugReport,
    ThreatFeed,
    AllowList,
    Download,
    Health
};
struct AgentRoute {
    const char* path;
    http::verb method;
    AgentEndpoint what;
};
static const AgentRoute kAgentRoutes[] = {
    {"/api/register", http::verb::post, AgentEndpoint::Register},
    {"/api/heartbeat", http::verb::post, AgentEndpoint::Heartbeat},
    {"/api/detection", http::verb::post, AgentEndpoint::Detection},
    {"/api/bug-report", http::verb::post, AgentEndpoint::BugReport},
    {"/api/threat-feed", http::verb::get, AgentEndpoint::ThreatFeed},
    {"/api/allow-list", http::verb::get, AgentEndpoint::AllowList},
    {"/updates/", http::verb::get, AgentEndpoint::Download},
    {"/healthz", http::verb::get, AgentEndpoint::Health},
};

static const AgentRoute* agent_route(const std::string& path)
{
    for (const AgentRoute& r : kAgentRoutes) {
        size_t n = strlen(r.path);
        bool prefix = r.path[n - 1] == '/';
        if (prefix ? path.compare(0, n, r.path) == 0 : path == r.path)
            return &r;
    }
    return nullptr;
}

// The console's threads run at a lower priority than those serving the
// agents (Linux gives each thread its own nice value): when both want the
// processor, heartbeats go first and pages wait, not the other way round.
static const int kConsoleNice = 10;

static void console_thread_yields()
{
    thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
    errno = 0;
    int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno == 0 && now < kConsoleNice)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kConsoleNice);
}

// What a request is answered with: a JSON answer, a console answer, a file
// to stream, or a heartbeat to record first.
struct Answer {
    ApiAnswer api;
    const char* allow = nullptr; // the Allow header of a 405
    bool console = false;
    ConsoleRequest con; // answered on the console's thread
    bool heartbeat = false;
    HeartbeatIn in;
    bool file = false;
    std::string file_type;
    long long file_size = 0, file_stamp = 0;
};

static std::string header_text(const http::request<http::string_body>& req, http::field f)
{
    auto it = req.find(f);
    return it == req.end() ? std::string() : std::string(it->value());
}

// The console's view of the request: decoded path and query, the headers
// it reads, the peer and the time (plus the clock offset tests set).
static ConsoleRequest console_request(const http::request<http::string_body>& req,
                                      const std::string& path, beast::string_view query,
                                      const std::string& peer, bool https, long long clock_offset)
{
    ConsoleRequest c;
    c.method = std::string(req.method_string());
    c.path = path;
    while (!query.empty()) {
        size_t amp = query.find('&');
        beast::string_view part = query.substr(0, amp);
        query = amp == beast::string_view::npos ? beast::string_view() : query.substr(amp + 1);
        if (part.empty())
            continue;
        size_t eq = part.find('=');
        c.query.emplace_back(
            url_decode(part.substr(0, eq), true),
            eq == beast::string_view::npos ? std::string() : url_decode(part.substr(eq + 1), true));
    }
    c.body = req.body();
    c.cookie = header_text(req, http::field::cookie);
    c.authorization = header_text(req, http::field::authorization);
    c.csrf = std::string(req["X-CSRF-Token"]);
    c.user_agent = header_text(req, http::field::user_agent);
    c.accept_encoding = header_text(req, http::field::accept_encoding);
    c.peer = peer;
    c.https = https;
    c.now = now_utc() + clock_offset;
    return c;
}

static Answer route(Store* store, const http::request<http::string_body>& req,
                    const std::string& peer, bool https, long long clock_offset)
{
    Answer out;
    beast::string_view target = req.target();
    size_t q = target.find('?');
    std::string path = url_decode(target.substr(0, q), false);
    beast::string_view query =
        q == beast::string_view::npos ? beast::string_view() : target.substr(q + 1);
    if (console_handles(path)) {
        out.console = true;
        out.con = console_request(req, path, query, peer, https, clock_offset);
        return out;
    }
    const AgentRoute* r = agent_route(path);
    if (r == nullptr) {
        out.api = api_error(404, "no such endpoint");
        return out;
    }
    http::verb m = req.method();
    bool get = r->method == http::verb::get;
    if (m != r->method && !(get && m == http::verb::head)) {
        out.allow = get ? "GET" : "POST";
        out.api =
            api_error(405, get ? "method not allowed (use GET)" : "method not allowed (use POST)");
        return out;
    }
    const std::string& body = req.body();
    switch (r->what) {
    case AgentEndpoint::Heartbeat:
        out.heartbeat = api_heartbeat_read(body.data(), body.size(), &out.in, &out.api);
        break;
    case AgentEndpoint::Detection:
        out.api = api_detection(store, body.data(), body.size(), now_utc());
        break;
    case AgentEndpoint::BugReport:
        out.api = api_bug_report(store, body.data(), body.size(), now_utc());
        break;
    case AgentEndpoint::Register:
        out.api = api_register(store, body.data(), body.size(), now_utc(), peer);
        break;
    case AgentEndpoint::ThreatFeed: {
        std::string id, token;
        bool has_id = query_value(query, "install_id", &id);
        bool has_token = query_value(query, "token", &token);
        out.api = api_threat_feed(store, has_id, id, has_token, token);
        break;
    }
    case AgentEndpoint::AllowList: {
        std::string id, token;
        bool has_id = query_value(query, "install_id", &id);
        bool has_token = query_value(query, "token", &token);
        out.api = api_allow_list(store, has_id, id, has_token, token, now_utc());
        break;
    }
    case AgentEndpoint::Health:
        out.api = api_health(store);
        break;
    case AgentEndpoint::Download: {
        std::string name = path.substr(strlen(r->path));
        if (!is_file_name(name)) {
            out.api = api_error(404, "no such file");
            break;
        }
        StoreResult res = store_file_size(store, name, &out.file_size, &out.file_stamp);
        if (res == STORE_NOT_FOUND) {
            out.api = api_error(404, "no such file");
        } else if (res != STORE_OK) {
            out.api = api_error(res == STORE_BUSY ? 503 : 500, "database error");
        } else {
            bool json = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
            out.file = true;
            out.file_type = json ? kJson : "application/octet-stream";
        }
        break;
    }
    }
    return out;
}

// Heartbeats are recorded by one thread of their own: it takes all that are
// waiting, records them in one transaction, and only once that is committed
// hands each its outcome. A connection has one request in flight, so no more
// wait than there are connections.
struct HeartbeatWriter {
    typedef std::function<void(StoreResult, HeartbeatOut&&)> Done;
    Store* store = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<HeartbeatIn> ins; // waiting, beside their `done`
    std::vector<Done> done;
    std::thread thread;
};

static void heartbeat_queue(HeartbeatWriter* w, HeartbeatIn&& in, HeartbeatWriter::Done&& done)
{
    bool first;
    {
        std::lock_guard<std::mutex> g(w->lock);
        first = w->ins.empty();
        w->ins.push_back(std::move(in));
        w->done.push_back(std::move(done));
    }
    // The writer sleeps only on an empty queue: the first one wakes it.
    if (first)
        w->wake.notify_one();
}

static void heartbeat_writer_run(HeartbeatWriter* w)
{
    std::vector<HeartbeatIn> ins;
    std::vector<HeartbeatWriter::Done> done;
    std::vector<HeartbeatOut> outs;
    std::vector<StoreResult> results;
    for (;;) {
        ins.clear();
        {
            std::unique_lock<std::mutex> g(w->lock);
            w->wake.wait(g, [w] { return w->stopping || !w->ins.empty(); });
            if (w->stopping)
                return;
            size_t n = std::min(w->ins.size(), kMaxBatch);
            ins.assign(std::make_move_iterator(w->ins.begin()),
                       std::make_move_iterator(w->ins.begin() + static_cast<long>(n)));
            done.assign(std::make_move_iterator(w->done.begin()),
                        std::make_move_iterator(w->done.begin() + static_cast<long>(n)));
            w->ins.erase(w->ins.begin(), w->ins.begin() + static_cast<long>(n));
            w->done.erase(w->done.begin(), w->done.begin() + static_cast<long>(n));
        }
        outs.resize(ins.size());
        results.resize(ins.size());
        store_heartbeats(w->store, ins.data(), ins.size(), now_utc(), outs.data(), results.data());
        for (size_t i = 0; i < ins.size(); i++)
            done[i](results[i], std::move(outs[i]));
        done.clear();
    }
}

static void heartbeat_writer_stop(HeartbeatWriter* w)
{
    {
        std::lock_guard<std::mutex> g(w->lock);
        w->stopping = true;
    }
    w->wake.notify_one();
    if (w->thread.joinable())
        w->thread.join();
}

// What every connection shares: the store, the limits, the open counts.
struct Shared {
    Store* store = nullptr;
    // The console's own connection and threads: its reads (a page may scan
    // the whole fleet) never hold the lock the heartbeat writer takes, nor
    // a thread that serves the agents.
    Store* console_store = nullptr;
    net::thread_pool* console_pool = nullptr;
    HeartbeatWriter* writer = nullptr;
    ServeOptions opt;
    net::ssl::context* tls = nullptr;
    std::mutex lock;
    int open = 0;
    std::unordered_map<std::string, int> per_address;
    // A connection is receiving an upload past kMaxBody.
    std::atomic<bool> upload_busy{false};
};

// One open connection counted against the limits while it lives.
struct Slot {
    Shared* sh = nullptr;
    std::string address;
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot(Slot&& o) noexcept : sh(o.sh), address(std::move(o.address)) { o.sh = nullptr; }
    ~Slot()
    {
        if (sh == nullptr)
            return;
        std::lock_guard<std::mutex> g(sh->lock);
        sh->open--;
        auto it = sh->per_address.find(address);
        if (it != sh->per_address.end() && --it->second <= 0)
            sh->per_address.erase(it);
    }
};

static bool take_slot(Shared* sh, const std::string& address, Slot* slot)
{
    std::lock_guard<std::mutex> g(sh->lock);
    if (sh->open >= sh->opt.max_connections)
        return false;
    int& n = sh->per_address[address];
    if (n >= sh->opt.max_per_address) {
        if (n == 0)
            sh->per_address.erase(address);
        return false;
    }
    n++;
    sh->open++;
    slot->sh = sh;
    slot->address = address;
    return true;
}

template <bool Tls> class Session : public std::enable_shared_from_this<Session<Tls>> {
  public:
    using Stream = typename std::conditional<Tls, beast::ssl_stream<beast::tcp_stream>,
                                             beast::tcp_stream>::type;

    Session(tcp::socket&& sock, Shared* sh, Slot&& slot)
        : stream_(make_stream(std::move(sock), sh)), buf_(kMaxHeaderBytes + kMaxBody + 65536),
          sh_(sh), slot_(std::move(slot))
    {
        peer_ = slot_.address;
    }

    ~Session() { end_upload(); }

    void start()
    {
        auto self = this->shared_from_this();
        if constexpr (Tls) {
            lowest().expires_after(std::chrono::seconds(sh_->opt.header_timeout));
            stream_.async_handshake(net::ssl::stream_base::server, [self](error_code ec) {
                if (ec)
                    return self->close();
                self->wait_request();
            });
        } else {
            wait_request();
        }
    }

  private:
    static Stream make_stream(tcp::socket&& sock, Shared* sh)
    {
        if constexpr (Tls)
            return Stream(std::move(sock), *sh->tls);
        else
            return Stream(std::move(sock));
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Reads a request: bytes already buffered are parsed at once, and only
    // what is missing is read, under the deadline of the part being read
    // (the idle limit until its first byte, then the header's, then the
    // body's).
    void wait_request()
    {
        end_upload();
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        // The body's limit is set once the header says what the request
        // is (body_allowed); until then only the largest is refused.
        parser_->body_limit(kMaxUpload);
        parser_->eager(true);
        phase_ = kIdle;
        parse();
    }

    void parse()
    {
        while (buf_.size() > 0 && !parser_->is_done()) {
            if (phase_ == kIdle) {
                phase_ = kHeader;
                header_deadline_ = std::chrono::steady_clock::now() +
                                   std::chrono::seconds(sh_->opt.header_timeout);
            }
            error_code ec;
            size_t used = parser_->put(buf_.data(), ec);
            buf_.consume(used);
            if (ec == http::error::need_more)
                break;
            if (ec)
                return on_read_error(ec);
            if (phase_ == kHeader && parser_->is_header_done()) {
                phase_ = kBody;
                body_deadline_ =
                    std::chrono::steady_clock::now() + std::chrono::seconds(sh_->opt.body_timeout);
                if (!header_allowed() || !body_allowed())
                    return;
                if (!parser_->is_done() && wants_continue())
                    return send_continue();
            }
            if (used == 0)
                break;
        }
        if (parser_->is_done())
            return handle();
        if (phase_ == kIdle) {
            // A waiting connection keeps no more than its objects.
            buf_.shrink_to_fit();
            lowest().expires_after(std::chrono::seconds(sh_->opt.idle_timeout));
        } else {
            lowest().expires_at(phase_ == kHeader ? header_deadline_ : body_deadline_);
        }
        auto self = this->shared_from_this();
        // Small reads until the header is in (slow clients hold little), larger for a body.
        size_t want = phase_ == kBody ? 65536 : 4096;
        size_t room = std::min<size_t>(want, buf_.max_size() - buf_.size());
        if (room == 0)
            return on_read_error(http::error::buffer_overflow);
        stream_.async_read_some(buf_.prepare(room), [self](error_code ec, size_t n) {
            if (ec)
                return self->close(); // gone, or past its deadline
            self->buf_.commit(n);
            self->parse();
        });
    }

    // A read that failed: a refusal when the client broke a rule, else the
    // connection just ends.
    void on_read_error(error_code ec)
    {
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
            return refuse(413,
                          upload_ ? "upload larger than 64 MiB" : "request body larger than 1 MiB");
        if (ec == http::error::header_limit)
            return refuse(431, "request header too large");
        refuse(400, "bad request");
    }

    // The header's own checks; false when the request was refused.
    bool header_allowed()
    {
        const auto& h = parser_->get();
        size_t fields = 0;
        for (auto it = h.begin(); it != h.end(); ++it)
            fields++;
        if (fields > kMaxHeaderFields) {
            refuse(431, "too many header fields");
            return false;
        }
        for (auto it = h.find(http::field::content_encoding);
             it != h.end() && it->name() == http::field::content_encoding; ++it) {
            if (!beast::iequals(trim(it->value()), "identity")) {
                refuse(415, "content encoding not accepted (send the body as it is)");
                return false;
            }
        }
        return true;
    }

    // Sets the body's limit from the header: kMaxUpload for a console
    // upload while no other is being received, else kMaxBody; false when
    // the request was refused (its declared length is over the limit).
    bool body_allowed()
    {
        const auto& h = parser_->get();
        static const beast::string_view kUploads = "/api/v1/updates/";
        bool upload = h.method() == http::verb::post &&
                      h.target().substr(0, kUploads.size()) == kUploads &&
                      (h.find(http::field::authorization) != h.end() ||
                       h.find(http::field::cookie) != h.end());
        if (upload && !upload_)
            upload_ = !sh_->upload_busy.exchange(true);
        if (upload_) {
            body_deadline_ = std::chrono::steady_clock::now() +
                             std::chrono::seconds(std::max(sh_->opt.body_timeout, kUploadSeconds));
            return true;
        }
        parser_->body_limit(kMaxBody);
        auto length = parser_->content_length();
        if (length && *length > kMaxBody) {
            if (upload)
                refuse(503, "another upload is being received: try again in a minute");
            else
                refuse(413, "request body larger than 1 MiB");
            return false;
        }
        return true;
    }

    void end_upload()
    {
        if (upload_) {
            upload_ = false;
            sh_->upload_busy.store(false);
        }
    }

    bool wants_continue()
    {
        const auto& h = parser_->get();
        auto expect = h.find(http::field::expect);
        return expect != h.end() && beast::iequals(trim(expect->value()), "100-continue");
    }

    void send_continue()
    {
        auto self = this->shared_from_this();
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                       parser_->get().version());
        lowest().expires_after(std::chrono::seconds(kWriteSeconds));
        http::async_write(stream_, *cont, [self, cont](error_code ec, size_t) {
            if (ec)
                return self->close();
            self->parse();
        });
    }

    static beast::string_view trim(beast::string_view v)
    {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
            v.remove_suffix(1);
        return v;
    }

    void handle()
    {
        http::request<http::string_body> req = parser_->release();
        parser_.reset();
        Answer a = route(sh_->store, req, peer_, Tls, sh_->opt.console_clock_offset);
        bool head = req.method() == http::verb::head;
        bool keep = req.keep_alive();
        if (a.console)
            return run_console(std::move(a.con), req.version(), head, keep);
        if (a.file)
            return send_file(a, req.version(), head, keep);
        if (a.heartbeat)
            return record_heartbeat(std::move(a.in), req.version(), keep);
        send(a.api, a.allow, req.version(), head, keep);
    }

    // The answer goes out once the heartbeat is committed, back on this
    // connection's strand.
    void record_heartbeat(HeartbeatIn&& in, unsigned version, bool keep)
    {
        auto self = this->shared_from_this();
        bool acks = in.acks_commands;
        heartbeat_queue(sh_->writer, std::move(in),
                        [self, acks, version, keep](StoreResult r, HeartbeatOut&& out) mutable {
                            // The writer keeps no hold on the connection: it
                            // ends on its own strand.
                            auto ex = self->lowest().get_executor();
                            net::post(ex, [self = std::move(self), acks, version, keep, r,
                                           out = std::move(out)] {
                                self->send(api_heartbeat_answer(self->sh_->store, acks, r, out),
                                           nullptr, version, false, keep);
                            });
                        });
    }

    void send(const ApiAnswer& a, const char* allow, unsigned version, bool head, bool keep)
    {
        res_.emplace(static_cast<http::status>(a.status), version);
        res_->set(http::field::content_type, kJson);
        if (allow != nullptr)
            res_->set(http::field::allow, allow);
        res_->body() = a.body;
        write_answer(head, keep);
    }

    // A console request runs on the console's own threads, never on those
    // that serve the agents: a page that reads the whole fleet keeps no
    // heartbeat waiting. The answer goes out on this connection's strand.
    void run_console(ConsoleRequest&& creq, unsigned version, bool head, bool keep)
    {
        auto self = this->shared_from_this();
        net::post(*sh_->console_pool,
                  [self, creq = std::move(creq), version, head, keep]() mutable {
                      console_thread_yields();
                      ConsoleAnswer a = console_handle(self->sh_->console_store, creq);
                      auto ex = self->lowest().get_executor();
                      net::post(ex, [self = std::move(self), a = std::move(a), version, head,
                                     keep] { self->send_console(a, version, head, keep); });
                  });
    }

    void send_console(const ConsoleAnswer& a, unsigned version, bool head, bool keep)
    {
        res_.emplace(static_cast<http::status>(a.status), version);
        res_->set(http::field::content_type, a.content_type);
        for (const auto& h : a.headers)
            res_->insert(h.first, h.second);
        res_->body() = a.body;
        write_answer(head, keep);
    }

    // Sends the answer in res_, then waits for the next request or ends.
    void write_answer(bool head, bool keep)
    {
        res_->keep_alive(keep);
        res_->prepare_payload();
        if (head)
            res_->body().clear(); // the length stays that of the body
        auto self = this->shared_from_this();
        lowest().expires_after(std::chrono::seconds(kWriteSeconds));
        http::async_write(stream_, *res_, [self, keep](error_code ec, size_t) {
            self->res_.reset();
            if (ec)
                return self->close();
            if (!keep)
                return self->linger();
            self->wait_request();
        });
    }

    // A request refused while it was read: the answer, then the connection
    // ends (what is left of the request is not read as a request).
    void refuse(int status, const char* message)
    {
        parser_.reset();
        send(api_error(status, message), nullptr, 11, false, false);
    }

    void send_file(const Answer& a, unsigned version, bool head, bool keep)
    {
        auto hdr = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
        hdr->set(http::field::content_type, a.file_type);
        hdr->keep_alive(keep);
        hdr->content_length(static_cast<unsigned long long>(a.file_size));
        file_stamp_ = a.file_stamp;
        file_size_ = a.file_size;
        file_sent_ = head ? a.file_size : 0;
        keep_ = keep;
        auto self = this->shared_from_this();
        lowest().expires_after(std::chrono::seconds(kWriteSeconds));
        auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*hdr);
        http::async_write_header(stream_, *sr, [self, hdr, sr](error_code ec, size_t) {
            if (ec)
                return self->close();
            self->send_piece();
        });
    }

    // The next piece of a download, read from the store just before it is
    // sent: memory stays one piece a download.
    void send_piece()
    {
        if (file_sent_ >= file_size_) {
            piece_.clear();
            piece_.shrink_to_fit();
            if (!keep_)
                return linger();
            return wait_request();
        }
        size_t n = static_cast<size_t>(
            std::min<long long>(static_cast<long long>(kPiece), file_size_ - file_sent_));
        StoreResult r = store_file_read(sh_->store, file_stamp_, file_sent_, n, &piece_);
        if (r != STORE_OK) {
            // Replaced or failing mid-way: the client sees a short body, never a mix.
            fprintf(stderr, "tallowguard-server: download ended: %s\n",
                    store_error(sh_->store).c_str());
            return close();
        }
        auto self = this->shared_from_this();
        lowest().expires_after(std::chrono::seconds(kWriteSeconds));
        net::async_write(stream_, net::buffer(piece_), [self, n](error_code ec, size_t) {
            if (ec)
                return self->close();
            self->file_sent_ += static_cast<long long>(n);
            self->send_piece();
        });
    }

    // The end of a connection that answered: what the client still sends is
    // read and dropped for a while, then the connection closes.
    void linger()
    {
        if constexpr (!Tls) {
            error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        lowest().expires_after(std::chrono::seconds(kLingerSeconds));
        drain();
    }

    void drain()
    {
        auto self = this->shared_from_this();
        stream_.async_read_some(net::buffer(discard_), [self](error_code ec, size_t n) {
            self->lingered_ += n;
            if (ec || self->lingered_ > kLingerBytes)
                return self->close();
            self->drain();
        });
    }

    void close()
    {
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    Stream stream_;
    beast::flat_buffer buf_;
    Shared* sh_;
    Slot slot_;
    std::string peer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    enum Phase { kIdle, kHeader, kBody } phase_ = kIdle;
    std::chrono::steady_clock::time_point header_deadline_, body_deadline_;
    std::optional<http::response<http::string_body>> res_;
    long long file_stamp_ = 0, file_size_ = 0, file_sent_ = 0;
    bool keep_ = false;
    bool upload_ = false; // holds sh_->upload_busy
    std::string piece_;
    char discard_[4096];
    size_t lingered_ = 0;
};

class Listener {
  public:
    Listener(net::io_context& ioc, Shared* sh)
        : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_(acceptor_.get_executor()), sh_(sh)
    {
    }

    // Binds and listens; the port (the one picked for 0), or -1.
    int open(const std::string& host, int port)
    {
        error_code ec;
        tcp::resolver resolver(ioc_);
        auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
        if (ec || found.empty())
            return -1;
        tcp::endpoint ep = found.begin()->endpoint();
        acceptor_.open(ep.protocol(), ec);
        if (!ec)
            acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(ep, ec);
        if (!ec)
            acceptor_.listen(kListenBacklog, ec);
        if (ec)
            return -1;
        return acceptor_.local_endpoint().port();
    }

    void accept()
    {
        acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket sock) {
            if (ec == net::error::operation_aborted || !acceptor_.is_open())
                return;
            if (ec) {
                // Out of descriptors, most likely: wait instead of spinning.
                retry_.expires_after(std::chrono::milliseconds(100));
                retry_.async_wait([this](error_code e) {
                    if (!e)
                        accept();
                });
                return;
            }
            admit(std::move(sock));
            accept();
        });
    }

    void stop()
    {
        net::post(acceptor_.get_executor(), [this] {
            error_code ignored;
            acceptor_.close(ignored);
            retry_.cancel();
        });
    }

  private:
    void admit(tcp::socket sock)
    {
        error_code ec;
        tcp::endpoint peer = sock.remote_endpoint(ec);
        if (ec)
            return;
        net::ip::address addr = peer.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
            addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
        Slot slot;
        if (!take_slot(sh_, addr.to_string(), &slot))
            return; // over a limit: closed unanswered
        sock.set_option(tcp::no_delay(true), ec);
        if (sh_->tls != nullptr)
            std::make_shared<Session<true>>(std::move(sock), sh_, std::move(slot))->start();
        else
            std::make_shared<Session<false>>(std::move(sock), sh_, std::move(slot))->start();
    }

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    Shared* sh_;
};

// Lets the process hold as many descriptors as the connection limit needs.
static void raise_fd_limit(int want)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    rlim_t need = static_cast<rlim_t>(want) + 64;
    if (rl.rlim_cur < need) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > need ? need : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < need)
        fprintf(stderr,
                "tallowguard-server: warning: %llu descriptors allowed, fewer than "
                "--max-connections needs\n",
                static_cast<unsigned long long>(rl.rlim_cur));
}

static bool setup_tls(net::ssl::context& ctx, const ServeOptions& opt)
{
    SSL_CTX* c = ctx.native_handle();
    // TLS 1.2 with forward-secret AEAD suites only; 1.3 as OpenSSL offers it.
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1)
        return false;
    return SSL_CTX_use_certificate_chain_file(c, opt.tls_cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(c, opt.tls_key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(c) == 1;
}

int serve_main(const ServeOptions& opt)
{
    // Blocked here, before any thread starts, so that every thread inherits
    // the mask and only the one waiting for them takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::string err;
    Store* store = store_open(opt.db.c_str(), true, &err);
    if (store == nullptr) {
        fprintf(stderr, "tallowguard-server: %s\n", err.c_str());
        return 1;
    }
    Store* console_store = store_open(opt.db.c_str(), false, &err);
    if (console_store == nullptr) {
        fprintf(stderr, "tallowguard-server: %s\n", err.c_str());
        store_close(store);
        return 1;
    }
    struct Closer {
        Store* s;
        ~Closer() { store_close(s); }
    } console_closer{console_store};
    HeartbeatWriter writer;
    writer.store = store;
    Shared sh;
    sh.store = store;
    sh.console_store = console_store;
    sh.writer = &writer;
    sh.opt = opt;
    bool tls = !opt.tls_cert.empty();
    std::optional<net::ssl::context> ssl_ctx;
    if (tls) {
        ssl_ctx.emplace(net::ssl::context::tls_server);
        if (!setup_tls(*ssl_ctx, opt)) {
            fprintf(stderr, "tallowguard-server: cannot use the certificate %s with the key %s\n",
                    opt.tls_cert.c_str(), opt.tls_key.c_str());
            store_close(store);
            return 1;
        }
        sh.tls = &*ssl_ctx;
    }
    raise_fd_limit(opt.max_connections);
    int threads = opt.threads > 0 ? opt.threads : kDefaultThreads;
    int code = 0;
    {
        net::io_context ioc(threads);
        // Half the cores at most answer the console (its requests share one
        // database connection); the rest stay with the agents.
        net::thread_pool console_pool(std::max(1u, std::thread::hardware_concurrency() / 2));
        sh.console_pool = &console_pool;
        Listener listener(ioc, &sh);
        int port = listener.open(opt.host, opt.port);
        if (port <= 0) {
            fprintf(stderr, "tallowguard-server: cannot listen on %s:%d\n", opt.host.c_str(),
                    opt.port);
            store_close(store);
            return 1;
        }
        // SIGTERM and SIGINT stop everything at once: open connections are
        // dropped wherever they are (each request is its own transaction).
        // They are taken by a thread of their own with sigwait, never by a
        // handler that interrupts whichever thread they land on.
        std::atomic<bool> signalled(false);
        std::thread stopper([&] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            signalled.store(true);
            net::post(ioc, [&] {
                listener.stop();
                ioc.stop();
            });
        });
        signal(SIGPIPE, SIG_IGN);
        listener.accept();
        bool v6 = opt.host.find(':') != std::string::npos;
        printf("listening on %s://%s%s%s:%d\n", tls ? "https" : "http", v6 ? "[" : "",
               opt.host.c_str(), v6 ? "]" : "", port);
        fflush(stdout);
        std::atomic<bool> done(false);
        std::thread upkeep([store, &done] {
            while (!done.load()) {
                store_maintain(store);
                for (int i = 0; i < 10 && !done.load(); i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        writer.thread = std::thread(heartbeat_writer_run, &writer);
        WebhookOptions hook_opt;
        hook_opt.interval = opt.webhook_interval;
        Webhooks* hooks = webhooks_start(opt.db, hook_opt);
        std::vector<std::thread> pool;
        for (int i = 1; i < threads; i++)
            pool.emplace_back([&ioc] { ioc.run(); });
        ioc.run();
        for (std::thread& t : pool)
            t.join();
        if (!signalled.load())
            pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
        // A console request still running ends before its connection goes.
        console_pool.stop();
        console_pool.join();
        // Heartbeats still waiting are dropped unanswered, with their
        // connections, before the io_context goes.
        heartbeat_writer_stop(&writer);
        writer.ins.clear();
        writer.done.clear();
        webhooks_stop(hooks);
        done.store(true);
        upkeep.join();
        // The connections still open go with the io_context, here.
    }
    store_close(store);
    return code;
}
