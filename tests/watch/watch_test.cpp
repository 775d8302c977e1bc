// The watcher against a local HTTPS service, with a clock of the test's own: no test sleeps.
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/standin_routes.hpp"
#include "tests/watch/test_clock.hpp"
#include "watch/matching.hpp"
#include "watch/watch_options.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using watch_test::test_clock;

// Keeps the summary and body of each notification in the order sent, for the tests to read after
// the run. The window fields are dropped, so nothing here checks them.
class recorded_alerts : public watch::alerts {
  public:
    void notify(const std::string& summary, const std::string& body,
                const std::optional<watch::window_fields>& = std::nullopt) override {
        seen.push_back({summary, body});
    }
    std::vector<std::pair<std::string, std::string>> seen;
};

// One session as the service writes it. The first dose gets the odd one: 5 doses are 3 first and 2
// second, 1 dose is 1 and 0. There is no fee and no upper age; the two functions below add those.
std::string session_json(const char* name, int doses, int min_age = 45, const char* vaccine = "COVAXIN") {
    return json{{"name", name},
                {"pincode", 110001},
                {"date", "18-12-2026"},
                {"min_age_limit", min_age},
                {"vaccine", vaccine},
                {"available_capacity", doses},
                {"available_capacity_dose1", doses - doses / 2},
                {"available_capacity_dose2", doses / 2}}
        .dump();
}

// Puts the member in just before the last character, which must be the closing brace of an object
// that already has members, since a comma goes first.
std::string with_max_age(std::string session, int max_age) {
    session.insert(session.size() - 1, ",\"max_age_limit\":" + std::to_string(max_age));
    return session;
}

// Works like with_max_age and can be combined with it. The fee is put between quotes without
// escaping, so it must hold no quote or backslash.
std::string with_fee(std::string session, const char* fee_type) {
    session.insert(session.size() - 1, std::string(",\"fee_type\":\"") + fee_type + "\"");
    return session;
}

// A service whose answer the test sets as it goes; it records when each request arrived on the test clock.
struct watched_service {
    test_support::local_service local;
    std::mutex mutex;
    // Has to be set before a run starts, as calling an empty std::function throws. The tests
    // replace it between runs, when no request is under way.
    std::function<std::pair<int, std::string>(const httplib::Request&)> answer;

    watched_service() {
        // The pattern takes a GET of any path, so a test decides the answer from the request
        // itself.
        local.server.routes().Get(R"(/.*)",
                                  [this](const httplib::Request& request, httplib::Response& response) {
                                      // The handler runs on a thread of the server. Holding the
                                      // lock while `answer` runs lets the tests' answers count and
                                      // record in plain variables, and a test that takes the same
                                      // lock can read them.
                                      std::lock_guard lock(mutex);
                                      const auto [status, body] = answer(request);
                                      response.status = status;
                                      response.set_content(body, "application/json");
                                  });
        local.server.start();
    }
};

// One run of the watcher with a clock, a request ledger, alerts and streams of its own. A test
// makes a new one for each run, because the clock, the stop flag and the ledger's folder keep what
// a run left in them.
struct watch_run {
    test_clock clock;
    recorded_alerts alerts;
    std::ostringstream out, err;
    std::vector<search::service_query> asked;  // each request, as the watcher built it
    // Read when the reply is back. The clock stands still during a request unless the service's
    // answer moves it; tests that do so record the arrival at the server instead.
    std::vector<std::chrono::milliseconds> asked_at;
    // Stays -1 if run_watch never returned a status.
    int status = -1;

    // Takes the arguments the way the program does: parses them, finds the places, then runs the
    // watch until --once or the clock's stop flag ends it. A usage error is thrown to the test
    // before any request is made.
    void run(const std::vector<std::string>& args, const net::service_endpoint& service,
             bool terminal = false) {
        const watch::watch_options options = watch::parse_options(args);
        // The ledger sits in the clock's own folder and waits through the clock, so the three
        // seconds between requests pass at once and two runs don't hold each other up. The world's
        // function refers to this local, which outlives the watch.
        const net::service_endpoint paced = clock.paced(service);
        watch::watch_world world{[&](const search::service_query& query) {
                                     asked.push_back(query);
                                     net::http_response reply = search::request_service(query, paced);
                                     asked_at.push_back(clock.elapsed());  // when its turn came
                                     return reply;
                                 },
                                 clock,
                                 inputs::resolve_IST(),
                                 &alerts,
                                 clock.stop_flag,
                                 out,
                                 err,
                                 terminal};
        // The places are found through the same world, so a request this needs would take its turn
        // and be recorded like the others.
        const auto places = watch::watched_places(options, watch::paced_ask(world));
        status = watch::run_watch(options, places, world);
    }

    // The text written so far, by lines and without the bells, which would shift the columns the
    // tests count. A test about the bell reads `out` itself.
    std::vector<std::string> out_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) {
            line.erase(std::remove(line.begin(), line.end(), '\a'), line.end());  // the bell, seen on its own
            lines.push_back(line);
        }
        return lines;
    }
};

