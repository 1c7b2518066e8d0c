// Advanced protection as this build has it: the feed transport is not part
// of it yet. Nothing here pretends otherwise: a feed sync with a server URL
// set fails as an unreachable feed would.
#include "guard/guard_win32.h"

#include "common/log_win32.h"
#include "common/settings_win32.h"

#include <cstring>

static volatile LONG g_feed_logged = 0;

int webprotect_feed_sync(const char* server_url)
{
    if (server_url == nullptr || server_url[0] == '\0')
        return 0;
    if (InterlockedExchange(&g_feed_logged, 1) == 0)
        log_msg("WARN", "webprotect: threat feed fetch failed (not available in this build)");
    return -1;
}

static bool switch_on(const char* key)
{
    char v[8];
    config_get(key, v, sizeof(v), "1");
    return strcmp(v, "1") == 0;
}

static void set_switch(const char* key, int on, const char* what)
{
    if (!config_set(key, on ? "1" : "0"))
        log_msg("WARN", "%s: cannot write %s", what, key);
    log_msg("INFO", "%s %s", what, on ? "enabled" : "disabled");
}

bool firewall_enabled()
{
    return switch_on("firewall");
}

void firewall_set_enabled(int on)
{
    set_switch("firewall", on, "firewall");
}

bool webprotect_enabled()
{
    return switch_on("webprotect");
}

void webprotect_set_enabled(int on)
{
    set_switch("webprotect", on, "web protection");
}
