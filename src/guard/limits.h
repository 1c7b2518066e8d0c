// Fixed limits of the advanced protection. Text longer than a limit is cut
// to fit or refused as stated; nothing is ever written past a buffer.
#pragma once

#include <cstddef>

constexpr size_t TG_FW_MAX_BLOCKED = 128;   // addresses the firewall list holds; a further block
                                            // is refused with a WARN line, no rule is made
constexpr size_t TG_FW_ADDRESS_SIZE = 64;   // canonical address text with its prefix and NUL; a
                                            // longer text is no address
constexpr size_t TG_NETSH_ARGS_SIZE = 1024; // netsh argument text: at most 1023 characters
constexpr unsigned long TG_NETSH_WAIT_MS = 30000; // a netsh run is waited for this long
constexpr size_t TG_HOSTS_MAX_BYTES = 4194304;    // a larger hosts file is not read and is left
                                                  // unchanged (WARN)
constexpr size_t TG_FEED_MAX_ENTRIES = 256; // feed "domains" / "ips": later entries are dropped
constexpr size_t TG_FEED_ENTRY_MAX = 255;   // a longer feed entry is cut to this many bytes
constexpr size_t TG_HOST_NAME_MAX = 253;    // a longer feed domain is skipped (WARN), never cut
constexpr size_t TG_HOST_LABEL_MAX = 63;    // a feed domain with a longer label is skipped (WARN)
