// The stand-in's answers, route by route, over a local HTTPS server as a client gets them.
#include "standin/standin_routes.hpp"
#include "net/https_get.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/standin_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDate>

#include <cstdint>
#include <map>
#include <set>

namespace {

using json = nlohmann::ordered_json;

// The shipped samples, served as the stand-in serves them. Tests run from the repository's root.
struct standin_routes : testing::Test {
    // Built before the constructor body, which adds routes to its server, and used again by get()
    // for the endpoint. GoogleTest makes a new fixture for each test, so each test has its own
    // server.
    test_support::local_service local;

    standin_routes() {
        // Clients that honour NO_PROXY then reach the loopback address directly even where the
        // environment names a proxy. The variable is set for the whole process and stays set after
        // the test.
        qputenv("NO_PROXY", "127.0.0.1");
        // The routes go in before start(), so the first request already finds them. The samples'
        // path is relative, hence the need to run from the repository's root.
        test_support::add_standin_routes(local.server.routes(), standin::load_samples("standin/samples"));
        local.server.start();
    }

    // Hands back whatever status the server gave, so the tests of 400 and 404 call it directly;
    // get_json() is for answers that must be 200.
    net::http_response get(const std::string& target) {
        return net::https_get(local.server.url(target), {}, local.endpoint());
    }
    // The body of a 200 answer, decoded.
    json get_json(const std::string& target) {
        const net::http_response answer = get(target);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a wrong status the body is still parsed, and one that is not JSON
        // throws and fails the test that way.
        EXPECT_EQ(answer.status, 200) << target << "\n" << answer.body;
        EXPECT_EQ(answer.content_type, "application/json") << target;
        return json::parse(answer.body);
    }
};

// Both values go into the query unescaped, so a caller that wants percent-encoded ones builds its
// target by hand. Dates are written dd-MM-yyyy.
std::string find_by_pin(const std::string& pincode, const std::string& date) {
    return std::string(search::sessions_path) + "?pincode=" + pincode + "&date=" + date;
}
// Takes the district as a number, so targets with a malformed district_id are spelled out in the
// test that needs them.
std::string find_by_district(int district, const std::string& date) {
    return std::string(standin::district_sessions_path) + "?district_id=" + std::to_string(district) +
           "&date=" + date;
}
std::string calendar_by_pin(const std::string& pincode, const std::string& date) {
    return std::string(standin::pin_calendar_path) + "?pincode=" + pincode + "&date=" + date;
}
std::string calendar_by_district(int district, const std::string& date) {
    return std::string(standin::district_calendar_path) + "?district_id=" + std::to_string(district) +
           "&date=" + date;
}

// ordered_json keeps members in the order they were parsed, so comparing this vector with a list
// checks the order of the members as well as their names.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

bool uuid_shaped(const std::string& text) {
    // 32 hexadecimal digits and 4 dashes make 36 characters, in groups of 8, 4, 4, 4 and 12; the
    // dashes therefore sit at indexes 8, 13, 18 and 23.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison catches both mistakes: a dash missing where one belongs, and a dash
        // anywhere else.
        if (dash != (text[i] == '-')) return false;
        // The cast is needed because std::isxdigit is undefined for negative values, which a plain
        // char may hold. Digits of either case pass, and the UUID's version digit is not looked
        // at.
        if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Every session in a day's or a week's answer, wherever it sits.
std::vector<json> sessions_in(const json& answer) {
    // Holds copies, so a caller may pass a temporary answer, as in sessions_in(get_json(target)),
    // and loop over the result. Sessions from a calendar come centre by centre and lose their link
    // to the centre, whose center_id is not repeated in them.
    std::vector<json> sessions;
    // The answer is const, and operator[] on a const object must not be given a missing key, so
    // contains() is asked first.
    if (answer.contains("sessions"))
        for (const json& s : answer["sessions"]) sessions.push_back(s);
    if (answer.contains("centers"))
        for (const json& centre : answer["centers"])
            for (const json& s : centre.at("sessions")) sessions.push_back(s);
    return sessions;
}

TEST_F(standin_routes, place_lists_name_the_states_and_their_districts) {
    // Equality of ordered_json values takes the order of members into account too, so the expected
    // text has to list them as they are served.
    EXPECT_EQ(get_json(standin::states_path),
              json::parse(
                  R"({"states":[{"state_id":9,"state_name":"Delhi"},{"state_id":16,"state_name":"Karnataka"},
                             {"state_id":36,"state_name":"West Bengal"}],"ttl":24})"));
    struct districts_case {
        std::string state;
        const char* expected;
    };
    const std::vector<districts_case> cases{
        {"9", R"({"districts":[{"district_id":140,"district_name":"New Delhi"},
                               {"district_id":141,"district_name":"Central Delhi"}],"ttl":24})"},
        {"16", R"({"districts":[{"district_id":265,"district_name":"Bangalore Urban"}],"ttl":24})"},
        {"36", R"({"districts":[{"district_id":725,"district_name":"Kolkata"}],"ttl":24})"},
        {"99", R"({"districts":[],"ttl":24})"},  // an unknown state has none
    };
    for (const districts_case& c : cases) {
        SCOPED_TRACE(c.state);
        // The state's id is the last part of the path here, not a query value, so it is simply
        // appended.
        EXPECT_EQ(get_json(standin::districts_path + c.state), json::parse(c.expected));
    }
}