// With no arguments there is no place to watch; a pincode is six digits; --days goes from 1 to 7
// and can't stand beside --date; --json and --quiet take no value.
TEST(watch_options, bad_command_lines_are_usage_errors) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"11000"},
        {"1100011"},
        {"11000a"},
        {"--days", "8", "110001"},
        {"--days", "0", "110001"},
        {"--date", "31-02-2026", "110001"},
        {"--date", "2026-12-18", "110001"},
        {"--date", "18-12-2026", "--days", "2", "110001"},
        {"--dose", "3", "110001"},
        {"--every", "x", "110001"},
        {"--every"},
        {"--min=-1", "110001"},
        {"--colour", "110001"},
        {"--json=yes", "110001"},
        {"--fee", "gratis", "110001"},
        {"--fee", "", "110001"},
        {"--quiet=yes", "110001"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        SCOPED_TRACE(joined);
        EXPECT_THROW(watch::parse_options(args), watch::usage_error);
    }
    // The accepted forms together: a value after = or as the next argument, an option repeated to
    // make a list, and -- to end the options.
    const auto options = watch::parse_options({"--every=30", "--vaccine", "Covaxin", "--vaccine=ZyCoV-D",
                                               "110001", "--dose", "2", "--", "560001", "110001"});
    EXPECT_EQ(options.every_seconds, 30);
    EXPECT_EQ(options.vaccines, (std::vector<std::string>{"Covaxin", "ZyCoV-D"}));
    EXPECT_EQ(options.dose, 2);
    // 110001 is given twice and kept once, where it first stood.
    EXPECT_EQ(options.pincodes, (std::vector<std::string>{"110001", "560001"}));
    // Help is accepted with no place given.
    EXPECT_TRUE(watch::parse_options({"--help"}).help);
}

