// A household's watch: profiles in the settings file, each with its own filters and output, sharing the
// requests of the places they have in common.
#include "watch/profiles.hpp"
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/command_queue.hpp"
#include "watch/status_report.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <sstream>

namespace {

using nlohmann::json;
using strings = std::vector<std::string>;

// The caller owns the folder, since the refusal messages quote the file's path and the caller
// needs it to build the text it expects. The file is written before it is read, and an exception
// from either step passes through to the caller.
watch::watch_profiles parsed(const test_support::temp_dir& folder, const std::string& ini,
                             const strings& args) {
    return watch::parse_profiles(args, watch::read_watch_file(folder.write("jabtrack.ini", ini)));
}

// Keeps the order of found.profiles, so a comparison with it checks the order the profiles run in
// as well as which there are.
std::vector<std::string> names_of(const watch::watch_profiles& found) {
    std::vector<std::string> names;
    for (const watch::profile& p : found.profiles) names.push_back(p.name);
    return names;
}

// Mum's section comes before the kids' on purpose: the cases expect kids first, which shows the
// order is by name and not by place in the file. The two sections differ in each filter they
// share, so a value taken from the wrong one shows.
const std::string household = R"([watch]
every=120
by_day=true
[watch.mum]
district_ids=140
age=50
vaccines=COVISHIELD
dose=2
days=2
[watch.kids]
districts=Delhi/New Delhi
pincodes=110001
age=20
dose=1
days=7
notify=false
)";

