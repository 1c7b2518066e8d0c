// Keyword counting over arbitrary tables and data: the prefix filter (32
// and 16 positions at a time), the automaton alone and the plain
// lower-cased-copy search must agree, whole and outside a range.
//
// Input: byte 0 = number of keywords (low 3 bits, plus one), bytes 1-2 = the
// range's start, byte 3 = its length; then each keyword as a length byte
// (low 4 bits) and its bytes (a NUL ends it early, as in a C string); the
// rest is the data.
#include "detect/keywords.h"

#include "plain_keywords.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const size_t count = (data[0] & 7) + 1;
    const size_t skip_begin = data[1] | (static_cast<size_t>(data[2]) << 8);
    const size_t skip_end = skip_begin + data[3];
    size_t pos = 4;
    std::vector<std::string> words;
    for (size_t k = 0; k < count && pos < size; k++) {
        const size_t len = data[pos++] & 15;
        const size_t take = len < size - pos ? len : size - pos;
        words.emplace_back(reinterpret_cast<const char*>(data + pos), take);
        pos += take;
    }
    std::vector<const char*> table;
    for (const std::string& w : words)
        table.push_back(w.c_str());
    table.push_back(nullptr);
    const uint8_t* text = data + pos;
    const size_t length = size - pos;

    KeywordMatcher filtered;
    keyword_matcher_build(&filtered, table.data());
    KeywordMatcher automaton = filtered;
    automaton.use_filter = false;
    KeywordMatcher narrow = filtered; // 16 positions at a time where the CPU has 32
    narrow.use_wide_filter = false;

    const int whole = keyword_matcher_count(&automaton, text, length);
    if (whole != plain_keyword_count(text, length, table.data()))
        abort();
    const int outside =
        keyword_matcher_count_outside(&automaton, text, length, skip_begin, skip_end);
    for (const KeywordMatcher* f : {&filtered, &narrow})
        if (keyword_matcher_count(f, text, length) != whole ||
            keyword_matcher_count_outside(f, text, length, skip_begin, skip_end) != outside)
            abort();
    // Which entries: as many marked as counted, the same for every path.
    std::vector<unsigned char> a(table.size(), 0), b(table.size(), 0);
    if (keyword_matcher_which(&automaton, text, length, skip_begin, skip_end, a.data()) !=
            outside ||
        keyword_matcher_which(&filtered, text, length, skip_begin, skip_end, b.data()) != outside ||
        a != b)
        abort();
    int marked = 0;
    for (size_t k = 0; k + 1 < a.size(); k++)
        marked += a[k] ? 1 : 0;
    if (marked != outside || a.back() != 0)
        abort();
    return 0;
}
