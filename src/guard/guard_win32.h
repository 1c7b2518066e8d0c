// Advanced protection as the protection loop starts and refreshes it: the
// guard threads (process guard, ransomware heuristic, USB guard) and the
// threat-feed sync that feeds web protection and the firewall blocker.
#pragma once

// Starts the guard threads on the first call; later calls do nothing.
void advanced_rtp_start();
// Forgets the guard threads so that a later start starts them again; the
// threads themselves end through the engine's stop flag.
void advanced_rtp_stop();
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
bool advanced_rtp_enabled();
void advanced_rtp_set(int on); // "advanced real-time protection %s"
bool usb_guard_enabled();
void usb_guard_set(int on); // "usb guard %s"
