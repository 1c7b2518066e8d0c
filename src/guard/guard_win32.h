// Advanced protection as the protection loop starts it: the guard threads
// (process guard, ransomware heuristic, USB guard). The firewall blocking
// and web protection with the threat-feed sync live in firewall_win32.h
// and webprotect_win32.h, included here so that one include gives every
// guard's switch.
#pragma once

#include "guard/firewall_win32.h"
#include "guard/webprotect_win32.h"

// Starts the guard threads on the first call; later calls do nothing.
void advanced_rtp_start();
// Forgets the guard threads so that a later start starts them again; the
// threads themselves end through the engine's stop flag.
void advanced_rtp_stop();

// The guards' switches in config.ini ("1" on, the default, or "0"). Each
// set operation writes its switch and logs INFO "<guard> enabled" or
// "<guard> disabled". Until the guards themselves come, switching stores the
// setting only.
bool advanced_rtp_enabled();
void advanced_rtp_set(int on); // "advanced real-time protection %s"
bool usb_guard_enabled();
void usb_guard_set(int on); // "usb guard %s"
