// The console's accounts and how one signs in: sessions (cookie and CSRF
// token), the sign-in limits, TOTP, API tokens, the accounts and tokens
// endpoints and the settings. The router asks console_authenticate who is
// calling before any handler runs.
#pragma once

#include "console.h"

// A session ends after this long without a request, and this long after
// it began whatever happens.
const long long kSessionIdleSeconds = 30 * 60;
const long long kSessionMaxSeconds = 12 * 60 * 60;

// Who sent a request, as the router needs it.
struct ConsoleAuth {
    Caller caller;
    bool cookie = false;     // signed in with the session cookie (CSRF applies)
    bool enrol_only = false; // the session may only enrol TOTP
    std::string csrf;        // the session's CSRF token
};

// Reads the bearer token or the session cookie of `req`. false with the
// answer in *refusal (401, or 5xx when the database failed) when neither
// names a live session or token. A session's last use is recorded (at
// most once a minute), as is a token's.
bool console_authenticate(Store* s, const ConsoleRequest& req, ConsoleAuth* out,
                          ConsoleAnswer* refusal);

// POST /api/v1/session: the one endpoint open to anyone.
ConsoleAnswer console_sign_in(Store* s, const ConsoleRequest& req);

// The routes of accounts, sessions, TOTP, tokens and settings.
extern const ConsoleRoute kAuthRoutes[];
extern const size_t kAuthRouteCount;

// Whether a session that may only enrol TOTP may call this route.
bool console_enrol_route(const char* method, const char* pattern);
