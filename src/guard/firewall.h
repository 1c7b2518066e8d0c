// Firewall blocking, the pure part: which feed text is an address, the
// rule names and netsh arguments made from it, and the list of addresses
// the agent has blocked (the only rules it ever removes).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Reads `text` as one literal IPv4 or IPv6 address, optionally followed by
// "/" and a prefix length (1-32, or 1-128), and writes its canonical form
// into `out`: IPv4 dotted decimal without leading zeros, IPv6 in lower case
// with the longest run of zero groups shortened to "::" (RFC 5952), the
// bits past a prefix cleared, and a full-length prefix (/32, /128) dropped.
// false (out empty) for anything else: names, blanks, quotes, zone ids,
// leading zeros in IPv4 parts, a prefix of 0.
bool fw_canonical_address(const char* text, char* out, size_t size);

// Why the canonical address (or block) `address` is never made a block rule,
// or null when it may be: a block that holds a loopback, unspecified,
// multicast, link-local or broadcast address ("loopback", ...), one wider
// than /16 (IPv4) or /32 (IPv6) ("a range wider than /16"), or one that
// holds an address of `keep` (the fleet server's, which would then be cut
// off from the agent it could correct: "the fleet server's address").
// IPv4 addresses and blocks written as IPv6 (::ffff:a.b.c.d, in `address`
// or in `keep`) are judged as IPv4 too, their width included: a mapped /104
// is an IPv4 /8.
const char* fw_block_refusal(const std::string& address, const std::vector<std::string>& keep);

// "Tallowguard Block %s" for a canonical address.
std::string fw_rule_name(const std::string& address);
// The netsh arguments that remove and create the rule of a canonical address.
std::string fw_delete_args(const std::string& address);
std::string fw_add_args(const std::string& address);

// The blocked-address list as stored: one canonical address a line. Reading
// keeps the lines that are canonical addresses, once each, in order, at most
// TG_FW_MAX_BLOCKED of them; any other line is dropped.
std::vector<std::string> fw_list_parse(const char* text, size_t len);
// The stored text of a list: each address and CR LF.
std::string fw_list_format(const std::vector<std::string>& list);
