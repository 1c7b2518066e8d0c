/*
 * Turns a parsed manifest and the gathered facts into an UpdatePlan without touching files or the
 * network. trust_of settles trust first. Only Unchecked or Verified go on to sigs_step and
 * program_step, which decide independently whether a newer signature list and a newer program are
 * fetched. Backward offers are reported only with a Valid key, and otherwise read as nothing to
 * do.
 */
#include "cloud/update.h"

#include "detect/sha256.h"

#include <cstring>
#include <string>

UpdateKey update_key_parse(const char* hex, unsigned char out[64])
{
    if (hex == nullptr || hex[0] == '\0')
        return UpdateKey::None;
    return hex_decode(hex, out, 64) ? UpdateKey::Valid : UpdateKey::Bad;
}

bool digest_text_valid(const char* s)
{
    if (s == nullptr || strlen(s) != 64)
        return false;
    for (size_t i = 0; i < 64; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

static ManifestTrust trust_of(const Manifest& m, const UpdateFacts& f)
{
    // Checks run in this order: key state, then signature, then expiry.
    if (f.key == UpdateKey::None)
        return ManifestTrust::Unchecked;
    if (f.key == UpdateKey::Bad)
        return ManifestTrust::BadKey;
    if (m.signature[0] == '\0')
        return ManifestTrust::Unsigned;
    // The signature first: an expiry changed on the way shows as a bad
    // signature, not as a date.
    unsigned char rs[64];
    // Malformed signature hex and a signature that fails to verify both give BadSignature.
    if (!hex_decode(m.signature, rs, sizeof rs) || !f.signature_verified)
        return ManifestTrust::BadSignature;
    if (m.expires[0] == '\0')
        return ManifestTrust::NoExpiry;
    long long expires = manifest_time_parse(m.expires);
    if (expires < 0)
        return ManifestTrust::BadExpiry;
    // An expiry equal to now already counts: now 1000 and expires 1000 give Expired.
    if (expires <= f.now_utc)
        return ManifestTrust::Expired;
    return ManifestTrust::Verified;
}

static SigsStep sigs_step(const Manifest& m, const UpdateFacts& f)
{
    // Example with stored version 12: an offer of 12 gives None, 0 (missing) gives None, and 10
    // under a Valid key gives Backwards.
    if (m.sigs_version <= f.stored_sigs_version) {
        // A manifest that leaves signatures out says 0; only a signed one
        // that names an older list is a step back worth telling.
        if (f.key == UpdateKey::Valid && m.sigs_version > 0 &&
            m.sigs_version < f.stored_sigs_version)
            return SigsStep::Backwards;
        return SigsStep::None;
    }
    if (m.sigs_url[0] == '\0')
        return SigsStep::NoUrl;
    if (!digest_text_valid(m.sigs_sha256))
        return SigsStep::NoHash;
    return SigsStep::Fetch;
}

static ProgramStep program_step(const Manifest& m, const UpdateFacts& f)
{
    if (m.version[0] == '\0')
        return ProgramStep::None;
    if (!version_newer(m.version, f.program_version)) {
        if (f.key == UpdateKey::Valid && version_newer(f.program_version, m.version))
            return ProgramStep::Backwards;
        return ProgramStep::None;
    }
    // An empty field gives Incomplete before the digest form is checked, so only a present but
    // malformed exe_sha256 gives NoHash.
    if (m.exe_url[0] == '\0' || m.exe_sha256[0] == '\0')
        return ProgramStep::Incomplete;
    if (!digest_text_valid(m.exe_sha256))
        return ProgramStep::NoHash;
    // Compared with version_same, so a refused "1.5" also blocks an offer of "1.5.0".
    if (f.refused_version != nullptr && f.refused_version[0] != '\0' &&
        version_same(m.version, f.refused_version))
        return ProgramStep::Refused;
    return ProgramStep::Fetch;
}

bool version_same(const char* a, const char* b)
{
    return !version_newer(a, b) && !version_newer(b, a);
}

UpdatePlan update_plan(const Manifest& m, const UpdateFacts& f)
{
    // Both steps start at None, so a manifest that is not trusted leaves them there.
    UpdatePlan p = {trust_of(m, f), SigsStep::None, ProgramStep::None};
    if (p.trust != ManifestTrust::Unchecked && p.trust != ManifestTrust::Verified)
        return p;
    p.sigs = sigs_step(m, f);
    p.program = program_step(m, f);
    return p;
}

const char* manifest_trust_text(ManifestTrust t)
{
    switch (t) {
    case ManifestTrust::Unsigned:
        return "unsigned";
    case ManifestTrust::BadSignature:
        return "bad signature";
    case ManifestTrust::NoExpiry:
        return "signed without an expiry time";
    case ManifestTrust::BadExpiry:
        return "the expiry time is not a UTC time YYYY-MM-DDThh:mm:ssZ";
    case ManifestTrust::Expired:
        return "expired";
    case ManifestTrust::BadKey:
        return "unusable update_pubkey";
    default:
        return "";
    }
}

void manifest_signed_digest(const Manifest& m, unsigned char digest[32])
{
    std::string text = manifest_canonical_text(m);
    sha256(text.data(), text.size(), digest);
}
