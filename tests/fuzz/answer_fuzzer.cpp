// libFuzzer target: answer bytes -> decoded answer -> rows of cell texts.
#include "tests/fuzz/answer_check.hpp"

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

// The text documents of the check want a toolkit application; the offscreen platform needs no display.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = answer_check::check(std::string(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "answer_fuzzer: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
