// The fleet client's HTTP transport over WinHTTP: one request with the whole
// answer in memory and one download straight into a file.
// Every call opens and closes its own session; nothing is kept between calls.
#pragma once

#include <cstddef>

// The user agent every request sends.
#define TG_HTTP_USER_AGENT L"Tallowguard/1.1"
// What cloud_make_url builds (terminator included).
constexpr size_t TG_URL_SIZE = 768;
// An in-memory answer larger than this fails the request.
constexpr size_t TG_HTTP_MAX_RESPONSE = 16u * 1024 * 1024;

// The four waits of one request, in milliseconds. The receive wait also
// bounds the wait for the response headers.
struct HttpTimeouts {
    int resolve_ms;
    int connect_ms;
    int send_ms;
    int receive_ms;
};
// 8000/8000/15000/15000 for an in-memory request, 8000/8000/30000/30000 for
// a download.
HttpTimeouts cloud_http_timeouts(bool download);
// Test seam: every later request uses `t` for both kinds (null: back to the
// shipped values). Never called by the program itself.
void cloud_http_set_timeouts(const HttpTimeouts* t);

// Sends `method` ("GET", "POST"; at most 15 characters) to `url`, with
// `body_len` bytes of `body` as application/json when `body` is not null.
// On a 2xx answer read whole: the byte count (0 or more), and *response is a
// heap buffer (new[]) of those bytes plus a NUL that the caller frees with
// delete[]. Every failure returns -1 with *response null: a rejected URL, a
// connection, TLS or time-out failure, a status outside 200-299 (logged
// WARN "cloud: HTTP %lu for %s"), or a body that did not arrive whole (a read
// failing midway, fewer bytes than the Content-Length announced, more than
// TG_HTTP_MAX_RESPONSE).
long cloud_http_request(const char* method, const char* url, const char* body, size_t body_len,
                        char** response);

// The same exchange with the answer of any status: *status gets the HTTP
// status and *response the body read whole (as above), also for a 4xx or
// 5xx answer, which is not logged here. -1 (with *status 0 when no answer
// came) on the other failures.
long cloud_http_exchange(const char* method, const char* url, const char* body, size_t body_len,
                         char** response, unsigned long* status);

// GETs `url` into `dest_path` (created or replaced, binary): 0 when the whole
// body was written, -1 otherwise. After any failure past the URL check the
// destination is deleted, so a failed download leaves no file (even one that
// was there before). Not logged here: the caller logs.
int cloud_download_file(const char* url, const char* dest_path);
