// Firewall blocking: one outbound block rule per address, made and removed
// through netsh, and the list of the addresses the agent blocked
// (fw_blocked.txt in the data directory), so that it removes exactly its
// own rules. Addresses are taken only in their canonical literal form
// (fw_canonical_address); anything else is logged and skipped.
#pragma once

#include "common/win.h"

#include <string>
#include <vector>

// Runs the system folder's netsh.exe (never one found by the search order)
// with `args` (cut at 1023 characters), hidden, and waits up to 30 s. Its
// exit code (after a time-out, what the process reports then), or
// 0xFFFFFFFF when it could not be started.
DWORD netsh_run(const char* args);

// Whether `firewall` in config.ini is "1" (the default).
bool firewall_enabled();
// Blocks one address: 0, or -1 when it is no address, the list is full
// (WARN), the list cannot be read or written, or netsh failed (WARN with
// its code). The address is listed before its rule is made, so no rule is ever left
// unlisted; a failed first block takes it off the list again.
int firewall_block(const char* address);
// Removes the rule of one address and takes it off the list: 0, or -1 when
// it is no address.
int firewall_unblock(const char* address);
// Removes every listed rule and empties the list.
void firewall_clear_all();
// Moves the rules listed in the data folder `from_dir` (the other mode's)
// into this mode's list, so that the list that stays with the agent names
// every rule it made (a mode switch).
void firewall_take_list(const char* from_dir);
// Writes `firewall` and logs "firewall enabled" / "firewall disabled";
// switching off removes every rule.
void firewall_set_enabled(int on);
// Makes the rules match the feed's addresses (the first 128 usable ones):
// listed addresses no longer given are unblocked first, then the new ones
// are blocked. An address that fw_block_refusal refuses (a broad range, a
// reserved address, one of `keep`: the fleet server's) is skipped with a
// WARN. With the firewall switched off, every rule is removed and 0
// returned. The number of addresses newly blocked.
int firewall_sync(const std::vector<std::string>& addresses, const std::vector<std::string>& keep);
