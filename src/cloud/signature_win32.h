// ECDSA P-256 signature check through CNG (bcrypt), for signed update
// manifests.
#pragma once

#include <cstddef>

// Checks a raw signature r||s (64 bytes) over a SHA-256 digest (32 bytes)
// with the public key X||Y (64 bytes). 1: the signature verifies; 0: it
// does not (or CNG refused the check); -1: the key cannot be used (not a
// point of the curve, or no ECDSA provider).
int ecdsa_p256_verify(const unsigned char pubkey_xy[64], const unsigned char digest[32],
                      const unsigned char sig_rs[64]);