TEST_F(standin_routes, a_district_answers_the_sessions_of_its_pincodes) {
    const std::string date = "18-12-2026";
    struct district_case {
        int district;
        std::vector<std::string> pincodes;
    };
    // The pincodes are in the order in which the district's answer must list their sessions: all
    // of 110001 first, then all of 110002. District 999 is unknown and must answer 200 with an
    // empty list, not an error.
    const std::vector<district_case> cases{
        {140, {"110001", "110002"}}, {141, {"110006"}}, {265, {"560001"}}, {999, {}}};
    for (const district_case& c : cases) {
        SCOPED_TRACE(c.district);
        // Starts as an empty array, since a default json is null. For district 999 nothing is
        // pushed, and null would not equal the [] that is served.
        json expected = json::array();
        for (const std::string& pincode : c.pincodes) {
            const json day = get_json(find_by_pin(pincode, date));
            for (const json& session : day.at("sessions")) expected.push_back(session);
        }
        const json answer = get_json(find_by_district(c.district, date));
        EXPECT_EQ(keys_of(answer), std::vector<std::string>{"sessions"});
        EXPECT_EQ(answer.at("sessions"), expected);
    }
    // The second pincode of New Delhi holds a centre with two sessions a day, as real centres do.
    const json second = get_json(find_by_pin("110002", date)).at("sessions");
    // Fatal, because the next lines index the first two sessions, and indexing past the end of a
    // const array is undefined.
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0].at("center_id"), second[1].at("center_id"));
    EXPECT_NE(second[0].at("vaccine"), second[1].at("vaccine"));
}

TEST_F(standin_routes, every_session_has_a_uuid_stable_for_its_centre_date_vaccine_and_age) {
    const std::vector<std::string> targets{
        find_by_pin("110001", "18-12-2026"),     find_by_pin("110002", "18-12-2026"),
        find_by_pin("560001", "18-12-2026"),     find_by_pin("700001", "18-12-2026"),
        find_by_pin("900020", "18-12-2026"),     find_by_district(140, "18-12-2026"),
        find_by_district(141, "18-12-2026"),     find_by_district(725, "18-12-2026"),
        calendar_by_pin("110001", "18-12-2026"), calendar_by_district(265, "18-12-2026")};
    // Each session's id, by what makes it that session.
    std::map<std::string, std::string> id_of;
    // Day searches and calendars are mixed on purpose of coverage: sessions_in() flattens both, so
    // one loop checks the ids of either shape.
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        const json answer = get_json(target);
        // Made anew for each target, since an id may rightly come back in another answer: the
        // sessions of 110001 are also in that of district 140. Only a repeat within one answer is
        // wrong.
        std::set<std::string> in_this_answer;
        for (const json& session : sessions_in(answer)) {
            ASSERT_TRUE(session.contains("session_id")) << session.dump();
            const std::string id = session["session_id"];
            EXPECT_TRUE(uuid_shaped(id)) << id;
            EXPECT_TRUE(in_this_answer.insert(id).second) << "twice in one answer: " << id;
            // Only a day's search puts center_id on the session itself; in a calendar it belongs
            // to the centre around the sessions.
            if (answer.contains("sessions")) {
                EXPECT_TRUE(session.at("center_id").is_number_unsigned());
            }
        }
        // The same sessions again, in a second request.
        if (target.find("700001") == std::string::npos && target.find("725") == std::string::npos) {
            // Pincode 700001 and district 725 are left out because their doses move on with each
            // request, so a second answer would differ from the first although the ids stay the
            // same.
            EXPECT_EQ(get_json(target), answer);
        }
    }
    // A day's search and the week's calendar give the same session the same id; another day, another id.
    const auto ids = [&](const json& answer, const std::string& date) {
        // The key joins the centre, the vaccine and the minimum age of one date's sessions. dump()
        // keeps the quotes round the vaccine, which separates it from the numbers on either side.
        std::map<std::string, std::string> by_session;
        for (const json& s : sessions_in(answer))
            if (s.at("date") == date)
                by_session[s.value("center_id", json()).dump() + s.at("vaccine").dump() +
                           s.at("min_age_limit").dump()] = s.at("session_id");
        return by_session;
    };
    const json week = get_json(calendar_by_pin("110001", "18-12-2026"));
    // The first and the third day of the week that runs from 18-12-2026 to 24-12-2026, so the
    // match of ids is checked beyond the day the calendar was asked for.
    for (const char* date : {"18-12-2026", "20-12-2026"}) {
        SCOPED_TRACE(date);
        const json day = get_json(find_by_pin("110001", date));
        // Built by hand with the same key as ids(), because a calendar's sessions have no
        // center_id of their own and it must be taken from the enclosing centre.
        std::map<std::string, std::string> from_week;
        for (const json& centre : week.at("centers"))
            for (const json& s : centre.at("sessions"))
                if (s.at("date") == date)
                    from_week[centre.at("center_id").dump() + s.at("vaccine").dump() +
                              s.at("min_age_limit").dump()] = s.at("session_id");
        EXPECT_EQ(ids(day, date), from_week);
        // Two sessions with the same key would overwrite each other in both maps and still compare
        // equal; the count of 7 shows that none did, and that the maps are not empty.
        EXPECT_EQ(from_week.size(), 7u);
    }
    std::set<std::string> all;
    for (const json& s : sessions_in(week)) all.insert(s.at("session_id"));
    // 7 sessions a day over 7 days make 49 ids. If the date played no part in the id, the set
    // would hold only 7.
    EXPECT_EQ(all.size(), 7u * 7u) << "a session on another day is another session";
}