// A table of settings, arguments and a check for each. The cases cover which profiles come out,
// under what names and in what order, and which of the command line, [watch] and the profile's own
// section supplies a value.
TEST(watch_profiles, the_file_the_command_line_and_profile_choose_which_profiles_run_and_with_what) {
    struct profiles_case {
        std::string name;
        std::string ini;
        strings args;
        // Returns void because the ASSERT macros inside need that. A failed ASSERT leaves only the
        // check it stands in, and the loop goes on to the next case.
        std::function<void(const watch::watch_profiles&)> check;
    };
    const std::vector<profiles_case> cases{
        {"every profile of the file, each its own, the pace [watch]'s",
         household,
         {},
         [](const watch::watch_profiles& found) {
             // An ASSERT and not an EXPECT, because the next line indexes both profiles. The
             // brackets round strings{...} keep the macro from taking its comma as one between
             // arguments.
             ASSERT_EQ(names_of(found), (strings{"kids", "mum"}));
             const watch::watch_options &kids = found.profiles[0].options, &mum = found.profiles[1].options;
             EXPECT_EQ(kids.districts, strings{"Delhi/New Delhi"});
             EXPECT_EQ(kids.pincodes, strings{"110001"});
             EXPECT_EQ(kids.age, 20);
             // The kids' section has no vaccines key, and mum's COVISHIELD must not spill over
             // into it: no key leaves the filter empty.
             EXPECT_TRUE(kids.vaccines.empty());
             EXPECT_EQ(kids.days, 7);
             EXPECT_FALSE(kids.notify);
             EXPECT_EQ(mum.district_ids, strings{"140"});
             EXPECT_EQ(mum.vaccines, strings{"COVISHIELD"});
             EXPECT_EQ(mum.dose, 2);
             // Nothing in the file sets notify for mum, so this is the default, beside the kids'
             // false.
             EXPECT_TRUE(mum.notify);
             for (const watch::profile& p : found.profiles) {
                 // The pace is written once in [watch] yet found in each profile's options, so
                 // code that holds a profile has no need to look elsewhere for it.
                 EXPECT_EQ(p.options.every_seconds, 120);
                 EXPECT_TRUE(p.options.by_day);
             }
         }},
        {"shared options replace every profile's keys",
         household,
         {"--days", "3", "--exec", "true", "--no-notify", "--every", "30", "--json", "--once"},
         [](const watch::watch_profiles& found) {
             // Makes sure that profiles[1], read after the loop, is there.
             ASSERT_EQ(found.profiles.size(), 2u);
             for (const watch::profile& p : found.profiles) {
                 EXPECT_EQ(p.options.days, 3);
                 // A single command from the shared --exec becomes the whole list for both
                 // profiles.
                 EXPECT_EQ(p.options.commands, strings{"true"});
                 EXPECT_FALSE(p.options.notify);
                 EXPECT_EQ(p.options.every_seconds, 30);
                 EXPECT_TRUE(p.options.json && p.options.once);
             }
             EXPECT_EQ(found.profiles[1].options.age, 50);  // what is not replaced stays the profile's
         }},
        {"--profile runs only those named",
         household,
         {"--profile", "mum"},
         [](const watch::watch_profiles& found) {
             ASSERT_EQ(names_of(found), strings{"mum"});
             EXPECT_EQ(found.profiles[0].options.every_seconds, 120);
         }},
        {"places on the command line are the one profile, over [watch]",
         "[watch]\nage=45\npincodes=110001\n[watch.mum]\npincodes=560001\n",
         {"411001"},
         [](const watch::watch_profiles& found) {
             // The name is empty, and mum's 560001 does not run at all. The pincode 411001 takes
             // the place of [watch]'s 110001, while age 45, which the command line does not give,
             // still comes from [watch].
             ASSERT_EQ(names_of(found), strings{""});
             EXPECT_EQ(found.profiles[0].options.pincodes, strings{"411001"});
             EXPECT_EQ(found.profiles[0].options.age, 45);
         }},
        {"so is a filter on the command line",
         "[watch]\npincodes=110001\n[watch.mum]\npincodes=560001\n",
         {"--vaccine", "covaxin"},
         [](const watch::watch_profiles& found) {
             // --vaccine names no place, so the one nameless profile takes its place, 110001, from
             // [watch].
             ASSERT_EQ(names_of(found), strings{""});
             EXPECT_EQ(found.profiles[0].options.pincodes, strings{"110001"});
         }},
        {"[watch] with a place runs beside the others, as watch",
         "[watch]\npincodes=110001\n[watch.mum]\npincodes=560001\n",
         {},
         [](const watch::watch_profiles& found) {
             // [watch]'s own profile comes first, ahead of the named ones, although "watch" would
             // sort after "mum". That is also why a section can't be called [watch.watch].
             EXPECT_EQ(names_of(found), (strings{"watch", "mum"}));
         }},
        {"and alone, nameless",
         "[watch]\npincodes=110001\n[watch.mum]\npincodes=560001\n",
         {"--profile", "watch"},
         [](const watch::watch_profiles& found) { EXPECT_EQ(names_of(found), strings{""}); }},
        {"[watch] without a place is no profile",
         "[watch]\nage=45\n[watch.mum]\npincodes=560001\n",
         {},
         [](const watch::watch_profiles& found) {
             ASSERT_EQ(names_of(found), strings{"mum"});
             EXPECT_FALSE(found.profiles[0].options.age);  // a profile takes nothing else of [watch]
         }},
    };
    // A new folder for each case, so no case can read the settings file of the one before.
    for (const profiles_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_dir folder;
        c.check(parsed(folder, c.ini, c.args));
    }
}

