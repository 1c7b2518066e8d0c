// The vector code (SHA-256 with the SHA extensions, the keyword filters)
// run on a stack that is only 4-byte aligned, as a 32-bit Windows program's
// threads and window procedures may be entered: 16-byte values kept on the
// stack must not fault there. Only 32-bit x86 builds can be entered so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "detect/keywords.h"
#include "detect/sha256.h"

namespace {

#if defined(__i386__)
#if defined(__SSE__)
#define TG_VECTOR_CLOBBERS , "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#else
#define TG_VECTOR_CLOBBERS
#endif
// Calls fn(arg) with the stack pointer `skew` bytes below a 16-byte boundary
// at the call, where the 32-bit ABI GCC assumes would have it aligned.
void call_skewed(void (*fn)(void*), void* arg, uint32_t skew)
{
    __asm__ volatile("mov %%esp, %%esi\n\t"
                     "and $-16, %%esp\n\t"
                     "sub $16, %%esp\n\t"
                     "sub %%ecx, %%esp\n\t"
                     "mov %%edx, (%%esp)\n\t"
                     "call *%%eax\n\t"
                     "mov %%esi, %%esp\n\t"
                     : "+a"(fn), "+d"(arg), "+c"(skew)
                     :
                     : "esi", "memory", "cc" TG_VECTOR_CLOBBERS);
}

struct Work {
    std::vector<uint8_t> data;
    std::string digest;     // sha256 of the data in one call
    std::string digest_ctx; // the same through init, update, final
    int api_words[3] = {};  // wide filter, narrow filter, automaton
};

std::string hex(const uint8_t* digest)
{
    char out[65];
    sha256_digest_hex(digest, out);
    return out;
}

void hash_and_count(void* arg)
{
    Work* w = static_cast<Work*>(arg);
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256(w->data.data(), w->data.size(), d);
    w->digest = hex(d);
    Sha256Ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, w->data.data(), w->data.size());
    sha256_final(&ctx, d);
    w->digest_ctx = hex(d);
    KeywordMatcher m;
    keyword_matcher_build(&m, api_keywords);
    KeywordMatcher narrow = m;
    narrow.use_wide_filter = false;
    KeywordMatcher plain = m;
    plain.use_filter = false;
    const KeywordMatcher* ms[3] = {&m, &narrow, &plain};
    for (int i = 0; i < 3; ++i) {
        w->api_words[i] = keyword_matcher_count(ms[i], w->data.data(), w->data.size());
    }
}
#endif

} // namespace

TEST(SimdStack, HashesAndKeywordCountsOnAMisalignedStack)
{
#if defined(__i386__)
    Work expect;
    for (int i = 0; i < 5000; ++i) {
        expect.data.push_back(static_cast<uint8_t>(i * 31 + 7));
    }
    for (int k = 0; k < 3; ++k) {
        const std::string word = std::string(" ") + api_keywords[k];
        expect.data.insert(expect.data.end(), word.begin(), word.end());
    }
    hash_and_count(&expect); // on the test's own, aligned stack
    ASSERT_EQ(expect.api_words[0], 3);
    ASSERT_EQ(expect.api_words[2], 3);
    for (uint32_t skew : {0u, 4u, 8u, 12u}) {
        Work w;
        w.data = expect.data;
        call_skewed(hash_and_count, &w, skew);
        EXPECT_EQ(w.digest, expect.digest) << "skew " << skew;
        EXPECT_EQ(w.digest_ctx, expect.digest) << "skew " << skew;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(w.api_words[i], 3) << "skew " << skew << " matcher " << i;
        }
    }
#else
    GTEST_SKIP() << "64-bit code is always entered with an aligned stack";
#endif
}
