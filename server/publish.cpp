/*
 * Publishes one update file and rewrites manifest.json to name it inside a single store
 * transaction, which PublishTxn rolls back on any early return. The stored manifest is read,
 * changed for a program (version, URL, digest) or a signature list (next list number, URL,
 * digest), signed again when a key is given, and then the file and the manifest are written before
 * the commit.
 */
#include "publish.h"

#include "cloud/manifest.h"
#include "common/text.h"

#include <algorithm>
#include <cstring>

// The transaction of one publish: rolled back unless committed.
struct PublishTxn {
    Store* s;
    // True only between a successful store_begin and the commit attempt.
    bool open = false;
    explicit PublishTxn(Store* store) : s(store) {}
    ~PublishTxn()
    {
        if (open)
            store_rollback(s);
    }
};

bool publish_update(Store* s, const PublishRequest& in, PublishResult* out, std::string* err,
                    StoreResult* r)
{
    *r = STORE_OK;
    if (in.program && !version_valid(in.version.c_str())) {
        *err = "a version is 1 to 8 numbers of 1 to 9 digits joined by dots, at most 31 "
               "characters (such as 1.4.5)";
        return false;
    }
    PublishTxn txn(s);
    if ((*r = store_begin(s)) != STORE_OK)
        return false;
    // Set only after store_begin succeeded, so a failed begin is never rolled back.
    txn.open = true;
    std::string old;
    Manifest m;
    // Zeroed so that with no stored manifest every string is empty and sigs_version is 0.
    memset(&m, 0, sizeof m);
    *r = store_file_get(s, "manifest.json", &old);
    if (*r == STORE_OK)
        manifest_parse(old.data(), old.size(), &m);
    else if (*r != STORE_NOT_FOUND)
        return false;
    *r = STORE_OK;
    if (m.signature[0] != '\0' && in.key == nullptr && !in.unsigned_ok) {
        *err = "the published manifest is signed: give --key KEYFILE, or --unsigned to publish an "
               "unsigned one (agents that hold the key refuse it)";
        return false;
    }
    const std::string& data = *in.data;
    std::string name, digest = sha256_hex(data.data(), data.size());
    if (in.program) {
        // A published version that is no longer valid (from before the rule)
        // is replaced rather than compared.
        if (m.version[0] != '\0' && version_valid(m.version) &&
            !version_newer(in.version.c_str(), m.version)) {
            *err = "version " + in.version + " is not newer than the published " + m.version;
            return false;
        }
        name = "Tallowguard-" + in.version + ".exe";
        bounded_copy(m.version, in.version.c_str(), sizeof m.version);
        bounded_copy(m.exe_url, ("updates/" + name).c_str(), sizeof m.exe_url);
        bounded_copy(m.exe_sha256, digest.c_str(), sizeof m.exe_sha256);
    } else {
        // The agent starts at signature version 1: the first published
        // list is 2.
        m.sigs_version = std::max(m.sigs_version, 1L) + 1;
        name = "signatures-v" + std::to_string(m.sigs_version) + ".db";
        bounded_copy(m.sigs_url, ("updates/" + name).c_str(), sizeof m.sigs_url);
        bounded_copy(m.sigs_sha256, digest.c_str(), sizeof m.sigs_sha256);
    }
    // Cleared before signing, so the canonical text carries the new expiry and no stale signature;
    // an unsigned manifest keeps neither.
    m.expires[0] = '\0';
    m.signature[0] = '\0';
    if (in.key != nullptr) {
        // 30 days from now is now + 2592000 seconds.
        manifest_time_format(in.now + in.days * 86400LL, m.expires, sizeof m.expires);
        std::string sig;
        if (!ec_sign_with(in.key, manifest_canonical_text(m), &sig, err))
            return false;
        bounded_copy(m.signature, sig.c_str(), sizeof m.signature);
    }
    *r = store_file_put(s, name, data);
    if (*r == STORE_OK)
        *r = store_file_put(s, "manifest.json", manifest_to_json(m));
    if (*r != STORE_OK)
        return false;
    // Cleared before the commit, so a failed commit is not followed by a rollback from the
    // destructor.
    txn.open = false;
    if ((*r = store_commit(s)) != STORE_OK)
        return false;
    out->name = name;
    out->digest = digest;
    out->expires = m.expires;
    out->sigs_version = m.sigs_version;
    out->signed_manifest = in.key != nullptr;
    return true;
}
