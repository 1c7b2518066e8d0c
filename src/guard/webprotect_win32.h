// Web protection: the agent's section of the system hosts file, and the
// threat-feed sync that fills it and the firewall blocking.
#pragma once

#include "common/win.h"

#include <string>
#include <vector>

// What the guard needs from the fleet client, a sibling area: the front
// door's wiring fills it in. fetch_threat_feed returns the feed's text
// (heap, new[]; freed here with delete[]) or null when it could not be had.
struct GuardFeedHooks {
    char* (*fetch_threat_feed)();
    // The fleet server's addresses, which the firewall never blocks.
    void (*server_addresses)(std::vector<std::string>* out);
};
extern GuardFeedHooks g_guard_feed;

// Whether `webprotect` in config.ini is "1" (the default).
bool webprotect_enabled();
// Writes the section with `domains` (those that cannot stand in the hosts
// file are left out). 0, or -1 when the hosts file was left as it was: it
// could not be read (or is over 4 MiB) or could not be replaced (WARN).
// The new text replaces the file atomically, keeping its security and
// attributes; writers in every process of the agent take turns.
int webprotect_write_section(const std::vector<std::string>& domains);
// Removes the section, when there is one.
void webprotect_remove_section();
// Writes `webprotect` and logs "web protection enabled" / "... disabled";
// switching off removes the section.
void webprotect_set_enabled(int on);
// Fetches the threat feed and applies it: the domains to the hosts section
// (or the section removed while web protection is off), the addresses to
// the firewall blocking (or every rule removed while it is off). The number
// of entries applied; 0 without doing anything when `server_url` is empty;
// -1 when the feed could not be fetched or read.
int webprotect_feed_sync(const char* server_url);
