// Publishing an update: the file under /updates/ and the manifest that
// names it (signed with the server's key when one is given), in one
// transaction. The admin command line's publish and the console's upload.
#pragma once

#include "crypto.h"
#include "store.h"

#include <string>

struct PublishRequest {
    bool program = false; // a program (with `version`), else a signature list
    std::string version;
    const std::string* data = nullptr;
    EcKey* key = nullptr;     // signs the manifest; nullptr: unsigned
    bool unsigned_ok = false; // may replace a signed manifest by an unsigned one
    long days = 30;           // a signed manifest expires after this many days
    long long now = 0;
};

struct PublishResult {
    std::string name;   // the file under /updates/
    std::string digest; // SHA-256 of the data, hex
    std::string expires;
    long sigs_version = 0;
    bool signed_manifest = false;
};

// Publishes; false with *err (and *r the store's failure when the store
// failed, else STORE_OK) when refused or failed, nothing changed then.
bool publish_update(Store* s, const PublishRequest& in, PublishResult* out, std::string* err,
                    StoreResult* r);