TEST_F(standin_routes, an_18_to_44_session_carries_its_maximum_age_and_a_45_plus_one_none) {
    for (const std::string& target :
         {find_by_pin("110001", "18-12-2026"), find_by_pin("700001", "18-12-2026"),
          find_by_district(140, "18-12-2026"), find_by_district(725, "18-12-2026"),
          calendar_by_pin("560001", "18-12-2026"), calendar_by_district(141, "18-12-2026")}) {
        SCOPED_TRACE(target);
        // Counts the sessions that took the 18 branch, so a place with only 45 plus sessions, or
        // none, cannot pass without testing the maximum age.
        size_t young = 0;
        for (const json& session : sessions_in(get_json(target))) {
            if (session.at("min_age_limit") == 45) {
                EXPECT_FALSE(session.contains("max_age_limit")) << session.dump();
            } else {
                ++young;
                EXPECT_EQ(session.at("min_age_limit"), 18);
                // value() gives null when the member is missing, which fails the comparison and
                // prints the session, where at() would throw and end the test.
                EXPECT_EQ(session.value("max_age_limit", json()), 44) << session.dump();
            }
        }
        EXPECT_GT(young, 0u);
    }
}

TEST_F(standin_routes, a_calendar_holds_each_centre_once_with_its_sessions_on_seven_days) {
    // These seven days cross a month and a year, so a calendar that counted only the day of the
    // month up would give 32-12-2026 for the fourth.
    const std::vector<std::string> week{"29-12-2026", "30-12-2026", "31-12-2026", "01-01-2027",
                                        "02-01-2027", "03-01-2027", "04-01-2027"};
    struct calendar_case {
        std::string calendar;
        std::string day;  // the same place's search of one day
    };
    // Each calendar is checked against the day search for the same place on the week's first day.
    // District 999 has no centres, so there the check is that both answers are empty.
    const std::vector<calendar_case> cases{
        {calendar_by_pin("110001", week[0]), find_by_pin("110001", week[0])},
        {calendar_by_pin("411001", week[0]), find_by_pin("411001", week[0])},
        {calendar_by_district(140, week[0]), find_by_district(140, week[0])},
        {calendar_by_district(141, week[0]), find_by_district(141, week[0])},
        {calendar_by_district(999, week[0]), find_by_district(999, week[0])},
    };
    // Compared as a vector, so both the set of members and their order must match for each centre.
    const std::vector<std::string> centre_members{
        "center_id", "name", "address", "state_name", "district_name", "block_name", "pincode",
        "lat",       "long", "from",    "to",         "fee_type",      "sessions"};
    // Only a list of what is allowed: max_age_limit is missing from 45 plus sessions, so a session
    // need not have them all.
    const std::set<std::string> session_members{"session_id",
                                                "date",
                                                "available_capacity",
                                                "available_capacity_dose1",
                                                "available_capacity_dose2",
                                                "min_age_limit",
                                                "max_age_limit",
                                                "allow_all_age",
                                                "vaccine",
                                                "slots"};
    for (const calendar_case& c : cases) {
        SCOPED_TRACE(c.calendar);
        const json calendar = get_json(c.calendar);
        EXPECT_EQ(keys_of(calendar), std::vector<std::string>{"centers"});
        const json day = get_json(c.day).at("sessions");
        std::set<json> centres_of_the_day;
        // A centre with several sessions appears several times in a day's search. The set folds
        // these into one, and its size is the number of centres the calendar must hold.
        for (const json& s : day) centres_of_the_day.insert(s.at("center_id"));
        EXPECT_EQ(calendar.at("centers").size(), centres_of_the_day.size());
        for (const json& centre : calendar.at("centers")) {
            SCOPED_TRACE(centre.at("name").get<std::string>());
            std::vector<std::string> members = keys_of(centre);
            // A paid centre has one member more, vaccine_fees, in last place. It is checked and
            // taken off here so that the same list fits free and paid centres.
            if (centre.at("fee_type") == "Paid") {
                ASSERT_EQ(members.back(), "vaccine_fees");
                members.pop_back();
                EXPECT_FALSE(centre.at("vaccine_fees").empty());
            }
            EXPECT_EQ(members, centre_members);
            EXPECT_TRUE(centre.at("pincode").is_number_unsigned());
            // The day's sessions at this centre, as the day's search has them, on each of the seven days.
            std::vector<json> at_this_centre;
            for (const json& s : day)
                if (s.at("center_id") == centre.at("center_id")) at_this_centre.push_back(s);
            const json& sessions = centre.at("sessions");
            ASSERT_EQ(sessions.size(), 7 * at_this_centre.size());
            for (size_t i = 0; i < sessions.size(); ++i) {
                const json& session = sessions[i];
                // Sessions run day by day, and within a day in the order of the day's search, so
                // the remainder picks the session and the quotient the day. With 2 sessions a day,
                // index 5 is the second session (5 % 2 = 1) of 31-12-2026 (5 / 2 = 2).
                const json& same = at_this_centre[i % at_this_centre.size()];
                EXPECT_EQ(session.at("date"), week[i / at_this_centre.size()]);
                for (const auto& [key, value] : session.items()) {
                    EXPECT_EQ(session_members.count(key), 1u) << key;
                    // These two change from day to day; every other member must repeat the first
                    // day's value. A member that the day's search lacks makes at() throw.
                    if (key != "date" && key != "session_id") {
                        EXPECT_EQ(value, same.at(key)) << key;
                    }
                }
                // Asked for by name, because the loop above sees only members that are present and
                // would pass over a missing vaccine.
                EXPECT_EQ(session.at("vaccine"), same.at("vaccine"));
                EXPECT_TRUE(session.at("slots").is_array());
                // Only the first of the seven days is the one the day's search was asked for, so
                // only its ids can be equal.
                if (i < at_this_centre.size()) {
                    EXPECT_EQ(session.at("session_id"), same.at("session_id"));
                }
            }
            // A day's search repeats the centre's details on each session, so the first session
            // there is enough to compare with.
            for (const char* member : {"name", "address", "district_name", "pincode", "lat", "fee_type"})
                EXPECT_EQ(centre.at(member), at_this_centre[0].at(member)) << member;
        }
    }
}