TEST(watch_profiles, what_can_not_be_used_is_one_line_naming_the_file_the_section_and_the_key) {
    // One case is one refusal. The message is compared whole, so a change to the wording of an
    // error must be made here too.
    struct refused_case {
        std::string ini;
        strings args;
        // The path is known only once the temporary folder exists, so the table holds a
        // placeholder that the loop fills in.
        std::string message;  // the file's path is FILE
        // Tells which of the two exception types is expected: watch_setting_error when false,
        // usage_error when true.
        bool usage = false;   // the command line's fault
    };
    const std::vector<refused_case> cases{
        {"[watch.mum]\npincodes=110001\nevery=30\n",
         {},
         "every in the [watch.mum] section of FILE is not read: it is the whole watch's, shared by every "
         "profile, and belongs in [watch]"},
        {"[watch.mum]\npincodes=110001\nby_day=true\n",
         {},
         "by_day in the [watch.mum] section of FILE is not read: it is the whole watch's, shared by every "
         "profile, and belongs in [watch]"},
        {"[watch.mum]\npincodes=110001\nquiet=true\n",
         {},
         "quiet in the [watch.mum] section of FILE is not read: it is the whole watch's, shared by every "
         "profile, and belongs in [watch]"},
        {"[watch.mum]\npincodes=110001\npincode=1\n",
         {},
         "pincode in the [watch.mum] section of FILE is not a key of the watch (those are pincodes, "
         "districts, "
         "district_ids, days, dates, age, vaccines, dose, min, fee, exec and notify)"},
        {"[watch.mum]\npincodes=11000\n",
         {},
         "pincodes in the [watch.mum] section of FILE takes pincodes of six digits, not \"11000\""},
        {"[watch.mum]\nage=45\n",
         {},
         "name at least one place to watch: a pincode, --district, --district-id or --here on the command "
         "line, or pincodes, districts or district_ids in the [watch.mum] section of FILE"},
        {"[Watch.mum]\npincodes=110001\n",
         {},
         "[Watch.mum] in FILE is not read: a profile's section is [watch.NAME], \"watch\" in lower case"},
        {"[watch.mum and dad]\npincodes=110001\n",
         {},
         "[watch.mum and dad] in FILE is not read: a profile's name is of letters, digits, - and _, at most "
         "40 "
         "of them, and not \"watch\""},
        {"[watch.watch]\npincodes=110001\n",
         {},
         "[watch.watch] in FILE is not read: a profile's name is of letters, digits, - and _, at most 40 of "
         "them, and not \"watch\""},
        {"[watch.Mum]\npincodes=110001\n[watch.mum]\npincodes=560001\n",
         {},
         "[watch.Mum] and [watch.mum] in FILE differ only in case: give the profiles names apart"},
        {household, {"--profile", "dad"}, "no profile \"dad\"; the profiles are: kids, mum"},
        {"[watch]\nage=45\n", {"--profile", "mum"}, "no profile \"mum\"; there are none in FILE"},
        {household,
         {"--profile", "mum", "110001"},
         "--profile can't be used with places or filters on the command line, which are the one profile then",
         true},
        {"[watch]\nevery=30\n",
         {},
         "name at least one place to watch: a pincode, --district, --district-id or --here on the command "
         "line, or pincodes, districts or district_ids in the [watch] section of FILE"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.ini);
        test_support::temp_dir folder;
        // The type of the exception is part of what is tested: each handler checks that the case
        // expected that type before it compares the text. An exception of another type is not
        // caught here and would end the loop before the later cases ran.
        try {
            parsed(folder, c.ini, c.args);
            // Reached only when nothing was thrown. It marks the test failed without leaving it,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const watch::watch_setting_error& problem) {
            EXPECT_FALSE(c.usage);
            std::string expected = c.message;
            // Replaces the first FILE only, which is enough as no message has two. Messages
            // without one, such as that for the unknown profile "dad", stay as they are.
            if (const size_t at = expected.find("FILE"); at != std::string::npos)
                expected.replace(at, 4, folder.path("jabtrack.ini"));
            // what() gives a C string, but expected is a std::string, so the contents are compared
            // and not the pointers.
            EXPECT_EQ(problem.what(), expected);
        } catch (const watch::usage_error& problem) {
            EXPECT_TRUE(c.usage) << problem.what();
            EXPECT_EQ(problem.what(), c.message);
        }
    }
}

