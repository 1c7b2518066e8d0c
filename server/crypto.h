// The server's cryptography over OpenSSL: random credentials, a
// constant-time comparison, and the ECDSA P-256 key and signature of the
// update manifest. SHA-256 is the agent's own (detect/sha256.h: the same
// digests, SHA-NI where the CPU has it, and no per-call set-up as OpenSSL's
// one-shot digest has).
#pragma once

#include "detect/sha256.h"

#include <cstddef>
#include <string>

// Fills `out` with `n` bytes from the system's generator. false on failure.
bool random_bytes(unsigned char* out, size_t n);

// `n` random bytes as 2 * n lower-case hex digits, or "" on failure.
std::string random_hex(size_t n);

// SHA-256 of `len` bytes as 64 lower-case hex digits.
std::string sha256_hex(const void* data, size_t len);

// Lower-case hex of `n` bytes.
std::string to_hex(const unsigned char* data, size_t n);

// Whether the `n` bytes at a and b are equal, in a time that does not
// depend on where they differ.
bool equal_const_time(const unsigned char* a, const unsigned char* b, size_t n);

// Writes a new ECDSA P-256 private key (PEM, mode 0600) to `key_path`, which
// must not exist yet; *public_hex gets the public point as 128 lower-case hex
// digits X||Y. false with *err on failure.
bool ec_keygen(const char* key_path, std::string* public_hex, std::string* err);

// A loaded P-256 private key, so that reading it (and any pass-phrase
// prompt) comes before the work it signs.
struct EcKey;
// Reads the P-256 private key in `key_path`; *public_hex gets its public
// point (X||Y). NULL with *err on failure.
EcKey* ec_key_load(const char* key_path, std::string* public_hex, std::string* err);
void ec_key_free(EcKey* key);
// Signs SHA-256 of `text`; *signature_hex gets r||s as 128 hex digits.
bool ec_sign_with(EcKey* key, const std::string& text, std::string* signature_hex,
                  std::string* err);

struct EcKeyHolder {
    EcKey* k;
    explicit EcKeyHolder(EcKey* key) : k(key) {}
    ~EcKeyHolder() { ec_key_free(k); }
    EcKeyHolder(const EcKeyHolder&) = delete;
    EcKeyHolder& operator=(const EcKeyHolder&) = delete;
    EcKey* get() const { return k; }
};
