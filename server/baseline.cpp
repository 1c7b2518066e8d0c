// A bare cpp-httplib server that answers every POST /api/heartbeat with
// {"ok":true}: the framework's ceiling, run beside the fleet server by
// bench/run_server.sh. usage: httplib-baseline PORT THREADS (PORT 0 picks a free one)
#include <httplib.h>

#include <cstdio>
#include <cstdlib>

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
    if (port == 0)
        port = svr.bind_to_any_port("127.0.0.1");
    else if (!svr.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "httplib-baseline: cannot listen on %d\n", port);
        return 1;
    }
    printf("listening on http://127.0.0.1:%d\n", port);
    fflush(stdout);
    return svr.listen_after_bind() ? 0 : 1;
}