TEST(watch_matching, filters_pick_the_sessions_they_name) {
    struct filter_case {
        std::vector<std::string> args;
        std::string session;
        bool matches;
    };
    // The total is 0 while the first dose is the text " 7" and the second is no number, so a match
    // can come from the dose asked for alone.
    const std::string text_doses =
        R"({"name":"T","pincode":1,"date":"d","min_age_limit":18,"vaccine":"V",)"
        R"("available_capacity":0,"available_capacity_dose1":" 7","available_capacity_dose2":"n/a"})";
    // The first two cases show the minimum when none is given: 1 dose matches and 0 does not. With
    // --dose the count of that dose is compared and not the total.
    const std::vector<filter_case> cases{
        {{}, session_json("A", 1), true},
        {{}, session_json("A", 0), false},
        {{"--min", "0"}, session_json("A", 0), true},
        {{"--min", "5"}, session_json("A", 4), false},
        {{"--age", "44"}, session_json("A", 5, 45), false},
        {{"--age", "45"}, session_json("A", 5, 45), true},
        {{"--age", "30"}, session_json("A", 5, 18), true},
        {{"--age", "45"}, with_max_age(session_json("A", 5, 18), 44), false},  // 18 to 44 is not for 45
        {{"--age", "44"}, with_max_age(session_json("A", 5, 18), 44), true},
        {{}, with_max_age(session_json("A", 5, 18), 44), true},
        {{"--vaccine", "covaxin"}, session_json("A", 5), true},
        {{"--vaccine", "COVISHIELD", "--vaccine", "Covaxin"}, session_json("A", 5), true},
        {{"--vaccine", "covishield"}, session_json("A", 5), false},
        {{"--dose", "1", "--min", "3"}, session_json("A", 5), true},   // 3 for a first dose
        {{"--dose", "2", "--min", "3"}, session_json("A", 5), false},  // 2 for a second
        {{"--dose", "1", "--min", "7"}, text_doses, true},             // a dose written out as text
        {{"--dose", "2"}, text_doses, false},                          // text that is no number
        {{"--fee", "free"}, with_fee(session_json("A", 5), "Free"), true},
        {{"--fee", "FREE"}, with_fee(session_json("A", 5), "free"), true},
        {{"--fee", "free"}, with_fee(session_json("A", 5), "Paid"), false},
        {{"--fee", "paid"}, with_fee(session_json("A", 5), "Paid"), true},
        {{"--fee", "paid"}, session_json("A", 5), false},  // a fee not told is neither
        {{}, with_fee(session_json("A", 5), "Paid"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        std::vector<std::string> args = c.args;
        // parse_options refuses a command line without a place; the pincode plays no part in the
        // match, and text_doses has another one.
        args.push_back("110001");
        // The session goes through the decoder the watch uses, so the filters see what a real
        // answer would give them. at(0) throws if the decoder left the session out, and the case
        // fails instead of passing for a session that was never looked at.
        const auto answer =
            search::decode_answer("{\"sessions\":[" + c.session + "]}", search::answer_shape::sessions,
                                  search::read_members::watching);
        EXPECT_EQ(watch::matches(answer.sessions.at(0), &answer.extras.at(0), watch::parse_options(args)),
                  c.matches);
    }
}

TEST(watch_dates, days_follow_the_IST_calendar_across_a_month_end) {
    const QTimeZone IST = inputs::resolve_IST();
    const auto options = watch::parse_options({"--days", "3", "110001"});
    // 18:29 UTC is 23:59 in IST; a minute later it is the next day there.
    EXPECT_EQ(watch::round_dates(options, QDateTime(QDate(2026, 1, 31), QTime(18, 29), Qt::UTC), IST),
              (std::vector<std::string>{"31-01-2026", "01-02-2026", "02-02-2026"}));
    // 18:30 UTC is midnight in IST: one minute on, the three days begin on 1 February and the last
    // day of January is gone.
    EXPECT_EQ(watch::round_dates(options, QDateTime(QDate(2026, 1, 31), QTime(18, 30), Qt::UTC), IST),
              (std::vector<std::string>{"01-02-2026", "02-02-2026", "03-02-2026"}));
    // Dates that are given come back as they are, whatever the time, so the real clock does no
    // harm here.
    EXPECT_EQ(
        watch::round_dates(watch::parse_options({"--date", "05-03-2026", "--date", "06-03-2026", "110001"}),
                           QDateTime::currentDateTimeUtc(), IST),
        (std::vector<std::string>{"05-03-2026", "06-03-2026"}));
}

TEST(watch_pace, requests_are_three_seconds_apart_and_rounds_follow_every) {
    watched_service service;
    service.answer = [](const httplib::Request&) {
        return std::make_pair(200, std::string(R"({"sessions":[]})"));
    };
    watch_run run;
    // The clock counts the watch's sleep after a round and sets the stop flag at the second. The
    // waits for a turn at the ledger go through another function and are not counted.
    run.clock.stop_after_sleeps = 2;  // two rounds of three requests
    run.run({"--every", "20", "110001", "560001", "411001"}, service.local.endpoint());
    // Must hold before the first six are copied, or the copy would run past the end.
    ASSERT_GE(run.asked_at.size(), 6u);
    // The second round starts 20 s after the first one started, not 20 s after its last request at
    // 6 s.
    const std::vector<std::chrono::milliseconds> expected{0s, 3s, 6s, 20s, 23s, 26s};
    EXPECT_EQ(std::vector(run.asked_at.begin(), run.asked_at.begin() + 6), expected);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.str().find("rounds, "), std::string::npos) << run.err.str();
    // Three requests need 6 s of pauses, which fits in 20 s, so there is no warning.
    EXPECT_EQ(run.err.str().find("longer than"), std::string::npos);

    // Four requests need 9 s: with --every 5 the watcher says so once, and keeps the 3 s pace.
    watch_run slow;
    slow.clock.stop_after_sleeps = 3;
    slow.run({"--every", "5", "110001", "560001", "411001", "700001"}, service.local.endpoint());
    // Too short an --every gives way to the pace: the gap stays 3 s between rounds too.
    for (size_t i = 1; i < slow.asked_at.size(); ++i)
        EXPECT_GE(slow.asked_at[i] - slow.asked_at[i - 1], 3s) << i;
    const std::string err = slow.err.str();
    EXPECT_NE(err.find("a round of 4 requests takes 9.0 s, longer than --every 5 s"), std::string::npos)
        << err;
    // The first and the last place found are the same, so the warning is there once in three
    // rounds; the check above rules out that both are missing.
    EXPECT_EQ(err.find("longer than"), err.rfind("longer than"));
}

TEST(watch_pace, the_pace_counts_from_the_end_of_the_last_request) {
    watched_service service;
    watch_run run;
    // Each request takes 2 s of the watch's time: the next one starts 3 s after it ended.
    std::vector<std::chrono::milliseconds> arrived;  // at the server, before the request's own time
    // The arrival is noted before the clock is moved on, so it is the time the request started.
    // The answer runs on the server's thread while the watcher waits for it.
    service.answer = [&](const httplib::Request&) {
        arrived.push_back(run.clock.elapsed());
        run.clock.advance(2s);
        return std::make_pair(200, std::string(R"({"sessions":[]})"));
    };
    run.clock.stop_after_sleeps = 2;
    run.run({"--every", "60", "110001", "560001"}, service.local.endpoint());
    // Orders the server thread's writes to `arrived` before the reads below.
    std::lock_guard answered(service.mutex);
    ASSERT_GE(arrived.size(), 3u);
    // The first request runs from 0 s to 2 s and the pause adds 3 s. Counted from its start, the
    // gap would be 3 s.
    EXPECT_EQ(arrived[1] - arrived[0], 5s);
    EXPECT_EQ(arrived[2] - arrived[0], 60s);  // the next round still starts on time
}

TEST(watch_pace, a_round_where_every_request_fails_doubles_the_wait_up_to_fifteen_minutes) {
    watched_service service;
    // Counts the requests, which are also the rounds, as there is one pincode.
    int answered = 0;
    service.answer = [&](const httplib::Request&) {
        // Eight rounds of an overloaded service, then it answers again.
        return ++answered <= 8 ? std::make_pair(503, std::string("<html>busy</html>"))
                               : std::make_pair(200, std::string(R"({"sessions":[]})"));
    };
    watch_run run;
    run.clock.stop_after_sleeps = 10;  // ten rounds of one request
    run.run({"--every", "60", "110001"}, service.local.endpoint());
    std::vector<std::chrono::milliseconds> gaps;
    for (size_t i = 1; i < run.asked_at.size(); ++i) gaps.push_back(run.asked_at[i] - run.asked_at[i - 1]);
    // From 60 s the wait doubles to 120, 240 and 480; the next would be 960 and is held at 900.
    // Eight failed rounds give eight such waits. The ninth round is answered, so the last gap is
    // back at 60 s at once and does not come down in steps.
    const std::vector<std::chrono::milliseconds> expected{120s, 240s, 480s, 900s, 900s,
                                                          900s, 900s, 900s, 60s};
    // Takes no more gaps than there are, so a watch that stopped early shows up as a difference
    // and not as a read past the end.
    EXPECT_EQ(std::vector(gaps.begin(), gaps.begin() + std::min(gaps.size(), expected.size())), expected);
    const std::string err = run.err.str();
    EXPECT_NE(err.find("jabtrack-watch: 110001 18-12-2026: the service answered with status 503\n"),
              std::string::npos)
        << err;

    // With --every beyond the cap, a failing service is never asked more often than --every.
    answered = 0;
    watch_run hourly;
    hourly.clock.stop_after_sleeps = 5;
    hourly.run({"--every", "3600", "110001"}, service.local.endpoint());
    ASSERT_GE(hourly.asked_at.size(), 4u);
    // The 900 s cap alone would make the wait shorter than the 3600 s asked for, and doubling
    // would make it 7200 s. Neither happens: the gap stays at --every.
    for (size_t i = 1; i < hourly.asked_at.size(); ++i)
        EXPECT_EQ(hourly.asked_at[i] - hourly.asked_at[i - 1], 3600s) << i;
}

TEST(watch_pace, the_back_off_counts_from_the_end_of_a_failed_round) {
    watched_service service;
    watch_run run;
    // Each request takes 100 s to fail, so a round (203 s) is longer than the doubled wait (120 s).
    std::vector<std::chrono::milliseconds> arrived;  // at the server, before the request's own time
    // As above, the arrival is noted before the request's own 100 s are added.
    service.answer = [&](const httplib::Request&) {
        arrived.push_back(run.clock.elapsed());
        run.clock.advance(100s);
        return std::make_pair(503, std::string("<html>busy</html>"));
    };
    // The first request ends at 100 s, the second runs from 103 s to 203 s. 120 s later, at 323 s,
    // the second round starts; it ends at 526 s, and 240 s more give 766 s. Counted from the start
    // of the round, the first wait of 120 s would be over before the round was.
    run.clock.stop_after_sleeps = 3;  // three rounds of two requests
    run.run({"--every", "60", "110001", "560001"}, service.local.endpoint());
    std::lock_guard answered(service.mutex);
    // Each round ends 203 s after it starts; the next starts 120 s, then 240 s, after that.
    const std::vector<std::chrono::milliseconds> expected{0s, 103s, 323s, 426s, 323s + 203s + 240s};
    // The first five arrivals reach to the start of the third round, which is enough to see both
    // waits.
    EXPECT_EQ(std::vector(arrived.begin(), arrived.begin() + std::min(arrived.size(), size_t(5))), expected);
}

TEST(watch_pace, a_refusal_pause_met_is_told_with_the_wait_that_is_left) {
    watched_service service;
    service.answer = [](const httplib::Request&) {
        return std::make_pair(200, std::string(R"({"sessions":[]})"));
    };
    // The time still to wait and the words for it. In the second case 2 min 10 s is told as 2
    // minutes, while the hour that follows is exact: 10:02:10.
    struct left_case {
        std::chrono::milliseconds pause_left;  // of a 403 another program met earlier
        std::string says;
    };
    // The watch starts at 10:00:00 IST.
    const std::vector<left_case> cases{
        {5min, "waits 5 minutes, until 10:05:00"},
        {2min + 10s, "waits 2 minutes, until 10:02:10"},
        {40s, "waits 40 seconds, until 10:00:40"},
    };
    for (const left_case& c : cases) {
        SCOPED_TRACE(c.says);
        // Made before the refusal is recorded, because its clock owns the folder where the ledger
        // is kept.
        watch_run run;
        // A second ledger over the same folder plays the other program. Its refusal pause is set
        // to the time that should be left, as no time passes between the refusal and the start of
        // the watch.
        net::ledger_rules earlier;
        earlier.refusal_pause = c.pause_left;
        // The ledger gets its time from the test clock, so the pause it writes down ends on the
        // same time line the watch reads. The real time would put the end somewhere else.
        net::request_ledger(run.clock.ledger_folder.path("requests"), earlier, [&] {
            return net::wall_time(std::chrono::milliseconds(run.clock.utc_now().toMSecsSinceEpoch()));
        }).record_refusal();
        run.run({"--once", "110001"}, service.local.endpoint());
        // The whole text is compared, so the pause is told once and nothing else is said.
        EXPECT_EQ(run.clock.turn_lines.str(),
                  "the service refused this address (status 403); every Jabtrack program " + c.says + "\n");
        ASSERT_EQ(run.asked_at.size(), 1u);
        // The request is not given up: it goes out at the moment the pause ends.
        EXPECT_EQ(run.asked_at[0], c.pause_left);
    }
}

TEST(watch_pace, each_redirect_is_a_request_of_its_own_at_the_pace_and_five_in_a_row_end_the_request) {
    // The day's search answers as its pincode says: a redirect to itself, a short chain to an answer, or a
    // redirect away from https. Every hop is counted at the server.
    test_support::local_service local;
    local.server.routes().Get(search::sessions_path,
                              [&](const httplib::Request& request, httplib::Response& response) {
                                  // A pincode not named below gets no redirect. The three cases
                                  // use one each, so one server serves them all.
                                  const std::string pincode = request.get_param_value("pincode");
                                  if (pincode == "110001")
                                      response.set_redirect(local.server.url(request.target), 302);
                                  if (pincode == "560001") response.set_redirect("/hop/2", 307);
                                  if (pincode == "411001")
                                      response.set_redirect("http://127.0.0.1:9/plain", 301);
                              });
    local.server.routes().Get(R"(/hop/(\d+))",
                              [](const httplib::Request& request, httplib::Response& response) {
                                  // Counts down to the answer: /hop/2 leads to /hop/1, that to
                                  // /hop/0, and there the sessions are.
                                  const int left = std::stoi(request.matches[1]);
                                  if (left > 0)
                                      response.set_redirect("/hop/" + std::to_string(left - 1), 302);
                                  else
                                      response.set_content(R"({"sessions":[]})", "application/json");
                              });
    local.server.start();
    struct redirect_case {
        const char* pincode;
        // The GETs the server must see. For 110001 that is the search and five redirects followed;
        // the sixth redirect ends it. For 560001 it is the search and three hops. The plain http
        // address is not followed, so 411001 stays at 1.
        size_t gets;
        // The exit status: 3 when the request failed, 1 when an answer came and nothing matched.
        int status;
        const char* failure;
    };
    const std::vector<redirect_case> cases{
        {"110001", 6, 3,
         "jabtrack-watch: 110001 18-12-2026: the service redirected more than 5 times in a row\n"},
        {"560001", 4, 1, nullptr},  // three hops to the answer
        {"411001", 1, 3,
         "jabtrack-watch: 411001 18-12-2026: the service redirected to an address that is not https\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pincode);
        // The server goes on counting from case to case, so the case's own GETs are the
        // difference.
        const size_t before = local.server.requests().size();
        watch_run run;
        // Gives one function to ask and one to follow an address, both on the paced endpoint. A
        // redirect comes back as a reply, and it is the watch that counts it and decides whether
        // to go on. The functions below refer to this local, so it has to outlive the watch.
        const watch::service_gets gets = watch::unfollowed_gets(run.clock.paced(local.endpoint()));
        // Built here and not by watch_run::run, which sets no `follow`. There are no alerts in
        // this world.
        watch::watch_world world{[&](const search::service_query& query) {
                                     net::http_response reply = gets.ask(query);
                                     run.asked_at.push_back(run.clock.elapsed());
                                     return reply;
                                 },
                                 run.clock,
                                 inputs::resolve_IST(),
                                 nullptr,
                                 run.clock.stop_flag,
                                 run.out,
                                 run.err};
        // Followed requests are timed in the same list as the first ones, so the check of the pace
        // runs over the whole chain.
        world.follow = [&](const std::string& address) {
            net::http_response reply = gets.follow(address);
            run.asked_at.push_back(run.clock.elapsed());
            return reply;
        };
        const watch::watch_options options =
            watch::parse_options({"--once", "--date", "18-12-2026", c.pincode});
        run.status =
            watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world);
        EXPECT_EQ(local.server.requests().size() - before, c.gets);
        ASSERT_EQ(run.asked_at.size(), c.gets);
        // 0, 3, 6 s and so on: a followed redirect waits its turn like a new search. The six GETs
        // for 110001 end at 15 s.
        for (size_t i = 0; i < run.asked_at.size(); ++i) EXPECT_EQ(run.asked_at[i], 3s * i) << i;
        EXPECT_EQ(run.status, c.status) << run.err.str();
        if (c.failure) {
            EXPECT_NE(run.err.str().find(c.failure), std::string::npos) << run.err.str();
        }
    }
}

TEST(watch_rounds, the_first_round_lists_all_and_later_ones_what_opened_and_what_closed) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), {});
    local.server.start();
    watch_run run;
    run.clock.stop_after_sleeps = 6;  // six rounds, the stand-in's whole script once
    // The last argument says the output is a terminal; without it no bell would be written.
    run.run({"--every", "10", "--date", "18-12-2026", standin::opening_sessions_pincode}, local.endpoint(),
            true);
    const auto lines = run.out_lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Time       Pincode  Date        Status     Centre-Name", 0), 0u) << lines[0];
    std::vector<std::string> changes;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Lines begin with the time as HH:MM:SS and a space.
        EXPECT_TRUE(lines[i][2] == ':' && lines[i][5] == ':' && lines[i][8] == ' ') << lines[i];
        // The mark is at column 9 and the centre's name starts at column 43. 23 characters hold
        // the longest of these names, so shorter ones keep their padding in the list below. A
        // change of the columns has to be made here as well.
        changes.push_back(lines[i].substr(9, 1) + lines[i].substr(43, 23));
    }
    const std::vector<std::string> expected{"+Watch Street Dispensary", "+Opening Hours Clinic   ",
                                            "+Late Slot Health Centre", "-Watch Street Dispensary",
                                            "-Opening Hours Clinic   "};
    // + is a session that opened and - one that closed. The repeated answers in between write no
    // line.
    EXPECT_EQ(changes, expected) << run.out.str();
    // A session that stopped matching is shown as it is now: no doses left.
    EXPECT_NE(lines.back().find("  NA  "), std::string::npos) << lines.back();
    // One bell for each round in which something opened, on a terminal.
    const std::string written = run.out.str();
    // Three sessions opened, in three different rounds; the two that closed ring no bell and send
    // no alert.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\a'), 3);
    ASSERT_EQ(run.alerts.seen.size(), 3u);
    // The summary is the centre and the day without its year; the body has the place and fee on
    // one line and who it is for on the next.
    EXPECT_EQ(run.alerts.seen[0].first, "Watch Street Dispensary \u2014 18-12");
    EXPECT_EQ(run.alerts.seen[0].second,
              "700001 \u00b7 Free\n45+ \u00b7 COVISHIELD \u00b7 10 doses (first dose 5, second dose 5)");
}

