// What the update check does with a fetched manifest, given the stored
// signature version, the running program's version, the update key and the
// clock. Pure: the shell fetches, verifies the signature with CNG, downloads
// and moves files as the plan says.
#pragma once

#include "cloud/manifest.h"

#include <cstddef>

// The pinned public key of the update manifests (ECDSA P-256, X||Y).
enum class UpdateKey {
    None,  // no key configured: manifests are acted on unchecked
    Valid, // 64 bytes decoded
    Bad,   // configured, but not 128 hex digits (or the system refuses it)
};

// Reads a key text: empty gives None, 128 hex digits (either case) Valid
// with the bytes in out, anything else Bad.
UpdateKey update_key_parse(const char* hex, unsigned char out[64]);

// Whether a manifest may be acted on at all.
enum class ManifestTrust {
    Unchecked,    // no key: the manifest is taken as it stands
    Verified,     // key, a signature that verifies, not expired
    Unsigned,     // key, but no signature
    BadSignature, // key, a signature that is malformed or does not verify
    NoExpiry,     // key, a signature that verifies but no expiry time
    BadExpiry,    // key, a signature that verifies, an expiry that is no UTC time
    Expired,      // key, a signature that verifies, an expiry in the past
    BadKey,       // the configured key is unusable: nothing is acted on
};

enum class SigsStep {
    None,      // nothing newer offered
    Backwards, // signed manifest offers an older signature version than installed
    NoUrl,     // newer, but no sigs_url
    NoHash,    // newer, but sigs_sha256 is no valid digest text: refused
    Fetch,     // download, check the hash, replace and reload
};

enum class ProgramStep {
    None,       // no version, or not newer than the running program
    Backwards,  // signed manifest offers an older program than the running one
    Incomplete, // newer, but exe_url or exe_sha256 empty
    NoHash,     // newer, but exe_sha256 is no valid digest text: refused
    Refused,    // newer, but this version was refused before (its program said another one)
    Fetch,      // download, check the hash, stage the updater
};

struct UpdateFacts {
    UpdateKey key;
    bool signature_verified; // the signature verified over the canonical text (read with a Valid
                             // key)
    long long now_utc;       // seconds since 1970 (UTC)
    long stored_sigs_version;
    const char* program_version; // the running program's, TG_VERSION
    const char* refused_version; // a version whose program was refused (config.ini), or ""
};

struct UpdatePlan {
    ManifestTrust trust;
    SigsStep sigs;
    ProgramStep program;
};

// The plan for one manifest. Anything but Unchecked and Verified leaves both
// steps at None. With a key an expiry at or before now_utc is Expired.
UpdatePlan update_plan(const Manifest& m, const UpdateFacts& f);

// Whether two dotted versions are the same (missing components read as 0:
// "1.4.5" is "1.4.5.0").
bool version_same(const char* a, const char* b);

// Whether `s` is a digest text: exactly 64 lower-case hex digits.
bool digest_text_valid(const char* s);

// Words for the log: "unsigned", "bad signature", "expired",
// "unusable update_pubkey"; "" for the two acted-on states.
const char* manifest_trust_text(ManifestTrust t);

// The data the signature covers: the SHA-256 of manifest_canonical_text.
void manifest_signed_digest(const Manifest& m, unsigned char digest[32]);