TEST(watch_profiles, the_plan_says_what_a_round_costs_and_what_share_of_the_budget_it_takes) {
    struct plan_case {
        // The five numbers are, in order, places, days, profiles, requests a round as asked, and
        // requests a round by the week's calendar. In {3, 7, 2, 21, 3} the 21 is 3 places times 7
        // days, and the last 3 is one calendar for each place.
        watch::watch_plan plan;
        strings args;
        std::string text;
    };
    // The expected figures follow from 3 s between requests and a window of 300 s. Three requests
    // have two gaps, so 6 s; every 60 s they come to 15 in the window, 15 %. Twenty-one requests
    // need 21 x 3 = 63 s a round, more than the 60 s asked for, and fill the window: 100 %. One
    // request in 86400 s is about 0.3 %, written as under 1 %. With --once the share is simply the
    // count, 2 requests for 2 %.
    const std::vector<plan_case> cases{
        {{3, 7, 2, 3, 3},
         {},
         "3 places, 7 days, 2 profiles: 3 requests a round (at least 6 s at the pace), every 60 s, 15 % of "
         "the "
         "service's 100 requests in 5 minutes"},
        {{1, 1, 1, 1, 1},
         {},
         "1 place, 1 day, 1 profile: 1 request a round, every 60 s, 5 % of the service's 100 requests in 5 "
         "minutes"},
        {{3, 7, 2, 21, 3},
         {"--by-day"},
         "3 places, 7 days, 2 profiles: 21 requests a round by day (3 by the week's calendar) (at least 60 s "
         "at the pace), every 63 s (the pace allows no sooner than that, for --every 60 s), 100 % of the "
         "service's 100 requests in 5 minutes"},
        {{2, 1, 1, 2, 2},
         {"--once"},
         "2 places, 1 day, 1 profile: 2 requests (at least 3 s at the pace), once, 2 % of the service's 100 "
         "requests in 5 minutes"},
        {{1, 1, 1, 1, 1},
         {"--every", "86400"},
         "1 place, 1 day, 1 profile: 1 request a round, every 86400 s, under 1 % of the service's 100 "
         "requests "
         "in 5 minutes"},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(c.text);
        strings args = c.args;
        // The options supply the pace, --once and --by-day, while the counts come from the plan:
        // the first case says 3 places although only this one pincode is in the arguments.
        args.push_back("110001");
        EXPECT_EQ(watch::plan_text(c.plan, watch::parse_options(args)), c.text);
    }
}

// A district's week for the test to change between rounds: centres that hold sessions.
struct household_service {
    test_support::local_service local;
    // Requests are answered on the server's thread while the test runs on its own, so the handler
    // holds this for the whole of its answer, and a test takes it to reset the count.
    std::mutex mutex;
    std::function<json(int round)> centres;  // the week's, round 1, 2, ...; a day's search sees round 1's
    // Stands for the round number, which holds only while the profiles share one calendar request
    // a round. If each profile asked for itself, the count would run ahead and a later round's
    // week would be served too early.
    int calendar_requests = 0;

    // The handler keeps a pointer to this object, so it must stay where it was built; the mutex
    // member already rules out copying and moving. The route is set before the server starts, so
    // no request can arrive without a handler.
    household_service() {
        local.server.routes().Get(
            R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(mutex);
                // The pattern above matches every path, so the choice between the searches is made
                // here.
                if (request.path == search::district_calendar_path) {
                    // Counted up before use, so the first request gets round 1. A reset to 0 makes
                    // the next request round 1 again.
                    response.set_content(json{{"centers", centres(++calendar_requests)}}.dump(),
                                         "application/json");
                } else if (request.path == search::district_sessions_path) {
                    // The day's search: the week's sessions of that day, each with its centre's members.
                    json sessions = json::array();
                    for (const json& c : centres(1))
                        for (json s : c.at("sessions"))
                            if (s.at("date") == request.get_param_value("date")) {
                                // A day's search lists sessions without their centres, so the
                                // members that say where a session is held are copied into it. The
                                // session is a copy, which leaves the centre it came from
                                // unchanged.
                                for (const char* member : {"center_id", "name", "pincode"})
                                    s[member] = c.at(member);
                                sessions.push_back(s);
                            }
                    response.set_content(json{{"sessions", sessions}}.dump(), "application/json");
                } else {
                    // Any other search, such as findByPin, succeeds with no sessions, so it adds
                    // to the requests counted but never to the matches.
                    response.set_content(R"({"sessions":[]})", "application/json");
                }
            });
        local.server.start();
    }
};

