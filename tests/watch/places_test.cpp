// Places, requests and what a week's answer lists, against a local HTTPS service of the test's own.
#include "watch/places.hpp"
#include "inputs/clock.hpp"
#include "search/session_cells.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/changes.hpp"
#include "watch/matching.hpp"
#include "watch/session_lines.hpp"
#include "watch/status_report.hpp"
#include "watch/terminal_text.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

namespace {

using nlohmann::json;

// A session as it stands inside a centre of a calendar answer: it has no name or pincode, since
// the centre carries those. The doses all go to dose 1, so the total and the dose 1 count agree,
// and 0 doses makes a session that is listed but has nothing to book.
json calendar_session(const std::string& id, const std::string& date, int doses, int min_age = 18) {
    return {{"session_id", id},
            {"date", date},
            {"available_capacity", doses},
            {"available_capacity_dose1", doses},
            {"available_capacity_dose2", 0},
            {"min_age_limit", min_age},
            {"vaccine", "COVAXIN"},
            {"slots", {"09:00AM-11:00AM"}}};
}

// The pincode goes out as a JSON number, while the watcher's lines give it as text, so a test that
// compares the two has to expect "110001" in quotes.
json centre(int id, const std::string& name, int pincode, json sessions) {
    return {{"center_id", id},    {"name", name},
            {"pincode", pincode}, {"district_name", "New Delhi"},
            {"fee_type", "Free"}, {"sessions", std::move(sessions)}};
}

// Places and sessions of the test's own: Delhi (9) with New Delhi (140) and Central Delhi (141).
struct place_service {
    test_support::local_service local;
    // Guards calendar, day and new_delhi, which the handlers read on the server's side while a
    // test may change them. A test that sets them before its first request can do so without it.
    std::mutex mutex;
    // Both answers start out well formed but empty, so a test that only counts requests needs no
    // sessions of its own, and a --once run on them ends with status 1.
    json calendar = {{"centers", json::array()}};
    json day = {{"sessions", json::array()}};
    std::string new_delhi = "New Delhi";  // district 140's name, as the service has it now

    // Registers the routes first and starts the server last, so no request can come before its
    // handler is there.
    place_service() {
        auto& routes = local.server.routes();
        routes.Get(search::states_path, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(
                R"({"states":[{"state_id":9,"state_name":"Delhi"},{"state_id":16,"state_name":"Karnataka"}],"ttl":24})",
                "application/json");
        });
        // The captured digits are the state's number. Number 9 gets Delhi's two districts, and
        // every other number gets Karnataka's one.
        routes.Get(R"(/api/v2/admin/location/districts/(\d+))", [this](const httplib::Request& request,
                                                                       httplib::Response& response) {
            std::lock_guard lock(mutex);
            // The answer is put together anew for each request, so a changed new_delhi shows in
            // the next one. Joining new_delhi makes the first branch a std::string, and the plain
            // literal of the second is converted to match.
            response.set_content(
                request.matches[1] == "9"
                    ? R"({"districts":[{"district_id":140,"district_name":")" + new_delhi +
                          R"("},{"district_id":141,"district_name":"Central Delhi"}],"ttl":24})"
                    : R"({"districts":[{"district_id":265,"district_name":"Bangalore Urban"}],"ttl":24})",
                "application/json");
        });
        // The pincode and the district calendar give the same answer, so a watch of one place of
        // each kind sees every session twice.
        for (const char* path : {search::pincode_calendar_path, search::district_calendar_path})
            routes.Get(path, [this](const httplib::Request&, httplib::Response& response) {
                std::lock_guard lock(mutex);
                response.set_content(calendar.dump(), "application/json");
            });
        // The single-day paths share the day answer in the same way, apart from the calendar:
        // sessions put into one are not seen through the other.
        for (const char* path : {search::sessions_path, search::district_sessions_path})
            routes.Get(path, [this](const httplib::Request&, httplib::Response& response) {
                std::lock_guard lock(mutex);
                response.set_content(day.dump(), "application/json");
            });
        local.server.start();
    }

    // The path and query of each request so far, in the order the server recorded them. Tests
    // compare the whole list, so an extra, missing or reordered request fails them.
    std::vector<std::string> targets() const {
        std::vector<std::string> seen;
        for (const auto& request : local.server.requests()) seen.push_back(request.target);
        return seen;
    }
};

// What one run of the watcher left behind: its exit status and all it wrote. The -1 stays only
// until the run ends or an unknown place sets 2.
struct run_result {
    int status = -1;
    std::string out, err;
    // Splits at line ends. The line end that closes the output adds no empty last line, so the
    // size is the number of lines written.
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) found.push_back(line);
        return found;
    }
};

// With `status_line`, stderr is a terminal's: it gets the status line after each round.
run_result watch_at(const net::service_endpoint& service, const std::vector<std::string>& args,
                    int sleeps = -1, bool status_line = false) {
    watch_test::test_clock clock;
    // Runs without --once need this to end: a count of n gives n rounds. The callers that leave it
    // at -1 all pass --once.
    clock.stop_after_sleeps = sleeps;
    std::ostringstream out, err;
    // The requests are paced by the test clock, not by real time, so the times in the messages can
    // be foretold: 10:00:00 for the first request, and 10:00:03 for the second in the test of a
    // too large answer.
    const net::service_endpoint endpoint = clock.paced(service);
    // The streams, the clock and the endpoint belong to this function and are declared before the
    // world that uses them, so they outlive it.
    watch::watch_world world{
        [&](const search::service_query& query) { return search::request_service(query, endpoint); },
        clock,
        inputs::resolve_IST(),
        nullptr,
        clock.stop_flag,
        out,
        err};
    // Declared outside the if because world.report keeps a pointer to it: it has to live until
    // run_watch has returned.
    std::optional<watch::status_report> report;
    if (status_line)
        world.report = &report.emplace(err, clock, world.IST, true, false, [] { return size_t(200); });
    run_result result;
    // The same order as a real start: read the options, turn names into district numbers, then
    // watch. Looking up the places uses the world's own ask, so those requests are paced and
    // recorded with the rest.
    try {
        const watch::watch_options options = watch::parse_options(args);
        const auto places = watch::watched_places(options, watch::paced_ask(world));
        result.status = watch::run_watch(options, places, world);
    } catch (const watch::unknown_place& unknown) {
        // A place that isn't found ends the run before its first round, with status 2 and the
        // message as the only text added here.
        result.status = 2;
        err << unknown.what();
    }
    result.out = out.str();
    result.err = err.str();
    return result;
}