// Same script as the test above, stopped a round earlier and written as JSON.
TEST(watch_rounds, json_lines_parse_and_say_what_changed) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), {});
    local.server.start();
    watch_run run;
    run.clock.stop_after_sleeps = 5;  // five rounds
    run.run({"--json", "--every", "10", "--date", "18-12-2026", standin::opening_sessions_pincode},
            local.endpoint(), true);
    const auto lines = run.out_lines();
    // There is no header among JSON lines, so the four are changes: three sessions opened and one
    // closed.
    ASSERT_EQ(lines.size(), 4u) << run.out.str();
    // The output is a terminal here too, yet a bell would break the JSON for the program reading
    // it.
    EXPECT_EQ(run.out.str().find('\a'), std::string::npos);
    json first = json::parse(lines[0]);
    // The id only has to be a string. It is taken out so that the rest can be compared as a whole,
    // where a missing or an extra member fails the test.
    EXPECT_TRUE(first.at("session_id").is_string());
    first.erase("session_id");
    // The second round's answer, its time in IST.
    EXPECT_EQ(
        first,
        json::parse(
            R"({"change":"new","time":"2026-12-18T10:00:10+05:30","pincode":"700001","date":"18-12-2026",
        "centre":"Watch Street Dispensary","min_age":45,"vaccine":"COVISHIELD","dose1":5,"dose2":5,"total":10,
        "fee_type":"Free"})"));
    // A session that is gone is written with what it has now, hence the total of 0.
    EXPECT_EQ(json::parse(lines[3]).at("change"), "gone");
    EXPECT_EQ(json::parse(lines[3]).at("total"), 0);
}