// The date is fixed at the first day the test clock's watch asks for, so a session falls inside
// the days of each profile, however few. The total capacity is the sum of the two doses, which
// keeps the three numbers consistent.
json session(const std::string& id, const char* vaccine, int min_age, int dose1, int dose2) {
    return {{"session_id", id},
            {"date", "18-12-2026"},
            {"min_age_limit", min_age},
            {"vaccine", vaccine},
            {"available_capacity", dose1 + dose2},
            {"available_capacity_dose1", dose1},
            {"available_capacity_dose2", dose2},
            {"slots", json::array()}};
}

// All centres share one pincode; tests tell them apart by id and name.
json centre(int id, const std::string& name, json sessions) {
    return {{"center_id", id}, {"name", name}, {"pincode", 110001}, {"sessions", std::move(sessions)}};
}

// Takes the place of desktop notifications. It keeps the titles in the order they were raised and
// drops the body and the window, as the tests check only whose alert came, for which centre and on
// what day.
class recorded_alerts : public watch::alerts {
  public:
    void notify(const std::string& summary, const std::string&,
                const std::optional<watch::window_fields>& = std::nullopt) override {
        titles.push_back(summary);
    }
    std::vector<std::string> titles;
};

// The household's watch in process, on the test's clock: the file's profiles, each with its own commands.
struct household_run {
    watch_test::test_clock clock;
    recorded_alerts alerts;
    // What the commands' runners report goes to command_err, apart from err, so it can't mix with
    // the plan and summary lines the tests look for.
    std::ostringstream out, err, command_err;
    // Stays -1 until run_watch has returned, so it can't be mistaken for the 0 or 1 that the tests
    // expect.
    int status = -1;

    // Does what the program does with its settings: parse the profiles, look up their places, give
    // a runner to those that have commands, watch, then wait for the commands. Each household_run
    // has a clock and output of its own, so tests use a new one for each run.
    void run(const std::string& ini_path, const strings& args, const net::service_endpoint& service,
             int rounds) {
        const watch::watch_profiles found = watch::parse_profiles(args, watch::read_watch_file(ini_path));
        const net::service_endpoint paced = clock.paced(service);
        watch::watch_world world{
            [&](const search::service_query& query) { return search::request_service(query, paced); },
            clock,
            inputs::resolve_IST(),
            &alerts,
            clock.stop_flag,
            out,
            err};
        // One set of lists serves all the profiles when their places are looked up.
        watch::place_lists lists(watch::paced_ask(world));
        watch::status_report command_lines(command_err, clock, inputs::resolve_IST());
        // A list and not a vector, because a profile keeps a pointer to its runner and a vector
        // could move the earlier runners as it grows. Declared after command_lines, which the
        // runners are given, so they are destroyed before it.
        std::list<watch::command_runner> runners;
        std::vector<watch::watched_profile> profiles;
        for (const watch::profile& p : found.profiles) {
            profiles.push_back({p.name, p.options, watch::watched_places(p.options, lists)});
            // A profile without exec gets no runner, and its commands member keeps its default.
            if (!p.options.commands.empty())
                profiles.back().commands = &runners.emplace_back(p.options.commands, command_lines);
        }
        // Has to be set before run_watch, because without --once it is this count that ends the
        // watch.
        clock.stop_after_sleeps = rounds;
        status = watch::run_watch(profiles, world);
        // This flag is never set, so nothing cuts the wait short. The tests read the files the
        // commands write as soon as run returns, so the commands must have ended by then.
        const std::atomic<bool> never{false};
        for (watch::command_runner& runner : runners) runner.wait(never);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) found.push_back(line);
        return found;
    }
};

