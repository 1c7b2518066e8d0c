// What the console's accounts and API tokens are made of, apart from where
// they are kept: the rules for names, groups and passwords, the password
// hash (Argon2id through libsodium), time-based one-time codes (RFC 6238:
// HMAC-SHA-1, 6 digits, 30-second steps), recovery codes and random
// credentials. Used by the console's endpoints and the admin command line.
#pragma once

#include <string>
#include <vector>

// Account and token names: 1 to 64 of [A-Za-z0-9._-], starting with a
// letter or digit.
bool account_name_ok(const std::string& name);

// A group an account or token may be limited to: 1 to 63 bytes, no control
// characters and no comma (the command line separates groups with commas).
bool account_group_ok(const std::string& group);

// "a,b" into {"a","b"}; false when a part is not a valid group or there are
// more than 64. "" is no groups (unlimited).
bool account_groups_parse(const std::string& text, std::vector<std::string>* out);
std::string account_groups_text(const std::vector<std::string>& groups);

// Passwords: 10 to 256 bytes.
const size_t kPasswordMin = 10;
const size_t kPasswordMax = 256;
// "" when `password` may be used, else why not.
std::string password_refusal(const std::string& password);

// Argon2id in libsodium's string form; "" when out of memory.
std::string password_hash(const std::string& password);
// Whether `password` matches `hash` (an empty or broken hash matches
// nothing). Takes the same time whether `hash` is a real account's or
// password_dummy_hash().
bool password_check(const std::string& hash, const std::string& password);
// A hash of a random password, made once, for the sign-in of a name that
// has no account: the refusal takes as long as a wrong password.
const std::string& password_dummy_hash();

// RFC 4648 base32 without padding (upper case).
std::string base32_encode(const unsigned char* data, size_t n);
// Upper or lower case, spaces ignored; false on any other character.
bool base32_decode(const std::string& text, std::string* out);

// A new TOTP secret (20 random bytes) in base32; "" on failure.
std::string totp_new_secret();
// The code of `step` (time / 30) for a base32 secret; "" when it is not one.
std::string totp_code(const std::string& secret_b32, long long step);
// The step whose code `code` is, among the step of `now` and the one
// before and after, and later than `last_step` (a code is taken once);
// 0 when none.
long long totp_match(const std::string& secret_b32, const std::string& code, long long now,
                     long long last_step);
// otpauth://totp/... for an authenticator app.
std::string totp_uri(const std::string& account, const std::string& secret_b32);

// Ten new recovery codes ("xxxx-xxxx-xxxx-xxxx"); empty on failure.
std::vector<std::string> recovery_codes_new();
// The form a recovery code is hashed in: lower case, without '-' and spaces.
std::string recovery_code_normal(const std::string& code);

// A new API token: "tgk_" and 64 hex digits; "" on failure.
std::string api_token_new();
// A new session token: 64 hex digits; "" on failure.
std::string session_token_new();
