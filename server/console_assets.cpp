/*
 * Answers GET and HEAD requests for the console's embedded files from the generated asset table.
 * find_asset maps a request path to a table entry by exact name, with "/" standing for the page.
 * accepts_gzip, helped by quality_above_zero, reads the Accept-Encoding header to decide whether
 * the gzip copy may be sent. console_asset then builds the answer: content type, body, encoding,
 * Vary and a cache policy that differs between the page and the bundle files.
 */
#include "console_assets.h"

#include <cctype>
#include <cstring>

// Trims spaces and tabs from both ends of s[from, to) and lower-cases the rest.
static std::string lower_trimmed(const std::string& s, size_t from, size_t to)
{
    while (from < to && (s[from] == ' ' || s[from] == '\t'))
        from++;
    while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t'))
        to--;
    std::string out = s.substr(from, to - from);
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The quality a coding's parameters give it: 1 unless "q=" says less; a
// value that is no number counts as 0 (refused).
static bool quality_above_zero(const std::string& params)
{
    size_t at = 0;
    while (at < params.size()) {
        size_t end = params.find(';', at);
        if (end == std::string::npos)
            end = params.size();
        std::string p = lower_trimmed(params, at, end);
        size_t eq = p.find('=');
        if (eq != std::string::npos && lower_trimmed(p, 0, eq) == "q") {
            std::string v = lower_trimmed(p, eq + 1, p.size());
            if (v.empty() || !(isdigit(static_cast<unsigned char>(v[0]))))
                return false;
            for (char c : v) {
                if (c >= '1' && c <= '9')
                    return true;
            }
            return false;
        }
        at = end + 1;
    }
    return true;
}

bool accepts_gzip(const std::string& accept_encoding)
{
    // Later entries for the same name overwrite earlier ones. For example, "gzip;q=0, *" sets gzip
    // = 0 and any = 1, and the result is false because gzip itself was refused.
    int gzip = -1, any = -1; // -1: not named, 0: refused, 1: accepted
    size_t at = 0;
    // The `<=` lets an empty header run once, with an empty name that matches nothing. After the
    // last element, `at` becomes size + 1 and the loop ends.
    while (at <= accept_encoding.size()) {
        size_t end = accept_encoding.find(',', at);
        if (end == std::string::npos)
            end = accept_encoding.size();
        size_t semi = accept_encoding.find(';', at);
        size_t name_end = semi < end ? semi : end;
        std::string name = lower_trimmed(accept_encoding, at, name_end);
        bool ok = quality_above_zero(semi < end ? accept_encoding.substr(semi + 1, end - semi - 1)
                                                : std::string());
        if (name == "gzip" || name == "x-gzip")
            gzip = ok ? 1 : 0;
        else if (name == "*")
            any = ok ? 1 : 0;
        at = end + 1;
    }
    return gzip == 1 || (gzip == -1 && any == 1);
}

static const ConsoleAsset* find_asset(const std::string& path)
{
    // "/" is served as "/index.html". Any other path must equal a table entry exactly, with no
    // directory lookup or normalization.
    std::string name = path == "/" ? std::string("/index.html") : path;
    for (size_t i = 0; i < kConsoleAssetCount; i++) {
        if (name == kConsoleAssets[i].path)
            return &kConsoleAssets[i];
    }
    return nullptr;
}

bool console_asset(const ConsoleRequest& req, ConsoleAnswer* out)
{
    if (req.method != "GET" && req.method != "HEAD")
        return false;
    const ConsoleAsset* a = find_asset(req.path);
    if (a == nullptr)
        return false;
    // Marks the page, which gets a no-cache policy, apart from the hashed bundle files.
    bool page = strcmp(a->path, "/index.html") == 0;
    // The gzip copy is used only when it is actually smaller and the client accepts gzip.
    bool packed = a->gzip_size < a->plain_size && accepts_gzip(req.accept_encoding);
    ConsoleAnswer ans;
    ans.status = 200;
    ans.content_type = a->content_type;
    if (packed)
        ans.body.assign(reinterpret_cast<const char*>(a->gzip), a->gzip_size);
    else
        ans.body.assign(reinterpret_cast<const char*>(a->plain), a->plain_size);
    if (packed)
        ans.headers.emplace_back("Content-Encoding", "gzip");
    ans.headers.emplace_back("Vary", "Accept-Encoding");
    // The page names the current bundle: asked again every time. The
    // bundle's names change with their content.
    ans.headers.emplace_back("Cache-Control",
                             page ? "no-cache" : "public, max-age=31536000, immutable");
    *out = std::move(ans);
    return true;
}
