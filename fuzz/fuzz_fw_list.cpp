// The stored list of blocked addresses: any bytes read as at most 128
// canonical addresses, once each, and the list written back reads the same.
#include "guard/firewall.h"
#include "guard/limits.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> list = fw_list_parse(reinterpret_cast<const char*>(data), size);
    if (list.size() > TG_FW_MAX_BLOCKED)
        __builtin_trap();
    for (size_t i = 0; i < list.size(); i++) {
        char canon[TG_FW_ADDRESS_SIZE];
        if (!fw_canonical_address(list[i].c_str(), canon, sizeof(canon)) || list[i] != canon)
            __builtin_trap();
        for (size_t j = 0; j < i; j++)
            if (list[j] == list[i])
                __builtin_trap();
    }
    std::string text = fw_list_format(list);
    if (fw_list_parse(text.data(), text.size()) != list)
        __builtin_trap();
    return 0;
}
