// The fuzzer's seed corpus and every input it ever crashed on, kept as regression cases.
#include "tests/fuzz/answer_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The folder paths are relative, so the test has to run from the directory that contains tests/. A
// missing folder makes directory_iterator throw, which fails the test.
TEST(answer_corpus, every_kept_input_ends_in_a_defined_way) {
    size_t seen = 0;
    for (const char* folder : {"tests/fuzz/corpus", "tests/fuzz/regressions"}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
            SCOPED_TRACE(entry.path().string());
            // Binary mode keeps the bytes as stored, without line-ending translation on platforms
            // that do it.
            std::ifstream file(entry.path(), std::ios::binary);
            std::ostringstream body;
            body << file.rdbuf();
            // An empty result from check means it found nothing to object to; otherwise the
            // returned text appears in the failure.
            EXPECT_EQ(answer_check::check(body.str()), "");
            ++seen;
        }
    }
    // Without this, folders holding no inputs would pass with nothing checked; at least six are
    // required.
    EXPECT_GT(seen, 5u);
}

TEST(answer_corpus, nesting_a_hundred_thousand_deep_neither_crashes_nor_lists) {
    const size_t depth = 100'000;
    // The nesting is tried both as the whole document and as the value of "sessions". The closing
    // brace is added only for the second, so both bodies are balanced: 200,000 and 200,013
    // characters.
    for (const std::string& around : {std::string(), std::string(R"({"sessions":)")}) {
        SCOPED_TRACE(around);
        const std::string body =
            around + std::string(depth, '[') + std::string(depth, ']') + (around.empty() ? "" : "}");
        EXPECT_EQ(answer_check::check(body), "");
        const auto listed = search::list_sessions(search::decode_answer(body));
        EXPECT_TRUE(listed.failure);
        // Comparing with a default-constructed value shows that a failed listing leaves no partial
        // columns behind.
        EXPECT_EQ(listed.columns, search::column_texts{});
    }
}

}  // namespace

namespace {

TEST(answer_decoding, the_watcher_reads_fee_type_from_a_session_or_its_calendar_centre_with_both_readers) {
    struct fee_case {
        std::string body;
        search::answer_shape shape;
        std::vector<std::string> fees;  // of each session, "" where none was read
    };
    // Sessions the watcher keeps: every member the listing reads; a calendar's centre gives name and pincode.
    const std::string own =
        R"("min_age_limit":18,"vaccine":"X","available_capacity":1,)"
        R"("available_capacity_dose1":1,"available_capacity_dose2":0,"date":"18-12-2026")";
    // This has no braces, so a case can put fee_type in front of it. in_centre is a complete
    // object without name and pincode, which its centre has to provide.
    const std::string named = R"("name":"A","pincode":110001,)" + own;
    const std::string in_centre = "{" + own + "}";
    // The expected fees follow document order, with "" holding the place of a session that has
    // none. In the calendar, centre A gives "Free" to both its sessions, B gives "Paid" to one,
    // and C yields "", so B's fee must not carry over to the next centre.
    const std::vector<fee_case> cases{
        {R"({"sessions":[{"fee_type":"Paid",)" + named + "},{" + named + "}]}",
         search::answer_shape::sessions,
         {"Paid", ""}},
        // A calendar's session takes its centre's, whether it comes before or after the sessions.
        {R"({"centers":[{"name":"A","pincode":110001,"fee_type":"Free","sessions":[)" + in_centre + "," +
             in_centre + R"(]},{"name":"B","pincode":110002,"sessions":[)" + in_centre +
             R"(],"fee_type":"Paid"},{"name":"C","pincode":110003,"sessions":[)" + in_centre + "]}]}",
         search::answer_shape::calendar,
         {"Free", "Free", "Paid", ""}},
        // The strict reader's way in: a byte-order mark.
        {"\xef\xbb\xbf{\"centers\":[{\"name\":\"A\",\"pincode\":110001,\"fee_type\":\"Paid\",\"sessions\":[" +
             in_centre + "]}]}",
         search::answer_shape::calendar,
         {"Paid"}},
    };
    for (const fee_case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(answer_check::check(c.body), "");
        const std::string text = net::body_utf8(c.body, "application/json");
        // Both readers get the same text, shape and member selection, so they are held to the same
        // expected fees.
        for (const bool strictly : {false, true}) {
            SCOPED_TRACE(strictly);
            const search::sessions_answer answer =
                strictly ? search::decode_answer_strictly(text, c.shape, search::read_members::watching)
                         : search::decode_answer(text, c.shape, search::read_members::watching);
            std::vector<std::string> fees;
            for (const search::session_extras& extras : answer.extras) fees.push_back(extras.fee_type.text);
            // Comparing whole vectors also checks the number of extras: a session without a fee
            // must still have its entry.
            EXPECT_EQ(fees, c.fees);
        }
        // The window reads no more than it did.
        EXPECT_TRUE(search::decode_answer(text, c.shape).extras.empty());
    }
}

}  // namespace