// A file that can't be opened gives an empty string, which then fails in the caller's comparison
// or JSON parse.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(watch_profiles, profiles_sharing_a_district_ask_it_once_a_round_and_each_gets_its_own_output) {
    household_service service;
    // Mum waits for a second dose of COVISHIELD, the children for a first dose of any. "both" opens for the
    // children in the first round and for mum in the second: new for her, already listed for them.
    service.centres = [](int round) {
        // Mum (50, COVISHIELD, dose 2) matches "mine" from the start, and "both" once its second
        // doses go from 0 to 4 in round 2. The kids (20, dose 1) match "both" with its 3 first
        // doses and "theirs" with 6; "mine" is closed to them by its age limit of 45 and its lack
        // of first doses.
        return json{centre(1, "Gole Market", {session("mine", "COVISHIELD", 45, 0, 5)}),
                    centre(2, "Minto Road", {session("both", "COVISHIELD", 18, 3, round >= 2 ? 4 : 0)}),
                    centre(3, "Kids Only", {session("theirs", "COVAXIN", 18, 6, 0)})};
    };
    test_support::temp_dir folder;
    // Quoted in the file, where a ';' would start a comment.
    const std::string command = "\"cat > '" + folder.path("") + "/in.'$$; echo $JABTRACK_PROFILE > '" +
                                folder.path("") + "/env.'$$\"";
    const std::string ini =
        folder.write("jabtrack.ini",
                     "[watch.mum]\ndistrict_ids=140\nage=50\nvaccines=covishield\n"
                     "dose=2\ndays=2\nexec=" +
                         command + "\n[watch.kids]\ndistrict_ids=140\nage=20\ndose=1\ndays=7\n");
    // Both passes use the same service and folder, so the requests and the command's files add up
    // over them: requests are compared with the count before the pass, and the files are checked
    // after the loop.
    for (const bool json_lines : {false, true}) {
        SCOPED_TRACE(json_lines);
        const size_t asked_before = service.local.server.requests().size();
        {
            // The server's thread uses the same counter, so the reset takes the handler's lock.
            std::lock_guard lock(service.mutex);
            service.calendar_requests = 0;  // the week as it was
        }
        household_run run;
        run.run(ini, json_lines ? strings{"--json"} : strings{}, service.local.endpoint(), 2);
        EXPECT_EQ(service.local.server.requests().size() - asked_before, 2u);  // one request a round

        std::vector<std::string> lines = run.lines();
        if (!json_lines) {
            // The heading and four sessions. In round 2 only mum's "both" is added; sessions
            // already listed are not written again.
            ASSERT_EQ(lines.size(), 5u) << run.out.str();
            // rfind from position 0 finds the text only at the very start, so this tests a prefix.
            EXPECT_EQ(lines[0].rfind("Time     Profile   Pincode  Date", 0), 0u) << lines[0];
            // The round's time, the profile's name, the mark, the centre: kids before mum, as sorted.
            const auto shown = [](const std::string& line) {
                return line.substr(9, 10) + line.substr(51, 11);
            };
            EXPECT_EQ(shown(lines[1]), "kids      Minto Road ");
            EXPECT_EQ(shown(lines[2]), "kids      Kids Only  ");
            EXPECT_EQ(shown(lines[3]), "mum       Gole Market");
            EXPECT_EQ(shown(lines[4]), "mum     + Minto Road ");
        } else {
            // JSON output has no heading, so the lines are the four sessions alone.
            ASSERT_EQ(lines.size(), 4u) << run.out.str();
            std::vector<std::string> seen;
            for (const std::string& line : lines) {
                const json parsed = json::parse(line);
                // "listed" is a session found in the first round and "new" one that opened later,
                // which the table shows by its + mark.
                seen.push_back(std::string(parsed.at("profile")) + " " + std::string(parsed.at("change")) +
                               " " + std::string(parsed.at("session_id")));
            }
            EXPECT_EQ(seen,
                      (strings{"kids listed both", "kids listed theirs", "mum listed mine", "mum new both"}));
        }
        // Notifications for what opened, each named for its profile; the first round's listing too.
        const std::string day = " \u2014 18-12";
        EXPECT_EQ(run.alerts.titles, (strings{"kids: Minto Road" + day, "kids: Kids Only" + day,
                                              "mum: Gole Market" + day, "mum: Minto Road" + day}));
        // District 140 is named by both profiles but is one place, and 7 days is the longer of
        // mum's 2 and the kids' 7. One request every 60 s is 5 in 5 minutes, hence 5 %.
        const std::string err = run.err.str();
        EXPECT_NE(
            err.find("jabtrack-watch: 1 place, 7 days, 2 profiles: 1 request a round, every 60 s, 5 % of "
                     "the service's 100 requests in 5 minutes\n"),
            std::string::npos)
            << err;
        // "both" counts once for each profile it matches, so three sessions make four matches.
        EXPECT_NE(err.find("jabtrack-watch: 2 rounds, 2 requests, 4 matches (kids 2, mum 2)\n"),
                  std::string::npos)
            << err;
    }
    // Mum's command ran for her two sessions in each run, and only for hers, knowing whose they are.
    std::vector<std::string> ran;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path(""))) {
        const std::string name = entry.path().filename().string();
        // Goes by the in. files and finds the env. file of the same run from the process number,
        // which is what follows the first three characters.
        if (name.rfind("in.", 0) != 0) continue;
        const json line = json::parse(read_file(entry.path().string()));
        EXPECT_EQ(line.at("profile"), "mum");
        EXPECT_EQ(read_file(folder.path("env." + name.substr(3))), "mum\n");
        ran.push_back(line.at("session_id"));
    }
    // A directory is listed in no set order, so the ids are sorted first. Two sessions in each of
    // two passes make four.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (strings{"both", "both", "mine", "mine"}));
}