TEST(watch_once, exit_status_says_whether_a_session_matched_and_whether_any_request_got_through) {
    watched_service service;
    struct once_case {
        const char* what;
        int status;
        std::string body;
        int expected;
    };
    // The last number is the exit status expected: 0 for a match, 1 for an answer without one, 3
    // when the request failed. A 200 whose body is no JSON or has no sessions counts as failed, or
    // a broken service would look like a day with no doses.
    const std::vector<once_case> cases{
        {"a session matches", 200, "{\"sessions\":[" + session_json("A", 3) + "]}", 0},
        {"none has doses", 200, "{\"sessions\":[" + session_json("A", 0) + "]}", 1},
        {"an empty day", 200, R"({"sessions":[]})", 1},
        {"an error status", 400, R"({"errorCode":"APPOIN0018"})", 3},
        {"not JSON", 200, "<html></html>", 3},
        {"no sessions in the answer", 200, R"({"error":"x"})", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.answer = [&](const httplib::Request&) { return std::make_pair(c.status, c.body); };
        watch_run run;
        run.run({"--once", "110001"}, service.local.endpoint());
        EXPECT_EQ(run.status, c.expected) << run.err.str();
        // A failed request is not tried again under --once.
        EXPECT_EQ(run.asked.size(), 1u);
    }
    // One pincode answered and one not: not every request failed.
    service.answer = [&](const httplib::Request& request) {
        return request.get_param_value("pincode") == "110001"
                   ? std::make_pair(500, std::string("{}"))
                   : std::make_pair(200, std::string(R"({"sessions":[]})"));
    };
    watch_run mixed;
    mixed.run({"--once", "110001", "560001"}, service.local.endpoint());
    // One answer got through, so the run tells that nothing matched, 1, and not that the service
    // failed, 3.
    EXPECT_EQ(mixed.status, 1);
}

TEST(watch_rounds, a_failed_request_changes_nothing_and_an_unreadable_session_is_left_out) {
    watched_service service;
    int round = 0;
    service.answer = [&](const httplib::Request&) {
        // There is one request in a round, so this counts the rounds; the second is the one that
        // fails.
        ++round;
        if (round == 2) return std::make_pair(502, std::string("bad gateway"));
        // B has nothing but a name and can't be read. It must not take A, in the same answer, down
        // with it.
        return std::make_pair(200, "{\"sessions\":[" + session_json("A", 3) + R"(,{"name":"B"}]})");
    };
    watch_run run;
    run.clock.stop_after_sleeps = 3;  // three rounds
    run.run({"--every", "10", "110001"}, service.local.endpoint());
    const auto lines = run.out_lines();
    // Had the failed round been taken for an empty day, A would be written as gone and then again
    // as new, and there would be four lines.
    ASSERT_EQ(lines.size(), 2u) << run.out.str();      // the header and A, listed once
    EXPECT_EQ(lines[1].substr(0, 11), "10:00:00   ");  // the round's time in IST, and no mark
    const std::string err = run.err.str();
    // The member that was missing is named, so the user can tell a changed service from one with
    // no doses.
    EXPECT_NE(err.find("1 session left out (a session has no \"min_age_limit\")"), std::string::npos) << err;
    EXPECT_NE(err.find("the service answered with status 502"), std::string::npos) << err;
    // The failed request counts among the requests, and A, seen in two rounds, counts as one
    // match.
    EXPECT_NE(err.find("jabtrack-watch: 3 rounds, 3 requests, 1 match\n"), std::string::npos) << err;
}

TEST(watch_rounds, text_from_the_service_can_not_drive_the_terminal) {
    watched_service service;
    // Controls that drive a terminal, and format characters that reorder or hide what follows.
    const std::string hostile =
        "Evil\x1b]0;owned\x07\xc2\x9b"
        "31m\x7f\tCentre \xe2\x80\xae"
        "drowssap\xe2\x80\xac\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8b\xef\xbb\xbf\xd8\x9c";
    service.answer = [&](const httplib::Request&) {
        // Building the answer with the JSON library keeps it valid whatever the name holds, so the
        // name reaches the watcher through its decoder and is not refused there.
        return std::make_pair(200, "{\"sessions\":[" + session_json(hostile.c_str(), 3) + "]}");
    };
    // Text and JSON lines are written under different rules, so both are tried with the same name.
    for (const bool json_lines : {false, true}) {
        SCOPED_TRACE(json_lines);
        watch_run run;
        std::vector<std::string> args{"--once", "110001"};
        if (json_lines) args.insert(args.begin(), "--json");
        run.run(args, service.local.endpoint());  // not a terminal: no bell of our own either
        const std::string written = run.out.str();
        for (const char control : {'\x1b', '\x07', '\x7f', '\t'})
            EXPECT_EQ(written.find(control), std::string::npos);
        // U+009B in UTF-8, which some terminals take as ESC and [ in one character. Looking for
        // the ESC byte alone would miss it.
        EXPECT_EQ(written.find("\xc2\x9b"), std::string::npos);
        for (const char* format : {"\xe2\x80\xae", "\xe2\x80\xac", "\xe2\x81\xa6", "\xe2\x81\xa9",
                                   "\xe2\x80\x8b", "\xef\xbb\xbf", "\xd8\x9c"})
            EXPECT_EQ(written.find(format), std::string::npos) << format;
        if (json_lines) {
            // The raw characters are absent from the line but parsing it gives the very same name,
            // so a program reading the lines loses nothing.
            EXPECT_EQ(json::parse(run.out_lines().at(0)).at("centre"), hostile);  // escaped, not lost
        }
    }
}

}  // namespace

