// Fleet client, pure half: constants and the URL rule shared by the agent's
// shell and a fleet server.
#pragma once

#include <cstddef>
#include <string>

// A URL split by cloud_parse_url.
struct ParsedUrl {
    char host[256];  // 1 to 255 characters
    char path[1024]; // path and query, begins with "/"; a longer one is cut to 1023
    int secure;      // 1 for https://, 0 for http://
    int port;        // 443 or 80 by default, or the explicit port (1 to 65535)
};

// Splits `url`: "https://" or "http://" (case-sensitive), the host, an
// optional ":port" before the first "/", then the path ("/" when there is
// none). A colon after the first "/" belongs to the path. Returns 1, or 0
// when the URL is rejected (another scheme, an empty or longer than 255
// characters host, a port outside 1 to 65535); *out is zeroed first and
// stays zeroed on rejection.
// A host holding "@" (user information: "http://user@host/" would send a
// request for a host named "user@host"), "[" or "]" is rejected as well:
// bracketed IPv6 literals ("http://[::1]:8080/") are not accepted; a fleet
// server on IPv6 is reached by a host name.
int cloud_parse_url(const char* url, ParsedUrl* out);

// Whether `url` can serve as the server URL: cloud_parse_url accepts it and
// it holds no control character (below 0x20, or 0x7F). Every request URL is
// this one with a path joined, so a URL refused here would never work.
int cloud_url_acceptable(const char* url);

// What a refused server URL is told, wherever one is typed.
#define TG_SERVER_URL_REFUSED_TEXT                                                                 \
    "Not a server URL: it must begin with http:// or https:// and name a host (and a port from "   \
    "1 to 65535, if any), in at most 511 characters with no control characters."

// The one rule for a server URL someone typed (--set-server, the console
// setup's answer, the setup window's field): the text up to its first line
// end, without the blanks before it and the "/" and blanks after it, is what
// is stored. True with *url set to it when it is empty (standalone) or
// cloud_url_acceptable and at most TG_SERVER_URL_SIZE - 1 characters (a
// longer one is refused, never cut to another URL); false with *url empty
// otherwise.
bool cloud_server_url_read(const char* typed, std::string* url);

// Whether `host` is an IPv4 address in dotted decimal (four numbers 0-255).
bool cloud_host_is_ipv4(const char* host);

// Joins `path_or_url` to `server_url` into out (cut to `size`): a value that
// begins with "http://" or "https://" is taken as it stands; any other is
// server URL, "/" unless the value begins with "/", then the value.
void cloud_join_url(const char* server_url, const char* path_or_url, char* out, size_t size);

// Appends `value` to *out percent-encoded for a query: letters, digits and
// "-._~" as they stand, every other byte as %XX (upper-case hex).
void cloud_percent_encode_append(std::string* out, const char* value);
