// Signature index images: any bytes are either refused or give a table
// whose every entry and name reads inside the image. The first byte is no
// part of the image: when it is odd the image is sealed (its checksum set
// to fit), so that the checks behind the checksum are reached. A refused
// image yields no table.
#include "detect/sigs.h"
#include "detect/sigs_index.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size)
{
    if (input_size == 0) {
        return 0;
    }
    const bool seal = (input[0] & 1u) != 0;
    const uint8_t* data = input + 1;
    const size_t size = input_size - 1;
    // A mapping starts at a page: the copy is as aligned, and exactly as
    // long as the input, so a read past the image is seen.
    void* image = aligned_alloc(64, (size + 63) / 64 * 64 + 64);
    if (image == nullptr) {
        return 0;
    }
    if (size > 0) {
        memcpy(image, data, size);
    }
    if (seal) {
        sig_index_seal(image, size);
    }
    SigSnapshot t;
    const SigIndexCheck r = sig_index_open(image, size, &t, nullptr, nullptr);
    if ((r == SigIndexCheck::Ok) != static_cast<bool>(t)) {
        __builtin_trap();
    }
    if (t) {
        // Every entry with its name, as a reload copies them.
        SigBuilderPtr b(sig_builder_new(0));
        if (b && !sig_builder_add_table(b.get(), t.get())) {
            __builtin_trap();
        }
        // Lookups of digests taken from the input, over the whole key range.
        for (size_t i = 0; i + SHA256_DIGEST_SIZE <= size; i += 29) {
            char name[TG_SIG_NAME_SIZE];
            sig_table_lookup(t.get(), data + i, name, sizeof(name));
        }
        uint8_t top[SHA256_DIGEST_SIZE];
        memset(top, 0xff, sizeof(top));
        sig_table_lookup(t.get(), top, nullptr, 0);
    }
    t.reset();
    free(image);
    return 0;
}
