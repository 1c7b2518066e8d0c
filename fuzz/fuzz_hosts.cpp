// Hosts text: cutting the agent's section out of any bytes and writing it
// anew must stay in bounds, leave exactly one section, and settle: from the
// second write on, writing again gives the same text.
#include "guard/hosts.h"

#include <cstdint>
#include <string>
#include <vector>

static size_t count(const std::string& text, const char* marker)
{
    size_t n = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        if (at == 0 || text[at - 1] == '\n')
            n++;
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string cut = hosts_cut_section(text);
    if (hosts_has_section(cut) || cut.size() > text.size())
        __builtin_trap();
    if (!hosts_has_section(text) && cut != text)
        __builtin_trap();
    // Domains from the text's own lines, so that some look like the agent's.
    std::vector<std::string> domains;
    size_t start = 0;
    for (size_t i = 0; i < text.size() && domains.size() < 8; i++)
        if (text[i] == '\n') {
            domains.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    std::string once = hosts_with_section(text, domains);
    if (count(once, TG_HOSTS_BEGIN) != 1)
        __builtin_trap();
    std::string twice = hosts_with_section(once, domains);
    if (count(twice, TG_HOSTS_BEGIN) != 1 || hosts_with_section(twice, domains) != twice)
        __builtin_trap();
    return 0;
}
