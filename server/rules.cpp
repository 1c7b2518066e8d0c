/*
 * Checks and canonicalises what an administrator enters (group names, policies, threat-feed
 * domains and addresses, allow-list digests) and formats policies for the audit trail. Each check
 * returns the reason for a refusal as text, empty when the value is taken; those that read the
 * store also report its result through *r. policy_set_checked runs policy_refusal, policy_current
 * and store_policy_set in that order.
 */
#include "rules.h"

#include "cloud/policy.h"
#include "common/json.h"
#include "common/text.h"
#include "guard/firewall.h"
#include "guard/hosts.h"

#include <libpsl.h>

#include <cctype>

static const size_t kGroupMax = 63;

bool group_name_ok(const std::string& g)
{
    if (g.empty() || g.size() > kGroupMax)
        return false;
    // Bytes are checked, not characters: controls and DEL are refused while bytes 0x80 and above
    // pass, so each byte of a UTF-8 name counts against the 63.
    for (unsigned char c : g)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string policy_refusal(Store* s, const PolicyRow& p, StoreResult* r)
{
    *r = STORE_OK;
    if (p.scope == "all") {
        if (!p.target.empty())
            return "the scope all takes no target";
    } else if (p.scope == "group") {
        if (!group_name_ok(p.target))
            return "a group name is 1 to 63 printable characters";
    } else if (p.scope == "agent") {
        FleetAgent agent;
        *r = store_agent_get(s, {}, p.target, FleetNewest{}, 0, &agent);
        // A missing agent is a refusal, not a store failure, so *r goes back to STORE_OK.
        if (*r == STORE_NOT_FOUND) {
            *r = STORE_OK;
            return "no agent " + p.target;
        }
        // Any other store failure returns "" with *r set; the caller must check *r before taking
        // the empty answer as a yes.
        if (*r != STORE_OK)
            return "";
    } else {
        return "the scope is all, group or agent";
    }
    std::string why;
    if (!policy_value_valid(p.key.c_str(), p.value.c_str(), &why))
        return why.empty() ? "refused" : why;
    return "";
}

std::string domain_refusal(const std::string& d)
{
    if (!hosts_domain_ok(d))
        return "not a host name of two or more labels (letters, digits, hyphens)";
    // The newer of the system's list (package publicsuffix) and the one
    // built into libpsl.
    psl_ctx_t* psl = psl_latest(nullptr);
    if (psl == nullptr)
        return "the public suffix list is not available";
    // PSL_TYPE_NO_STAR_RULE keeps libpsl's default "*" rule from making every unlisted last label
    // a public suffix.
    bool suffix = psl_is_public_suffix2(psl, d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE);
    // A context is loaded and freed on every call.
    psl_free(psl);
    return suffix ? "a public suffix, not a domain" : "";
}

std::string ip_refusal(const std::string& text, std::string* out)
{
    char canon[64];
    if (!fw_canonical_address(text.c_str(), canon, sizeof canon))
        return "not an IPv4 or IPv6 address";
    const char* why = fw_block_refusal(canon, {});
    if (why != nullptr)
        return why;
    *out = canon;
    return "";
}

std::string feed_refusal(const std::string& kind, const std::string& value, std::string* out)
{
    if (kind == "domain") {
        *out = value;
        // Lower-cased before the check, so "Example.COM" is checked and stored as "example.com".
        for (char& c : *out)
            c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
        return domain_refusal(*out);
    }
    if (kind == "ip") {
        *out = value;
        return ip_refusal(value, out);
    }
    return "the kind is domain or ip";
}

std::string policy_audit_json(const PolicyRow& p)
{
    std::string out = "{\"scope\":\"";
    json_escape_append(&out, p.scope.c_str());
    out += "\",\"target\":\"";
    json_escape_append(&out, p.target.c_str());
    out += "\",\"key\":\"";
    json_escape_append(&out, p.key.c_str());
    // The value was checked as JSON before it was stored.
    out += "\",\"value\":" + (p.value.empty() ? std::string("null") : p.value) + "}";
    return out;
}

std::string policy_audit_target(const PolicyRow& p)
{
    // For example group "lab" and key "k" give "group:lab k"; the all scope gives "all k".
    return (p.scope == "all" ? std::string("all") : p.scope + ":" + p.target) + " " + p.key;
}

std::string policy_set_checked(Store* s, const PolicyRow& p, PolicyRow* before, bool* had,
                               StoreResult* r)
{
    *had = false;
    std::string why = policy_refusal(s, p, r);
    if (*r != STORE_OK || !why.empty())
        return why;
    *r = policy_current(s, p.scope, p.target, p.key, before, had);
    // Returns "" even when the store failed here; *r carries the failure.
    if (*r == STORE_OK)
        *r = store_policy_set(s, p);
    return "";
}

StoreResult policy_current(Store* s, const std::string& scope, const std::string& target,
                           const std::string& key, PolicyRow* out, bool* found)
{
    std::vector<PolicyRow> rows;
    StoreResult r = store_policies(s, &rows);
    *found = false;
    // Every stored policy is scanned, so with duplicates the last match wins; *found is cleared
    // even when store_policies failed.
    for (const PolicyRow& p : rows) {
        if (p.scope == scope && p.target == target && p.key == key) {
            *out = p;
            *found = true;
        }
    }
    return r;
}

const char kEicarSha256[] = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

bool sha256_hex_ok(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string allow_digest_refusal(const std::string& text, std::string* out)
{
    if (!sha256_hex_ok(text))
        return "sha256 takes 64 hex digits";
    std::string d = text;
    // Lower-cased first, so an upper-case spelling of the test file's digest is caught too.
    for (char& c : d)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (d == kEicarSha256)
        return "that is the EICAR test file's digest: the test file is always detected and "
               "cannot be allowed";
    *out = d;
    return "";
}
