#include "cloud/cloud_win32.h"

#include "cloud/cloud.h"
#include "cloud/fleet.h"
#include "cloud/http_win32.h"
#include "cloud/manifest.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/settings_win32.h"
#include "common/widetext_win32.h"
#include "common/win.h"

#include <cstdio>
#include <string>

CloudState g_cloud;
CloudGuardHooks g_cloud_guards;
static volatile LONG g_realtime_allowed = 1;

void cloud_load_state()
{
    config_get("server_url", g_cloud.server_url, sizeof(g_cloud.server_url), TG_DEFAULT_SERVER_URL);
    config_get("install_id", g_cloud.install_id, sizeof(g_cloud.install_id), "");
    config_get("install_token", g_cloud.install_token, sizeof(g_cloud.install_token), "");
    char v[64];
    config_get("sigs_version", v, sizeof(v), "1");
    g_cloud.sigs_version = settings_atol(v);
}

void cloud_save_state()
{
    config_set("server_url", g_cloud.server_url);
    config_set("install_id", g_cloud.install_id);
    config_set("install_token", g_cloud.install_token);
    char v[32];
    snprintf(v, sizeof(v), "%ld", g_cloud.sigs_version);
    config_set("sigs_version", v);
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

static bool enrolled()
{
    return g_cloud.server_url[0] != '\0' && g_cloud.install_id[0] != '\0';
}

void cloud_report_detection(const char* threat, const char* path)
{
    if (!enrolled())
        return;
    std::string body =
        fleet_detection_body(utf8(g_cloud.install_id).c_str(), utf8(g_cloud.install_token).c_str(),
                             utf8(threat).c_str(), utf8(path).c_str());
    char url[TG_URL_SIZE];
    cloud_make_url("/api/detection", url, sizeof(url));
    char* response = nullptr;
    cloud_http_request("POST", url, body.data(), body.size(), &response);
    delete[] response;
}

int cloud_send_bug_report(const char* description, const char* diagnostics)
{
    if (!enrolled())
        return 0;
    std::string body = fleet_bug_report_body(
        utf8(g_cloud.install_id).c_str(), utf8(g_cloud.install_token).c_str(), TG_PROGRAM_VERSION,
        utf8(description).c_str(), utf8(diagnostics).c_str());
    char url[TG_URL_SIZE];
    cloud_make_url("/api/bug-report", url, sizeof(url));
    char* response = nullptr;
    long n = cloud_http_request("POST", url, body.data(), body.size(), &response);
    delete[] response;
    return n > 0 ? 1 : 0;
}

char* cloud_fetch_threat_feed()
{
    if (!enrolled() || g_cloud.install_token[0] == '\0')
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
