/*
 * Checks account names, group lists and password lengths, and makes the credentials the console
 * hands out: libsodium password hashes, base32 TOTP secrets and their six-digit codes, recovery
 * codes, and hex API and session tokens. A TOTP secret is base32-encoded when it is made and
 * decoded again on every totp_code call. totp_match calls totp_code for three neighbouring steps.
 * Libsodium is set up lazily through sodium_ready before each hash or check.
 */
#include "accounts.h"

#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>

bool account_name_ok(const std::string& name)
{
    // The first character is tested on its own because the loop below also lets '.', '_' and '-'
    // through, and these may not start a name.
    if (name.empty() || name.size() > 64 || !isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (unsigned char c : name) {
        if (!(isalnum(c) || c == '.' || c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool account_group_ok(const std::string& group)
{
    if (group.empty() || group.size() > 63)
        return false;
    for (unsigned char c : group) {
        if (c < 0x20 || c == 0x7f || c == ',')
            return false;
    }
    return true;
}

bool account_groups_parse(const std::string& text, std::vector<std::string>* out)
{
    // After a false return, out holds the groups read before the part that failed.
    out->clear();
    if (text.empty())
        return true;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // When no comma is left, the length passed is npos, which substr reads as "to the end".
        // Empty parts, as in "a,,b" or "a,", fail account_group_ok. The size test refuses a 65th
        // group, so at most 64 are kept.
        std::string g = text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (!account_group_ok(g) || out->size() >= 64)
            return false;
        out->push_back(g);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

std::string account_groups_text(const std::vector<std::string>& groups)
{
    std::string out;
    for (const std::string& g : groups)
        out += (out.empty() ? "" : ",") + g;
    return out;
}

std::string password_refusal(const std::string& password)
{
    if (password.size() < kPasswordMin)
        return "a password is at least 10 characters";
    if (password.size() > kPasswordMax)
        return "a password is at most 256 characters";
    return "";
}

// libsodium wants sodium_init once before use; it is safe to call again.
static bool sodium_ready()
{
    // Function-local static: sodium_init runs on the first call only and its result is kept, so a
    // failed init is never retried.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::string password_hash(const std::string& password)
{
    char out[crypto_pwhash_STRBYTES];
    if (!sodium_ready() ||
        crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return "";
    return out;
}

bool password_check(const std::string& hash, const std::string& password)
{
    // Output of password_hash fits in crypto_pwhash_STRBYTES with its terminating NUL, so a longer
    // string cannot be one. The verifier then gets a terminated string of that bounded size.
    if (!sodium_ready() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES)
        return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& password_dummy_hash()
{
    static const std::string hash = password_hash(random_hex(16));
    return hash;
}

static const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string base32_encode(const unsigned char* data, size_t n)
{
    std::string out;
    // Bits not yet written sit in the low `bits` bits of buffer. Each byte adds 8, and every full
    // 5 leave as one character, so at most 4 stay behind. Example: the single byte 0xFF gives
    // index 31, '7', and 3 bits remain.
    unsigned buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < n; i++) {
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5) {
            out += kBase32[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Left-over bits are padded on the right with zeros. For 0xFF the 3 remaining bits 111 become
    // 11100, index 28, so the output is "74". No '=' padding is added.
    if (bits > 0)
        out += kBase32[(buffer << (5 - bits)) & 31];
    return out;
}

bool base32_decode(const std::string& text, std::string* out)
{
    out->clear();
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == ' ')
            continue;
        // Lower case is raised by the ASCII offset of 32. strchr would match the string's own
        // terminator for '\0', so that byte is refused explicitly.
        char u = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        const char* p = u != '\0' ? strchr(kBase32, u) : nullptr;
        if (p == nullptr)
            return false;
        buffer = (buffer << 5) | static_cast<unsigned>(p - kBase32);
        bits += 5;
        // Each character adds 5 bits, and a byte is emitted once 8 have been collected. Fewer than
        // 8 bits left at the end are dropped, which matches the zero padding that base32_encode
        // adds.
        if (bits >= 8) {
            out->push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    return true;
}

std::string totp_new_secret()
{
    unsigned char key[20];
    if (!random_bytes(key, sizeof key))
        return "";
    return base32_encode(key, sizeof key);
}

std::string totp_code(const std::string& secret_b32, long long step)
{
    std::string key;
    if (!base32_decode(secret_b32, &key) || key.empty())
        return "";
    unsigned char msg[8];
    // The step goes into the HMAC as an 8-byte big-endian counter, most significant byte first.
    for (int i = 7; i >= 0; i--) {
        msg[i] = static_cast<unsigned char>(step & 0xff);
        step >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len) ==
            nullptr ||
        len < 20)
        return "";
    // Dynamic truncation: the low 4 bits of the last MAC byte pick an offset from 0 to 15, and
    // because at least 20 bytes are required, off+3 stays inside. The top bit of the first byte is
    // masked off, giving a 31-bit number. Its last six decimal digits, zero-padded, are the code.
    int off = mac[len - 1] & 0x0f;
    unsigned long bin = (static_cast<unsigned long>(mac[off] & 0x7f) << 24) |
                        (static_cast<unsigned long>(mac[off + 1]) << 16) |
                        (static_cast<unsigned long>(mac[off + 2]) << 8) | mac[off + 3];
    char out[8];
    snprintf(out, sizeof out, "%06lu", bin % 1000000UL);
    return out;
}

long long totp_match(const std::string& secret_b32, const std::string& code, long long now,
                     long long last_step)
{
    if (code.size() != 6)
        return 0;
    // now/30 is the current step. For now=95 the steps tried are 2, 3 and 4. found==0 keeps the
    // earliest matching step above last_step. A match at or below last_step, meaning a code
    // already taken, counts as none.
    long long step = now / 30, found = 0;
    // Every candidate is compared, so the time does not tell which matched.
    for (long long s = step - 1; s <= step + 1; s++) {
        std::string want = totp_code(secret_b32, s);
        if (want.size() == 6 &&
            equal_const_time(reinterpret_cast<const unsigned char*>(want.data()),
                             reinterpret_cast<const unsigned char*>(code.data()), 6) &&
            s > last_step && found == 0)
            found = s;
    }
    return found;
}

std::string totp_uri(const std::string& account, const std::string& secret_b32)
{
    // Account names are [A-Za-z0-9._-]: nothing to escape.
    return "otpauth://totp/Tallowguard:" + account + "?secret=" + secret_b32 +
           "&issuer=Tallowguard&algorithm=SHA1&digits=6&period=30";
}

std::vector<std::string> recovery_codes_new()
{
    std::vector<std::string> out;
    for (int i = 0; i < 10; i++) {
        unsigned char raw[10];
        if (!random_bytes(raw, sizeof raw))
            return {};
        // Ten bytes are 80 bits, exactly 16 base32 characters with no padding bits. A dash goes
        // before characters 4, 8 and 12, and every letter is lowered.
        std::string b = base32_encode(raw, sizeof raw); // 16 characters
        std::string code;
        for (size_t k = 0; k < b.size(); k++) {
            if (k > 0 && k % 4 == 0)
                code += '-';
            code += static_cast<char>(tolower(static_cast<unsigned char>(b[k])));
        }
        out.push_back(code);
    }
    return out;
}

std::string recovery_code_normal(const std::string& code)
{
    std::string out;
    for (char c : code) {
        if (c == '-' || c == ' ')
            continue;
        out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string api_token_new()
{
    std::string hex = random_hex(32);
    return hex.empty() ? "" : "tgk_" + hex;
}

std::string session_token_new()
{
    return random_hex(32);
}
