// A bare Beast server that answers every request with {"ok":true}: the
// framework's ceiling, run beside the fleet server by bench/run_server.sh.
// Same shape as the fleet server's front (asynchronous sessions on strands,
// a few threads running them) without its limits, routes or store.
// usage: beast-baseline PORT THREADS (PORT 0 picks a free one)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Each Session serves one connection. The handlers it queues hold shared_ptr copies of it, so it
// lives only while a read or write is pending. Once a handler returns without queueing another,
// the session is destroyed and its socket closes.
class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(tcp::socket&& s) : stream_(std::move(s)) {}
    void read()
    {
        // The message is reset before each read so that a kept-alive connection's next request
        // starts empty rather than adding to the previous request's fields and body.
        req_ = {};
        auto self = shared_from_this();
        http::async_read(stream_, buf_, req_, [self](error_code ec, size_t) {
            if (ec)
                return;
            // The answer echoes the request's HTTP version, so an HTTP/1.0 client gets an HTTP/1.0
            // reply.
            self->res_ = {http::status::ok, self->req_.version()};
            self->res_.set(http::field::content_type, "application/json");
            self->res_.body() = "{\"ok\":true}";
            self->res_.keep_alive(self->req_.keep_alive());
            // This sets Content-Length from the body.
            self->res_.prepare_payload();
            http::async_write(self->stream_, self->res_, [self](error_code ec2, size_t) {
                if (!ec2 && self->res_.keep_alive())
                    self->read();
            });
        });
    }

  private:
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
};

// Each completion queues the next accept, so the acceptor keeps listening. Every socket gets its
// own strand, so one session's handlers never run at once even when several threads run the
// io_context.
static void accept(tcp::acceptor& acc, net::io_context& ioc)
{
    acc.async_accept(net::make_strand(ioc), [&acc, &ioc](error_code ec, tcp::socket s) {
        if (!ec) {
            s.set_option(tcp::no_delay(true), ec);
            std::make_shared<Session>(std::move(s))->read();
        }
        // The next accept is queued even after a failed one, so a single error does not stop the
        // server from accepting.
        accept(acc, ioc);
    });
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: beast-baseline PORT THREADS\n");
        return 2;
    }
    int port = atoi(argv[1]);
    // atoi gives 0 for text that is not a number, so a bad THREADS argument falls back to one
    // thread.
    int threads = atoi(argv[2]);
    if (threads < 1)
        threads = 1;
    net::io_context ioc(threads);
    tcp::acceptor acc(ioc);
    error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
    if (!ec)
        acc.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acc.bind(ep, ec);
    if (!ec)
        acc.listen(1024, ec);
    if (ec) {
        fprintf(stderr, "beast-baseline: cannot listen on %d\n", port);
        return 1;
    }
    // The port comes from local_endpoint, so a caller that passed PORT 0 learns the port that was
    // chosen. The flush lets a script reading through a pipe see the line at once.
    printf("listening on http://127.0.0.1:%d\n", acc.local_endpoint().port());
    fflush(stdout);
    accept(acc, ioc);
    std::vector<std::thread> pool;
    // The loop starts at 1 because the main thread also runs the io_context. For example, THREADS
    // 4 gives 3 pool threads plus main.
    for (int i = 1; i < threads; i++)
        pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (std::thread& t : pool)
        t.join();
    return 0;
}