namespace {

TEST(watch_rounds, a_dose_sent_as_text_and_an_age_that_is_no_number_show_as_a_person_reads_them) {
    watched_service service;
    // The total is a plain 4, enough for a match with no --dose given, while both doses are text
    // and the age is null.
    service.answer = [](const httplib::Request&) {
        return std::make_pair(
            200,
            std::string(
                R"({"sessions":[{"name":"PHC","pincode":110001,"date":"18-12-2026","min_age_limit":null,)"
                R"("vaccine":"COVAXIN","available_capacity":4,"available_capacity_dose1":"4 \"left\"",)"
                R"("available_capacity_dose2":"0"}]})"));
    };
    watch_run run;
    run.run({"--once", "--json", "110001"}, service.local.endpoint());
    const json line = json::parse(run.out_lines().at(0));
    EXPECT_EQ(line.at("min_age"), "18-44");  // the window's Age-Group for it
    // The text of a dose is passed on as it came, its quotes escaped in the line and whole again
    // after parsing.
    EXPECT_EQ(line.at("dose1"), "4 \"left\"");
    // Neither --json nor --once keeps the notification back.
    ASSERT_EQ(run.alerts.seen.size(), 1u);
    // The service told no fee, so the first line is the pincode alone, with no dot after it.
    EXPECT_EQ(run.alerts.seen[0].second,
              "110001\n18-44 \u00b7 COVAXIN \u00b7 4 doses (first dose 4 \"left\", second dose 0)");
}

}  // namespace

