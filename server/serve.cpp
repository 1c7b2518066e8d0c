#include "serve.h"

#include "api.h"
#include "store.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Request bodies above this are refused with 413 before they are read.
static const size_t kMaxBody = 1024 * 1024;
// Threads serving connections (each holds one connection while it is open).
static const int kDefaultThreads = 128;

// Connections waiting to be accepted (the kernel caps it at somaxconn).
static const int kListenBacklog = 1024;

static const char kJson[] = "application/json";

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

static void reply(httplib::Response& res, const ApiAnswer& a)
{
    res.status = a.status;
    res.set_content(a.body, kJson);
}

static bool is_api_path(const std::string& p)
{
    return p == "/api/register" || p == "/api/heartbeat" || p == "/api/detection" ||
           p == "/api/bug-report" || p == "/api/threat-feed";
}

static bool is_get_path(const std::string& p)
{
    return p == "/api/threat-feed" || p.compare(0, 9, "/updates/") == 0;
}

static void add_routes(httplib::Server& svr, Store* store)
{
    using httplib::Request;
    using httplib::Response;
    typedef ApiAnswer (*PostFn)(Store*, const char*, size_t, long long);
    struct Route {
        const char* path;
        PostFn fn;
    };
    static const Route posts[] = {
        {"/api/heartbeat", api_heartbeat},
        {"/api/detection", api_detection},
        {"/api/bug-report", api_bug_report},
    };
    for (const Route& r : posts) {
        PostFn fn = r.fn;
        svr.Post(r.path, [store, fn](const Request& req, Response& res) {
            reply(res, fn(store, req.body.data(), req.body.size(), now_utc()));
        });
    }
    svr.Post("/api/register", [store](const Request& req, Response& res) {
        reply(res,
              api_register(store, req.body.data(), req.body.size(), now_utc(), req.remote_addr));
    });
    svr.Get("/api/threat-feed", [store](const Request& req, Response& res) {
        bool has_id = req.has_param("install_id"), has_token = req.has_param("token");
        reply(res, api_threat_feed(store, has_id, req.get_param_value("install_id"), has_token,
                                   req.get_param_value("token")));
    });
    svr.Get(R"(/updates/([A-Za-z0-9][A-Za-z0-9._-]*))", [store](const Request& req, Response& res) {
        std::string name = req.matches[1], data;
        StoreResult r = store_file_get(store, name, &data);
        if (r == STORE_NOT_FOUND) {
            reply(res, api_error(404, "no such file"));
            return;
        }
        if (r != STORE_OK) {
            reply(res, api_error(r == STORE_BUSY ? 503 : 500, "database error"));
            return;
        }
        bool json = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
        res.set_content(data, json ? kJson : "application/octet-stream");
    });
    // Whatever no route took: a known path asked with another method, or
    // an unknown path.
    auto other = [](const Request& req, Response& res) {
        bool known = is_api_path(req.path) || is_get_path(req.path);
        if (!known) {
            reply(res, api_error(404, "no such endpoint"));
            return;
        }
        bool get_ok = is_get_path(req.path);
        if (get_ok && (req.method == "GET" || req.method == "HEAD")) {
            // A name the file route does not take.
            reply(res, api_error(404, "no such file"));
            return;
        }
        res.set_header("Allow", get_ok ? "GET" : "POST");
        reply(res, api_error(405, get_ok ? "method not allowed (use GET)"
                                         : "method not allowed (use POST)"));
    };
    svr.Get(".*", other);
    svr.Post(".*", other);
    svr.Put(".*", other);
    svr.Patch(".*", other);
    svr.Delete(".*", other);
    svr.Options(".*", other);
    // Answers httplib makes itself (413, 400 for a broken request, ...)
    // get a JSON body too; an answer with a body of its own is left alone.
    httplib::Server::HandlerWithResponse on_error = [](const Request&, Response& res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        const char* msg = res.status == 413   ? "request body larger than 1 MiB"
                          : res.status == 404 ? "no such endpoint"
                          : res.status == 405 ? "method not allowed"
                                              : "bad request";
        res.set_content(api_error_body(msg), kJson);
        return httplib::Server::HandlerResponse::Handled;
    };
    svr.set_error_handler(on_error);
    svr.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        reply(res, api_error(500, "internal error"));
    });
}

int serve_main(const ServeOptions& opt)
{
    std::string err;
    Store* store = store_open(opt.db.c_str(), true, &err);
    if (store == nullptr) {
        fprintf(stderr, "tallowguard-server: %s\n", err.c_str());
        return 1;
    }
    bool tls = !opt.tls_cert.empty();
    std::unique_ptr<httplib::Server> svr;
    if (tls) {
        auto ssl = std::make_unique<httplib::SSLServer>(opt.tls_cert.c_str(), opt.tls_key.c_str());
        if (!ssl->is_valid()) {
            fprintf(stderr, "tallowguard-server: cannot use the certificate %s with the key %s\n",
                    opt.tls_cert.c_str(), opt.tls_key.c_str());
            store_close(store);
            return 1;
        }
        // TLS 1.2 and later only; 1.3 where the client offers it.
        SSL_CTX_set_min_proto_version(ssl->ssl_context(), TLS1_2_VERSION);
        svr = std::move(ssl);
    } else {
        svr = std::make_unique<httplib::Server>();
    }
    int threads = opt.threads > 0 ? opt.threads : kDefaultThreads;
    svr->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr->set_payload_max_length(kMaxBody);
    // An answer is written as headers then body: without TCP_NODELAY the
    // body can wait for the client's delayed ACK.
    svr->set_tcp_nodelay(true);
    add_routes(*svr, store);

    // SIGTERM and SIGINT are taken by one thread that stops the server; every
    // other thread (the pool included) starts with them blocked.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // httplib listens with a backlog of 5: a burst of agents connecting at
    // once would see SYNs dropped and retried a second or more later. The
    // listening socket is taken from the options hook and its backlog raised
    // once bound (listen() again on Linux updates it).
    int listen_fd = -1;
    svr->set_socket_options([&listen_fd](socket_t sock) {
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        listen_fd = sock;
    });
    int port = opt.port;
    if (port == 0) {
        port = svr->bind_to_any_port(opt.host);
    } else if (!svr->bind_to_port(opt.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        fprintf(stderr, "tallowguard-server: cannot listen on %s:%d\n", opt.host.c_str(), opt.port);
        store_close(store);
        return 1;
    }
    if (listen_fd >= 0)
        listen(listen_fd, kListenBacklog);
    std::atomic<bool> done(false);
    std::thread stopper([&svr, &done, sigs] {
        int sig = 0;
        sigwait(&sigs, &sig);
        // A signal that comes before the accept loop runs would find nothing
        // to stop: repeat until the loop has ended.
        while (!done.load()) {
            svr->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    bool v6 = opt.host.find(':') != std::string::npos;
    printf("listening on %s://%s%s%s:%d\n", tls ? "https" : "http", v6 ? "[" : "", opt.host.c_str(),
           v6 ? "]" : "", port);
    fflush(stdout);
    std::thread upkeep([store, &done] {
        while (!done.load()) {
            store_maintain(store);
            for (int i = 0; i < 10 && !done.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    bool ok = svr->listen_after_bind();
    done.store(true);
    upkeep.join();
    if (!ok) {
        // The stopper still waits: wake it.
        kill(getpid(), SIGTERM);
    }
    stopper.join();
    svr.reset();
    store_close(store);
    return ok ? 0 : 1;
}
