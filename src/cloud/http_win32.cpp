// WinHTTP requests of the fleet client. Each call: parse the URL, open a
// session (system default proxy), set the time-outs and the TLS versions,
// connect, send, receive, read, close everything on the path that opened it.
#include "cloud/http_win32.h"

#include "cloud/cloud.h"
#include "common/log_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "common/win.h"
#include "detect/fileio_win32.h"

#include <winhttp.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif
#ifndef WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT
#define WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT 7
#endif

namespace {

struct NetHolder {
    HINTERNET h = nullptr;
    NetHolder() = default;
    explicit NetHolder(HINTERNET v) : h(v) {}
    NetHolder(const NetHolder&) = delete;
    NetHolder& operator=(const NetHolder&) = delete;
    ~NetHolder()
    {
        if (h != nullptr)
            WinHttpCloseHandle(h);
    }
    bool ok() const { return h != nullptr; }
};

// One open request: session, connection and request handles, closed in
// reverse order by their holders.
struct Exchange {
    NetHolder session;
    NetHolder connect;
    NetHolder request;
};

constexpr size_t DOWNLOAD_CHUNK = 32768;
constexpr size_t FIRST_BUFFER = 65536;

bool g_test_timeouts_set = false;
HttpTimeouts g_test_timeouts;

// TLS 1.2 and 1.3. A system that does not know the 1.3 flag refuses the
// pair; it then gets 1.2 alone. TLS 1.0 and 1.1 are never offered.
void set_tls_versions(HINTERNET session)
{
    DWORD both = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &both, sizeof(both)))
        return;
    DWORD tls12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &tls12, sizeof(tls12));
}

// An address needs no name resolution, and a resolve wait would cost a
// thread of its own under Wine: it is left out (0) for an IPv4 literal.
int resolve_wait_ms(const HttpTimeouts& t, const ParsedUrl& u)
{
    return cloud_host_is_ipv4(u.host) ? 0 : t.resolve_ms;
}

// Opens and sends; true when the response headers arrived. *status gets the
// HTTP status (0 when none came).
bool open_and_send(const char* method, const ParsedUrl& u, const HttpTimeouts& t, const char* body,
                   size_t body_len, Exchange* x, DWORD* status)
{
    *status = 0;
    std::wstring host, path, verb;
    if (!ansi_to_wide(u.host, &host) || !ansi_to_wide(u.path, &path) ||
        !ansi_to_wide(method, &verb))
        return false;
    x->session.h = WinHttpOpen(TG_HTTP_USER_AGENT, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!x->session.ok())
        return false;
    WinHttpSetTimeouts(x->session.h, resolve_wait_ms(t, u), t.connect_ms, t.send_ms, t.receive_ms);
    set_tls_versions(x->session.h);
    x->connect.h =
        WinHttpConnect(x->session.h, host.c_str(), static_cast<INTERNET_PORT>(u.port), 0);
    if (!x->connect.ok())
        return false;
    x->request.h =
        WinHttpOpenRequest(x->connect.h, verb.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, u.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!x->request.ok())
        return false;
    // Without this the wait for the response headers has no end: a server
    // that accepts the connection and never answers would hold the caller
    // (the protection loop's thread) forever.
    // Every call opens its own session, so a kept-alive connection would
    // never be used again; Wine would keep it in a pool with a thread of its
    // own to close it later.
    DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(x->request.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive,
                     sizeof(no_keep_alive));
    DWORD wait = static_cast<DWORD>(t.receive_ms);
    WinHttpSetOption(x->request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof(wait));
    BOOL sent;
    if (body != nullptr) {
        DWORD n = static_cast<DWORD>(body_len);
        sent = WinHttpSendRequest(x->request.h, L"Content-Type: application/json\r\n", (DWORD)-1L,
                                  const_cast<char*>(body), n, n, 0);
    } else {
        sent = WinHttpSendRequest(x->request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    }
    if (!sent || !WinHttpReceiveResponse(x->request.h, nullptr))
        return false;
    DWORD code = 0, size = sizeof(code);
    if (!WinHttpQueryHeaders(x->request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        return false;
    *status = code;
    return true;
}

// The Content-Length the server announced, or -1 when there is none (a
// chunked body, or one that ends with the connection).
long long announced_length(HINTERNET request)
{
    wchar_t text[32];
    DWORD size = sizeof(text);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX))
        return -1;
    wchar_t* end = nullptr;
    long long n = wcstoll(text, &end, 10);
    return (end != text && n >= 0) ? n : -1;
}

// Reads the whole body, calling `take` for each piece. False when a read
// fails midway, `take` refuses, or fewer bytes came than announced.
template <typename Take> bool read_body(HINTERNET request, size_t max_piece, Take& take)
{
    long long expected = announced_length(request);
    unsigned long long got = 0;
    for (;;) {
        DWORD avail = 0;
        if (!WinHttpQueryDataAvailable(request, &avail))
            return false;
        if (avail == 0)
            break;
        DWORD want = avail < max_piece ? avail : static_cast<DWORD>(max_piece);
        DWORD n = 0;
        char* dest = take(want);
        if (dest == nullptr)
            return false;
        if (!WinHttpReadData(request, dest, want, &n))
            return false;
        if (n == 0)
            break;
        if (!take.commit(n))
            return false;
        got += n;
    }
    return expected < 0 || got == static_cast<unsigned long long>(expected);
}

// Grows a heap buffer for an in-memory answer.
struct MemorySink {
    char* buf = nullptr;
    size_t held = 0;
    size_t cap = 0;
    char* operator()(DWORD want)
    {
        if (held + want + 1 > TG_HTTP_MAX_RESPONSE + 1)
            return nullptr;
        if (held + want + 1 > cap) {
            size_t grown = (held + want + 1) * 2;
            if (grown > TG_HTTP_MAX_RESPONSE + 1)
                grown = TG_HTTP_MAX_RESPONSE + 1;
            char* nb = new (std::nothrow) char[grown];
            if (nb == nullptr)
                return nullptr;
            if (held > 0)
                memcpy(nb, buf, held);
            delete[] buf;
            buf = nb;
            cap = grown;
        }
        return buf + held;
    }
    bool commit(DWORD n)
    {
        held += n;
        return true;
    }
};

// Writes a download through one per-call chunk buffer.
struct FileSink {
    HANDLE file;
    char* chunk;
    char* operator()(DWORD) { return chunk; }
    bool commit(DWORD n)
    {
        DWORD wrote = 0;
        return WriteFile(file, chunk, n, &wrote, nullptr) && wrote == n;
    }
};

// A resolve wait makes WinHTTP resolve the name on a worker of the
// process's default thread pool (under Wine; Windows has resolver threads of
// its own). Wine writes about 1 MB of every new thread's stack before the
// thread runs anything, and those pages stay taken while the worker idles
// and, once it ends, for as long as Wine keeps the stack of the last thread
// that ended: an idle service that names its server by host name would hold
// about 1 MB more than one that gives an address. This work item, queued
// once the request is over, runs on that worker, idle by then, and gives its
// written stack back. A worker still busy then (a resolution that outlived
// its wait) keeps its pages; a later request's item may reach it.
void CALLBACK trim_own_stack(PTP_CALLBACK_INSTANCE, void*)
{
    thread_stack_trim();
}

// Queues trim_own_stack after a request that had a resolve wait. Declared
// before the request's handles, so that it does so on every return path,
// once they are closed.
struct ResolverStackTrim {
    bool named;
    ResolverStackTrim(const HttpTimeouts& t, const ParsedUrl& u) : named(resolve_wait_ms(t, u) != 0)
    {
    }
    ResolverStackTrim(const ResolverStackTrim&) = delete;
    ResolverStackTrim& operator=(const ResolverStackTrim&) = delete;
    ~ResolverStackTrim()
    {
        if (named)
            TrySubmitThreadpoolCallback(trim_own_stack, nullptr, nullptr);
    }
};

void delete_file(const std::wstring& path)
{
    if (!path.empty())
        DeleteFileW(path.c_str());
}

} // namespace

