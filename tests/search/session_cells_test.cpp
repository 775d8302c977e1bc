/*
 * Checks how vaccination session data in JSON becomes the column texts of a listing, and what a
 * watching caller keeps of the same data. Bodies are built as text, run through a fast reader
 * (`decode_answer`) and a strict one (`decode_answer_strictly`), and the results go to
 * `list_sessions` or `append_session_cells`, or are inspected directly. Much of the checking rests
 * on comparing the two readers, so a change to one usually has to be matched in the other. The
 * later tests cover the limits: numbers no double holds, caps on what is kept, a stop flag, and
 * bodies past 16 MiB that the fast reader takes in parts. The tests share only constants and
 * builder functions, so they can run in any order.
 */
#include "search/session_cells.hpp"
#include "net/https_get.hpp"
#include "search/answer_decoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace {

using nlohmann::json;

// `update` replaces members that have the same key and adds new ones, so a case names only what
// differs from this default. An empty object leaves the default as it is: total 10, split 6 and 4
// over the doses.
json session_with(json overrides) {
    json session = {{"center_id", 1},
                    {"name", "PHC Ayodhya"},
                    {"pincode", 110001},
                    {"vaccine", "COVAXIN"},
                    {"min_age_limit", 45},
                    {"available_capacity", 10},
                    {"available_capacity_dose1", 6},
                    {"available_capacity_dose2", 4},
                    {"date", "18-12-2026"}};
    session.update(overrides);
    return session;
}

// Decodes a body with both readers, which must agree on the listing, and lists it.
search::listing listing_of(const std::string& body) {
    // The strict reader's listing is used only for comparison. Of the failure only its presence is
    // compared, so a test that cares which failure it was has to look for itself.
    const search::listing listed = search::list_sessions(search::decode_answer(body));
    const search::listing strictly = search::list_sessions(search::decode_answer_strictly(body));
    EXPECT_EQ(listed.columns, strictly.columns);
    EXPECT_EQ(listed.end, strictly.end);
    EXPECT_EQ(bool(listed.failure), bool(strictly.failure));
    return listed;
}

// The inner braces around `session` make a one-element array, because an object is not taken for a
// key and value pair. `at(0)` throws if the reader kept no session, so a test can't go on with an
// empty answer.
search::session decoded_session(const json& session) {
    return search::decode_answer(json{{"sessions", {session}}}.dump()).sessions.at(0);
}

// Goes through the fast reader only, and throws whatever decoding or cell writing throws. The
// extra members are put in before the closing brace with a comma in front, so `session` must have
// at least one member already, or the text would not be JSON.
search::column_texts cells_of(const json& session, const std::string& members_after = {}) {
    std::string text = session.dump();
    // Members written as they are, last, so that they replace the same ones in `session`.
    if (!members_after.empty()) text.insert(text.size() - 1, "," + members_after);
    // The columns start out empty and are filled in place, so the result is exactly what one
    // session adds, one line per column.
    search::column_texts columns;
    search::append_session_cells(search::decode_answer(R"({"sessions":[)" + text + "]}").sessions.at(0),
                                 columns);
    return columns;
}