// The doses of the opening place's three centres in an answer, centre by centre.
std::vector<int> doses_in(const json& answer) {
    std::vector<int> doses;
    for (const json& session : sessions_in(answer)) doses.push_back(session.at("available_capacity"));
    return doses;
}

TEST_F(standin_routes, the_opening_district_follows_its_script_one_step_a_request_counted_apart) {
    // One row a request, one number a centre. The last two rows are the first two again, so the
    // script is followed past its end. The first row must meet the first request, which relies on
    // this test having a fixture of its own.
    const std::vector<std::vector<int>> script{{0, 0, 0}, {10, 0, 0}, {10, 5, 0}, {3, 5, 8},
                                               {0, 5, 8}, {0, 0, 8},  {0, 0, 0},  {10, 0, 0}};
    for (size_t request = 0; request < script.size(); ++request) {
        SCOPED_TRACE(request + 1);
        // Requests for the pincode in between leave the district's count alone.
        get_json(find_by_pin(standin::opening_sessions_pincode, "18-12-2026"));
        // Requests 1, 3, 5 and 7 ask for a day and the others for a week. Both must draw on one
        // count: if each kind had its own, the second request would still show {0, 0, 0} and not
        // {10, 0, 0}.
        if (request % 2 == 0) {
            const json answer = get_json(find_by_district(standin::opening_sessions_district, "18-12-2026"));
            EXPECT_EQ(doses_in(answer), script[request]);
            for (const json& session : answer.at("sessions")) {
                EXPECT_EQ(session.at("district_name"), "Kolkata");
                EXPECT_EQ(session.at("pincode"), 700001);
            }
        } else {
            // A week's request is a step too, and every day of it holds that step.
            const json week =
                get_json(calendar_by_district(standin::opening_sessions_district, "18-12-2026"));
            ASSERT_EQ(week.at("centers").size(), 3u);
            std::vector<int> first_day;
            for (const json& centre : week.at("centers")) {
                ASSERT_EQ(centre.at("sessions").size(), 7u);
                // Pushed before the inner loop, which compares all seven days of this centre with
                // the value just added.
                first_day.push_back(centre.at("sessions")[0].at("available_capacity"));
                for (const json& session : centre.at("sessions"))
                    EXPECT_EQ(session.at("available_capacity"), first_day.back());
            }
            EXPECT_EQ(first_day, script[request]);
        }
    }
}