HttpTimeouts cloud_http_timeouts(bool download)
{
    if (g_test_timeouts_set)
        return g_test_timeouts;
    HttpTimeouts t = {8000, 8000, 15000, 15000};
    if (download) {
        t.send_ms = 30000;
        t.receive_ms = 30000;
    }
    return t;
}

void cloud_http_set_timeouts(const HttpTimeouts* t)
{
    g_test_timeouts_set = t != nullptr;
    if (t != nullptr)
        g_test_timeouts = *t;
}

static long exchange(const char* method, const char* url, const char* body, size_t body_len,
                     char** response, unsigned long* status, bool only_2xx)
{
    if (response != nullptr)
        *response = nullptr;
    if (status != nullptr)
        *status = 0;
    ParsedUrl u;
    if (response == nullptr || method == nullptr || strlen(method) > 15 ||
        !cloud_parse_url(url, &u))
        return -1;
    const HttpTimeouts t = cloud_http_timeouts(false);
    ResolverStackTrim trim(t, u);
    Exchange x;
    DWORD code = 0;
    if (!open_and_send(method, u, t, body, body_len, &x, &code))
        return -1;
    if (status != nullptr)
        *status = code;
    if (only_2xx && (code < 200 || code > 299)) {
        log_msg("WARN", "cloud: HTTP %lu for %s", static_cast<unsigned long>(code), url);
        return -1;
    }
    // The first buffer holds a typical answer whole; a larger one grows it.
    MemorySink sink;
    sink.buf = new (std::nothrow) char[FIRST_BUFFER];
    if (sink.buf == nullptr)
        return -1;
    sink.cap = FIRST_BUFFER;
    if (!read_body(x.request.h, TG_HTTP_MAX_RESPONSE, sink)) {
        delete[] sink.buf;
        return -1;
    }
    sink.buf[sink.held] = '\0';
    *response = sink.buf;
    return static_cast<long>(sink.held);
}

long cloud_http_request(const char* method, const char* url, const char* body, size_t body_len,
                        char** response)
{
    return exchange(method, url, body, body_len, response, nullptr, true);
}

long cloud_http_exchange(const char* method, const char* url, const char* body, size_t body_len,
                         char** response, unsigned long* status)
{
    return exchange(method, url, body, body_len, response, status, false);
}

int cloud_download_file(const char* url, const char* dest_path)
{
    ParsedUrl u;
    if (dest_path == nullptr || !cloud_parse_url(url, &u))
        return -1;
    std::wstring dest = verbatim_path(dest_path);
    if (dest.empty())
        return -1;
    const HttpTimeouts t = cloud_http_timeouts(true);
    ResolverStackTrim trim(t, u);
    Exchange x;
    DWORD status = 0;
    if (!open_and_send("GET", u, t, nullptr, 0, &x, &status) || status < 200 || status > 299) {
        delete_file(dest);
        return -1;
    }
    HANDLE f = CreateFileW(dest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        delete_file(dest);
        return -1;
    }
    char* chunk = new (std::nothrow) char[DOWNLOAD_CHUNK];
    FileSink sink{f, chunk};
    bool whole = chunk != nullptr && read_body(x.request.h, DOWNLOAD_CHUNK, sink);
    delete[] chunk;
    if (!FlushFileBuffers(f))
        whole = false;
    CloseHandle(f);
    if (!whole) {
        delete_file(dest);
        return -1;
    }
    return 0;
}
