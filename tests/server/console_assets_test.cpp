// The console's embedded pages: which paths answer, with what type, cache
// and encoding, and that the gzip copy holds the same bytes.
#include "console_assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

// Returns the value of the first header whose name equals name exactly, with case mattering, or an
// empty string when there is none. A missing header and an empty one therefore compare the same
// here.
static std::string header(const ConsoleAnswer& a, const char* name)
{
    for (const auto& h : a.headers) {
        if (h.first == name)
            return h.second;
    }
    return "";
}

// Returns the first embedded asset whose path starts with "/assets/" and ends with ext, so the
// tests need not know the hashed names. The check n > e stops a path that is only the extension
// from matching. Returns null when nothing matches, which TheBundleIsThere asserts before any
// dereference.
static const ConsoleAsset* asset_ending(const char* ext)
{
    for (size_t i = 0; i < kConsoleAssetCount; i++) {
        const char* p = kConsoleAssets[i].path;
        size_t n = strlen(p), e = strlen(ext);
        if (strncmp(p, "/assets/", 8) == 0 && n > e && strcmp(p + n - e, ext) == 0)
            return &kConsoleAssets[i];
    }
    return nullptr;
}

// Inflates a whole gzip stream. The value 16 + MAX_WBITS makes zlib expect a gzip header and
// trailer rather than a bare zlib stream. Each round refills the 64 KiB buffer and appends what
// inflate wrote, and the loop ends on any result other than Z_OK. The check for Z_STREAM_END fails
// the test on truncated or corrupt input instead of silently returning a short string.
static std::string gunzip(const std::string& in)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

// Builds a GET request for path. An empty encoding stands for a browser that sent no
// Accept-Encoding at all.
static ConsoleRequest get(const std::string& path, const std::string& encoding = "")
{
    ConsoleRequest r;
    r.method = "GET";
    r.path = path;
    r.accept_encoding = encoding;
    return r;
}

TEST(ConsoleAssets, TheBundleIsThere)
{
    ASSERT_NE(asset_ending(".js"), nullptr);
    ASSERT_NE(asset_ending(".css"), nullptr);
    ConsoleAnswer a;
    ASSERT_TRUE(console_asset(get("/"), &a));
    // The page names the bundle's hashed files and carries no inline script.
    EXPECT_NE(a.body.find(asset_ending(".js")->path), std::string::npos);
    EXPECT_NE(a.body.find(asset_ending(".css")->path), std::string::npos);
    EXPECT_EQ(a.body.find("<script>"), std::string::npos);
    EXPECT_EQ(a.body.find("style="), std::string::npos);
}

TEST(ConsoleAssets, OnlyExactNamesAnswer)
{
    std::string js = asset_ending(".js")->path;
    // Each case pairs a method and path with whether it must be served. The strings built with an
    // explicit length keep an embedded NUL, so a lookup that stopped at the terminator would
    // wrongly match "/index.html" or the script. js.substr(8) is the bare file name after
    // "/assets/".
    struct Case {
        std::string method, path;
        bool found;
        const char* type; // when found
    } cases[] = {
        {"GET", "/", true, "text/html; charset=utf-8"},
        {"GET", "/index.html", true, "text/html; charset=utf-8"},
        {"HEAD", "/index.html", true, "text/html; charset=utf-8"},
        {"GET", js, true, "text/javascript; charset=utf-8"},
        {"GET", asset_ending(".css")->path, true, "text/css; charset=utf-8"},
        {"POST", "/", false, nullptr},
        {"DELETE", js, false, nullptr},
        {"GET", "", false, nullptr},
        {"GET", "//", false, nullptr},
        {"GET", "/index.htm", false, nullptr},
        {"GET", "/INDEX.HTML", false, nullptr},
        {"GET", "/index.html/", false, nullptr},
        {"GET", "/assets/", false, nullptr},
        {"GET", "/assets", false, nullptr},
        {"GET", "/assets/../index.html", false, nullptr},
        {"GET", "/assets/./" + js.substr(8), false, nullptr},
        {"GET", "/assets//" + js.substr(8), false, nullptr},
        {"GET", js + "/", false, nullptr},
        {"GET", js + ".map", false, nullptr},
        {"GET", js.substr(7), false, nullptr}, // the name without /assets
        {"GET", std::string("/index.html\0x", 13), false, nullptr},
        {"GET", js + std::string("\0", 1), false, nullptr},
        {"GET", "/api/v1/me", false, nullptr},
    };
    for (const Case& c : cases) {
        ConsoleRequest r = get(c.path);
        r.method = c.method;
        ConsoleAnswer a;
        // Presetting 999 shows whether console_asset touched the answer. A served path must
        // overwrite it with 200, and a refused one must leave it as it was.
        a.status = 999;
        EXPECT_EQ(console_asset(r, &a), c.found) << c.method << " " << c.path;
        if (c.found) {
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.content_type, c.type) << c.path;
        } else {
            EXPECT_EQ(a.status, 999) << "an unknown path left the answer alone: " << c.path;
        }
    }
}

