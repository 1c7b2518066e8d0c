// A bare cpp-httplib server that answers every POST /api/heartbeat with
// {"ok":true}: the framework's ceiling, run beside the fleet server by
// bench/run_server.sh. usage: httplib-baseline PORT THREADS (PORT 0 picks a free one)
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: httplib-baseline PORT THREADS\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int threads = atoi(argv[2]);
    httplib::Server svr;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.Post("/api/heartbeat", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"ok\":true}", "application/json");
    });
    // The same socket settings as the fleet server's: TCP_NODELAY, and a
    // listen backlog of 1024 (httplib's own is 5).
    int listen_fd = -1;
    svr.set_tcp_nodelay(true);
    svr.set_socket_options([&listen_fd](socket_t sock) {
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        listen_fd = sock;
    });
    if (port == 0)
        port = svr.bind_to_any_port("127.0.0.1");
    else if (!svr.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "httplib-baseline: cannot listen on %d\n", port);
        return 1;
    }
    listen(listen_fd, 1024);
    printf("listening on http://127.0.0.1:%d\n", port);
    fflush(stdout);
    return svr.listen_after_bind() ? 0 : 1;
}
