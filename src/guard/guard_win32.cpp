// Advanced protection as this build has it: the guard threads are not part
// of it yet. Nothing here pretends otherwise: the guards are not started
// (one INFO line per process says so).
#include "guard/guard_win32.h"

#include "common/log_win32.h"
#include "common/settings_win32.h"

#include <cstring>

static volatile LONG g_rtp_logged = 0;

void advanced_rtp_start()
{
    if (InterlockedExchange(&g_rtp_logged, 1) == 0)
        log_msg("INFO", "rtp: advanced real-time protection not available in this build");
}

void advanced_rtp_stop() {}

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

bool advanced_rtp_enabled()
{
    return switch_on("advanced_rtp");
}

void advanced_rtp_set(int on)
{
    set_switch("advanced_rtp", on, "advanced real-time protection");
}

bool usb_guard_enabled()
{
    return switch_on("usb_guard");
}

void usb_guard_set(int on)
{
    set_switch("usb_guard", on, "usb guard");
}
