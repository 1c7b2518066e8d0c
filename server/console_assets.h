// The console's pages, embedded at build time (tools/embed-assets.py makes
// console_assets_data.cpp from the web/ bundle): "/" and "/index.html" give
// the page, "/assets/<name>" the bundle's files, whose names carry a hash of
// their content and so are cached for long. Only the exact names of the
// table answer; a gzip copy is sent to a browser that accepts it. The
// router adds the security headers every answer carries (the policy allows
// only scripts and styles of the same origin: nothing inline).
#pragma once

#include "console.h"

#include <cstddef>
#include <string>

struct ConsoleAsset {
    const char* path;         // "/index.html", "/assets/app-HASH.js"
    const char* content_type; // with its charset for text
    const unsigned char* plain;
    size_t plain_size;
    const unsigned char* gzip; // the same bytes, gzipped at build time
    size_t gzip_size;
};

// The generated table.
extern const ConsoleAsset kConsoleAssets[];
extern const size_t kConsoleAssetCount;

// Whether an Accept-Encoding header value lets the answer be gzipped
// ("gzip" or "*" with a quality above 0, and gzip not refused by q=0).
bool accepts_gzip(const std::string& accept_encoding);

// Answers a GET or HEAD of the console's page or one of its files into *out;
// false when `req` names none of them (the caller answers 404 or routes it
// elsewhere).
bool console_asset(const ConsoleRequest& req, ConsoleAnswer* out);
