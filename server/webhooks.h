// Webhooks: JSON POSTs to the URLs an admin set, for new detections, agents
// gone stale and agents whose protection was turned off. A thread of its
// own (never a request's) reads the new events from the database, batches
// them so that a hook is called at most once an interval, signs each body
// with the hook's secret (X-Tallowguard-Signature: sha256=<hex HMAC>), and
// retries a failed call with back-off. Every call has a deadline. Of several
// servers on one database, the leader (store_lead) calls the hooks and keeps
// how far they have been told in the database, so that the next leader goes
// on from there: an event may be sent twice, none is lost.
#pragma once

#include <cstddef>
#include <string>

const size_t kWebhookUrlMax = 2048;

// An http or https URL, split for the client.
struct WebhookUrl {
    bool https = false;
    std::string host;   // a name or an address ([] taken off an IPv6 one)
    std::string port;   // "80", "443" or the one given
    std::string target; // the path and query, "/" at least
};
// Whether `url` is one a webhook may call: http or https, a host, an
// optional port, no user name or password, no fragment, no spaces or
// control characters, at most kWebhookUrlMax bytes. false with the reason.
bool webhook_url_parse(const std::string& url, WebhookUrl* out, std::string* why);

// "sha256=" and the hex HMAC-SHA256 of `body` keyed with `secret`.
std::string webhook_signature(const std::string& secret, const std::string& body);

struct WebhookOptions {
    int interval = 60;      // seconds between two calls of one hook (and the first retry)
    int timeout = 10;       // seconds one call may take in all
    int attempts = 6;       // calls of one batch before it is dropped
    size_t batch_max = 500; // events in one call
};

struct Webhooks;
// Starts the delivery thread over its own connection to the database at
// `db`; events after the stored cursor (from now when there is none) are
// delivered. NULL (said on stderr) when the database cannot be opened.
Webhooks* webhooks_start(const std::string& db, const WebhookOptions& opt);
// Stops the thread (a call under way ends at its deadline) and frees it.
void webhooks_stop(Webhooks* w);