TEST_F(standin_routes, bad_query_values_answer_400_with_the_services_error) {
    struct bad_case {
        std::string target;
        const char* error_code;
    };
    const std::string by_pin = search::sessions_path, by_district = standin::district_sessions_path;
    const std::string pin_week = standin::pin_calendar_path, district_week = standin::district_calendar_path;
    // In this table APPOIN0013 goes with a date that is absent, empty, impossible or not written
    // dd-MM-yyyy, APPOIN0018 with the pincode, APPOIN0012 with the district and APPOIN0011 with
    // the state. "14x" catches a parser that stops at the first letter, and the twenty nines
    // exceed 64 bits, so overflow must be an error as well. Well-formed but unknown ids are not
    // here: district 999 and state 99 answer 200 with empty lists.
    const std::vector<bad_case> cases{
        {by_pin + "?pincode=110001", "APPOIN0013"},
        {by_pin + "?pincode=110001&date=", "APPOIN0013"},
        {by_pin + "?pincode=123456&date=18-12-2026", "APPOIN0018"},
        {by_district + "?date=18-12-2026", "APPOIN0012"},
        {by_district + "?district_id=abc&date=18-12-2026", "APPOIN0012"},
        {by_district + "?district_id=14x&date=18-12-2026", "APPOIN0012"},
        {by_district + "?district_id=-140&date=18-12-2026", "APPOIN0012"},
        {by_district + "?district_id=140", "APPOIN0013"},
        {pin_week + "?pincode=110001", "APPOIN0013"},
        {pin_week + "?pincode=110001&date=32-12-2026", "APPOIN0013"},
        {pin_week + "?pincode=110001&date=2026-12-18", "APPOIN0013"},
        {pin_week + "?pincode=110001&date=8-12-2026", "APPOIN0013"},
        {pin_week + "?pincode=123456&date=18-12-2026", "APPOIN0018"},
        {pin_week + "?pincode=800064&date=18-12-2026", "APPOIN0018"},
        {district_week + "?district_id=Delhi&date=18-12-2026", "APPOIN0012"},
        {district_week + "?district_id=140&date=tomorrow", "APPOIN0013"},
        {std::string(standin::districts_path) + "Delhi", "APPOIN0011"},
        {std::string(standin::districts_path) + "99999999999999999999", "APPOIN0011"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.target);
        const net::http_response answer = get(c.target);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.content_type, "application/json");
        const json error = json::parse(answer.body);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(keys_of(error), (std::vector<std::string>{"errorCode", "error"}));
        EXPECT_EQ(error.at("errorCode"), c.error_code) << answer.body;
    }
    // A path that no route knows is 404, unlike a known path with a bad value.
    EXPECT_EQ(get("/api/v2/admin/location/nowhere").status, 404);
}

TEST_F(standin_routes, a_day_search_takes_the_first_of_a_repeated_value_and_escaped_ones) {
    // If the last value won, this would return the sessions of district 140 and not those of 265.
    EXPECT_EQ(get_json(find_by_district(265, "18-12-2026") + "&district_id=140"),
              get_json(find_by_district(265, "18-12-2026")));
    // The escapes are the ASCII codes of the digits: %35 is 5, %36 is 6, %30 is 0 and %31 is 1,
    // which gives 560001.
    EXPECT_EQ(get_json(std::string(search::sessions_path) + "?pincode=%35%36%30%30%30%31&date=18-12-2026"),
              get_json(find_by_pin("560001", "18-12-2026")));
}

}  // namespace

