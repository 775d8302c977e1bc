// A round's notifications: one per centre, with what a person needs to act on it.
#include "watch/alert_grouping.hpp"

#include "search/answer_decoding.hpp"
#include "watch/matching.hpp"
#include "watch/watch_options.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The id is built from date, vaccine and minimum age, so two sessions of one day stay apart as
// long as one of these differs. The total is the sum of the two doses. Without max_age the member
// is left out, and the alerts then show 45+ rather than a range such as 18-44.
json session(const std::string& date, int dose1, int dose2, int min_age, std::optional<int> max_age = 44,
             const char* vaccine = "COVISHIELD") {
    json s{{"session_id", date + vaccine + std::to_string(min_age)},
           {"date", date},
           {"available_capacity", dose1 + dose2},
           {"available_capacity_dose1", dose1},
           {"available_capacity_dose2", dose2},
           {"min_age_limit", min_age},
           {"vaccine", vaccine}};
    if (max_age) s["max_age_limit"] = *max_age;
    return s;
}

// An absent id or fee leaves its member out of the JSON rather than writing null.
json centre(std::optional<int> id, const std::string& name, int pincode, std::optional<std::string> fee,
            json sessions) {
    json c{{"name", name}, {"pincode", pincode}, {"sessions", std::move(sessions)}};
    if (id) c["center_id"] = *id;
    if (fee) c["fee_type"] = *fee;
    return c;
}

// The rows a week's calendar of these centres lists, all of them opened.
std::vector<watch::shared_row> rows_of(const json& centres) {
    // The rows take the real path: JSON text, decoder, matcher. The request is made by hand for
    // pincode 110001 and the seven dates 18-12-2026 to 24-12-2026, and the dates used below all
    // fall in that week. Centres at another pincode keep their own in the rows, as the cases for
    // 110002 and 110006 expect.
    watch::watch_request request;
    request.where = {false, "110001"};
    request.calendar = true;
    for (int day = 18; day <= 24; ++day) request.dates.push_back(std::to_string(day) + "-12-2026");
    const search::sessions_answer answer = search::decode_answer(
        json{{"centers", centres}}.dump(), search::answer_shape::calendar, search::read_members::watching);
    return watch::match_answer(answer, request, watch::parse_options({"110001"})).rows;
}

struct shown {
    std::string summary, body, pincode, date;  // the last two: where the window opens; empty: nowhere
    bool operator==(const shown&) const = default;
};

std::vector<shown> alerts_for(const json& centres, bool out_is_terminal) {
    const std::vector<watch::shared_row> rows = rows_of(centres);
    std::vector<const watch::session_row*> opened;
    // These are borrowed pointers, so rows has to live until round_alerts is done; the result
    // holds its own strings.
    for (const watch::shared_row& row : rows) opened.push_back(row.get());
    std::vector<shown> seen;
    for (const watch::centre_alert& alert : watch::round_alerts(opened, out_is_terminal))
        seen.push_back({alert.summary, alert.body, alert.open ? alert.open->pincode : "",
                        alert.open ? alert.open->date : ""});
    return seen;
}

TEST(alert_grouping, each_centre_is_one_alert_with_its_dates_age_groups_vaccines_doses_and_fee) {
    struct grouping_case {
        std::string what;
        json centres;
        std::vector<shown> expected;
    };
    // Sessions of one age group and vaccine share a line with their doses summed: in the first
    // case 1 + 5 + 2 = 8 first and 0 + 5 + 3 = 8 second doses make 16. In the second, 21-12 has
    // two sessions but counts as one day, so the title says 2 days, and the 12-44 line adds 2 and
    // 3 doses from different days. In the third, the pincode alone keeps the two UPHC centres
    // apart, and a missing fee leaves no separator after the pincode.
    const std::vector<grouping_case> cases{
        {"days out of order open the window at the first",
         {centre(1, "Gole Market Dispensary", 110001, "Free",
                 {session("20-12-2026", 1, 0, 18), session("18-12-2026", 5, 5, 18),
                  session("19-12-2026", 2, 3, 18)})},
         {{"Gole Market Dispensary \u2014 18-12 to 20-12, 3 days",
           "110001 \u00b7 Free\n18-44 \u00b7 COVISHIELD \u00b7 16 doses (first dose 8, second dose 8)",
           "110001", "18-12-2026"}}},
        {"days apart, and a day with two sessions counted once",
         {centre(2, "PHC Minto Road", 110002, "Paid",
                 {session("21-12-2026", 0, 1, 45, std::nullopt), session("18-12-2026", 2, 0, 12),
                  session("21-12-2026", 3, 0, 12)})},
         {{"PHC Minto Road \u2014 18-12 to 21-12, 2 days",
           "110002 \u00b7 Paid\n45+ \u00b7 COVISHIELD \u00b7 1 dose (first dose 0, second dose 1)\n"
           "12-44 \u00b7 COVISHIELD \u00b7 5 doses (first dose 5, second dose 0)",
           "110002", "18-12-2026"}}},
        {"no fee told, and the same name at two pincodes without an id",
         {centre(std::nullopt, "UPHC", 110001, std::nullopt, {session("19-12-2026", 1, 1, 18, std::nullopt)}),
          centre(std::nullopt, "UPHC", 110006, std::nullopt,
                 {session("19-12-2026", 4, 0, 18, 44, "COVAXIN")})},
         {{"UPHC \u2014 19-12", "110001\n18+ \u00b7 COVISHIELD \u00b7 2 doses (first dose 1, second dose 1)",
           "110001", "19-12-2026"},
          {"UPHC \u2014 19-12", "110006\n18-44 \u00b7 COVAXIN \u00b7 4 doses (first dose 4, second dose 0)",
           "110006", "19-12-2026"}}},
    };
    for (const grouping_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(alerts_for(c.centres, true), c.expected);
    }
}

TEST(alert_grouping, past_five_centres_one_more_alert_counts_the_rest_and_says_where_they_are_listed) {
    json centres = json::array();
    // With two sessions a centre, the two centres past the fifth hold 2 x 2 = 4 sessions, the
    // count in the sixth alert's body.
    for (int i = 1; i <= 7; ++i)
        centres.push_back(centre(i, "Centre " + std::to_string(i), 110001, "Free",
                                 {session("18-12-2026", 1, 1, 18), session("19-12-2026", 1, 1, 18)}));
    struct where_case {
        bool out_is_terminal;
        std::string body;
    };
    const std::vector<where_case> cases{
        {true, "4 sessions in all; the full list is on the terminal"},
        {false, "4 sessions in all; the full list: journalctl --user -u jabtrack-watch"},
    };
    for (const where_case& c : cases) {
        SCOPED_TRACE(c.out_is_terminal);
        const std::vector<shown> seen = alerts_for(centres, c.out_is_terminal);
        ASSERT_EQ(seen.size(), 6u);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(seen[i].summary, "Centre " + std::to_string(i + 1) + " \u2014 18-12 to 19-12, 2 days");
        // The alert for the rest belongs to no single centre, so it opens no window and its
        // pincode and date are empty.
        EXPECT_EQ(seen[5], (shown{"2 more centres open", c.body, "", ""}));
    }
    centres.erase(centres.end() - 2, centres.end());
    EXPECT_EQ(alerts_for(centres, true).size(), 5u);  // five: no more to tell
}

}  // namespace
