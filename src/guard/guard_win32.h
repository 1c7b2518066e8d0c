// Advanced protection as the protection loop refreshes it: the threat-feed
// sync that feeds web protection and the firewall blocker. The guard
// threads are in rtp_win32.h.
#pragma once

// Fetches the threat feed from the fleet server at `server_url` and applies
// it. The number of entries applied, 0 when standalone (empty URL), -1 when
// the feed could not be fetched.
int webprotect_feed_sync(const char* server_url);

// The guards' switches in config.ini ("1" on, the default, or "0"). Each
// set operation writes its switch and logs INFO "<guard> enabled" or
// "<guard> disabled". Until the guards themselves come, switching stores the
// setting only: no firewall rules or hosts section are touched.
bool firewall_enabled();
void firewall_set_enabled(int on); // "firewall %s"
bool webprotect_enabled();
void webprotect_set_enabled(int on); // "web protection %s"
