/*
 * Wraps OpenSSL's random generator, EC key handling and ECDSA signing in small calls that hand
 * every binary value back as lower-case hex via to_hex. A P-256 key is made once by ec_keygen,
 * which writes it to a new PEM file, or read by ec_key_load into an EcKey that ec_sign_with uses
 * and ec_key_free releases. Both pass the key through public_point_hex, so a key of another type
 * or curve never gets out of either. OpenSSL failures become text through openssl_error, which
 * also empties OpenSSL's error queue.
 */
#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool random_bytes(unsigned char* out, size_t n)
{
    return RAND_bytes(out, static_cast<int>(n)) == 1;
}

std::string random_hex(size_t n)
{
    // At most 64 bytes: n = 16 gives 32 hex digits, while n = 65 returns an empty string, as a
    // generator failure does.
    unsigned char buf[64];
    if (n > sizeof buf || !random_bytes(buf, n))
        return std::string();
    return to_hex(buf, n);
}

std::string sha256_hex(const void* data, size_t len)
{
    unsigned char d[32];
    sha256(data, len, d);
    return to_hex(d, sizeof d);
}

std::string to_hex(const unsigned char* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; i++) {
        // High nibble first, then low, so 0xA7 becomes "a7" and n bytes always give 2 * n
        // characters.
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    return s;
}

bool equal_const_time(const unsigned char* a, const unsigned char* b, size_t n)
{
    return CRYPTO_memcmp(a, b, n) == 0;
}

static std::string openssl_error(const char* what)
{
    std::string s = what;
    // Only the first queued error is reported; ERR_clear_error then drops the rest, so a later
    // failure does not report this one's leftovers.
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        s += ": ";
        s += buf;
    }
    ERR_clear_error();
    return s;
}

// The public point of a P-256 key as X||Y hex; false when the key is not one.
static bool public_point_hex(EVP_PKEY* key, std::string* out)
{
    char group[64] = "";
    size_t glen = 0;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &glen) != 1 ||
        strcmp(group, "prime256v1") != 0)
        return false;
    // An uncompressed point: the byte 4, then X and Y of 32 bytes each; any other length or
    // leading byte is refused.
    unsigned char pt[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pt, sizeof pt,
                                        &len) != 1 ||
        len != 65 || pt[0] != 4)
        return false;
    *out = to_hex(pt + 1, 64);
    return true;
}

bool ec_keygen(const char* key_path, std::string* public_hex, std::string* err)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) {
        *err = openssl_error("key generation failed");
        return false;
    }
    bool ok = false;
    if (!public_point_hex(key, public_hex)) {
        *err = "key generation gave no P-256 point";
    } else {
        // O_EXCL refuses a path that already exists, so an existing key is never overwritten; 0600
        // applies at creation, subject to the umask.
        int fd = open(key_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            *err = std::string("cannot create ") + key_path + ": " + strerror(errno);
        } else {
            FILE* f = fdopen(fd, "w");
            if (f == nullptr) {
                close(fd);
                *err = std::string("cannot write ") + key_path;
            } else {
                ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
                // fclose runs even when the PEM write failed, and its result counts because
                // buffered bytes reach the file only when it flushes.
                ok = (fclose(f) == 0) && ok;
                if (!ok) {
                    *err = openssl_error("cannot write the key");
                    // A key file that was not written completely is removed.
                    unlink(key_path);
                }
            }
        }
    }
    EVP_PKEY_free(key);
    return ok;
}

struct EcKey {
    EVP_PKEY* pkey = nullptr;
};

EcKey* ec_key_load(const char* key_path, std::string* public_hex, std::string* err)
{
    FILE* f = fopen(key_path, "r");
    if (f == nullptr) {
        *err = std::string("cannot open key ") + key_path + ": " + strerror(errno);
        return nullptr;
    }
    // No pass-phrase callback is given, so an encrypted key falls back to OpenSSL's default
    // prompt.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (key == nullptr) {
        *err = openssl_error("cannot read the private key");
        return nullptr;
    }
    if (!public_point_hex(key, public_hex)) {
        *err = "the key is not an ECDSA P-256 key";
        EVP_PKEY_free(key);
        return nullptr;
    }
    EcKey* k = new EcKey;
    k->pkey = key;
    return k;
}

void ec_key_free(EcKey* key)
{
    if (key == nullptr)
        return;
    EVP_PKEY_free(key->pkey);
    delete key;
}

bool ec_sign_with(EcKey* key, const std::string& text, std::string* signature_hex, std::string* err)
{
    bool ok = false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A DER-encoded P-256 signature is at most 72 bytes; der_len goes in as the room and comes
    // back as the length written.
    unsigned char der[128];
    size_t der_len = sizeof der;
    if (md == nullptr || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key->pkey) != 1 ||
        EVP_DigestSign(md, der, &der_len, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
        *err = openssl_error("signing failed");
    } else {
        // OpenSSL writes the signature as DER; the manifest carries r||s.
        const unsigned char* p = der;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
        unsigned char rs[64];
        // Each of r and s is left-padded with zeros to 32 bytes, so an r of 31 bytes still fills
        // its half of the 64.
        if (sig != nullptr && BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32) {
            *signature_hex = to_hex(rs, sizeof rs);
            ok = true;
        } else {
            *err = "cannot convert the signature";
        }
        ECDSA_SIG_free(sig);
    }
    EVP_MD_CTX_free(md);
    return ok;
}
