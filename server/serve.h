// The HTTP(S) front of the fleet server: routes, limits, start and stop.
#pragma once

#include <string>

struct ServeOptions {
    std::string db;
    std::string host = "127.0.0.1";
    int port = 8080; // 0 picks a free one
    std::string tls_cert, tls_key;
    int threads = 0; // connection threads; 0 for the default
};

// Splits "HOST:PORT" (or "[V6]:PORT"); false when it is not of that form.
bool parse_listen(const char* text, std::string* host, int* port);

// Serves until SIGTERM or SIGINT. Prints "listening on http(s)://HOST:PORT"
// once connections are accepted. Returns the exit code.
int serve_main(const ServeOptions& opt);
