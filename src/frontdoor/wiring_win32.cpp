/*
 * Fills the callback tables through which lower layers reach higher ones: detections go to the
 * fleet report and the tray alert, fleet policies flip the guards' switches and sync the web feed,
 * and the engine config gains the uninstaller and tray-alert hooks. wiring_install must run before
 * any scan or fleet call reads those globals.
 */
#include "frontdoor/wiring_win32.h"

#include "cloud/cloud_win32.h"
#include "guard/firewall_win32.h"
#include "guard/rtp_win32.h"
#include "guard/webprotect_win32.h"
#include "install/uninstall_win32.h"
#include "ui/ui_win32.h"

DetectSink wiring_detect_sink()
{
    // Zero-initialised, so any hook not set here stays null.
    DetectSink s = {};
    s.report_detection = cloud_report_detection;
    s.alert = ui_post_alert;
    return s;
}

static int feed_sync_now()
{
    cloud_load_state(); // a server set since counts now
    return webprotect_feed_sync(g_cloud.server_url);
}

CloudGuardHooks wiring_cloud_guards()
{
    CloudGuardHooks h = {};
    h.firewall_set_enabled = firewall_set_enabled;
    h.webprotect_set_enabled = webprotect_set_enabled;
    h.advanced_rtp_set = advanced_rtp_set;
    h.usb_guard_set = usb_guard_set;
    h.feed_sync = feed_sync_now;
    return h;
}

void wiring_install()
{
    g_detect_sink = wiring_detect_sink();
    g_cloud_guards = wiring_cloud_guards();
    g_guard_feed.fetch_threat_feed = cloud_fetch_threat_feed;
    g_guard_feed.server_addresses = cloud_server_addresses;
}

EngineConfig wiring_engine_config(bool tray_role)
{
    EngineConfig c = engine_defaults(tray_role);
    c.hooks.uninstall_run = uninstall_run;
    c.hooks.post_alert = ui_post_alert;
    return c;
}
