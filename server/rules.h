// The checks the admin command line and the console share, so that a value
// is taken or refused the same way whichever way it comes: group names,
// policies, threat feed entries.
#pragma once

#include "store.h"

#include <string>

// A group name: 1 to 63 bytes, no control characters.
bool group_name_ok(const std::string& g);

// Why the policy `p` (scope "all" with target "", "group" with a group
// name, "agent" with an agent's id; `value` JSON text) is refused, or "".
// *r is the store's failure when looking the agent up failed (the answer
// is then "" and not to be used).
std::string policy_refusal(Store* s, const PolicyRow& p, StoreResult* r);

// Why a feed domain (lower case) is refused, or "": the agent's own
// host-name rule (which leaves out "localhost", IP literals and single
// labels), and no public suffix ("com", "co.uk"), which would block a
// whole registry's names.
std::string domain_refusal(const std::string& d);

// The canonical form of a feed address into *out, or why it is refused:
// the agent's address reading and its firewall's refusals (loopback,
// unspecified, multicast, broadcast, ranges too wide).
std::string ip_refusal(const std::string& text, std::string* out);

// A feed entry of `kind` ("domain" or "ip") made canonical into *out (a
// domain in lower case), or why it is refused.
std::string feed_refusal(const std::string& kind, const std::string& value, std::string* out);

// Sets the policy `p` when policy_refusal takes it: the refusal ("" when
// set, or when *r says the store failed); *before is the value it replaced
// when *had.
std::string policy_set_checked(Store* s, const PolicyRow& p, PolicyRow* before, bool* had,
                               StoreResult* r);

// A policy as the audit trail records it, before or after a change:
// {"scope","target","key","value"} with the value as JSON.
std::string policy_audit_json(const PolicyRow& p);
// The audit row's target of a policy: "all KEY", "group:G KEY", "agent:ID KEY".
std::string policy_audit_target(const PolicyRow& p);
// The policy set for this scope, target and key: *found false when none.
StoreResult policy_current(Store* s, const std::string& scope, const std::string& target,
                           const std::string& key, PolicyRow* out, bool* found);

// The EICAR test file's SHA-256: always detected, so never allowed.
extern const char kEicarSha256[];
// Whether `text` is 64 hex digits (either case).
bool sha256_hex_ok(const std::string& text);
// A digest for the allow list made canonical (lower case) into *out, or
// why it is refused (not 64 hex digits, or the test file's).
std::string allow_digest_refusal(const std::string& text, std::string* out);
