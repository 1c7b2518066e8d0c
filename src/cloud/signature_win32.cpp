/*
 * Verifies an ECDSA P-256 signature with Windows CNG. It opens the P-256 ECDSA provider, wraps the
 * raw X||Y point in a public-key blob, imports it, and checks r||s over the given digest. Provider
 * and Key close their handles in their destructors, so each early return releases what was opened,
 * and the key is destroyed before its provider.
 */
#include "cloud/signature_win32.h"

#include "common/win.h"

#include <bcrypt.h>

#include <cstring>

namespace {

struct Provider {
    BCRYPT_ALG_HANDLE h = nullptr;
    ~Provider()
    {
        if (h != nullptr)
            BCryptCloseAlgorithmProvider(h, 0);
    }
};

struct Key {
    BCRYPT_KEY_HANDLE h = nullptr;
    ~Key()
    {
        if (h != nullptr)
            BCryptDestroyKey(h);
    }
};

} // namespace

int ecdsa_p256_verify(const unsigned char pubkey_xy[64], const unsigned char digest[32],
                      const unsigned char sig_rs[64])
{
    Provider alg;
    if (BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0)
        return -1;
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    // The blob is this header followed by X then Y; 32 is the byte length of each coordinate.
    BCRYPT_ECCKEY_BLOB head = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    memcpy(blob, &head, sizeof head);
    memcpy(blob + sizeof head, pubkey_xy, 64);
    Key key;
    if (BCryptImportKeyPair(alg.h, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.h, blob, sizeof blob, 0) !=
        0)
        return -1;
    // CNG takes the buffers as non-const; it reads them only.
    unsigned char d[32], s[64];
    memcpy(d, digest, sizeof d);
    memcpy(s, sig_rs, sizeof s);
    // With no padding info and flags 0, the signature must be exactly 64 bytes of r then s.
    NTSTATUS st = BCryptVerifySignature(key.h, nullptr, d, sizeof d, s, sizeof s, 0);
    // STATUS_INVALID_SIGNATURE, or any other refusal: not verified.
    return st == 0 ? 1 : 0;
}
