// libFuzzer target: answer bytes -> decoded answer -> rows of cell texts.
#include "tests/fuzz/answer_check.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = answer_check::check(std::string(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "answer_fuzzer: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
