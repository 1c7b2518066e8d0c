// The service's hand-off pipe: any request bytes are read without fault,
// and one that is accepted rebuilds to the same bytes; any answer bytes are
// read without fault, and an accepted answer is written back as it came.
#include "install/handoff.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::string path;
    const char* why = nullptr;
    if (handoff_parse_request(text, size, &path, &why)) {
        if (handoff_request(path.c_str()) != std::string(text, size))
            abort();
    } else if (why == nullptr) {
        abort();
    }
    HandoffAnswer a;
    if (handoff_parse_answer(text, size, &a)) {
        const std::string back = handoff_answer(a);
        if (back.size() > kHandoffAnswerMax || back != std::string(text, size))
            abort();
        handoff_outcome_text("C:\\x", a);
    }
    return 0;
}