namespace {

// The made-up country beside the samples, on a clock the test sets: milliseconds since the start.
struct country_routes : testing::Test {
    // Ten minutes in milliseconds. The script's steps are spaced by quarters and halves of it,
    // which here come out whole: 150'000 and 300'000.
    static constexpr std::int64_t period = 600'000;
    const QDate first_day{2026, 12, 30};  // its week crosses into another year
    // The lambda in answers reads this on each call, so a test moves time by assigning to it and
    // need not wait.
    std::int64_t now = 0;
    // Members are initialised in the order they are declared, so first_day must stand above this
    // one, and this one above answers, which takes a copy of the pointer. The first argument is
    // the seed.
    std::shared_ptr<const standin::country> places = std::make_shared<standin::country>(7, first_day, period);
    standin::services answers{standin::load_samples("standin/samples"),
                              standin::served_country{places, [this] { return now; }}};

    // Calls the services directly, with no server or HTTP between, so path and query values are
    // passed apart and already decoded.
    json get_json(const std::string& path, const standin::query_values& values = {}) {
        const standin::reply reply = answers.answer(path, values);
        EXPECT_EQ(reply.status, 200) << path << "\n" << *reply.body;
        return json::parse(*reply.body);
    }
    json week(int district, const std::string& date) {
        return get_json(standin::district_calendar_path,
                        {{"district_id", std::to_string(district)}, {"date", date}});
    }
    json day(int district, const std::string& date) {
        return get_json(standin::district_sessions_path,
                        {{"district_id", std::to_string(district)}, {"date", date}});
    }
    std::string date(int days_on) const {
        // QDate carries over months and years: with first_day 30-12-2026, date(3) is 02-01-2027.
        return first_day.addDays(days_on).toString(QStringLiteral("dd-MM-yyyy")).toStdString();
    }
};

// The doses of each session of a week's answer, by its id.
std::map<std::string, int> doses_by_id(const json& answer) {
    // An id met twice would keep only its later doses, so the map's size is the number of
    // different ids in the answer.
    std::map<std::string, int> doses;
    for (const json& s : sessions_in(answer)) doses[s.at("session_id")] = s.at("available_capacity");
    return doses;
}

TEST_F(country_routes, place_lists_hold_its_750_districts_in_20_states_after_the_samples) {
    const json states = get_json(standin::states_path).at("states");
    ASSERT_EQ(states.size(), 3u + 20u);
    EXPECT_EQ(states[0].at("state_id"), 9);  // the samples' places come first, as they were
    std::set<std::string> names;
    // Runs on across the states without a reset, which checks that ids have no gap or overlap from
    // one state to the next.
    int next_district = standin::country_first_district;
    for (size_t i = 3; i < states.size(); ++i) {
        SCOPED_TRACE(states[i].dump());
        // The samples' three states take indexes 0 to 2, so the ids run from 101 at index 3 to 120
        // at index 22.
        EXPECT_EQ(states[i].at("state_id"), 101 + int(i) - 3);
        const json districts =
            get_json(standin::districts_path + std::to_string(states[i].at("state_id").get<int>()))
                .at("districts");
        EXPECT_GE(districts.size(), 30u);
        EXPECT_LE(districts.size(), 45u);
        for (const json& d : districts) {
            EXPECT_EQ(d.at("district_id"), next_district++);  // in order, state by state
            EXPECT_TRUE(names.insert(d.at("district_name")).second) << "named twice: " << d.dump();
        }
    }
    // The counter stands one past the last id: 1751 - 1001 = 750 districts.
    EXPECT_EQ(next_district, 1751);
    // Another seed names them otherwise, under the same ids; the same seed the same way.
    const standin::country again(7, first_day, period), other(8, first_day, period);
    EXPECT_EQ(again.states()[4].districts[2].name, places->states()[4].districts[2].name);
    EXPECT_EQ(other.states()[0].districts[0].id, 1001);
    // Another seed may divide the districts among the states differently, so only positions that
    // both countries have are compared. That is at most 750 pairs, and over 700 must differ, which
    // leaves room for a few names that happen to agree.
    size_t renamed = 0;
    for (size_t s = 0; s < 20; ++s)
        for (size_t d = 0;
             d < std::min(other.states()[s].districts.size(), places->states()[s].districts.size()); ++d)
            renamed += other.states()[s].districts[d].name != places->states()[s].districts[d].name;
    EXPECT_GT(renamed, 700u);
}

TEST_F(country_routes,
       a_districts_week_has_three_centres_and_four_sessions_a_day_as_the_service_shapes_them) {
    const json answer = week(1001, date(0));
    const json& centres = answer.at("centers");
    ASSERT_EQ(centres.size(), 3u);
    // The middle centre has two sessions a day and the others one: 4 a day, and 7 + 14 + 7 = 28 a
    // week.
    const std::vector<size_t> sessions_a_week{7, 14, 7};
    std::set<std::string> ids;
    for (size_t c = 0; c < centres.size(); ++c) {
        SCOPED_TRACE(c);
        const json& centre = centres[c];
        std::vector<std::string> members = keys_of(centre);
        // Only the third centre may have vaccine_fees; on another one it would stay in members and
        // fail the comparison with the list below.
        if (c == 2) {
            EXPECT_EQ(centre.at("fee_type"), "Paid");
            ASSERT_EQ(members.back(), "vaccine_fees");
            members.pop_back();
        }
        EXPECT_EQ(members, (std::vector<std::string>{"center_id", "name", "address", "state_name",
                                                     "district_name", "block_name", "pincode", "lat", "long",
                                                     "from", "to", "fee_type", "sessions"}));
        EXPECT_TRUE(centre.at("pincode").is_number_unsigned());
        EXPECT_EQ(centre.at("district_name"), places->states()[0].districts[0].name);
        ASSERT_EQ(centre.at("sessions").size(), sessions_a_week[c]);
        for (const json& s : centre.at("sessions")) {
            EXPECT_TRUE(uuid_shaped(s.at("session_id"))) << s.dump();
            EXPECT_TRUE(ids.insert(s.at("session_id")).second) << "twice: " << s.dump();
            // Compares two truths, so it fails both for a 45 plus session with a maximum age and
            // for a younger one without.
            EXPECT_EQ(s.at("min_age_limit") == 45, !s.contains("max_age_limit")) << s.dump();
        }
    }
    EXPECT_EQ(ids.size(), 28u);
    // Nothing is open at the start, anywhere: every session of every district's week has no doses, and
    // findByDistrict, which lists only sessions with doses left, lists none.
    for (int district = 1001; district <= 1750; ++district) {
        // The clock still stands at 0 here. The assertion is fatal so that a mistake common to all
        // districts is reported once and not thousands of times.
        for (const auto& [id, doses] : doses_by_id(week(district, date(0))))
            ASSERT_EQ(doses, 0) << district << id;
        ASSERT_TRUE(day(district, date(3)).at("sessions").empty()) << district;
    }
    // The samples' districts and a day of another route are served as before.
    EXPECT_EQ(get_json(standin::district_sessions_path, {{"district_id", "140"}, {"date", date(0)}})
                  .at("sessions")
                  .size(),
              10u);
    // The shape is right but February has no 31st, so the country's districts check dates as the
    // samples' do. It goes round get_json(), which expects 200.
    EXPECT_EQ(
        answers.answer(standin::district_calendar_path, {{"district_id", "1001"}, {"date", "31-02-2027"}})
            .status,
        400);
}

TEST_F(country_routes, each_step_of_the_script_is_served_from_its_logged_moment_and_not_before) {
    // Two periods of the script: every district opens once a period, then fills in two steps.
    const std::vector<standin::country_event> steps = places->events(0, 2 * period);
    // 750 districts, 3 steps a period, 2 periods: 4500 steps.
    ASSERT_EQ(steps.size(), 750u * 3u * 2u);
    std::map<int, std::vector<standin::country_event>> of_district;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) {
            // Equal moments are allowed, since two districts may have a step in the same
            // millisecond.
            ASSERT_LE(steps[i - 1].ms, steps[i].ms);
        }
        of_district[steps[i].district_id].push_back(steps[i]);
    }
    // The answers one millisecond before and at each step of the first districts, by the step's own session.
    for (int district = 1001; district <= 1030; ++district) {
        SCOPED_TRACE(district);
        const std::vector<standin::country_event>& own = of_district[district];
        // Fatal, because the checks made at an opening read the two steps after it: from index 3
        // they reach index 5, the last.
        ASSERT_EQ(own.size(), 6u);
        for (size_t i = 0; i < own.size(); ++i) {
            const standin::country_event& e = own[i];
            SCOPED_TRACE(std::string(standin::event_name(e.what)) + " at " + std::to_string(e.ms));
            const auto expected = std::vector<standin::country_event::kind>{
                standin::country_event::kind::opens, standin::country_event::kind::half_full,
                standin::country_event::kind::full}[i % 3];
            EXPECT_EQ(e.what, expected);
            if (e.what == standin::country_event::kind::opens) {
                // The full step comes half a period after the opening, so this bound keeps all
                // three steps in one period. The latest opening, at 299'999, is half full at
                // 449'999 and full at 599'999, just short of 600'000.
                EXPECT_LT(e.ms % period, period / 2);  // in the period's first half
                EXPECT_GE(e.capacity, 4);
                EXPECT_LE(e.capacity, 50);
                EXPECT_EQ(own[i + 1].ms - e.ms, period / 4);
                // Integer division rounds the part taken down, so an odd capacity leaves the
                // larger half: 5 - 5 / 2 = 3.
                EXPECT_EQ(own[i + 1].capacity, e.capacity - e.capacity / 2);
                EXPECT_EQ(own[i + 2].ms - e.ms, period / 2);
                EXPECT_EQ(own[i + 2].capacity, 0);
            }
            // Each round starts from a shut session; within a round, what was left after the
            // previous step must hold until this one.
            const int before = i % 3 == 0 ? 0 : own[i - 1].capacity;
            // Asking at the last millisecond before the step and again at the step itself pins the
            // change to that exact moment; a change one millisecond early or late fails one of the
            // two.
            now = e.ms - 1;
            const std::map<std::string, int> then = doses_by_id(week(district, date(0)));
            now = e.ms;
            const std::map<std::string, int> at = doses_by_id(week(district, date(0)));
            ASSERT_EQ(then.count(e.session_id), 1u) << "its date lies in the week from the first day";
            EXPECT_EQ(then.at(e.session_id), before);
            EXPECT_EQ(at.at(e.session_id), e.capacity);
            // Every other session of the district stays shut, so one step changes one session.
            for (const auto& [id, doses] : at)
                if (id != e.session_id) {
                    EXPECT_EQ(doses, 0) << id;
                }
            // The day's search shows the session exactly while it has doses left, with the calendar's id.
            const json listed = day(district, e.date).at("sessions");
            // At most one session of the district is open at a time, so the list has one entry or,
            // after the full step, none. The calendar goes on showing the full session with 0
            // doses.
            EXPECT_EQ(listed.size(), e.capacity > 0 ? 1u : 0u) << listed.dump();
            if (!listed.empty()) {
                EXPECT_EQ(listed[0].at("session_id"), e.session_id);
                EXPECT_EQ(listed[0].at("available_capacity"), e.capacity);
                EXPECT_EQ(listed[0].at("center_id"), e.center_id);
            }
        }
    }
}

