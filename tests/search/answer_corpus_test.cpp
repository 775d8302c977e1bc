// The fuzzer's seed corpus and every input it ever crashed on, kept as regression cases.
#include "tests/fuzz/answer_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(answer_corpus, every_kept_input_ends_in_a_defined_way) {
    size_t seen = 0;
    for (const char* folder : {"tests/fuzz/corpus", "tests/fuzz/regressions"}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
            SCOPED_TRACE(entry.path().string());
            std::ifstream file(entry.path(), std::ios::binary);
            std::ostringstream body;
            body << file.rdbuf();
            EXPECT_EQ(answer_check::check(body.str()), "");
            ++seen;
        }
    }
    EXPECT_GT(seen, 5u);
}

TEST(answer_corpus, nesting_a_hundred_thousand_deep_neither_crashes_nor_lists) {
    const size_t depth = 100'000;
    for (const std::string& around : {std::string(), std::string(R"({"sessions":)")}) {
        SCOPED_TRACE(around);
        const std::string body =
            around + std::string(depth, '[') + std::string(depth, ']') + (around.empty() ? "" : "}");
        EXPECT_EQ(answer_check::check(body), "");
        const auto listed = search::list_sessions(search::decode_answer(body));
        EXPECT_TRUE(listed.failure);
        EXPECT_EQ(listed.columns, search::column_texts{});
    }
}

}  // namespace