TEST(ConsoleAssets, Caching)
{
    ConsoleAnswer page, js;
    ASSERT_TRUE(console_asset(get("/index.html"), &page));
    ASSERT_TRUE(console_asset(get(asset_ending(".js")->path), &js));
    // The page must be revalidated on each load, while the hashed script may be kept by the
    // browser without asking again.
    EXPECT_EQ(header(page, "Cache-Control"), "no-cache");
    EXPECT_NE(header(js, "Cache-Control").find("immutable"), std::string::npos);
    EXPECT_NE(header(js, "Cache-Control").find("max-age=31536000"), std::string::npos);
}

TEST(ConsoleAssets, GzipWhenTheBrowserTakesIt)
{
    struct Case {
        const char* accept;
        bool gzip;
    } cases[] = {
        {"", false},
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.8", true},
        {"deflate, br", false},
        {"identity", false},
        {"gzip;q=0", false},
        {"gzip ; q=0.000", false},
        {"gzip;q=0.001", true},
        {"gzip;q=abc", false},
        {"gzip;level=1;q=0", false},
        {"gzip;qs=0", true},
        {"*", true},
        {"*;q=0", false},
        {"*, gzip;q=0", false},
        {"gzip;q=0, *", false},
        {"gzipx", false},
        {"xgzip, identity", false},
        {",,, gzip ,", true},
    };
    // Matching is case-insensitive and x-gzip counts. A q of zero in any spelling refuses, and so
    // does an unparsable q. Parameters other than q are ignored, and "*" stands for gzip unless
    // gzip itself is refused, in either order. Names must match whole, so "gzipx" and "xgzip" do
    // not count.
    for (const Case& c : cases)
        EXPECT_EQ(accepts_gzip(c.accept), c.gzip) << c.accept;

    const ConsoleAsset* js = asset_ending(".js");
    std::string plain(reinterpret_cast<const char*>(js->plain), js->plain_size);
    ConsoleAnswer packed, unpacked;
    // The same asset is asked for with and without gzip. The packed answer must be smaller and
    // carry Vary: Accept-Encoding so caches keep the two apart. It must also inflate back to
    // exactly the plain bytes that the identity answer returns unchanged.
    ASSERT_TRUE(console_asset(get(js->path, "gzip, deflate"), &packed));
    ASSERT_TRUE(console_asset(get(js->path, "identity"), &unpacked));
    EXPECT_EQ(header(packed, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(unpacked, "Content-Encoding"), "");
    EXPECT_EQ(header(packed, "Vary"), "Accept-Encoding");
    EXPECT_LT(packed.body.size(), unpacked.body.size());
    EXPECT_EQ(unpacked.body, plain);
    EXPECT_EQ(gunzip(packed.body), plain);
}
