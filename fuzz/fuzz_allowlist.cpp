// Allow-list files: parsed, formatted and parsed again.
#include "detect/allowlist.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const AllowList l = allow_parse(text, size);
    if (l.entries.size() > TG_ALLOW_MAX_ENTRIES)
        abort();
    for (size_t i = 0; i < l.entries.size(); i++) {
        const AllowEntry& e = l.entries[i];
        if (e.expires < 0 || e.note.size() > TG_ALLOW_LINE_MAX || allow_is_eicar(e.digest))
            abort();
        if (i > 0 && memcmp(l.entries[i - 1].digest, e.digest, SHA256_DIGEST_SIZE) >= 0)
            abort(); // sorted, one entry per digest
        if (allow_find(l, e.digest) != &e)
            abort();
    }
    // What is written reads back as the same list.
    const std::string out = allow_format(l);
    const AllowList back = allow_parse(out.data(), out.size());
    if (back.entries.size() != l.entries.size() || allow_format(back) != out)
        abort();
    // A note taken from the input stays on its line.
    AllowList one;
    const std::string note(text, size);
    uint8_t d[SHA256_DIGEST_SIZE] = {1};
    if (!allow_put(&one, d, 0, note.c_str()))
        abort();
    const std::string line = allow_format(one);
    if (allow_parse(line.data(), line.size()).entries.size() != 1)
        abort();
    (void)allow_terminal_text(note);
    return 0;
}