// For the tests that use place_service. The default -1 is for runs that end by --once.
run_result watch_with(place_service& service, const std::vector<std::string>& args, int sleeps = -1) {
    return watch_at(service.local.endpoint(), args, sleeps);
}

}  // namespace

namespace {

// Compares whole targets, so the order of the parameters counts as well as their values. A case
// that names a district also has to show the two list requests that come before the first round.
TEST(watch_requests, each_request_has_its_path_parameters_in_order_and_the_one_user_agent) {
    const std::string find = "/api/v2/appointment/sessions/public/";
    struct request_case {
        std::vector<std::string> args;
        std::vector<std::string> targets;
    };
    // One date is asked by findBy, a span of days by calendarBy. A week covers its first date and
    // six more: 24-12 is six days after 18-12 and shares its request, 25-12 is seven days after
    // and needs its own. The --days cases name no date and still start at 18-12-2026, the test
    // clock's today. "0140" and "140" are the same district.
    const std::vector<request_case> cases{
        {{"--date", "18-12-2026", "110001"}, {find + "findByPin?pincode=110001&date=18-12-2026"}},
        {{"--date", "18-12-2026", "--district-id", "140"},
         {find + "findByDistrict?district_id=140&date=18-12-2026"}},
        {{"--days", "7", "110001"}, {find + "calendarByPin?pincode=110001&date=18-12-2026"}},
        {{"--days", "3", "--district", " delhi/NEW DELHI "},
         {"/api/v2/admin/location/states", "/api/v2/admin/location/districts/9",
          find + "calendarByDistrict?district_id=140&date=18-12-2026"}},
        // Repeated dates count once, and the week starts at the earliest.
        {{"--date", "24-12-2026", "--date", "18-12-2026", "--date", "24-12-2026", "110001"},
         {find + "calendarByPin?pincode=110001&date=18-12-2026"}},
        // Dates further apart: a week each.
        {{"--date", "18-12-2026", "--date", "25-12-2026", "110001"},
         {find + "calendarByPin?pincode=110001&date=18-12-2026",
          find + "calendarByPin?pincode=110001&date=25-12-2026"}},
        // Repeated places count once.
        {{"--date", "18-12-2026", "110001", "--district-id", "140", "110001", "--district-id", "0140"},
         {find + "findByPin?pincode=110001&date=18-12-2026",
          find + "findByDistrict?district_id=140&date=18-12-2026"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets.back());
        // A service for each case, so its list of requests starts empty.
        place_service service;
        std::vector<std::string> args = c.args;
        // Put in front, so the case's own arguments keep their order, which decides the order of
        // the requests.
        args.insert(args.begin(), "--once");
        const run_result ran = watch_with(service, args);
        // Status 1 is right here: the service lists no sessions, so the single round finds
        // nothing.
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_EQ(service.targets(), c.targets);
        // Goes over all requests of the run, the ones for states and districts included.
        for (const auto& request : service.local.server.requests())
            EXPECT_EQ(request.headers.find("User-Agent")->second, search::sessions_user_agent);
    }
}

// 18-12 and 20-12 lie within one week, so a round needs a single calendar request, and its answer
// also brings 19-12, which has to be dropped.
TEST(watch_requests, a_week_costs_one_request_a_round_and_lists_only_the_asked_dates) {
    place_service service;
    service.calendar = {
        {"centers",
         {centre(1, "Gole Market", 110001,
                 {calendar_session("a18", "18-12-2026", 5), calendar_session("a19", "19-12-2026", 5),
                  calendar_session("a20", "20-12-2026", 5)}),
          centre(2, "Minto Road", 110002, {calendar_session("b20", "20-12-2026", 7)})}}};
    const run_result ran = watch_with(
        service,
        {"--json", "--every", "60", "--date", "18-12-2026", "--date", "20-12-2026", "--district-id", "140"},
        2);  // two rounds
    // Two rounds, two requests: the second asked date adds none.
    EXPECT_EQ(service.targets().size(), 2u);
    const auto lines = ran.lines();
    // The lines are a18, a20 and b20. The second round gets the same answer and adds no lines, or
    // there would be six.
    ASSERT_EQ(lines.size(), 3u) << ran.out;  // 19-12 was not asked for
    // The lines follow the answer's order, so the last one is b20 of the second centre.
    const json first = json::parse(lines[0]), last = json::parse(lines[2]);
    EXPECT_EQ(first.at("date"), "18-12-2026");
    EXPECT_EQ(first.at("centre"), "Gole Market");  // a session's name and pincode are its centre's
    EXPECT_EQ(first.at("pincode"), "110001");
    EXPECT_EQ(first.at("session_id"), "a18");
    // The centres of this answer hold only a district name, so the number can come only from the
    // place that was asked for.
    EXPECT_EQ(first.at("district_id"), 140);
    EXPECT_EQ(last.at("pincode"), "110002");
    EXPECT_EQ(last.at("date"), "20-12-2026");
}

TEST(watch_places, districts_are_found_by_name_ignoring_case_and_an_unknown_one_lists_what_it_could_be) {
    place_service service;
    const net::service_endpoint endpoint = service.local.endpoint();
    // Asks the service directly with no pacing, since these calls run without a world or a clock.
    const watch::ask_fn ask = [&](const search::service_query& query) {
        return search::request_service(query, endpoint);
    };
    const auto options = [](std::vector<std::string> args) { return watch::parse_options(args); };
    // In a place, true marks a district and false a pincode, with the number kept as text. The
    // places come out in the order of the options.
    EXPECT_EQ(
        watch::watched_places(
            options({"--district", "DELHI/central delhi", "--district", "Karnataka/Bangalore Urban"}), ask),
        (std::vector<watch::place>{{true, "141"}, {true, "265"}}));
    try {
        watch::watched_places(options({"--district", "Dilli/New Delhi"}), ask);
        // Reached only when nothing was thrown. Without it, a lookup that took the wrong name
        // would pass unnoticed.
        ADD_FAILURE() << "an unknown state was taken";
    } catch (const watch::unknown_place& unknown) {
        // The name is quoted as the user typed it, and the states follow in the service's order.
        EXPECT_STREQ(unknown.what(), "no state \"Dilli\"; the states are: Delhi, Karnataka");
    }
    try {
        watch::watched_places(options({"--district", "Delhi/Old Delhi"}), ask);
        ADD_FAILURE() << "an unknown district was taken";
    } catch (const watch::unknown_place& unknown) {
        // The state was found, so the message names it and lists its districts only.
        EXPECT_STREQ(unknown.what(),
                     "no district \"Old Delhi\" in Delhi; its districts are: New Delhi, Central Delhi");
    }
    // An empty text asks for the states, any other for the districts of the state it names. Each
    // line is a number, a space and a name.
    EXPECT_EQ(watch::place_list_text("", ask), "9 Delhi\n16 Karnataka\n");
    EXPECT_EQ(watch::place_list_text(" delhi", ask), "140 New Delhi\n141 Central Delhi\n");
    EXPECT_EQ(watch::place_list_text("16", ask), "265 Bangalore Urban\n");  // by the number it printed
    // Spaces around it and zeros in front don't change a number.
    EXPECT_EQ(watch::place_list_text(" 09 ", ask), "140 New Delhi\n141 Central Delhi\n");
    // "Goa" is no state's name and 99 no state's number. "-9" and "9.0" are not plain digits, so
    // they must not be taken for state 9.
    for (const char* unknown : {"Goa", "99", "-9", "9.0"}) {
        SCOPED_TRACE(unknown);
        EXPECT_THROW(watch::place_list_text(unknown, ask), watch::unknown_place);
    }

    // --here: the location service's answer, when it is a pincode.
    EXPECT_EQ(
        watch::watched_places(options({"--here", "110001"}), ask, watch::pincode_from_location("560001\n")),
        (std::vector<watch::place>{{false, "110001"}, {false, "560001"}}));
    // A page instead of a pincode is a failed lookup, not a place the user named wrongly, so it is
    // the other exception. The good answer above may end in a line break.
    EXPECT_THROW(watch::pincode_from_location("<html>rate limited</html>"), watch::place_list_error);
}

// Follows one cache directory through a series of starts. The order of the steps matters: each one
// builds on what the earlier ones left in the kept files.
TEST(watch_places, kept_lists_spare_a_restart_its_requests_and_a_name_they_lack_asks_once_again) {
    place_service service;
    // Declared before the kept answers that write into it, so the directory is there for as long
    // as they are.
    const test_support::temp_dir cache;
    const net::kept_answers kept(cache.path("jabtrack"), service.local.server.host());
    const net::service_endpoint endpoint = service.local.endpoint();
    const watch::ask_fn ask = [&](const search::service_query& query) {
        return search::request_service(query, endpoint);
    };
    // How many of the service's requests have been looked at so far. lists_asked moves it on, so
    // each call returns only the requests made since the one before.
    size_t seen = 0;
    const auto lists_asked = [&] {
        std::vector<std::string> asked;
        const auto targets = service.targets();
        // Keeps the target from its last slash on: the states' path becomes "/states", and the
        // districts of state 9 become "/9".
        for (; seen < targets.size(); ++seen) asked.push_back(targets[seen].substr(targets[seen].rfind('/')));
        return asked;
    };
    // Each start is a watch of its own, with lists of its own, over the same kept files.
    const auto start = [&](const std::string& district) {
        // New lists for each start, so nothing in memory carries over. What a later start knows
        // without asking comes from the kept files.
        watch::place_lists lists(ask, &kept);
        return watch::watched_places(watch::parse_options({"--district", district}), lists);
    };
    const std::vector<watch::place> new_delhi{{true, "140"}};

    EXPECT_EQ(start("Delhi/New Delhi"), new_delhi);
    // With nothing kept, both lists are asked: the states first, since the number of Delhi is
    // needed to ask for its districts.
    EXPECT_EQ(lists_asked(), (std::vector<std::string>{"/states", "/9"}));
    EXPECT_EQ(start("Delhi/New Delhi"), new_delhi);  // a restart asks nothing
    // Another district of the same state is found in the list kept by the first start.
    EXPECT_EQ(start("delhi/central delhi"), (std::vector<watch::place>{{true, "141"}}));
    EXPECT_EQ(lists_asked(), std::vector<std::string>{});

    // The service renamed a district: the kept list doesn't have the new name, so it is asked once again.
    {
        // The handler reads the name on the server's side, so the change is made under its mutex,
        // and the block lets go of it before the next request.
        std::lock_guard lock(service.mutex);
        service.new_delhi = "Nai Dilli";
    }
    // Only the name changed. The district is still number 140, so the place found is the same as
    // before.
    EXPECT_EQ(start("Delhi/Nai Dilli"), new_delhi);
    // The states' list had the name Delhi, so only the list that lacked the name is asked again.
    EXPECT_EQ(lists_asked(), std::vector<std::string>{"/9"});
    EXPECT_EQ(start("Delhi/Nai Dilli"), new_delhi);  // and kept so
    EXPECT_EQ(lists_asked(), std::vector<std::string>{});
    // A name that is nowhere asks once again too, and is told with the names there are.
    try {
        start("Delhi/Old Delhi");
        ADD_FAILURE() << "an unknown district was taken";
    } catch (const watch::unknown_place& unknown) {
        // The names are those of the list just fetched, so the renamed district shows here under
        // its new name.
        EXPECT_STREQ(unknown.what(),
                     "no district \"Old Delhi\" in Delhi; its districts are: Nai Dilli, Central Delhi");
    }
    // Asked once, not over and over: when the new list lacks the name too, the search ends.
    EXPECT_EQ(lists_asked(), std::vector<std::string>{"/9"});

    // A kept file that can't be read, or holds no list, is asked again; so is --list-districts' state.
    std::ofstream(kept.file_for(search::states_path), std::ios::trunc) << "jabtrack kept answer 1\ngarbage";
    // The stream above was a temporary, so the damaged file is written and closed before this
    // start reads it.
    EXPECT_EQ(start("Delhi/Nai Dilli"), new_delhi);
    // Only the states' file was damaged. The districts of state 9 still come from theirs.
    EXPECT_EQ(lists_asked(), std::vector<std::string>{"/states"});
    watch::place_lists lists(ask, &kept);
    EXPECT_EQ(watch::place_list_text("9", lists), "140 Nai Dilli\n141 Central Delhi\n");
    EXPECT_EQ(lists_asked(), std::vector<std::string>{});  // --list-districts reads them too
}

// Place lists of a test's own: its states, and each state's districts by the state's number.
struct listed_service {
    test_support::local_service local;
    // Ready to be passed to the lookups, so the tests need no endpoint of their own. It works only
    // while this service lives.
    watch::ask_fn ask;

    // The handlers take copies of both arguments, since they run after the constructor has
    // returned. The lists never change afterwards, so no mutex is needed.
    listed_service(json states, std::map<std::string, json> districts) {
        local.server.routes().Get(
            search::states_path, [states](const httplib::Request&, httplib::Response& response) {
                response.set_content(json{{"states", states}, {"ttl", 24}}.dump(), "application/json");
            });
        local.server.routes().Get(
            R"(/api/v2/admin/location/districts/(\d+))",
            [districts](const httplib::Request& request, httplib::Response& response) {
                const auto found = districts.find(request.matches[1]);
                // A state with no entry in the map gets an empty list of districts, not an error.
                response.set_content(
                    json{{"districts", found == districts.end() ? json::array() : found->second}, {"ttl", 24}}
                        .dump(),
                    "application/json");
            });
        local.server.start();
        // The endpoint is copied into the function, because a reference to a local of the
        // constructor would be left dangling.
        ask = [endpoint = local.endpoint()](const search::service_query& query) {
            return search::request_service(query, endpoint);
        };
    }
};

// Builds a list of states or of districts, depending on the member names given, with numbers
// counting up from first_id: 21 names from 100 get 100 to 120.
json places_named(const char* id_member, const char* name_member, int first_id,
                  std::vector<std::string> names) {
    // Made an array from the start, so that no names give an empty list and not null.
    json list = json::array();
    for (size_t i = 0; i < names.size(); ++i)
        list.push_back({{id_member, first_id + int(i)}, {name_member, names[i]}});
    return list;
}

// Bounds what an error message can grow to, whatever the service or the user sends: the number of
// names, the length of each name, and the length of the name that was asked for.
TEST(watch_places, an_unknown_name_lists_twenty_names_at_most_each_cut_short) {
    // The ellipsis character: three bytes of UTF-8, one column wide.
    const std::string mark = "\xe2\x80\xa6";
    // The first name of each list is far too long and the rest are short. That makes 25 states and
    // 21 districts, so the messages end in "5 more" and "1 more" after the twenty shown.
    std::vector<std::string> states{std::string(300000, 'S')}, districts{std::string(300000, 'D')};
    for (int i = 1; i < 25; ++i) states.push_back("State " + std::to_string(i));
    for (int i = 1; i < 21; ++i) districts.push_back("District " + std::to_string(i));
    listed_service service(places_named("state_id", "state_name", 1, states),
                           {{"1", places_named("district_id", "district_name", 100, districts)}});
    // A cut name is 39 letters and the mark, 40 characters together.
    std::string first_states = std::string(39, 'S') + mark, first_districts = std::string(39, 'D') + mark;
    // 19 names after the long one, to make twenty.
    for (int i = 1; i < 20; ++i) first_states += ", State " + std::to_string(i);
    for (int i = 1; i < 20; ++i) first_districts += ", District " + std::to_string(i);

    struct unknown_case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const std::string long_name(100000, 'N');
    // The inner function copies the name, since it runs later from the list of cases, when the
    // argument is gone. The service outlives the cases and is taken by reference.
    const auto watch_district = [&](const std::string& named) {
        return [&service, named] {
            watch::watched_places(watch::parse_options({"--district", named}), service.ask);
        };
    };
    // Both ways to name a state have to give the same message. The last case names the state by
    // all of its 300000 letters: names are compared whole and cut only for the message.
    const std::vector<unknown_case> cases{
        {"a state by --list-districts", [&] { watch::place_list_text("Nope", service.ask); },
         "no state \"Nope\"; the states are: " + first_states + " and 5 more"},
        {"a state by --district", watch_district("Nope/x"),
         "no state \"Nope\"; the states are: " + first_states + " and 5 more"},
        {"a long name of the user's", watch_district(long_name + "/x"),
         "no state \"" + std::string(39, 'N') + mark + "\"; the states are: " + first_states + " and 5 more"},
        {"a district", watch_district(std::string(300000, 'S') + "/Nope"),
         "no district \"Nope\" in " + std::string(39, 'S') + mark +
             "; its districts are: " + first_districts + " and 1 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "an unknown name was taken";
        } catch (const watch::unknown_place& unknown) {
            // One side is a std::string, so the texts are compared and not the pointers.
            EXPECT_EQ(unknown.what(), c.message);
        }
    }
}

// "9" could be the state of that name, whose number is 2, or Delhi, whose number is 9. The name
// has to win, while the number stays within reach as "09".
TEST(watch_places, a_state_named_by_digits_is_found_by_its_name_before_a_number) {
    const json states = json::parse(R"([{"state_id":2,"state_name":"9"},{"state_id":3,"state_name":"Three"},
                                         {"state_id":9,"state_name":"Delhi"}])");
    // Each state has one district that tells which state it belongs to, so the listing shows which
    // one was picked.
    listed_service service(states,
                           {{"2", places_named("district_id", "district_name", 20, {"Of the state named 9"})},
                            {"3", places_named("district_id", "district_name", 30, {"Of state 3"})},
                            {"9", places_named("district_id", "district_name", 90, {"Of Delhi"})}});
    struct state_case {
        const char* asked;
        std::string listed;
    };
    const std::vector<state_case> cases{
        {"9", "20 Of the state named 9\n"},  // a name before a number
        {" 9 ", "20 Of the state named 9\n"},
        {"09", "90 Of Delhi\n"},  // no state is named 09: state number 9
        {"3", "30 Of state 3\n"},
        {"delhi", "90 Of Delhi\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(watch::place_list_text(c.asked, service.ask), c.listed);
    }
}

// A session is known by what it is, not by its position in an answer or by the place it came
// through. Were it otherwise, a change of order or a second place would be told as news.
TEST(watch_changes, sessions_swapping_places_or_listed_by_two_places_raise_nothing) {
    place_service service;
    // Only the first has doses. The other gives it something to change places with and is never
    // told itself.
    json open = calendar_session("open", "18-12-2026", 5), full = calendar_session("full", "18-12-2026", 0);
    service.calendar = {{"centers", {centre(1, "Gole Market", 110001, {open, full})}}};
    service.day = {{"sessions", json::array()}};
    // Builds its world by hand, not through watch_at, because its ask has to change the calendar
    // between requests.
    watch_test::test_clock clock;
    clock.stop_after_sleeps = 4;  // four rounds
    std::ostringstream out, err;
    const net::service_endpoint endpoint = clock.paced(service.local.endpoint());
    // Counts the district requests, one in each round. The sessions are swapped at the second and
    // the fourth of them, and stay as they are in between.
    int round = 0;
    watch::watch_world world{[&](const search::service_query& query) {
                                 {
                                     // Every other answer lists the two sessions the other way round.
                                     std::lock_guard lock(service.mutex);
                                     // A reference into the calendar, so the swap changes what the
                                     // service sends next.
                                     auto& sessions = service.calendar["centers"][0]["sessions"];
                                     // The path is tested first, so a pincode request doesn't move
                                     // the count. Within one round the two places can thus list
                                     // the sessions in different orders.
                                     if (query.path == search::district_calendar_path && round++ % 2)
                                         std::swap(sessions[0], sessions[1]);
                                 }
                                 // Sent after the block above has let go of the mutex. The handler
                                 // takes the same one, so holding it here would leave the request
                                 // and its answer waiting for each other.
                                 return search::request_service(query, endpoint);
                             },
                             clock,
                             inputs::resolve_IST(),
                             nullptr,
                             clock.stop_flag,
                             out,
                             err};
    // The same session comes by its pincode and by its district: it is one session.
    const auto options = watch::parse_options({"--json", "--days", "2", "110001", "--district-id", "140"});
    EXPECT_EQ(watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world), 0);
    std::istringstream lines(out.str());
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    // Four rounds of two places list the open session eight times, and it is told once.
    ASSERT_EQ(seen.size(), 1u) << out.str();
    EXPECT_EQ(json::parse(seen[0]).at("session_id"), "open");
}

// Bytes, characters and columns are three different counts. The Devanagari text is 9 bytes and 3
// characters but 2 columns, as its mark takes no column of its own.
TEST(watch_text, columns_align_by_the_width_a_terminal_gives_each_character) {
    struct width_case {
        std::string text;
        size_t width;
    };
    const std::vector<width_case> cases{
        {"PHC Narela", 10},
        {"\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7", 2},  // Devanagari: KA, VIRAMA (a mark), SSA
        {"\xe4\xb8\xad\xe5\xbf\x83", 4},              // two wide CJK characters
        {"e\xcc\x81", 1},                             // e and a combining acute accent
        {"\xef\xbc\xa1", 2},                          // a full-width A
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(watch::display_width(c.text), c.width);
    }
    // The two rows differ only in the centre's name: 10 bytes and 10 columns in one, 12 bytes and
    // 8 columns in the other. Padding by bytes would put the columns after the name out of line.
    watch::session_row narrow, wide;
    narrow.pincode = wide.pincode = "110001";
    narrow.date = wide.date = "18-12-2026";
    for (watch::session_row* row : {&narrow, &wide}) {
        row->available = row->age_45 = true;
        row->vaccine = "COVAXIN";
        row->dose1_text = "5";
        row->dose2_text = "3";
        row->total = "8";
    }
    narrow.centre = "PHC Narela";
    wide.centre = "\xe4\xb8\xad\xe5\xbf\x83\xe4\xb8\xad\xe5\xbf\x83";
    const std::string a = watch::text_line(narrow, "10:00:00", ' '),
                      b = watch::text_line(wide, "10:00:00", ' ');
    // "45+" is the first thing after the name, so what stands before it has to be equally wide in
    // both lines, though not equally long in bytes.
    EXPECT_EQ(watch::display_width(a.substr(0, a.find("45+"))),
              watch::display_width(b.substr(0, b.find("45+"))));
}

// The column holds 29. A name that fits is left alone; a longer one is cut to at most 28 columns,
// so that the mark has its place.
TEST(watch_text, a_name_cut_to_its_column_ends_in_a_mark_and_still_fits_it) {
    const std::string cjk = "\xe4\xb8\xad", acute = "\xcc\x81", mark = "\xe2\x80\xa6";
    struct cut_case {
        const char* what;
        std::string name, shown;
    };
    std::string fifteen_cjk;
    for (int i = 0; i < 15; ++i) fifteen_cjk += cjk;
    // Expected texts are counted in columns. "x" and 13 wide characters take 27; a 14th would end
    // at 29, where the mark has to go, so the result is only 28 wide with its mark. Spaces just
    // before the cut are dropped, so the mark follows the last letter directly.
    const std::vector<cut_case> cases{
        {"fits", "PHC Narela", "PHC Narela"},
        {"exactly 29 columns", std::string(29, 'x'), std::string(29, 'x')},
        {"30 columns", std::string(30, 'x'), std::string(28, 'x') + mark},
        {"the window's example", "Lady Irwin Maternity and Child Welfare Hospital",
         "Lady Irwin Maternity and Chi" + mark},
        // 14 wide characters take 28 columns; the 15th would end past the mark's place.
        {"wide characters", fifteen_cjk, fifteen_cjk.substr(0, 14 * cjk.size()) + mark},
        {"a wide character across the cut", "x" + fifteen_cjk,
         "x" + fifteen_cjk.substr(0, 13 * cjk.size()) + mark},
        // A combining mark stays with the letter it follows.
        {"a combining mark at the cut", std::string(27, 'x') + "e" + acute + "yz",
         std::string(27, 'x') + "e" + acute + mark},
        {"29 columns with marks", std::string(28, 'x') + "e" + acute, std::string(28, 'x') + "e" + acute},
        {"spaces before the cut", std::string(27, 'x') + "  Hospital", std::string(27, 'x') + mark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        watch::session_row row;
        row.pincode = "110001";
        row.date = "18-12-2026";
        // These two flags put "Available" and "45+" into the line. The checks below find the
        // name's cell between them.
        row.available = row.age_45 = true;
        row.vaccine = "COVAXIN";
        row.dose1_text = "5";
        row.dose2_text = "3";
        row.total = "8";
        row.centre = c.name;
        const std::string line = watch::text_line(row, "10:00:00", ' ');
        // The text before the name is plain ASCII, 43 bytes and as many columns, so it serves both
        // as a byte offset here and as a width below.
        const size_t start = std::string("10:00:00   110001   18-12-2026  Available  ").size();
        ASSERT_EQ(line.substr(0, start), "10:00:00   110001   18-12-2026  Available  ");
        // Takes what lies between the fixed start and the two spaces before "45+". The padding
        // still in it is cut off in the next check.
        const std::string cell = line.substr(start, line.find("  45+") - start);
        EXPECT_EQ(cell.substr(0, cell.find_last_not_of(' ') + 1), c.shown);
        EXPECT_LE(watch::display_width(c.shown), 29u);
        // Every line keeps the same columns after the name.
        EXPECT_EQ(watch::display_width(line.substr(0, line.find("45+"))), start + 32);
    }
}

// Two pieces of code turn a session into cells: append_session_cells and the watcher's
// match_answer with row_cells. Whatever the service sends, both have to give the same text, so
// each case compares one with the other and not with a fixed text.
TEST(watch_text, a_rows_cells_are_the_windows_cells_of_its_session) {
    const std::string nel = "\xc2\x85", line_separator = "\xe2\x80\xa8";
    std::string ten_cjk;
    for (int i = 0; i < 10; ++i) ten_cjk += "\xe4\xb8\xad";
    struct cells_case {
        const char* what;
        json session;
    };
    // A session of a single-day answer carries its name and pincode itself, unlike those of a
    // calendar, which take them from their centre.
    const json plain{{"name", "PHC Narela"},          {"pincode", 110001},
                     {"date", "18-12-2026"},          {"min_age_limit", 45},
                     {"vaccine", "COVAXIN"},          {"available_capacity", 8},
                     {"available_capacity_dose1", 5}, {"available_capacity_dose2", 3}};
    // A copy of the plain session with one member replaced, so a case that fails points at that
    // member.
    const auto with = [&plain](const char* member, json value) {
        json changed = plain;
        changed[member] = std::move(value);
        return changed;
    };
    // Members come with types and sizes that a reader may not expect: fractions, negative numbers,
    // numbers as text, null, line breaks, very long values. The cases about the cut put something
    // difficult near or past the place where the name ends.
    const std::vector<cells_case> cases{
        {"plain", plain},
        {"no doses and ages from 18", with("available_capacity", 0)},
        {"a float capacity", with("available_capacity", 0.5)},
        {"a negative capacity", with("available_capacity", -1)},
        {"an age of 45.0", with("min_age_limit", 45.0)},
        {"an age of \"45\"", with("min_age_limit", "45")},
        {"no age", with("min_age_limit", nullptr)},
        {"a long name", with("name", "Lady Irwin Maternity and Child Welfare Hospital")},
        {"line breaks about the cut",
         with("name", std::string(26, 'x') + nel + "y" + line_separator + "z\nmore")},
        {"wide characters past the cut", with("name", std::string(20, 'x') + ten_cjk)},
        {"a name of spaces", with("name", "   ")},
        {"a long vaccine", with("vaccine", "COVISHIELD (two doses)")},
        {"doses as text", with("available_capacity_dose1", " 4\n")},
        {"a dose of many digits", with("available_capacity_dose2", 12345678)},
        {"a capacity of many digits", with("available_capacity", 123456789012345678)},
    };
    // The request has the session's own pincode and date, and the options set no further
    // conditions, so a case without doses still gives a row to compare.
    watch::watch_request request;
    request.where = {false, "110001"};
    request.dates = {"18-12-2026"};
    const watch::watch_options options = watch::parse_options({"110001"});
    for (const cells_case& c : cases) {
        SCOPED_TRACE(c.what);
        const search::sessions_answer answer =
            search::decode_answer(json{{"sessions", {c.session}}}.dump(), search::answer_shape::sessions,
                                  search::read_members::watching);
        ASSERT_EQ(answer.sessions.size(), 1u);
        // New for each case, so that each column holds the cell of this one session and nothing
        // before it.
        search::column_texts columns;
        search::append_session_cells(answer.sessions[0], columns);
        const watch::matched_sessions matched = watch::match_answer(answer, request, options);
        ASSERT_EQ(matched.rows.size(), 1u);
        const std::array<std::string, 7> cells = watch::row_cells(*matched.rows[0]);
        // A column's text ends each cell with a line break and a row's cell has none, so one is
        // added. This also shows that no line break of the service's is left inside a cell.
        for (size_t i = 0; i < 7; ++i) EXPECT_EQ(cells[i] + '\n', columns[i]) << i;
    }
}

}  // namespace

namespace {

// An ask of the test's own that answers every request with `body`.
watch::ask_fn answering(const std::string& body) {
    // Takes a copy of the body, so it can outlive the text it was made from. The query is not
    // looked at.
    return [body](const search::service_query&) {
        return net::http_response{200, "application/json", body, {}};
    };
}

// Faults in one entry or beside the list must not cost the user the rest of the list. Only an
// answer that holds no list at all is an error.
TEST(watch_places, a_place_list_is_read_as_the_sessions_are) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct list_case {
        const char* what;
        std::string body;
        std::string text;
    };
    const std::vector<list_case> cases{
        {"a byte-order mark",
         "\xEF\xBB\xBF"
         R"({"states":[{"state_id":9,"state_name":"Delhi"}],"ttl":24})",
         "9 Delhi\n"},
        {"a lone surrogate", R"({"states":[{"state_id":9,"state_name":"Old \ud800Delhi"}]})",
         "9 Old " + fffd + "Delhi\n"},
        {"a number no double holds beside the list",
         R"({"ttl":1e400,"states":[{"state_id":"16","state_name":"Karnataka","x":123456789012345678901234}]})",
         "16 Karnataka\n"},
        {"entries without a usable id or name are left out",
         R"({"states":[0,{"state_id":-1,"state_name":"A"},{"state_id":1.5,"state_name":"B"},)"
         R"({"state_id":"x","state_name":"C"},{"state_id":2,"state_name":3},{"state_name":"D"},)"
         R"({"state_id":99999999999999999999999,"state_name":"E"},{"state_id":7,"state_name":"Goa"}]})",
         "7 Goa\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(watch::place_list_text("", answering(c.body)), c.text);
    }
    // In turn: states that are no array, no states at all, an array at the top, nothing after the
    // byte-order mark, and JSON that breaks off.
    for (const char* body : {R"({"states":{}})", R"({"districts":[]})", "[]", "\xEF\xBB\xBF", "{"}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(watch::place_list_text("", answering(body)), watch::place_list_error);
    }
}

// Millions of unusable entries must not give a line each, nor hide the good sessions on both sides
// of them.
TEST(watch_rounds, sessions_left_out_are_counted_in_one_line) {
    // Returned as text, since the body is put together as text around it.
    const auto good = [](const char* name) {
        return json{{"name", name},
                    {"pincode", 110001},
                    {"date", "18-12-2026"},
                    {"min_age_limit", 18},
                    {"vaccine", "COVAXIN"},
                    {"available_capacity", 5},
                    {"available_capacity_dose1", 5},
                    {"available_capacity_dose2", 0}}
            .dump();
    };
    // 8 MiB of zeros between two good sessions, and an object after them.
    const size_t zeros = 4 << 20;
    std::string body = R"({"sessions":[)" + good("Gole Market");
    body.reserve(2 * zeros + 400);
    for (size_t i = 0; i < zeros; ++i) body += ",0";
    // The empty object is left out as well, for lack of every member, which makes one more than
    // the zeros.
    body += "," + good("Minto Road") + ",{}]}";
    test_support::local_service service;
    service.server.routes().Get(search::sessions_path,
                                [&](const httplib::Request&, httplib::Response& response) {
                                    // The body is held by reference. It is declared before the
                                    // service and so is still there when the last answer goes out.
                                    response.set_content(body, "application/json");
                                });
    service.server.start();
    // How long such an answer takes to read is bench/answer_shapes' figure.
    const run_result ran = watch_at(service.endpoint(), {"--once", "--date", "18-12-2026", "110001"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.lines().size(), 3u) << ran.out;  // the header and the two sessions
    // Gives the count of all 4194305 entries left out with a single reason, that of the zeros,
    // though the empty object at the end fails for another.
    EXPECT_EQ(watch_program::without_plan_line(ran.err),
              "10:00:00 jabtrack-watch: 110001 18-12-2026: " + std::to_string(zeros + 1) +
                  " sessions left out (a session is not an object but number)\n");
}

// A day's list of `count` sessions alike, at the centre `name`, each with doses.
std::string repeated_sessions(const char* name, size_t count) {
    // The sessions have no session_id and are alike in every member.
    const std::string one = json{
        {"name", name},
        {"pincode", 110001},
        {"date", "18-12-2026"},
        {"min_age_limit", 18},
        {"vaccine", "COVAXIN"},
        {"available_capacity", 5},
        {"available_capacity_dose1", 5},
        {"available_capacity_dose2",
         0}}.dump();
    std::string body = R"({"sessions":[)" + one;
    // Enough for the whole text: each session with a comma, and the 15 characters around them. The
    // large lists are built without moving them again and again.
    body.reserve(count * (one.size() + 1) + 16);
    // Starts at 1, since the first session is already there. A count of 0 would therefore still
    // give one.
    for (size_t i = 1; i < count; ++i) body += "," + one;
    return body + "]}";
}

TEST(watch_rounds, an_answer_past_what_a_round_keeps_is_left_out_in_one_line_as_a_failed_request_is) {
    // However large the answers, a round holds no more sessions than this, all its requests together: what
    // it holds lives on beside the next round's until that one's changes are told.
    const size_t most = watch::most_sessions_a_round;
    // Two short of the most, then five more. Two of the five would still fit, but an answer is
    // kept or left out as a whole.
    const std::string first = repeated_sessions("Gole Market", most - 2),
                      second = repeated_sessions("Minto Road", 5);
    test_support::local_service service;
    service.server.routes().Get(
        search::sessions_path, [&](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.get_param_value("pincode") == "110001" ? first : second,
                                 "application/json");
        });
    service.server.start();
    const run_result ran =
        watch_at(service.endpoint(), {"--once", "--date", "18-12-2026", "110001", "110002"});
    // Only the start of the error text is shown, as it could be very long when this fails.
    EXPECT_EQ(ran.status, 0) << ran.err.substr(0, 2000);
    const std::vector<std::string> lines = ran.lines();
    // The header, and the first place's sessions: the second's answer would pass the most, so it is left
    // out as a failed request is, changing nothing.
    ASSERT_EQ(lines.size(), most - 2 + 1);
    EXPECT_EQ(lines.back().find("Minto Road"), std::string::npos);
    // The message comes with the second request, which the pacing puts at 10:00:03.
    EXPECT_EQ(watch_program::without_plan_line(ran.err),
              "10:00:03 jabtrack-watch: 110002 18-12-2026: the answer holds more than a round keeps (" +
                  std::to_string(most) +
                  " sessions, or 32 MiB of their text, all places and profiles together); it is left out\n");
}

// Leaving an answer out says nothing about its sessions. If they were taken for gone, the second
// round would tell that, and the third would tell them as new.
TEST(watch_rounds, a_session_left_out_past_the_rounds_most_is_not_told_gone_nor_new_again) {
    // 110002 lists the same session every round. In the second round 110001's answer takes all the round
    // keeps, so 110002's session is left out: the service still lists it, so nothing of it has changed.
    const size_t most = watch::most_sessions_a_round;
    const std::string small = repeated_sessions("Gole Market", 1),
                      large = repeated_sessions("Gole Market", most),
                      other = repeated_sessions("Minto Road", 1);
    std::mutex mutex;
    // Counts the requests for 110001: the first and third get the one session, the second gets as
    // many as a round may keep.
    int asked_110001 = 0;
    test_support::local_service service;
    service.server.routes().Get(
        search::sessions_path, [&](const httplib::Request& request, httplib::Response& response) {
            // 110002's answer never changes, so it needs neither the count nor its mutex.
            if (request.get_param_value("pincode") != "110001") {
                response.set_content(other, "application/json");
                return;
            }
            std::lock_guard lock(mutex);
            response.set_content(asked_110001++ % 2 ? large : small, "application/json");
        });
    service.server.start();
    const run_result ran =
        watch_at(service.endpoint(), {"--json", "--date", "18-12-2026", "110001", "110002"}, 3);  // 3 rounds
    EXPECT_EQ(ran.status, 0) << ran.err.substr(0, 2000);
    std::vector<std::string> minto;
    for (const std::string& line : ran.lines())
        if (json::parse(line).at("centre") == "Minto Road") minto.push_back(json::parse(line).at("change"));
    // One change in three rounds: the first listing. Any later line for this centre would be the
    // false news this test is about.
    EXPECT_EQ(minto, std::vector<std::string>{"listed"});
}

TEST(watch_rounds, the_sessions_a_failed_request_keeps_count_in_what_a_round_keeps) {
    // 110001 answers in the first round and fails in the second; 110002 the other way round. Each answer
    // alone is within the most, but a failed request keeps what its place listed, so unless those count,
    // the watch holds twice the most from one round to the next (and with N places, N times).
    const size_t most = watch::most_sessions_a_round;
    // Each list alone fits with ten to spare. Both together come to twenty less than twice the
    // most.
    const std::string first = repeated_sessions("Gole Market", most - 10),
                      second = repeated_sessions("Minto Road", most - 10);
    std::mutex mutex;
    std::map<std::string, int> asked;
    test_support::local_service service;
    service.server.routes().Get(
        search::sessions_path, [&](const httplib::Request& request, httplib::Response& response) {
            const std::string pincode = request.get_param_value("pincode");
            std::lock_guard lock(mutex);
            // Counted from 1 for each pincode, so an odd number is its first, third and later odd
            // requests.
            const int n = ++asked[pincode];
            // True for 110001 at odd counts and for 110002 at even ones, so in each round one
            // place answers and the other fails with 503.
            if ((pincode == "110001") == (n % 2 == 1))
                response.set_content(pincode == "110001" ? first : second, "application/json");
            else
                response.status = 503;
        });
    service.server.start();
    // The last argument turns on the status line, which is where the number of open sessions can
    // be read.
    const run_result ran =
        watch_at(service.endpoint(), {"--json", "--date", "18-12-2026", "110001", "110002"}, 2, true);
    // The status line after each round says how many sessions the watch holds open.
    std::vector<size_t> open;
    const std::string& text = ran.err;
    const std::regex status("failed, (\\d+) open now");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), status); it != std::sregex_iterator(); ++it)
        open.push_back(std::stoul((*it)[1]));
    // Without this, a status line of another wording would match nothing, and the loop below would
    // pass without checking a thing.
    ASSERT_FALSE(open.empty()) << text.substr(0, 2000);
    for (const size_t held : open) EXPECT_LE(held, most);
}

}  // namespace