// With a single profile its name is left out, even though the file calls it mum: no Profile column
// and no "mum: " before the alert's title.
TEST(watch_profiles, one_profile_from_the_file_writes_as_a_watch_of_one_always_did) {
    household_service service;
    service.centres = [](int) {
        return json{centre(1, "Gole Market", {session("mine", "COVISHIELD", 45, 0, 5)})};
    };
    test_support::temp_dir folder;
    const std::string ini = folder.write("jabtrack.ini", "[watch.mum]\ndistrict_ids=140\ndays=2\n");
    household_run run;
    run.run(ini, {"--once"}, service.local.endpoint(), 1);
    EXPECT_EQ(run.status, 0);
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Time       Pincode  Date", 0), 0u) << lines[0];
    // The time takes the first eight characters, and the pincode follows after three blanks with
    // no name between.
    EXPECT_EQ(lines[1].substr(8, 11), "   110001  ") << lines[1];
    EXPECT_EQ(run.alerts.titles, strings{"Gole Market \u2014 18-12"});
}

TEST(watch_profiles, by_day_asks_each_day_alone_and_the_plan_says_what_that_costs) {
    household_service service;
    // No sessions at all, so the run ends with status 1, where a match gives 0. The requests are
    // what count here.
    service.centres = [](int) { return json::array(); };
    test_support::temp_dir folder;
    const std::string ini =
        folder.write("jabtrack.ini",
                     "[watch]\nby_day=true\n[watch.mum]\ndistrict_ids=140\npincodes=110001\ndays=3\n"
                     "[watch.kids]\ndistrict_ids=140\ndays=2\n");
    household_run run;
    run.run(ini, {"--once"}, service.local.endpoint(), 1);
    EXPECT_EQ(run.status, 1) << run.err.str();
    std::vector<std::string> targets;
    // Keeps what follows the last slash, the name of the search and its query, so the list shows
    // the order of asking too: the district's days, then the pincode's.
    for (const auto& request : service.local.server.requests())
        targets.push_back(request.target.substr(request.target.rfind('/') + 1));
    // Six requests and not eight: the kids' two days of district 140 are among mum's three, so
    // they are asked once for both.
    EXPECT_EQ(
        targets,
        (strings{"findByDistrict?district_id=140&date=18-12-2026",
                 "findByDistrict?district_id=140&date=19-12-2026",
                 "findByDistrict?district_id=140&date=20-12-2026", "findByPin?pincode=110001&date=18-12-2026",
                 "findByPin?pincode=110001&date=19-12-2026", "findByPin?pincode=110001&date=20-12-2026"}));
    // Six requests have five gaps of 3 s, hence 15 s. By the week's calendar it would be 2, one
    // for each place.
    EXPECT_NE(
        run.err.str().find("jabtrack-watch: 2 places, 3 days, 2 profiles: 6 requests by day (2 by the week's "
                           "calendar) (at least 15 s at the pace), once, 6 % of the service's 100 requests "
                           "in 5 minutes\n"),
        std::string::npos)
        << run.err.str();
    // And from the command line, --by-day alike.
    household_run line;
    // A place on the command line makes this the one profile, so neither mum nor the kids run, and
    // one day of one district is one request.
    line.run(ini, {"--once", "--days", "1", "--district-id", "141", "--by-day"}, service.local.endpoint(), 1);
    // The service still holds the six requests of the run before, so only the last is looked at.
    EXPECT_EQ(service.local.server.requests().back().target,
              std::string(search::district_sessions_path) + "?district_id=141&date=18-12-2026");
}

