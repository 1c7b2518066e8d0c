// Address text: whatever the bytes, an accepted address is written back in
// a form of plain address characters (nothing that could end a netsh
// argument) that reads back as itself, and the refusal rules read it too:
// no block is ever made of the fleet server's own address.
#include "guard/firewall.h"
#include "guard/limits.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    char out[TG_FW_ADDRESS_SIZE];
    if (!fw_canonical_address(text.c_str(), out, sizeof(out))) {
        if (out[0] != '\0')
            __builtin_trap();
        return 0;
    }
    size_t n = strlen(out);
    if (n == 0 || strspn(out, "0123456789abcdef.:/") != n)
        __builtin_trap();
    char again[TG_FW_ADDRESS_SIZE];
    if (!fw_canonical_address(out, again, sizeof(again)) || strcmp(out, again) != 0)
        __builtin_trap();
    fw_block_refusal(out, {});
    if (fw_block_refusal(out, {out}) == nullptr)
        __builtin_trap();
    return 0;
}
