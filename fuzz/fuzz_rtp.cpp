// The guards' decisions. Input: lines; the first two are a trusted folder
// and an untrusted subfolder, the rest paths, each checked against them;
// the bytes are also read as tick counts for the ransomware window and as
// candidates for the suspect.
#include "guard/rtp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static bool separator_after(const std::string& path, const std::string& folder)
{
    size_t n = folder.size();
    while (n > 0 && (folder[n - 1] == '\\' || folder[n - 1] == '/'))
        n--;
    return path.size() == n || path[n] == '\\' || path[n] == '/';
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    input = input.substr(0, strlen(input.c_str())); // C strings end at a NUL
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= input.size() && lines.size() < 64) {
        size_t nl = input.find('\n', at);
        if (nl == std::string::npos)
            nl = input.size();
        lines.push_back(input.substr(at, nl - at));
        at = nl + 1;
    }
    while (lines.size() < 2)
        lines.emplace_back();

    RtpTrust t = {};
    t.trusted[0] = lines[0].c_str();
    t.trusted_count = 1;
    t.untrusted[0] = lines[1].c_str();
    t.untrusted_count = 1;
    for (size_t i = 2; i < lines.size(); i++) {
        const std::string& p = lines[i];
        bool trusted = rtp_path_trusted(p.c_str(), t);
        // A path that merely begins with the folder's letters, with no
        // separator after them, is never trusted for that reason alone.
        if (trusted && p.compare(0, lines[0].size(), lines[0]) == 0 && lines[0].size() > 0 &&
            p.find("..") == std::string::npos && p.find("\\.") == std::string::npos &&
            p.find("/.") == std::string::npos && !separator_after(p, lines[0]))
            abort();
    }

    static RtpWindow w;
    w.count = 0;
    uint32_t now = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        now += static_cast<uint32_t>(data[i] | (data[i + 1] << 8)) * 37u;
        int n = rtp_window_add(&w, now);
        if (n < 1 || n > TG_RTP_WINDOW_MAX || w.ticks[n - 1] != now)
            abort();
        for (int k = 0; k < n; k++)
            if (now - w.ticks[k] > TG_RTP_WINDOW_MS)
                abort();
    }

    std::vector<RtpCandidate> c;
    for (size_t i = 0; i + 8 < size && c.size() < 256; i += 9) {
        uint64_t v = 0;
        memcpy(&v, data + i, 8);
        c.push_back(RtpCandidate{v, (data[i + 8] & 1) != 0, (data[i + 8] & 2) != 0});
    }
    const uint64_t when = 1ULL << 60;
    int s = rtp_pick_suspect(c.data(), static_cast<int>(c.size()), when);
    if (s >= 0 && (!c[s].path_read || c[s].trusted))
        abort();
    return 0;
}
