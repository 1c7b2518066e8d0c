// Threat-feed text: reading the "domains" and "ips" arrays out of any bytes
// stays in bounds and keeps to the limits.
#include "guard/feed.h"
#include "guard/limits.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> domains, ips;
    bool ok = feed_read(reinterpret_cast<const char*>(data), size, &domains, &ips);
    if (!ok && (!domains.empty() || !ips.empty()))
        __builtin_trap();
    if (domains.size() > TG_FEED_MAX_ENTRIES || ips.size() > TG_FEED_MAX_ENTRIES)
        __builtin_trap();
    for (const std::vector<std::string>* list : {&domains, &ips})
        for (const std::string& s : *list)
            if (s.empty() || s.size() > TG_FEED_ENTRY_MAX)
                __builtin_trap();
    return 0;
}
