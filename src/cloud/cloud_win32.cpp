#include "cloud/cloud_win32.h"

#include "cloud/cloud.h"
#include "cloud/fleet.h"
#include "cloud/http_win32.h"
#include "cloud/manifest.h"
#include "common/build.h"
#include "common/json.h"
#include "common/paths_win32.h"
#include "common/settings.h"
#include "common/settings_win32.h"
#include "common/text.h"
#include "common/widetext_win32.h"
#include "common/win.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <string>

CloudState g_cloud;
// Held to write g_cloud, and by the threads that read it beside the
// protection loop (detection reports of the watchers and guards).
static SRWLOCK g_cloud_lock = SRWLOCK_INIT;
CloudGuardHooks g_cloud_guards;
static volatile LONG g_realtime_allowed = 1;

// When config.ini has no server_url key at all, the settings table gives the
// build's server (TG_DEFAULT_SERVER_URL in CMake; empty unless the build
// names one, and then nothing contacts a server until one is set).
void cloud_load_state()
{
    CloudState s;
    config_get("server_url", s.server_url, sizeof(s.server_url));
    config_get("install_id", s.install_id, sizeof(s.install_id));
    config_get("install_token", s.install_token, sizeof(s.install_token));
    char v[64];
    config_get("sigs_version", v, sizeof(v));
    s.sigs_version = settings_atol(v);
    AcquireSRWLockExclusive(&g_cloud_lock);
    g_cloud = s;
    ReleaseSRWLockExclusive(&g_cloud_lock);
}

CloudState cloud_state()
{
    AcquireSRWLockShared(&g_cloud_lock);
    CloudState s = g_cloud;
    ReleaseSRWLockShared(&g_cloud_lock);
    return s;
}

bool cloud_set_enrolment(const char* server_url, const char* install_id, const char* install_token)
{
    char stored[sizeof(g_cloud.server_url)];
    config_get("server_url", stored, sizeof(stored));
    if (strcmp(stored, server_url) != 0)
        return false;
    AcquireSRWLockExclusive(&g_cloud_lock);
    bounded_copy(g_cloud.install_id, install_id, sizeof(g_cloud.install_id));
    bounded_copy(g_cloud.install_token, install_token, sizeof(g_cloud.install_token));
    ReleaseSRWLockExclusive(&g_cloud_lock);
    char secret[8];
    config_get("enrol_secret", secret, sizeof(secret));
    const char* keys[] = {"install_id", "install_token", "enrol_secret"};
    const char* values[] = {install_id, install_token, ""};
    config_set_keys(keys, values, secret[0] != '\0' ? 3 : 2);
    return true;
}

int cloud_realtime_allowed()
{
    return g_realtime_allowed != 0;
}

void cloud_set_realtime_allowed(int on)
{
    InterlockedExchange(&g_realtime_allowed, on ? 1 : 0);
}

// The ANSI text as UTF-8; a text that is not valid in the code page (it
// never comes from the file system) is sent with stand-ins rather than
// not at all.
static std::string utf8(const char* s)
{
    std::string out;
    if (!ansi_to_utf8(s != nullptr ? s : "", &out)) {
        out.clear();
        for (const char* p = s; p != nullptr && *p != '\0'; p++)
            out += (static_cast<unsigned char>(*p) < 0x80) ? *p : '?';
    }
    return out;
}

static bool enrolled(const CloudState& c)
{
    return c.server_url[0] != '\0' && c.install_id[0] != '\0';
}

void cloud_report_detection(const char* threat, const char* path, const char* rule,
                            const char* sha256)
{
    // Called from the watchers' and guards' threads: a copy of the state.
    const CloudState c = cloud_state();
    if (!enrolled(c))
        return;
    std::string body =
        fleet_detection_body(utf8(c.install_id).c_str(), utf8(c.install_token).c_str(),
                             utf8(threat).c_str(), utf8(path).c_str(), utf8(rule).c_str(), sha256);
    char url[TG_URL_SIZE];
    cloud_join_url(c.server_url, "/api/detection", url, sizeof(url));
    char* response = nullptr;
    cloud_http_request("POST", url, body.data(), body.size(), &response);
    delete[] response;
}

int cloud_send_bug_report(const char* description, const char* diagnostics)
{
    const CloudState c = cloud_state();
    if (!enrolled(c))
        return 0;
    std::string body =
        fleet_bug_report_body(utf8(c.install_id).c_str(), utf8(c.install_token).c_str(), TG_VERSION,
                              utf8(description).c_str(), utf8(diagnostics).c_str());
    char url[TG_URL_SIZE];
    cloud_join_url(c.server_url, "/api/bug-report", url, sizeof(url));
    char* response = nullptr;
    long n = cloud_http_request("POST", url, body.data(), body.size(), &response);
    delete[] response;
    return n > 0 ? 1 : 0;
}

void cloud_server_addresses(std::vector<std::string>* out)
{
    out->clear();
    const CloudState c = cloud_state();
    ParsedUrl u;
    if (c.server_url[0] == '\0' || !cloud_parse_url(c.server_url, &u))
        return;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(u.host, nullptr, &hints, &found) == 0) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            char text[64];
            if (getnameinfo(a->ai_addr, static_cast<int>(a->ai_addrlen), text, sizeof(text),
                            nullptr, 0, NI_NUMERICHOST) == 0)
                out->push_back(text);
        }
        freeaddrinfo(found);
    }
    WSACleanup();
}

char* cloud_fetch_threat_feed()
{
    // What another run (--set-server, a repair) stored since counts now.
    cloud_load_state();
    if (!enrolled(g_cloud) || g_cloud.install_token[0] == '\0')
        return nullptr;
    std::string url = fleet_feed_url(g_cloud.server_url, utf8(g_cloud.install_id).c_str(),
                                     utf8(g_cloud.install_token).c_str());
    char* response = nullptr;
    long n = cloud_http_request("GET", url.c_str(), nullptr, 0, &response);
    if (n < 0)
        return nullptr;
    if (!json_parse_object(response, static_cast<size_t>(n)).ok) {
        delete[] response;
        return nullptr;
    }
    return response;
}

void cloud_make_url(const char* path_or_url, char* out, size_t size)
{
    cloud_join_url(g_cloud.server_url, path_or_url, out, size);
}
