// The HTTP(S) front of the fleet server: routes, limits, start and stop.
#pragma once

#include <string>

struct ServeOptions {
    std::string db;
    std::string host = "127.0.0.1";
    int port = 8080; // 0 picks a free one
    std::string tls_cert, tls_key;
    int threads = 0;             // threads running the connections; 0 for the default
    int max_connections = 10000; // open connections in all
    int max_per_address = 1000;  // open connections from one source address
    int header_timeout = 10;     // seconds for a request's whole header block
    int body_timeout = 30;       // seconds for its whole body
    int idle_timeout = 30;       // seconds a kept-alive connection may wait for the next request
    int webhook_interval = 60;   // seconds between two calls of one webhook
    // Added to the console's clock (sessions, sign-in limits, TOTP): for
    // tests that need time to pass.
    long long console_clock_offset = 0;
};

// Splits "HOST:PORT" (or "[V6]:PORT"); false when it is not of that form.
bool parse_listen(const char* text, std::string* host, int* port);

// Serves until SIGTERM or SIGINT. Prints "listening on http(s)://HOST:PORT"
// once connections are accepted. Returns the exit code.
int serve_main(const ServeOptions& opt);