TEST_F(country_routes, the_same_seed_gives_the_same_script_and_another_seed_another) {
    const standin::country again(7, first_day, period), other(8, first_day, period);
    // Two scripts count as the same when the moment, district, session and capacity of each step
    // agree in order; what, date and center_id are not compared.
    const auto same = [](const std::vector<standin::country_event>& a,
                         const std::vector<standin::country_event>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].ms != b[i].ms || a[i].district_id != b[i].district_id ||
                a[i].session_id != b[i].session_id || a[i].capacity != b[i].capacity)
                return false;
        return true;
    };
    const std::vector<standin::country_event> script = places->events(0, 3 * period);
    EXPECT_TRUE(same(script, again.events(0, 3 * period)));
    EXPECT_FALSE(same(script, other.events(0, 3 * period)));
    // A stretch asked in pieces is the whole stretch: a log that asks every quarter second loses no step.
    std::vector<standin::country_event> pieces;
    // The stride does not divide the period, so pieces straddle its borders, as the one from
    // 500'034 to 750'051 does at 600'000. Eight pieces cover the 1'800'000, the last cut short by
    // std::min. A step on the edge between two pieces must fall in exactly one, or the joined list
    // would lose or repeat it.
    for (std::int64_t from = 0; from < 3 * period; from += 250'017) {
        const auto piece = places->events(from, std::min(from + 250'017, 3 * period));
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(same(script, pieces));
    // The answers follow: the same at the same moments, from a country made anew.
    for (const std::int64_t at : {std::int64_t(1), period / 3, period + 12'345, 2 * period + period / 2}) {
        SCOPED_TRACE(at);
        now = at;
        const json ours = week(1500, date(1));
        // sessions() is given the moment as an argument, so this compares two countries with no
        // clock involved, while ours above was read at now.
        EXPECT_EQ(again.sessions(1500, date(3), at), places->sessions(1500, date(3), at));
        // All 28 sessions stay in the week at each of these moments, whatever their doses, also
        // when the week starts a day after first_day.
        EXPECT_EQ(doses_by_id(ours).size(), 28u);
    }
}

}  // namespace