// The seven cells come in this order: status, name, age group, vaccine, dose 1, dose 2, total.
// Each ends with a line break. The name is padded to 30 characters, the age to 6, the vaccine to 8
// and the total to 5, with spaces after the text; the doses are padded to 5 with spaces before it.
// The status follows the total alone: with a total of -3 it reads NA although dose 2 still shows
// 4.
TEST(session_cells, table_of_cell_texts) {
    struct cell_case {
        const char* what;
        json overrides;
        search::column_texts expected;
        // Needed for the cases with very long digit strings: held as a `json` number they would
        // lose their digits before the reader saw them. The default lets the other cases leave it
        // out.
        std::string members_after = {};  // members as literal JSON, such as numbers nlohmann/json can't hold
    };
    // Takes 27 bytes in UTF-8, three for each code point. Padding to 30 by code points adds 21
    // spaces, whereas counting bytes would add only 3 and the columns would no longer line up.
    const std::string devanagari_name =
        "\xe0\xa4\xb8\xe0\xa4\xbe\xe0\xa4\xae\xe0\xa5\x81\xe0\xa4\xa6\xe0\xa4\xbe"
        "\xe0\xa4\xaf\xe0\xa4\xbf\xe0\xa4\x95";  // 9 code points
    // Exactly 40 characters. A name is cut to 29 so that a space always separates it from the next
    // column; that is why the case with 30 characters also loses its last one.
    const std::string forty = "Community Health Centre Narela Block 12A";
    // The bound counts characters, not bytes: a text of three-byte characters keeps `bound` of
    // them, which is three times as many bytes. The ellipsis comes on top, so a cut cell holds
    // `bound` characters plus one. Taking the value from the header keeps these cases right when
    // it changes.
    const size_t bound = search::longest_cell_text;
    // `nel` is U+0085, a line break that takes two bytes in UTF-8. It has to become a single
    // space, even where it is the last character before the cut.
    const std::string ellipsis = "\xe2\x80\xa6", nel = "\xc2\x85";
    const auto repeated = [](const std::string& text, size_t count) {
        std::string all;
        for (size_t i = 0; i < count; ++i) all += text;
        return all;
    };
    const std::string ka = "\xe0\xa4\x95";
    // Line breaks are replaced one for one: "\r\n" becomes two spaces, giving "COVA  XIN" with 9
    // characters, past the padding width of 8. U+2028 after a 4 leaves a two-character text, which
    // is then padded to "   4 ". A stray line break in a cell would shift the later rows of that
    // column against the others.
    const std::vector<cell_case> cases{
        {"available",
         json::object(),
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "    6\n", "    4\n",
          "10   \n"}},
        {"no capacity",
         {{"available_capacity", 0}, {"available_capacity_dose1", 0}, {"available_capacity_dose2", 0}},
         {"  NA  \n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "    0\n", "    0\n",
          "0    \n"}},
        {"negative capacity",
         {{"available_capacity", -3}, {"available_capacity_dose1", -1}},
         {"  NA  \n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "   -1\n", "    4\n",
          "-3   \n"}},
        {"29 characters",
         {{"name", std::string(29, 'x')}},
         {"Available\n", std::string(29, 'x') + " \n", "45+   \n", "COVAXIN \n", "    6\n", "    4\n",
          "10   \n"}},
        {"30 characters",
         {{"name", std::string(30, 'y')}},
         {"Available\n", std::string(29, 'y') + " \n", "45+   \n", "COVAXIN \n", "    6\n", "    4\n",
          "10   \n"}},
        {"40 characters",
         {{"name", forty}},
         {"Available\n", forty.substr(0, 29) + " \n", "45+   \n", "COVAXIN \n", "    6\n", "    4\n",
          "10   \n"}},
        {"devanagari name is padded by code points",
         {{"name", devanagari_name}, {"vaccine", "\xe0\xa4\x95"}},
         {"Available\n", devanagari_name + std::string(21, ' ') + "\n", "45+   \n", "\xe0\xa4\x95       \n",
          "    6\n", "    4\n", "10   \n"}},
        {"min age 18",
         {{"min_age_limit", 18}, {"vaccine", "COVISHIELD"}},
         {"Available\n", "PHC Ayodhya                   \n", "18-44 \n", "COVISHIELD\n", "    6\n", "    4\n",
          "10   \n"}},
        {"min age 45.0",
         {{"min_age_limit", 45.0}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "    6\n", "    4\n",
          "10   \n"}},
        {"min age 60",
         {{"min_age_limit", 60}},
         {"Available\n", "PHC Ayodhya                   \n", "18-44 \n", "COVAXIN \n", "    6\n", "    4\n",
          "10   \n"}},
        {"min age as text",
         {{"min_age_limit", "45"}},
         {"Available\n", "PHC Ayodhya                   \n", "18-44 \n", "COVAXIN \n", "    6\n", "    4\n",
          "10   \n"}},
        {"floats",
         {{"available_capacity", 5.0},
          {"available_capacity_dose1", 32.5},
          {"available_capacity_dose2", 1e-7}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", " 32.5\n", "1e-07\n",
          "5.0  \n"}},
        {"doses as text",
         {{"available_capacity_dose1", "12"}, {"available_capacity_dose2", "n/a"}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "   12\n", "  n/a\n",
          "10   \n"}},
        {"line breaks inside texts become spaces",
         {{"name", "PHC\nAyodhya"},
          {"vaccine", "COVA\r\nXIN"},
          {"available_capacity_dose2", "4\xe2\x80\xa8"}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVA  XIN\n", "    6\n", "   4 \n",
          "10   \n"}},
        {"wide numbers are written whole",
         {{"available_capacity", 1234567}, {"available_capacity_dose1", 123456}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "123456\n", "    4\n",
          "1234567\n"}},
        {"a vaccine as long as the bound is written whole",
         {{"vaccine", std::string(bound, 'V')}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", std::string(bound, 'V') + "\n",
          "    6\n", "    4\n", "10   \n"}},
        {"a vaccine past the bound is cut there and marked",
         {{"vaccine", std::string(bound + 1, 'V')}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n",
          std::string(bound, 'V') + ellipsis + "\n", "    6\n", "    4\n", "10   \n"}},
        {"a vaccine of three-byte characters is cut between them",
         {{"vaccine", repeated(ka, 3 * bound)}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n",
          repeated(ka, bound) + ellipsis + "\n", "    6\n", "    4\n", "10   \n"}},
        {"a line break at the cut is a space before the mark",
         {{"vaccine", std::string(bound - 1, 'V') + nel + "W\nW"}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n",
          std::string(bound - 1, 'V') + " " + ellipsis + "\n", "    6\n", "    4\n", "10   \n"}},
        {"a long dose text is cut",
         {{"available_capacity_dose1", std::string(5 * bound, '7')}},
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n",
          std::string(bound, '7') + ellipsis + "\n", "    4\n", "10   \n"}},
        {"a dose of many digits is cut",
         json::object(),
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "    6\n",
          std::string(bound, '8') + ellipsis + "\n", "10   \n"},
         R"("available_capacity_dose2":)" + std::string(2 * bound, '8')},
        {"a total of many digits is cut",
         json::object(),
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "    6\n", "    4\n",
          "1" + std::string(bound - 1, '0') + ellipsis + "\n"},
         R"("available_capacity":1)" + std::string(3 * bound, '0')},
        {"a total of as many digits as the bound is written whole",
         json::object(),
         {"Available\n", "PHC Ayodhya                   \n", "45+   \n", "COVAXIN \n", "    6\n", "    4\n",
          std::string(bound, '9') + "\n"},
         R"("available_capacity":)" + std::string(bound, '9')},
    };
    // The whole set of columns is compared at once, so a change in one cell also shows if it
    // disturbs a neighbour. The trace names the case, since the loop gives the same source line
    // for each.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cells_of(session_with(c.overrides), c.members_after), c.expected);
    }
}