namespace {

TEST(watch_rounds, a_long_name_is_cut_with_a_mark_in_text_lines_and_whole_in_json_lines) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), standin::load_samples("standin/samples"));
    local.server.start();
    const std::string whole = "Lady Irwin Maternity and Child Welfare Hospital";
    watch_run text;
    text.run({"--once", "--date", "18-12-2026", "110001"}, local.endpoint());
    const std::string written = text.out.str();
    // 28 characters of the name and the mark U+2026 for the rest. The two spaces on either side
    // are the gaps between columns, so the cut name fills its column and does not push the next
    // one.
    EXPECT_NE(written.find("  Lady Irwin Maternity and Chi\xe2\x80\xa6  "), std::string::npos) << written;
    EXPECT_EQ(written.find(whole), std::string::npos);
    ASSERT_FALSE(text.alerts.seen.empty());

    watch_run lines;
    lines.run({"--once", "--json", "--date", "18-12-2026", "110001"}, local.endpoint());
    // The answer holds several centres in an order this test does not rely on, so the lines are
    // searched for the whole name.
    bool found = false;
    for (const std::string& line : lines.out_lines())
        found = found || json::parse(line).at("centre") == whole;
    EXPECT_TRUE(found) << lines.out.str();
}

}  // namespace

namespace {

TEST(watch_fee, only_sessions_of_the_fee_asked_for_are_listed_for_a_day_and_a_week_and_carry_it) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), standin::load_samples("standin/samples"));
    local.server.start();
    struct fee_case {
        std::vector<std::string> args;
        std::string fee;
        std::set<std::string> centres;  // each on each asked day
        // The centres times the days: 2 on one day, 2 on two days, 3 on two days. The set of names
        // can't show a day that is missing, so the lines are counted too.
        size_t lines;
    };
    // The day's search has each session's fee; the week's calendar has its centre's.
    const std::vector<fee_case> cases{
        {{"--fee", "paid", "--date", "18-12-2026"},
         "Paid",
         {"Lady Irwin Maternity and Child Welfare Hospital", "PHC Minto Road"},
         2},
        {{"--fee", "paid", "--date", "18-12-2026", "--date", "20-12-2026"},
         "Paid",
         {"Lady Irwin Maternity and Child Welfare Hospital", "PHC Minto Road"},
         4},
        {{"--fee", "Free", "--date", "18-12-2026", "--date", "19-12-2026"},
         "Free",
         {"Dispensary Gole Market", "Sardar Patel Bhawan Camp", "Railway Hospital Paharganj"},
         6},
    };
    for (const fee_case& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += arg + " ";
        SCOPED_TRACE(joined);
        // --json stands second because the text run below takes it out by its position.
        std::vector<std::string> args{"--once", "--json", "110001"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        watch_run json_run;
        json_run.run(args, local.endpoint());
        EXPECT_EQ(json_run.status, 0) << json_run.err.str();
        std::set<std::string> centres;
        const auto lines = json_run.out_lines();
        EXPECT_EQ(lines.size(), c.lines) << json_run.out.str();
        for (const std::string& line : lines) {
            const json session = json::parse(line);
            EXPECT_EQ(session.at("fee_type"), c.fee) << line;
            // A centre listed on two days is kept once here.
            centres.insert(session.at("centre"));
        }
        EXPECT_EQ(centres, c.centres);

        // The text lines keep the window's seven columns, and no fee among them.
        args.erase(args.begin() + 1);
        // The same arguments but for --json, in a fresh run, so that the sessions count as newly
        // seen again.
        watch_run text_run;
        text_run.run(args, local.endpoint());
        const auto text_lines = text_run.out_lines();
        // The header is the one line more.
        ASSERT_EQ(text_lines.size(), c.lines + 1) << text_run.out.str();
        // Columns are parted by two spaces or more; the single spaces inside a centre's name don't
        // split it.
        const QRegularExpression gap(QStringLiteral("\\s{2,}"));
        for (const std::string& line : text_lines) {
            SCOPED_TRACE(line);
            // The header must split into the same ten as the sessions, so a column added to one
            // and not to the other is noticed.
            EXPECT_EQ(QString::fromStdString(line).split(gap).size(), 10);  // time, pincode, date and seven
            EXPECT_EQ(line.find(c.fee), std::string::npos);
        }
    }
}

}  // namespace