// Cells the service or the user can make too wide are cut to their column, so that the doses stay
// in line with those of other rows.
TEST(watch_text, a_pincode_date_age_or_vaccine_wider_than_its_column_is_cut_so_the_columns_hold) {
    const std::string mark = "\xe2\x80\xa6";
    watch::session_row usual;
    usual.pincode = "110001";
    usual.date = "18-12-2026";
    usual.available = usual.age_45 = true;
    usual.vaccine = "COVAXIN";
    usual.dose1_text = "5";
    usual.dose2_text = "3";
    usual.total = "8";
    usual.centre = "PHC Narela";
    // The line to measure against: every cell of it fits its column.
    const std::string expected = watch::text_line(usual, "10:00:00", '+');
    // The age group is "45+" or "18-44", whatever the service sends: it is never wider than its column.
    struct wide_case {
        const char* what;
        std::string pincode, date, vaccine;
    };
    // Each case makes one cell too wide and keeps the usual text in the others, so a shift can
    // come only from that cell.
    const std::vector<wide_case> cases{
        {"an option as a pincode", "-platform", usual.date, "COVAXIN"},
        {"a long date", usual.pincode, "18-12-2026T00:00:00", "COVAXIN"},
        {"a long vaccine", usual.pincode, usual.date, "COVAXIN-SUPER-LONG-NAME"},
    };
    for (const wide_case& c : cases) {
        SCOPED_TRACE(c.what);
        watch::session_row row = usual;
        row.pincode = c.pincode;
        row.date = c.date;
        row.vaccine = c.vaccine;
        const std::string line = watch::text_line(row, "10:00:00", '+');
        // The doses stand where they stand on every other line.
        EXPECT_EQ(watch::display_width(line), watch::display_width(expected));
        // Compares the last 19 characters, which hold the doses and the total. These are plain
        // ASCII in both lines, so bytes can be counted here.
        EXPECT_EQ(line.substr(line.size() - 19), expected.substr(expected.size() - 19));
        // Shows that the wide cell was cut with a mark, and not dropped or left empty.
        EXPECT_NE(line.find(mark), std::string::npos);
    }
    // A dose or a total of a million digits is cut as well: a terminal gets a line of its columns.
    for (const int cell : {4, 5, 6}) {
        SCOPED_TRACE(cell);
        // A fresh copy for each cell, so only one of the three numbers is long at a time.
        watch::session_row row = usual;
        (cell == 4 ? row.dose1_text : cell == 5 ? row.dose2_text : row.total) = std::string(1'000'000, '7');
        const std::string line = watch::text_line(row, "10:00:00", '+');
        // A dose is padded to its column, so cutting it leaves the width as it was. The total ends
        // the line: its one digit becomes a cut number of six columns, five more than before.
        EXPECT_EQ(watch::display_width(line), watch::display_width(expected) + (cell == 6 ? 5 : 0));
        EXPECT_NE(line.find(mark), std::string::npos);
    }
}