// The text has to be the shortest that reads back as the same double, and has to show that the
// value is a float: a whole number gets ".0". From 1e16 up, and below 0.0001, it turns to an
// exponent of at least two digits, so 0.00001 gives "1e-05" while 1e15 is still written out as
// "1000000000000000.0".
TEST(session_cells, floats_are_shown_in_shortest_round_trip_form) {
    // The edges are here on purpose: negative zero keeps its sign, 5e-324 is the smallest positive
    // double, and a third needs 16 digits to read back unchanged.
    const std::vector<std::pair<double, std::string>> cases{
        {5.0, "5.0"},
        {32.5, "32.5"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {123456.789, "123456.789"},
        {1e308, "1e+308"},
        {5e-324, "5e-324"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(search::float_text(value), text);
    }
}

// `pincode` and `date` have no cell of their own, yet leaving them out must fail too. Checking for
// all eight members before writing keeps the columns the same length, because a session that lacks
// one adds nothing to any of them.
TEST(session_cells, a_missing_member_is_reported_before_any_cell_is_written) {
    for (const char* member : {"min_age_limit", "name", "pincode", "vaccine", "available_capacity",
                               "available_capacity_dose1", "available_capacity_dose2", "date"}) {
        SCOPED_TRACE(member);
        // Built afresh in each round, so that exactly one member is missing each time.
        json session = session_with(json::object());
        session.erase(member);
        search::column_texts columns;
        EXPECT_THROW(search::append_session_cells(decoded_session(session), columns), search::missing_member);
        EXPECT_EQ(columns, search::column_texts{});
    }
}

// Unlike a missing member, a wrong kind is noticed only when its cell is due, so the cells before
// it stay written. A total that is not a number stops at cell 0, because the status, the first
// cell, is worked out from it.
TEST(session_cells, a_member_of_the_wrong_kind_stops_at_its_own_cell) {
    struct kind_case {
        const char* what;
        json overrides;
        // How many leading columns have text when the exception comes. For a null vaccine it is 3:
        // status, name and age group are written, the vaccine and what follows are not.
        size_t cells_written;
    };
    const std::vector<kind_case> cases{
        {"capacity as text", {{"available_capacity", "5"}}, 0},
        {"capacity true", {{"available_capacity", true}}, 0},
        {"name a number", {{"name", 7}}, 1},
        {"vaccine null", {{"vaccine", nullptr}}, 3},
        {"dose 1 null", {{"available_capacity_dose1", nullptr}}, 4},
        {"dose 2 an array", {{"available_capacity_dose2", json::array()}}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        search::column_texts columns;
        EXPECT_THROW(search::append_session_cells(decoded_session(session_with(c.overrides)), columns),
                     search::wrong_kind);
        // Checks both halves at once: columns below `cells_written` must have text and the others
        // must be empty. With 3, indexes 0 to 2 are filled and 3 to 6 are not.
        for (size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(columns[i].empty(), i >= c.cells_written) << i;
    }
}

TEST(list_sessions, ends_as_the_answer_says) {
    const json good = session_with(json::object());
    json no_vaccine = good;
    no_vaccine.erase("vaccine");

    // Two equal sessions give two lines in each column, which shows that rows are appended and not
    // overwritten.
    const auto listed = listing_of(json{{"sessions", {good, good}}}.dump());
    EXPECT_EQ(listed.end, search::listing::outcome::listed);
    EXPECT_EQ(listed.columns[1], "PHC Ayodhya                   \nPHC Ayodhya                   \n");

    // An empty list and an absent one are different outcomes: the first is an ordinary answer with
    // nothing in it, the second lacks the `sessions` member, as an error answer does.
    EXPECT_EQ(listing_of(R"({"sessions":[]})").end, search::listing::outcome::no_sessions);
    EXPECT_EQ(listing_of(R"({"errorCode":"APPOIN0018"})").end, search::listing::outcome::missing_member);

    // The bad session is in the middle. The row before it stays, the good one after it is never
    // reached, and the bad one leaves no partial row, so each column has exactly one line break.
    const auto stopped = listing_of(json{{"sessions", {good, no_vaccine, good}}}.dump());
    EXPECT_EQ(stopped.end, search::listing::outcome::missing_member);
    for (const auto& column : stopped.columns) EXPECT_EQ(std::count(column.begin(), column.end(), '\n'), 1);

    // All four are valid JSON, so decoding itself must not throw. The wrong shape, down to a list
    // whose only element is the number 1, has to show as a failure set on the listing, with no
    // cell written.
    for (const json& odd :
         {json(nullptr), json::array(), json{{"sessions", nullptr}}, json{{"sessions", {1}}}}) {
        SCOPED_TRACE(odd.dump());
        const auto failed = listing_of(odd.dump());
        EXPECT_TRUE(failed.failure);
        EXPECT_EQ(failed.columns, search::column_texts{});
    }
}

}  // namespace

namespace {

// Numbers as they arrive in the body, through the decoder, to the cells that show them.
TEST(decode_answer, numbers_keep_their_kind_and_digits) {
    // The same literal stands for the total and for dose 1, so one case checks both the digits in
    // a cell and the sign that decides the status.
    struct number_case {
        const char* literal;
        const char* dose_cell;
        const char* status;
    };
    // The long literals lie on both sides of the 64-bit limits: 18446744073709551615 is the
    // largest unsigned value and -9223372036854775808 the smallest signed one. One step further
    // must still show each digit, where going through a double would round them. Negative zero
    // shows its sign but is not above zero, so its status is NA.
    const std::vector<number_case> cases{
        {"5", "    5\n", "Available\n"},
        {"5.0", "  5.0\n", "Available\n"},
        {"-0.0", " -0.0\n", "  NA  \n"},
        {"18446744073709551615", "18446744073709551615\n", "Available\n"},
        {"18446744073709551616", "18446744073709551616\n", "Available\n"},
        {"-9223372036854775808", "-9223372036854775808\n", "  NA  \n"},
        {"-9223372036854775809", "-9223372036854775809\n", "  NA  \n"},
        {"123456789012345678901234567890", "123456789012345678901234567890\n", "Available\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        // Written as text so that the reader gets the literal exactly as it stands in the table.
        const std::string body = std::string(R"({"sessions":[{"min_age_limit":45,"name":"N","pincode":1,)") +
                                 R"("vaccine":"V","available_capacity":)" + c.literal +
                                 R"(,"available_capacity_dose1":)" + c.literal +
                                 R"(,"available_capacity_dose2":0,"date":"d"}]})";
        const auto listed = listing_of(body);
        ASSERT_FALSE(listed.failure);
        EXPECT_EQ(listed.columns[0], c.status);
        EXPECT_EQ(listed.columns[4], c.dose_cell);
    }
}

// `members` must be empty or begin with a comma. They come after the defaults, so one that repeats
// a default replaces it. Some callers cut the result: `substr(1)` drops the opening brace to put a
// member first, and `substr(13)` drops `{"sessions":[` to leave the session and the closing
// brackets. A change at the start of this text would break those cuts.
std::string one_session(const std::string& members) {
    return R"({"sessions":[{"min_age_limit":45,"name":"N","pincode":1,"vaccine":"V","available_capacity":1,)"
           R"("available_capacity_dose1":1,"available_capacity_dose2":0,"date":"d")" +
           members + "}]}";
}

// Both readers must refuse these with the same exception type. The bodies range from empty and
// cut-off texts to numbers with a leading zero or without digits after the point, broken escapes,
// a raw control character, bytes that aren't UTF-8, and something left over after a complete
// value. The byte-order mark alone is refused because no value follows it.
TEST(decode_answer, rejects_what_is_not_json) {
    for (const char* body : {"",
                             " ",
                             "<html></html>",
                             R"({"sessions":[)",
                             "{\"a\":\"\x01\"}",
                             "\xff",
                             "[1,]",
                             R"({"a":1,})",
                             "[01]",
                             "[1.]",
                             "[.5]",
                             "[-]",
                             "[1e]",
                             "[1e+]",
                             "[tru]",
                             "[nul]",
                             "[1 2]",
                             R"({"a" 1})",
                             R"({1:2})",
                             R"(["\x"])",
                             R"(["\u12"])",
                             R"(["\u12G4"])",
                             "{} x",
                             "{}{}",
                             "[\"a]",
                             "\xEF\xBB\xBF",
                             "[\"\xEF\xBB\xBF\"]]"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(search::decode_answer(body), search::not_json);
        EXPECT_THROW(search::decode_answer_strictly(body), search::not_json);
    }
}

// Outside data may hold members that no caller uses, and an odd value there must not cost the user
// the listing. The value still has to be valid JSON: it is only not turned into a number or text
// that could fail.
TEST(decode_answer, a_member_the_listing_never_reads_never_fails_the_answer) {
    // Much deeper than a real answer would go. It matters for a reader that calls itself once for
    // each level, where the depth of the body would decide how much stack is used.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    // In two of these cases a number too large sits in a member that is read, but a later member
    // of the same name replaces it. The last one counts, so the range may be checked only once it
    // is known which value stays.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"a fee no double holds", one_session(R"(,"fee":1e400)")},
        {"a negative one", one_session(R"(,"fee":-1e400)")},
        {"a read member sent twice, the first too large",
         one_session(R"(,"available_capacity":1e400,"available_capacity":1)")},
        {"beside the sessions", R"({"x":1e400,)" + one_session("").substr(1)},
        {"an earlier sessions member",
         R"({"sessions":[{"available_capacity":1e400}],)" + one_session("").substr(1)},
        {"an integer beyond 64 bits", one_session(R"(,"centre_id":123456789012345678901234567890)")},
        {"an unpaired surrogate", one_session(R"(,"address":"\ud800")")},
        {"nesting 2,000 deep", one_session(R"(,"slots":)" + deep)},
    };
    for (const auto& [what, body] : cases) {
        SCOPED_TRACE(what);
        const auto listed = listing_of(body);
        EXPECT_FALSE(listed.failure);
        // The name cell proves that the session was really listed, not merely that nothing failed:
        // "N" and 29 spaces make the width of 30.
        EXPECT_EQ(listed.columns[1], "N" + std::string(29, ' ') + "\n");
    }
}

// The opposite of the unread members: a value that is needed and can't be held fails the decoding
// itself, with its own exception type, so a caller can tell it from a body that is not JSON.
// `date` is among them although it has no cell.
TEST(decode_answer, a_read_member_no_double_holds_fails_the_whole_answer) {
    // Lacks nearly all the needed members, so a listing would stop here and never show the session
    // after it. The number out of range in that later session must fail the answer all the same,
    // which means the reader can't stop checking at the first session it is unable to list.
    const std::string missing = R"({"min_age_limit":45})";
    for (const std::string& body :
         {one_session(R"(,"available_capacity":1e400)"), one_session(R"(,"date":-1e400)"),
          one_session(R"(,"min_age_limit":1.5e309)"),
          R"({"sessions":[)" + missing + "," + one_session(R"(,"pincode":1e400)").substr(13)}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(search::decode_answer(body), search::number_out_of_range);
        EXPECT_THROW(search::decode_answer_strictly(body), search::number_out_of_range);
    }
    // Too small for a double is merely zero, and an integer of any length keeps its digits.
    const auto tiny =
        listing_of(one_session(R"(,"available_capacity":1e-400,"available_capacity_dose1":-1e-400)"));
    // 1e-400 becomes 0.0, so the total is not above zero and the status is NA. The negative one
    // keeps its sign as -0.0.
    EXPECT_EQ(tiny.columns[0], "  NA  \n");
    EXPECT_EQ(tiny.columns[4], " -0.0\n");
    EXPECT_EQ(tiny.columns[6], "0.0  \n");
    // An integer of 400 digits is far beyond the largest double, about 1.8e308, yet it passes
    // because integers are kept as digits. With the minus sign the cell has 401 characters and is
    // expected whole, so `longest_cell_text` can't go below 401 without changing this case.
    const std::string digits(400, '7');
    EXPECT_EQ(listing_of(one_session(R"(,"available_capacity":-)" + digits)).columns[6], "-" + digits + "\n");
}

TEST(decode_answer, texts_are_unescaped_and_an_unpaired_surrogate_shows_as_a_replacement_character) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<const char*, std::string>> cases{
        {R"(A\ud800B)", "A" + fffd + "B"},
        {R"(A\udc00B)", "A" + fffd + "B"},
        {R"(\ud800\u0041)", fffd + "A"},
        {R"(\ud800\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\ud800)", fffd},
        {R"(\"\\\/\b\t\u00e9)", "\"\\/\b\t\xC3\xA9"},
    };
    for (const auto& [escaped, shown] : cases) {
        SCOPED_TRACE(escaped);
        const auto listed = listing_of(one_session(std::string(R"(,"vaccine":")") + escaped + "\""));
        ASSERT_FALSE(listed.failure);
        // Takes off the closing line break and then the padding, leaving the text alone. An
        // expected text that itself ended in a space could not be checked this way.
        std::string cell = listed.columns[3].substr(0, listed.columns[3].size() - 1);
        cell.erase(cell.find_last_not_of(' ') + 1);
        EXPECT_EQ(cell, shown);
    }
    // The fast reader refuses a byte-order mark; the strict one reads past it.
    EXPECT_FALSE(listing_of("\xEF\xBB\xBF" + one_session("")).failure);
}

}  // namespace

namespace {

// A good session and a calendar's good session (whose name and pincode are its centre's).
constexpr const char* good_session =
    R"({"min_age_limit":45,"name":"N","pincode":1,"vaccine":"V","available_capacity":1,)"
    R"("available_capacity_dose1":1,"available_capacity_dose2":0,"date":"d"})";
// 126 bytes long, against 149 for the plain one. The tests below find and replace
// `"available_capacity":1` (22 characters) and `"date":"d"` (10 characters) in both texts, so
// their spelling has to stay in step with those lengths.
constexpr const char* good_calendar_session =
    R"({"min_age_limit":45,"vaccine":"V","available_capacity":1,"available_capacity_dose1":1,)"
    R"("available_capacity_dose2":0,"date":"d"})";

// An answer whose list holds `elements`, as a day's list or as one centre's sessions in a calendar.
std::string answer_holding(const std::string& elements, search::answer_shape shape) {
    // Both shapes take the same elements, so a test can run over either. In a calendar the name
    // comes from the centre, which is why the tests expect "A" there and "N" in a plain list.
    if (shape == search::answer_shape::sessions) return R"({"sessions":[)" + elements + "]}";
    return R"({"centers":[{"name":"A","pincode":110001,"center_id":7,"sessions":[)" + elements + "]}]}";
}

// Guards memory: a body full of tiny useless elements must not make the reader hold a full session
// for each. The two ways of reading differ in what they keep, so each has its own expectations.
TEST(decode_answer, keeps_nothing_for_an_element_the_listing_can_not_show) {
    struct element_case {
        const char* what;
        std::string element;
        const char* reason;
    };
    const std::vector<element_case> cases{
        {"zeros", "0", "a session is not an object but number"},
        {"empty objects", "{}", "a session has no \"min_age_limit\""},
        {"objects with one unknown member", R"({"a":0})", "a session has no \"min_age_limit\""},
        {"capacity as text", "", "\"available_capacity\" is not a number but string"},
    };
    // Large enough for wasted room to stand out clearly against the 4 places allowed for short
    // elements.
    const size_t count = 10'000;
    for (const auto shape : {search::answer_shape::sessions, search::answer_shape::calendar}) {
        const std::string good =
            shape == search::answer_shape::sessions ? good_session : good_calendar_session;
        for (const auto& c : cases) {
            std::string element = c.element;
            if (element.empty()) {  // the good session, its capacity as text
                element = good;
                element.replace(element.find(R"("available_capacity":1)"), 22, R"("available_capacity":"1")");
            }
            // The useless elements stand between two good ones. That shows whether a reader goes
            // past them: the listing must not reach the last one, the watcher must.
            std::string elements = good;
            for (size_t i = 0; i < count; ++i) elements += "," + element;
            const std::string body = answer_holding(elements + "," + good, shape);
            // Room is made for no element shorter than the shortest session the listing takes (about 140
            // bytes); for longer ones it may be made at once, one session's room for each.
            const size_t room = element.size() < 120 ? 4 : count + 2;
            for (const bool strictly : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (strictly ? ", strictly" : "") +
                             (shape == search::answer_shape::calendar ? ", a calendar" : ""));
                const auto decode = [&](search::read_members members) {
                    return strictly ? search::decode_answer_strictly(body, shape, members)
                                    : search::decode_answer(body, shape, members);
                };
                // The window lists up to the first it can't, and keeps that one for the cells it gets.
                const search::sessions_answer listed = decode(search::read_members::listing);
                // The good session and the first bad one. The 9,999 bad ones after that and the
                // closing good one are not kept, since a listing would never get to them.
                ASSERT_EQ(listed.sessions.size(), 2u);
                EXPECT_LE(listed.sessions.capacity(), room);
                const search::listing listing = search::list_sessions(listed);
                EXPECT_EQ(listing.columns[1],
                          std::string(shape == search::answer_shape::sessions ? "N" : "A") +
                              std::string(29, ' ') + "\n");
                // The watcher keeps the sessions it can list, and counts the others.
                const search::sessions_answer watched = decode(search::read_members::watching);
                // Here the two are the first and the last session, so the reader went through the
                // whole list.
                ASSERT_EQ(watched.sessions.size(), 2u);
                EXPECT_LE(watched.sessions.capacity(), room);
                EXPECT_LE(watched.extras.capacity(), room);
                // The reason is kept for the first one only, while the count covers them all, so
                // the cost of reporting doesn't grow with the number of bad elements.
                EXPECT_EQ(watched.left_out, count);
                EXPECT_EQ(watched.first_left_out, c.reason);
            }
        }
    }
}

// Three limits are tried: a number of sessions, a number of text bytes, and a set of dates. They
// have separate results: `left_out` counts what can't be listed, `past_most` what could be but
// didn't fit, and a session of another date is in neither.
TEST(decode_answer, the_watcher_keeps_at_most_what_it_is_told_and_counts_what_it_could_keep_past_it) {
    for (const auto shape : {search::answer_shape::sessions, search::answer_shape::calendar}) {
        const std::string good =
            shape == search::answer_shape::sessions ? good_session : good_calendar_session;
        std::string other_day = good;
        other_day.replace(other_day.find(R"("date":"d")"), 10, R"("date":"e")");
        // The texts of one good session (a calendar's take its centre's name, pincode and id).
        const size_t text =
            search::decode_answer(answer_holding(good, shape), shape, search::read_members::watching)
                .kept_text_bytes;
        ASSERT_GT(text, 8u);
        struct keep_case {
            const char* what;
            std::string elements;
            search::keep_at_most cap;
            size_t kept, left_out, past_most;
        };
        // The caps give the most sessions, the most text bytes and the wanted dates, in that
        // order; with no dates given, sessions of date "d" are kept. In the first case two are
        // kept, the third and the last go to `past_most`, and the 0 between them still goes to
        // `left_out` although the cap is already reached. With 2 * text + 1 bytes a third session
        // would need 3 * text and is past the most.
        const std::vector<keep_case> cases{
            {"past the most", good + "," + good + "," + good + ",0," + good, {2, SIZE_MAX, {}}, 2, 1, 2},
            {"one it can't list is left out, not past the most",
             good + ",0," + good,
             {2, SIZE_MAX, {}},
             2,
             1,
             0},
            {"past the most text", good + "," + good + "," + good, {SIZE_MAX, 2 * text + 1, {}}, 2, 0, 1},
            {"other dates let go, uncounted",
             other_day + "," + good + "," + other_day + "," + good,
             {SIZE_MAX, SIZE_MAX, {"d"}},
             2,
             0,
             0},
        };
        for (const keep_case& c : cases) {
            const std::string body = answer_holding(c.elements, shape);
            for (const bool strictly : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (strictly ? ", strictly" : "") +
                             (shape == search::answer_shape::calendar ? ", a calendar" : ""));
                // The parameter `text` is the body to decode and hides the byte count of the same
                // name within this lambda.
                const auto decode = [&](const std::string& text) {
                    return strictly ? search::decode_answer_strictly(
                                          text, shape, search::read_members::watching, nullptr, c.cap)
                                    : search::decode_answer(text, shape, search::read_members::watching,
                                                            nullptr, c.cap);
                };
                const search::sessions_answer watched = decode(body);
                EXPECT_EQ(watched.sessions.size(), c.kept);
                // The extras run alongside the sessions, one for each kept, so a session that is
                // turned away must not leave its extras behind.
                EXPECT_EQ(watched.extras.size(), c.kept);
                // The room may not follow the length of the list. The 4 leaves space for a small
                // first step of growth when fewer are kept.
                EXPECT_LE(watched.sessions.capacity(), std::max<size_t>(c.kept, 4));
                EXPECT_EQ(watched.left_out, c.left_out);
                EXPECT_EQ(watched.past_most, c.past_most);
                EXPECT_EQ(watched.kept_text_bytes, c.kept * text);
                // A number no double holds past the most still fails the answer, as it does unbounded.
                std::string overflowing = good;
                // A reader may not save work by skipping the sessions past the cap: they still
                // decide whether the answer as a whole is sound. Otherwise the same body would
                // fail or pass depending on the cap.
                overflowing.replace(overflowing.find(R"("available_capacity":1)"), 22,
                                    R"("available_capacity":1e400)");
                EXPECT_THROW(decode(answer_holding(c.elements + "," + overflowing, shape)),
                             search::number_out_of_range);
            }
        }
    }
}

// The flag is set before decoding begins, so this shows that each path through the readers looks
// at it at all, not how soon after being set it takes effect.
TEST(decode_answer, a_set_stop_ends_either_reader_with_a_cancelled_request) {
    const auto repeated = [](const std::string& element, size_t count) {
        std::string elements = element;
        for (size_t i = 1; i < count; ++i) elements += "," + element;
        return elements;
    };
    struct stop_case {
        const char* what;
        std::string body;
        search::answer_shape shape;
    };
    // Each body keeps a different loop busy: sessions, elements that aren't objects, sessions
    // inside a centre, centres without sessions, and a member that is only skipped over. A loop
    // that never looked at the flag would run to its end and return an answer where the exception
    // is expected.
    const std::vector<stop_case> cases{
        {"sessions", answer_holding(repeated(good_session, 10'000), search::answer_shape::sessions),
         search::answer_shape::sessions},
        {"zeros", answer_holding(repeated("0", 100'000), search::answer_shape::sessions),
         search::answer_shape::sessions},
        {"a calendar's sessions",
         answer_holding(repeated(good_calendar_session, 10'000), search::answer_shape::calendar),
         search::answer_shape::calendar},
        {"a calendar's empty centres", R"({"centers":[)" + repeated("{}", 100'000) + "]}",
         search::answer_shape::calendar},
        {"a member never read", R"({"other":[)" + repeated("0", 100'000) + R"(],"sessions":[]})",
         search::answer_shape::sessions},
    };
    for (const stop_case& c : cases) {
        for (const bool strictly : {false, true}) {
            for (const auto members : {search::read_members::listing, search::read_members::watching}) {
                SCOPED_TRACE(std::string(c.what) + (strictly ? ", strictly" : "") +
                             (members == search::read_members::watching ? ", watching" : ""));
                const auto decode = [&](const std::atomic<bool>* stop) {
                    return strictly ? search::decode_answer_strictly(c.body, c.shape, members, stop)
                                    : search::decode_answer(c.body, c.shape, members, stop);
                };
                const std::atomic<bool> stopped{true}, going{false};
                EXPECT_THROW(decode(&stopped), net::cancelled_error);
                // Unset, it changes nothing.
                const search::sessions_answer whole = decode(&going), unwatched = decode(nullptr);
                EXPECT_EQ(whole.sessions.size(), unwatched.sessions.size());
                EXPECT_EQ(whole.left_out, unwatched.left_out);
                EXPECT_EQ(whole.sessions_kind, unwatched.sessions_kind);
            }
        }
    }
}

// In a calendar the centre supplies these three members for its sessions, so a value of that name
// inside a session is as good as unread. The 1e400 serves as a probe: if a reader took it in, it
// would throw a number out of range.
TEST(decode_answer, a_calendar_session_member_its_centre_replaces_is_never_read) {
    for (const char* member : {"name", "pincode", "center_id"}) {
        std::string session = good_calendar_session;
        // Position 1 is just after the opening brace, so the member comes first and the comma at
        // its end joins it to the rest.
        session.insert(1, "\"" + std::string(member) + "\":1e400,");
        const std::string body = answer_holding(session, search::answer_shape::calendar);
        for (const auto members : {search::read_members::listing, search::read_members::watching}) {
            SCOPED_TRACE(std::string(member) +
                         (members == search::read_members::watching ? ", watching" : ""));
            // Both answers are decoded while this list is being made, so an exception from either
            // one fails the test before the loop body runs.
            for (const auto& answer :
                 {search::decode_answer(body, search::answer_shape::calendar, members),
                  search::decode_answer_strictly(body, search::answer_shape::calendar, members)}) {
                ASSERT_EQ(answer.sessions.size(), 1u);
                EXPECT_EQ(answer.sessions[0].name.text, "A");
                EXPECT_EQ(answer.sessions[0].pincode.text, "110001");
            }
        }
    }
}

}  // namespace

namespace {

// What a decoding came to: the answer's every part, or the kind of failure.
std::string outcome_of(const std::function<search::sessions_answer()>& decode) {
    // Writes kind, text and number together, so two readers that show the same text but hold a
    // different kind or number still come out unequal.
    const auto member_text = [](const search::member_value& m) {
        return std::string(search::kind_name(m.kind)) + ":" + m.text + ":" + std::to_string(m.number) + ";";
    };
    // Only the two failures a body can cause are turned into text. Another exception passes
    // through and fails the test, so it can't be mistaken for two equal outcomes.
    try {
        const search::sessions_answer a = decode();
        std::string text = std::string(search::kind_name(a.kind)) + " " + search::kind_name(a.sessions_kind) +
                           " left out " + std::to_string(a.left_out) + " (" + a.first_left_out +
                           ") past most " + std::to_string(a.past_most) + " bytes " +
                           std::to_string(a.kept_text_bytes) + "\n";
        for (size_t i = 0; i < a.sessions.size(); ++i) {
            const search::session& s = a.sessions[i];
            text += search::kind_name(s.kind);
            for (const auto& named : search::session_members) text += member_text(s.*named.member);
            // Guards against an answer whose extras are fewer than its sessions. Where the two
            // readers differ in this, the texts differ too, because the extra members are missing
            // from the line.
            if (i < a.extras.size())
                for (const search::member_value* m : {&a.extras[i].session_id, &a.extras[i].center_id,
                                                      &a.extras[i].max_age_limit, &a.extras[i].fee_type})
                    text += member_text(*m);
            text += '\n';
        }
        return text;
    } catch (const search::not_json&) {
        return "not JSON";
    } catch (const search::number_out_of_range&) {
        return "a number out of range";
    }
}

// Reading in parts has to be invisible from outside: order, counts, the first reason for leaving
// one out, the byte total and the kind of failure must be the same as from a single pass.
TEST(decode_answer, a_large_answer_is_read_in_parts_as_the_strict_reader_reads_it_whole) {
    // Past 16 MiB the list is cut between its elements and read a part at a time; the strict reader reads
    // each of these bodies whole, and is what the parts must come to.
    const size_t large = (size_t(16) << 20) + 4096;
    // Adds whole elements until the text reaches `large`, so the list alone is past 16 MiB,
    // whatever surrounds it. With the 149 bytes of a good session and a comma that makes about
    // 112,000 sessions.
    const auto many = [large](const std::string& element, const std::string& between = ",") {
        std::string elements = element;
        while (elements.size() < large) elements += between + element;
        return elements;
    };
    const std::string sessions = many(good_session);
    // Texts that look like a list's end, with escaped quotes and backslashes.
    const std::string tricky = json{
        {"min_age_limit", 45},
        {"name", "\"],[{\\\"}]"},
        {"pincode", 1},
        {"vaccine", "],\""},
        {"available_capacity", 1},
        {"available_capacity_dose1", 1},
        {"available_capacity_dose2", 0},
        {"date", "d"},
        {"fee_type", "Free"}}.dump();
    // Put at the end of a list, this has to be found in the last part and still fail everything
    // the earlier parts read well.
    std::string overflowing = good_session;
    overflowing.replace(overflowing.find(R"("available_capacity":1)"), 22, R"("available_capacity":1e400)");
    // The same number in a member that nobody reads. Here the answer must not fail, in parts or
    // whole.
    std::string unread_overflow = good_session;
    unread_overflow.insert(1, R"("x":1e400,)");
    const std::string centre =
        R"({"name":"A","pincode":110001,"center_id":7,"fee_type":"Paid","sessions":[)" +
        std::string(good_calendar_session) + "," + good_calendar_session + "]}";
    struct large_case {
        const char* what;
        std::string body;
        search::answer_shape shape = search::answer_shape::sessions;
        bool listed_too = false;  // read as the window reads it as well as the watcher: the bodies it lists
        const char* ending = nullptr;  // how it ends, when it fails: no strict reading needed to know
        bool strictly = false;         // left to the strict reader: the cutting does not follow it
    };
    // The bodies go for the places where cutting could go wrong: brackets and commas inside
    // strings, white space around the commas, other members before and after the list, a second
    // list that replaces the first, and errors in the punctuation between elements or after the
    // end. Such errors lie outside the elements, so reading each part correctly is not enough to
    // notice them.
    const std::vector<large_case> cases{
        {"sessions", R"({"sessions":[)" + sessions + "]}", search::answer_shape::sessions, true},
        {"zeros between two sessions, and an empty object",
         R"({"sessions":[)" + std::string(good_session) + "," + many("0") + "," + good_session + ",{}]}",
         search::answer_shape::sessions, true},
        {"a calendar's centres", R"({"centers":[)" + many(centre) + "]}", search::answer_shape::calendar,
         true},
        {"texts that look like the list's end", R"({"sessions":[)" + many(tricky) + "]}",
         search::answer_shape::sessions, true},
        {"white space everywhere", " {\n \"sessions\" : [ " + many(good_session, " ,\n\t ") + " ] \r\n} \n"},
        {"members around the list",
         R"({"ttl":{"a":[1,2,{"b":"]}"}]},"sessions":[)" + sessions + R"(],"errorCode":"x","n":null})"},
        {"a list repeated", R"({"sessions":[)" + sessions + R"(],"sessions":[)" + good_session + "]}"},
        {"a list repeated as a number", R"({"sessions":[)" + sessions + R"(],"sessions":7})"},
        {"a number no double holds, last", R"({"sessions":[)" + sessions + "," + overflowing + "]}",
         search::answer_shape::sessions, false, "a number out of range"},
        {"a number no double holds in a member never read",
         R"({"sessions":[)" + sessions + "," + unread_overflow + "]}", search::answer_shape::sessions, false,
         nullptr, true},
        {"an unlistable session first, and a number no double holds last",
         R"({"sessions":[0,)" + sessions + "," + overflowing + "]}", search::answer_shape::sessions, true,
         "a number out of range"},
        {"a comma before the closing bracket", R"({"sessions":[)" + sessions + ",]}",
         search::answer_shape::sessions, false, "not JSON"},
        {"two commas", R"({"sessions":[)" + sessions + ",," + good_session + "]}",
         search::answer_shape::sessions, false, "not JSON"},
        {"an object left open", R"({"sessions":[)" + sessions + R"(,{"a":1]})",
         search::answer_shape::sessions, false, "not JSON"},
        {"something after the answer", R"({"sessions":[)" + sessions + "]} x", search::answer_shape::sessions,
         false, "not JSON"},
        {"a comma before the closing brace", R"({"sessions":[)" + sessions + "],}",
         search::answer_shape::sessions, false, "not JSON"},
        {"an escaped key", R"({"sess\u0069ons":[)" + sessions + "]}", search::answer_shape::sessions, false,
         nullptr, true},
        {"a control character in a key", R"({"sessions":[)" + sessions + "],\"a\x01\":0}",
         search::answer_shape::sessions, false, "not JSON"},
        {"a byte-order mark",
         "\xEF\xBB\xBF"
         R"({"sessions":[)" +
             sessions + "]}",
         search::answer_shape::sessions, false, nullptr, true},
        {"an element larger than a part may be",
         R"({"sessions":[)" + json{{"name", std::string(size_t(9) << 20, 'N')}}.dump() + "," + sessions +
             "]}",
         search::answer_shape::sessions, false, nullptr, true},
        {"the list of the other shape", R"({"centers":[)" + sessions + "]}", search::answer_shape::sessions,
         false, nullptr, true},
    };
    // With at most 1000 kept, the cap is reached early and the other 111,000 or so sessions of the
    // first body must be counted as past the most. The cap holds for the answer as a whole:
    // applied to each part separately, it would keep too many.
    search::keep_at_most cap;
    cap.most = 1000;
    cap.dates = {"d"};
#if defined(__SANITIZE_ADDRESS__)
    // There only the bodies read in parts are read, for what the sanitizers see of that: the strict reader,
    // to compare with or to fall back on, takes minutes in that build.
    const bool compared = false;
#else
    const bool compared = true;
#endif
    for (const large_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the comparison these bodies would show nothing or cost too much time, so they
        // are passed over before any decoding.
        if ((c.strictly || c.ending) && !compared) continue;
        // Makes sure that the body is long enough to be read in parts. A shorter one would pass
        // without testing that at all.
        ASSERT_GT(c.body.size(), size_t(16) << 20);
        struct mode {
            const char* what;
            search::read_members members;
            search::keep_at_most cap;
        };
        for (const mode& m : {mode{"watching, kept at most 1000", search::read_members::watching, cap},
                              mode{"listing", search::read_members::listing, {}}}) {
            // The listing has no cap to bound what it keeps, so only the bodies marked for it are
            // read a second time in this way.
            if (m.members == search::read_members::listing && !c.listed_too) continue;
            SCOPED_TRACE(m.what);
            const std::string in_parts =
                outcome_of([&] { return search::decode_answer(c.body, c.shape, m.members, nullptr, m.cap); });
            // The expected ending is known beforehand, which spares the slow strict reading of the
            // same body.
            if (c.ending) {
                EXPECT_EQ(in_parts, c.ending);
                continue;
            }
            if (!compared) continue;
            const std::string whole = outcome_of(
                [&] { return search::decode_answer_strictly(c.body, c.shape, m.members, nullptr, m.cap); });
            // The sizes are compared first because they make a short message. The texts can be
            // very long, so they are compared inside `EXPECT_TRUE` and only the first 300
            // characters of each are printed; `EXPECT_EQ` would write out both in full.
            EXPECT_EQ(in_parts.size(), whole.size());
            EXPECT_TRUE(in_parts == whole) << in_parts.substr(0, 300) << "\n---\n" << whole.substr(0, 300);
        }
    }
}

}  // namespace