// The real program over a settings file of two profiles, each with a command of its own.
TEST(watch_profiles, the_program_runs_each_profile_of_the_file_with_its_own_commands) {
    household_service service;
    service.centres = [](int) {
        return json{centre(1, "Gole Market", {session("mine", "COVISHIELD", 45, 0, 5)}),
                    centre(3, "Kids Only", {session("theirs", "COVAXIN", 18, 6, 0)})};
    };
    // Settings and command output go to separate folders, so that the listing at the end finds
    // only what the commands wrote.
    test_support::temp_dir config, ran;
    QDir(config.dir.path()).mkpath(QStringLiteral("jabtrack"));
    // Here both parts go to one file per run: cat writes the JSON, then echo adds the profile's
    // name on the line after it. The outer double quotes are for the settings file, where the ;
    // would otherwise start a comment.
    const auto command = [&](const std::string& name) {
        const std::string file = "'" + ran.path(name) + ".'$$";
        return "\"cat > " + file + "; echo $JABTRACK_PROFILE >> " + file + "\"";
    };
    config.write("jabtrack/jabtrack.ini",
                 "[watch.mum]\ndistrict_ids=140\nage=50\ndose=2\nexec=" + command("mum") +
                     "\n[watch.kids]\ndistrict_ids=140\nage=20\ndose=1\ndays=7\nexec=" + command("kids") +
                     "\n");
    QProcessEnvironment environment = watch_program::pointed_at(service.local);
    // The program is given no path to its settings. It finds jabtrack/jabtrack.ini under this
    // folder, so the settings of whoever runs the test are not read.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.dir.path());
    // --date pins the day to that of the service's sessions, as household_run's clock plays no
    // part in a separate process. --no-notify keeps the run from raising real notifications.
    const watch_program::finished run = watch_program::run_watcher(
        {QStringLiteral("--once"), QStringLiteral("--json"), QStringLiteral("--no-notify"),
         QStringLiteral("--date"), QStringLiteral("18-12-2026")},
        environment);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(service.local.server.requests().size(), 1u);  // district 140's day, once for both
    EXPECT_NE(run.err.find("jabtrack-watch: 1 place, 1 day, 2 profiles: 1 request, once, "),
              std::string::npos)
        << run.err;
    // A note alike for both (a date that has passed, on a later day) is said once, for the watch.
    EXPECT_EQ(run.err.find("kids: "), std::string::npos) << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        const json parsed = json::parse(line);
        lines.push_back(std::string(parsed.at("profile")) + " " + std::string(parsed.at("session_id")));
    }
    EXPECT_EQ(lines, (strings{"kids theirs", "mum mine"}));
    std::vector<std::string> commands;
    for (const auto& entry : std::filesystem::directory_iterator(ran.dir.path().toStdString())) {
        const std::string name = entry.path().filename().string(), text = read_file(entry.path().string());
        const json parsed = json::parse(text.substr(0, text.find('\n')));
        // Joins the command's name from the file name, the session, the profile in the JSON and
        // the profile in the environment. In "mum mine mum mum" the three names must agree, so a
        // command run for the other profile's session would show.
        commands.push_back(name.substr(0, name.find('.')) + " " + std::string(parsed.at("session_id")) + " " +
                           std::string(parsed.at("profile")) + " " + text.substr(text.find('\n') + 1));
    }
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (strings{"kids theirs kids kids\n", "mum mine mum mum\n"}));
}

}  // namespace
