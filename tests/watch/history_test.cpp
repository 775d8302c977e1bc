// The watch's history from the user's side: rounds of the watcher against a local stand-in whose sessions
// open and fill on a script (run_watch on the test's clock, or the real program), then the real program's
// --report of the file they wrote.
#include "history/plot.hpp"
#include "history/report.hpp"
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "standin/standin_routes.hpp"
#include "tests/history/history_files.hpp"
#include "tests/history/history_stores.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/pg_proxy.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/standin_routes.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/history_rounds.hpp"
#include "watch/matching.hpp"
#include "watch/watch_options.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSvgRenderer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using watch_program::run_watcher;

// The stand-in's services, each request counted; from the `stall_from`-th on (0: none) a request is held
// until the test ends, and while `holding` each is held until it is false.
struct scripted_place {
    // The handlers registered below capture this object's address, so it has to stay where it was
    // built for as long as the server runs. The atomic members already rule out copying and moving
    // it, which is why tests build it in place and hand it to helpers by reference.
    test_support::local_service local;
    standin::services answers;
    // Atomic because the server's handler threads raise it while the test's own thread polls it.
    // It counts requests as they arrive, before they are answered, so reaching a number means that
    // the request is in the handler's hands, not that the watcher has its answer yet.
    std::atomic<int> asked{0};
    int stall_from = 0;
    std::atomic<bool> holding{false};

    explicit scripted_place(std::map<std::string, nlohmann::ordered_json> samples = {}, int stall = 0)
        : answers(std::move(samples)), stall_from(stall) {
        for (const char* path : {search::sessions_path, standin::district_sessions_path,
                                 standin::pin_calendar_path, standin::district_calendar_path})
            local.server.routes().Get(path,
                                      [this](const httplib::Request& request, httplib::Response& response) {
                                          // The increment is the left operand on purpose: it runs
                                          // for each request even when stall_from is 0. With the
                                          // operands the other way round the count would stay at 0
                                          // in the tests that set no stall, and their waits on
                                          // asked would run out.
                                          if (++asked >= stall_from && stall_from > 0) local.stall(60s);
                                          // The hold comes after the count, so a test can wait for
                                          // asked to become 1, arrange what it needs while the
                                          // watcher still lacks its answer, and then set holding
                                          // to false. Asking the server whether it is stopping
                                          // lets a test that ends early tear down without waiting
                                          // for a held handler.
                                          while (holding && !local.server.stopping())
                                              std::this_thread::sleep_for(10ms);
                                          standin::query_values values;
                                          for (const auto& [name, value] : request.params)
                                              values.emplace(name, value);
                                          const standin::reply reply = answers.answer(request.path, values);
                                          response.status = reply.status;
                                          response.set_content(*reply.body, reply.content_type);
                                      });
        local.server.start();
    }

    QProcessEnvironment environment(const std::string& history) const {
        QProcessEnvironment environment = watch_program::pointed_at(local);
        environment.insert(QStringLiteral("JABTRACK_HISTORY"), QString::fromStdString(history));
        return environment;
    }
};

// The user's environment is none of the test's business.
std::optional<std::string> no_environment(const char*) {
    // Answers "not set" for whatever name is asked. The variable goes before the settings (a test
    // further down shows it), so without this a JABTRACK_HISTORY in the shell that runs the tests
    // would replace the scratch file that a test put in its options.
    return std::nullopt;
}

// What the watcher said on stderr, each line as given.
struct said_lines : watch::stderr_lines {
    std::vector<std::string> said;
    void say(const std::string& line) override { said.push_back(line); }
    // Text handed on rather than said is dropped, so said holds just the lines given to say(), and
    // a test that compares text() with "" is asking whether the history itself had something to
    // tell.
    void pass_on(std::string_view) override {}
    std::string text() const {
        std::string all;
        for (const std::string& line : said) all += line + '\n';
        return all;
    }
};

// For runs that read a history and should need nothing else: it starts from an environment without
// settings and adds the history's variable, where scripted_place::environment() also points the
// program at a service.
QProcessEnvironment reading(const std::string& history) {
    QProcessEnvironment environment = watch_program::without_settings();
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QString::fromStdString(history));
    return environment;
}

// Expects one JSON value a line. json::parse throws on a line that is something else, a blank one
// included, which fails the test that called it. Empty text gives an empty vector, so the size of
// the result is the number of places a report printed.
std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// A last newline adds no line: "a" and "a\n" both give one, and empty text gives none. A blank
// line in the middle does count, so the tests that expect exactly one line on stderr also notice a
// stray empty one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What any SQLite program says of the file.
std::string sqlite3_says(const std::string& file, const char* sql) {
    // Runs the sqlite3 command-line program, which must be on the PATH, so the file is judged by
    // something other than the code that wrote it. Standard output is trimmed to compare with "ok"
    // or a bare count, and standard error is appended, so that an error spoils the comparison. If
    // the program can't be started the result is empty, which matches none of the expected
    // answers.
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {QString::fromStdString(file), QLatin1String(sql)});
    sqlite.waitForFinished(10000);
    return sqlite.readAllStandardOutput().trimmed().toStdString() +
           sqlite.readAllStandardError().toStdString();
}

// Read in binary, so that the bytes compare as they are on disk. A file that can't be opened gives
// an empty string.
std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// 24 zeros a day, with `hours` of `day` set.
json week_of(int day, const std::map<int, double>& hours) {
    // Rows run from Monday (0) to Sunday (6), as the report's by_hour and watched_minutes do, and
    // columns are the hours 0 to 23. nlohmann compares whole and floating numbers by value, so the
    // 0.0 and 2.0 built here equal a 0 and a 2 in the report. For example week_of(0, {{10, 2}}) is
    // zero but for Monday at 10.
    json week = json::array();
    for (int d = 0; d < 7; ++d) {
        json row = json::array();
        for (int hour = 0; hour < 24; ++hour) {
            const auto found = hours.find(hour);
            row.push_back(d == day && found != hours.end() ? found->second : 0.0);
        }
        week.push_back(row);
    }
    return week;
}

// Drives run_watch inside the test on a clock that moves by itself, so three hours of watching
// take no real time, and then has the real program read the file. The two halves share nothing but
// that file, so what the report prints must have been stored by the rounds.
TEST(watch_history, scripted_openings_reach_the_report_with_their_durations_and_hours) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), {});
    local.server.start();
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");

    // Two days before today in IST, rounds half an hour apart from 09:30 to 12:30 there: the stand-in's
    // script once, each place a request a round. Its sessions open at the 2nd, 3rd and 4th request and fill
    // three requests later; the district's requests are 3 s behind the pincode's. Rounds further apart
    // than 20 minutes are still one watch: the gap follows --every.
    const QTimeZone IST = inputs::resolve_IST();
    // The report runs as a process of its own on the real clock and looks back 28 days by default,
    // so the scripted day has to be recent and already over. It is taken from the date in IST,
    // because the report's weekdays and hours are IST's and the machine's own zone may be on
    // another date.
    const QDate day = QDateTime::currentDateTimeUtc().toTimeZone(IST).date().addDays(-2);
    // Qt numbers the days 1 (Monday) to 7 (Sunday). Less one, the number serves both as the row in
    // week_of() and as the index into the weekday names further down.
    const int weekday = day.dayOfWeek() - 1;
    const std::string date = day.toString(QStringLiteral("dd-MM-yyyy")).toStdString();
    watch_test::test_clock clock(QDateTime(day, QTime(9, 30), IST).toUTC());
    clock.stop_after_sleeps = 7;  // seven rounds of two requests
    watch::watch_options options = watch::parse_options(
        {"--every", "1800", "--no-notify", standin::opening_sessions_pincode, "--district-id", "725"});
    // Set by hand because the options were parsed without a settings file and no_environment hides
    // the variable: this is the one place the history's path comes from.
    options.history = file;
    std::ostringstream out, err;
    const net::service_endpoint service = clock.paced(local.endpoint());
    // The ask captures service by reference, and the world is then given a pointer to the store
    // inside history. All three are locals of the test and run_watch has returned before they go,
    // which is what keeps those references good.
    watch::watch_world world{
        [&](const search::service_query& query) { return search::request_service(query, service); },
        clock,
        IST,
        nullptr,
        clock.stop_flag,
        out,
        err};
    said_lines said;
    // The 2 is the number of requests in a round, one for the pincode and one for the district.
    // Together with --every it settles the gap past which two rounds stop being one span: twice
    // 1800 s is 60 minutes, so rounds 30 minutes apart stay joined.
    watch::watch_history history(options, 2, said, no_environment);
    ASSERT_TRUE(history.store().is_on()) << said.text();
    world.history = &history.store();
    watch::note_turns(*service.ledger, world);  // a request's time is its turn's, after its wait
    watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world);
    // Seven rounds of two requests. The same 14 is then expected in the file, so a round that was
    // answered but not stored would show here and not first as a puzzling report.
    EXPECT_EQ(local.server.requests().size(), 14u);
    EXPECT_EQ(history_files::count(file, "requests"), 14);

    const auto report = run_watcher({QStringLiteral("--report"), QStringLiteral("--json")}, reading(file));
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.err, "");
    const std::vector<json> places = json_lines(report.out);
    ASSERT_EQ(places.size(), 2u) << report.out;
    struct expected_place {
        const char* place;
        const char* kind;
        const char* seconds;  // of each request after the minute
        // Minutes watched in the 9 and 12 o'clock hours. The pincode is asked at 09:30:00 first
        // and 12:30:00 last, which gives 30 and 30. The district's requests come 3 s (0.05
        // minutes) later, so it loses that in the first hour, 29.95, and gains it in the last,
        // 30.05.
        double first_hour_minutes, last_hour_minutes;
    };
    const expected_place expected[] = {{"700001", "pincode", "00", 30, 30},
                                       {"725", "district", "03", 29.95, 30.05}};
    // Places are compared by position, so the report's order is part of what is tested: the
    // pincode first, then the district, as the watch was given them.
    for (size_t i = 0; i < 2; ++i) {
        const expected_place& e = expected[i];
        SCOPED_TRACE(e.place);
        const json& place = places[i];
        EXPECT_EQ(place.at("place"), e.place);
        EXPECT_EQ(place.at("kind"), e.kind);
        EXPECT_EQ(place.at("openings"), 3);
        // Rounds fall on the half hours, and a session that fills three requests after it opened
        // was open for 3 × 1800 = 5400 s: the first opens at 10:00 and is full at 11:30, the
        // others go 10:30 to 12:00 and 11:00 to 12:30. As the three are alike, the median and the
        // 90th percentile are the same. The doses are 10, 5 and 8, and their median is 8.
        EXPECT_EQ(place.at("open_seconds_median"), 5400);
        EXPECT_EQ(place.at("open_seconds_p90"), 5400);
        EXPECT_EQ(place.at("doses_median"), 8);
        // An opening counts in the hour in which it was first seen: 10:00 and 10:30 make two for
        // hour 10, and 11:00 makes one for hour 11.
        EXPECT_EQ(place.at("by_hour"), week_of(weekday, {{10, 2}, {11, 1}}));
        // Watched from 09:30 to 12:30: the other hours are the ones not watched.
        EXPECT_EQ(
            place.at("watched_minutes"),
            week_of(weekday, {{9, e.first_hour_minutes}, {10, 60}, {11, 60}, {12, e.last_hour_minutes}}));
        // The last openings stand oldest first. Their times are those of the requests that first
        // saw the doses, which is why the district's end in 03 seconds and the pincode's in 00.
        const json last = json::array({{{"opened", date + " 10:00:" + e.seconds},
                                        {"centre", "Watch Street Dispensary"},
                                        {"date", date},
                                        {"vaccine", "COVISHIELD"},
                                        {"doses", 10},
                                        {"open_seconds", 5400}},
                                       {{"opened", date + " 10:30:" + e.seconds},
                                        {"centre", "Opening Hours Clinic"},
                                        {"date", date},
                                        {"vaccine", "COVAXIN"},
                                        {"doses", 5},
                                        {"open_seconds", 5400}},
                                       {{"opened", date + " 11:00:" + e.seconds},
                                        {"centre", "Late Slot Health Centre"},
                                        {"date", date},
                                        {"vaccine", "COVISHIELD"},
                                        {"doses", 8},
                                        {"open_seconds", 5400}}});
        EXPECT_EQ(place.at("last"), last);
    }

    // On the terminal, the hours watched without an opening are dotted, those not watched blank.
    const auto text = run_watcher({QStringLiteral("--report"), QStringLiteral("700001")}, reading(file));
    ASSERT_EQ(text.status, 0) << text.err;
    const char* weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // Kept as a QString because the dots and blocks take several bytes each in UTF-8 but one QChar
    // here, so a column in the text is an index in the string.
    QString row;
    for (const std::string& line : lines_of(text.out))
        if (line.rfind(std::string("   ") + weekdays[weekday] + ' ', 0) == 0)
            row = QString::fromStdString(line);
    ASSERT_FALSE(row.isEmpty()) << text.out;
    // A row begins with three spaces, the day's three letters and a space, seven columns, and then
    // gives each hour two. Hour 10 is therefore at 7 + 20 = 27. Padding to two columns makes an
    // hour past the end of the row read as blank, should the row stop after its last mark.
    const auto cell = [&row](int hour) { return row.mid(7 + 2 * hour, 2).leftJustified(2).toStdString(); };
    EXPECT_EQ(cell(8), "  ") << text.out;
    EXPECT_EQ(cell(9), "··") << text.out;
    // The shade follows the number of openings: hour 10, with two, is full, and hour 11, with one,
    // is half as dark. Hours 9 and 12 were watched without an opening, and 8 and 13 were not
    // watched.
    EXPECT_EQ(cell(10), "██") << text.out;
    EXPECT_EQ(cell(11), "▒▒") << text.out;
    EXPECT_EQ(cell(12), "··") << text.out;
    EXPECT_EQ(cell(13), "  ") << text.out;
    EXPECT_NE(text.out.find(date + " 11:00:00  Late Slot Health Centre"), std::string::npos) << text.out;
}

// What tells sessions apart in the history has to be more than the service's id. Here one id
// stands for three sessions that overlap in time, and a store that went by the id alone would run
// them together into fewer openings with wrong lengths.
TEST(watch_history, one_id_reused_on_two_dates_and_at_two_centres_gives_three_openings) {
    // Two days before today in IST, a round a minute from 09:00 there. The district's calendar lists the id
    // s-1 at Ward Clinic on both dates asked, and at Camp on the first: each opens in a minute of its own
    // and fills some minutes later.
    const QTimeZone IST = inputs::resolve_IST();
    const QDate day = QDateTime::currentDateTimeUtc().toTimeZone(IST).date().addDays(-2);
    const std::string first = day.toString(QStringLiteral("dd-MM-yyyy")).toStdString(),
                      second = day.addDays(1).toString(QStringLiteral("dd-MM-yyyy")).toStdString();
    watch_test::test_clock clock(QDateTime(day, QTime(9, 0), IST).toUTC());
    std::atomic<int> rounds{0};
    test_support::local_service local;
    local.server.routes().Get(
        search::district_calendar_path, [&](const httplib::Request&, httplib::Response& response) {
            // The count before this request, so r is 0 in the first round. Each round asks once,
            // as one calendar request covers both dates, and r is then also the minutes since
            // 09:00 at which the round falls.
            const int r = rounds++;
            // A session of the same id, ages and vaccine each time. Just the date and the doses
            // differ, so that the history has the date and the centre left to tell the three apart
            // by.
            const auto listed = [](const std::string& date, int doses) {
                return json{{"session_id", "s-1"},           {"date", date},
                            {"available_capacity", doses},   {"available_capacity_dose1", doses},
                            {"available_capacity_dose2", 0}, {"min_age_limit", 18},
                            {"max_age_limit", 44},           {"vaccine", "COVISHIELD"}};
            };
            // Doses by round: Ward Clinic's first date has 5 in rounds 1 and 2, its second date 6
            // in rounds 2 to 4, and Camp 7 in rounds 3 to 6. Round 0 lists them all with none, so
            // the history has seen each one closed before it opens.
            const json calendar = {
                {"centers",
                 {{{"center_id", 5},
                   {"name", "Ward Clinic"},
                   {"pincode", 110001},
                   {"fee_type", "Free"},
                   {"sessions",
                    {listed(first, r >= 1 && r < 3 ? 5 : 0), listed(second, r >= 2 && r < 5 ? 6 : 0)}}},
                  {{"center_id", 9},
                   {"name", "Camp"},
                   {"pincode", 110001},
                   {"fee_type", "Free"},
                   {"sessions", {listed(first, r >= 3 && r < 7 ? 7 : 0)}}}}}};
            // This is the request with r at 8, the ninth. The flag is raised before the answer
            // goes out, so the round is stopped and not recorded. Camp fills at r = 7, so the last
            // round that is stored is the one that closes its opening, and stopping a round sooner
            // would leave that length unknown.
            if (r == 8) clock.stop_flag = true;  // the eighth round is the last: a stop tells nothing
            response.set_content(calendar.dump(), "application/json");
        });
    local.server.start();
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    watch::watch_options options =
        watch::parse_options({"--every", "60", "--days", "2", "--no-notify", "--district-id", "725"});
    options.history = file;
    std::ostringstream out, err;
    const net::service_endpoint service = local.endpoint();
    watch::watch_world world{
        [&](const search::service_query& query) { return search::request_service(query, service); },
        clock,
        IST,
        nullptr,
        clock.stop_flag,
        out,
        err};
    said_lines said;
    watch::watch_history history(options, 1, said, no_environment);
    ASSERT_TRUE(history.store().is_on()) << said.text();
    world.history = &history.store();
    watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world);
    // Nine requests reached the service and eight are in the file: the ninth raised the stop and
    // its round was given up. Nothing is said of it on stderr either.
    ASSERT_EQ(rounds, 9);
    EXPECT_EQ(history_files::count(file, "requests"), 8);
    EXPECT_EQ(said.text(), "");

    const auto report = run_watcher({QStringLiteral("--report"), QStringLiteral("--json")}, reading(file));
    ASSERT_EQ(report.status, 0) << report.err;
    const std::vector<json> places = json_lines(report.out);
    ASSERT_EQ(places.size(), 1u) << report.out;
    EXPECT_EQ(places[0].at("openings"), 3);
    // Ends in the middle of the minutes, so that adding "1:00" makes the time 09:01:00. The rounds
    // that open a session are all within the first ten minutes.
    const std::string opened = day.toString(QStringLiteral("dd-MM-yyyy")).toStdString() + " 09:0";
    const auto opening = [](const std::string& at, const char* centre, const std::string& date, int doses,
                            int seconds) {
        return json{{"opened", at},   {"centre", centre},       {"date", date}, {"vaccine", "COVISHIELD"},
                    {"doses", doses}, {"open_seconds", seconds}};
    };
    // Lengths run from the first round that saw doses to the first that saw none. Ward Clinic's
    // first date goes from 09:01 to 09:03, 120 s, its second from 09:02 to 09:05, 180 s, and Camp
    // from 09:03 to 09:07, 240 s. The order of the members does not matter, as nlohmann::json
    // compares objects by key.
    EXPECT_EQ(places[0].at("last"), json::array({opening(opened + "1:00", "Ward Clinic", first, 5, 120),
                                                 opening(opened + "2:00", "Ward Clinic", second, 6, 180),
                                                 opening(opened + "3:00", "Camp", first, 7, 240)}));
}

// Follows one answer through the steps between the service and the store, without a server or a
// file: decode_answer reads the text, match_answer keeps what falls on the asked dates and applies
// the filters, and history_request turns the rows into the record to be stored.
TEST(watch_history, each_request_keeps_its_kind_place_dates_outcome_and_every_session_it_listed) {
    // A district's week: a session off the asked dates, two alike without an id, one with doses as text,
    // and one the filters leave out.
    const json calendar = {{"centers",
                            {{{"center_id", 5},
                              {"name", "Ward Clinic"},
                              {"pincode", 110001},
                              {"fee_type", "Paid"},
                              {"sessions",
                               {{{"session_id", "s-1"},
                                 {"date", "18-12-2026"},
                                 {"available_capacity", 7},
                                 {"available_capacity_dose1", 4},
                                 {"available_capacity_dose2", 3},
                                 {"min_age_limit", 18},
                                 {"max_age_limit", 44},
                                 {"vaccine", "COVAXIN"}},
                                {{"session_id", "s-2"},
                                 {"date", "20-12-2026"},
                                 {"available_capacity", 1},
                                 {"available_capacity_dose1", 1},
                                 {"available_capacity_dose2", 0},
                                 {"min_age_limit", 18},
                                 {"vaccine", "COVAXIN"}}}}},
                             {{"name", "Camp"},
                              {"pincode", 110002},
                              {"sessions",
                               {{{"date", "19-12-2026"},
                                 {"available_capacity", 0},
                                 {"available_capacity_dose1", "0"},
                                 {"available_capacity_dose2", 0},
                                 {"min_age_limit", 45},
                                 {"vaccine", "COVISHIELD"}},
                                {{"date", "19-12-2026"},
                                 {"available_capacity", 2},
                                 {"available_capacity_dose1", " 2"},
                                 {"available_capacity_dose2", "n/a"},
                                 {"min_age_limit", 45},
                                 {"vaccine", "COVISHIELD"}}}}}}}};
    // A calendar request for district 140 with two dates asked. The calendar above also lists
    // 20-12-2026, as a service's week may run past the dates wanted, and that session must drop
    // out.
    watch::watch_request request{{true, "140"}, true, {"18-12-2026", "19-12-2026"}, {}};
    watch::fetch_outcome outcome;
    outcome.answered = true;
    outcome.answer = search::decode_answer(calendar.dump(), search::answer_shape::calendar,
                                           search::read_members::watching);
    // Age 30 fits Ward Clinic's session for 18 to 44 and not Camp's two, which start at 45. Those
    // two are expected in the record all the same: the filters decide what the user is told, not
    // what the history keeps.
    const auto options = watch::parse_options({"--age", "30", "--district-id", "140"});
    const auto matched = watch::match_answer(outcome.answer, request, options);
    const QDateTime sent(QDate(2026, 12, 18), QTime(4, 30, 1), Qt::UTC);
    const history::request_record record =
        watch::history_request(request, outcome, matched.rows, {sent, 180});

    EXPECT_EQ(record.started, sent);
    EXPECT_EQ(record.where, (history::place{history::place_kind::district, "140"}));
    EXPECT_EQ(record.dates, request.dates);
    EXPECT_EQ(record.request, "calendarByDistrict");
    EXPECT_TRUE(record.answered);
    EXPECT_EQ(record.milliseconds, 180);
    // Four sessions are listed and one is off the asked dates, which leaves three, in the order in
    // which the answer listed them. The checks below go by that order.
    ASSERT_EQ(record.sessions.size(), 3u);  // not the one on 20-12-2026
    const history::listed_session& first = record.sessions[0];
    EXPECT_EQ(first.session_id, "s-1");
    EXPECT_EQ(first.centre_id, "5");
    EXPECT_EQ(first.centre, "Ward Clinic");
    EXPECT_EQ(first.pincode, "110001");
    EXPECT_EQ(first.district, "140");
    EXPECT_EQ(first.date, "18-12-2026");
    EXPECT_EQ(first.vaccine, "COVAXIN");
    EXPECT_EQ(first.min_age, 18);
    EXPECT_EQ(first.max_age, 44);
    EXPECT_EQ(first.fee_type, "Paid");  // the centre's, for each of its sessions
    EXPECT_EQ(first.dose1, 4);
    EXPECT_EQ(first.dose2, 3);
    EXPECT_EQ(first.total, 7);
    // The two alike without an id are two sessions, both kept, whether they match or not; a dose sent as
    // text counts when it is a number written out.
    const history::listed_session &none = record.sessions[1], &two = record.sessions[2];
    EXPECT_EQ(none.session_id, "");
    EXPECT_EQ(two.session_id, "");
    // Without an id from the service the history has to make its own key, and the two sessions at
    // Camp agree in date, age and vaccine. Were their keys equal, the one with no doses and the
    // one with two would be taken for a single session.
    EXPECT_FALSE(none.key.empty());
    EXPECT_NE(none.key, two.key);
    EXPECT_EQ(none.centre_id, "");
    // A limit that the answer leaves out stays unknown and doesn't become 0, which would read as
    // an age. A missing fee or centre id becomes an empty string.
    EXPECT_EQ(none.max_age, std::nullopt);
    EXPECT_EQ(none.fee_type, "");
    EXPECT_EQ(none.total, 0);
    // The text " 2" is read as 2 in spite of its leading space, while "n/a" is no number and
    // counts as 0. The total is the answer's own number, 2.
    EXPECT_EQ(two.dose1, 2);
    EXPECT_EQ(two.dose2, 0);
    EXPECT_EQ(two.total, 2);

    struct kind_case {
        bool district, calendar;
        const char* kind;
    };
    // Two choices, pincode or district and single date or calendar, make four kinds of request,
    // each stored under its own name. The same loop covers failure: an outcome that was not
    // answered still makes a record, with its reason and without sessions, so the time counts as
    // asked even though nothing was learnt.
    for (const kind_case& c :
         {kind_case{false, false, "findByPin"}, kind_case{true, false, "findByDistrict"},
          kind_case{false, true, "calendarByPin"}, kind_case{true, true, "calendarByDistrict"}}) {
        SCOPED_TRACE(c.kind);
        watch::watch_request asked{
            {c.district, c.district ? "140" : "110001"}, c.calendar, {"18-12-2026"}, {}};
        watch::fetch_outcome failed;
        failed.failure = "the service answered with status 403";
        const history::request_record kept = watch::history_request(asked, failed, {}, {sent, 3});
        EXPECT_EQ(kept.request, c.kind);
        EXPECT_EQ(kept.where.kind, c.district ? history::place_kind::district : history::place_kind::pincode);
        EXPECT_FALSE(kept.answered);
        EXPECT_EQ(kept.failure, "the service answered with status 403");
        EXPECT_TRUE(kept.sessions.empty());
    }
    // A session a pincode's request listed names no district.
    watch::watch_request by_pincode{{false, "110001"}, true, {"18-12-2026"}, {}};
    const auto pincode_rows = watch::match_answer(outcome.answer, by_pincode, options);
    const auto by_pin = watch::history_request(by_pincode, outcome, pincode_rows.rows, {sent, 1});
    // The same answer as above, now with one date asked. Of its four sessions just s-1 is on
    // 18-12-2026, so one is kept.
    ASSERT_EQ(by_pin.sessions.size(), 1u);
    EXPECT_EQ(by_pin.sessions[0].district, "");
}

TEST(watch_history, a_kill_9_in_a_round_leaves_a_sound_file_of_the_rounds_before_it) {
    // A round asks twice, once for the pincode and once for the district. Requests 1 and 2 make
    // the first round, 3 is answered in the second and 4 is held, so the kill comes while the
    // watcher has half a round in memory.
    scripted_place service({}, 4);  // the second round's second request is held
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    QProcess watcher;
    watcher.setProcessEnvironment(service.environment(file));
    watcher.start(QStringLiteral(WATCH_BINARY),
                  {QStringLiteral("--every"), QStringLiteral("1"), QStringLiteral("--no-notify"),
                   QStringLiteral("700001"), QStringLiteral("--district-id"), QStringLiteral("725")});
    ASSERT_TRUE(watcher.waitForStarted());
    // Bounded, so that a watcher that never gets to its fourth request fails the check on the
    // count below and doesn't hang the run.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (service.asked < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(service.asked, 4);
    std::this_thread::sleep_for(100ms);
    watcher.kill();  // SIGKILL, in the middle of a round
    ASSERT_TRUE(watcher.waitForFinished(5000));
    // Qt reports a process ended by a signal as a crash. This makes sure that the watcher was
    // killed in the middle of its work and had not already left in the ordinary way.
    EXPECT_EQ(watcher.exitStatus(), QProcess::CrashExit);

    EXPECT_EQ(sqlite3_says(file, "PRAGMA integrity_check"), "ok");
    // Two and not three: the second round's first request had been answered, but a round is
    // written as a whole, so none of it may be in the file.
    EXPECT_EQ(sqlite3_says(file, "SELECT count(*) FROM requests"), "2");  // the first round, whole
    const auto report = run_watcher({QStringLiteral("--report"), QStringLiteral("--json")}, reading(file));
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(json_lines(report.out).size(), 2u) << report.out;
    // The next watch goes on writing it.
    const auto next =
        run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")},
                    scripted_place(standin::load_samples("standin/samples")).environment(file));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(watch_program::without_plan_line(next.err), "");
    // The two rows from before the kill and the one that this run added, so the file was carried
    // on and not begun afresh.
    EXPECT_EQ(sqlite3_says(file, "SELECT count(*) FROM requests"), "3");
}

TEST(watch_history, a_stop_while_another_program_holds_the_file_ends_the_watch_within_half_a_second) {
    scripted_place service(standin::load_samples("standin/samples"));
    const test_support::busy_cores load;
    // Set before the watcher starts, so that its request is held while the test takes the file's
    // lock. The order matters: the history must be open before the lock is taken, or the wait
    // would be at opening it, and the answer must come after, or the round could be written before
    // the lock is there.
    service.holding = true;
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    QProcess watcher;
    watcher.setProcessEnvironment(service.environment(file));
    watcher.start(QStringLiteral(WATCH_BINARY),
                  {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")});
    ASSERT_TRUE(watcher.waitForStarted());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (service.asked < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service.asked, 1);
    std::chrono::steady_clock::duration ending{};
    {
        // The watcher has opened its history; now another program holds the file's write lock, and the
        // watcher, answered, waits for it to record the round.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
        other.setDatabaseName(QString::fromStdString(file));
        ASSERT_TRUE(other.open());
        // An exclusive transaction is begun and left open, so the watcher's write finds the file
        // locked until the rollback below. The stop has to end that wait, because the lock is not
        // let go before the watcher has ended or ten seconds have passed.
        ASSERT_TRUE(QSqlQuery(other).exec(QStringLiteral("BEGIN EXCLUSIVE")));
        service.holding = false;
        std::this_thread::sleep_for(500ms);
        const auto stopped = std::chrono::steady_clock::now();
        watcher.terminate();  // SIGTERM
        const bool ended = watcher.waitForFinished(10000);
        ending = std::chrono::steady_clock::now() - stopped;
        // The lock is given back before the check on ended, since a failed ASSERT leaves the
        // function at once. The block around it then destroys the connection object before
        // removeDatabase() is called, which Qt requires: a connection still in use when its name
        // is removed draws a warning and stops working.
        QSqlQuery(other).exec(QStringLiteral("ROLLBACK"));
        other.close();
        ASSERT_TRUE(ended);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    EXPECT_LT(ending, test_support::promised_stop);
    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    // The round it waited for is given up without a word, as a stop ends it.
    const std::string err = watcher.readAllStandardError().toStdString();
    EXPECT_EQ(err.find("history"), std::string::npos) << err;
    EXPECT_EQ(sqlite3_says(file, "PRAGMA integrity_check"), "ok");
    // A count of 0, and not an error about a missing table, shows that the watcher had made its
    // tables before the lock was taken and then wrote nothing of the round it gave up.
    EXPECT_EQ(sqlite3_says(file, "SELECT count(*) FROM requests"), "0");
}

// Compares runs with an unusable history against one with history off. Apart from the times, what
// the user reads on stdout has to be the same, and the difference is a single line on stderr.
TEST(watch_history, a_history_that_cannot_be_used_is_one_line_and_the_watch_goes_on) {
    scripted_place service(standin::load_samples("standin/samples"));
    test_support::temp_dir scratch;
    const std::string damaged = scratch.write("damaged.sqlite", std::string(8192, 'x'));
    // The folder in this path is a regular file, so the history can be neither opened nor created
    // there, whatever the rights of the user who runs the test.
    const std::string in_a_file = scratch.write("a-file", "not a folder") + "/history.sqlite";
    const QStringList watch{QStringLiteral("--once"), QStringLiteral("--no-notify"),
                            QStringLiteral("110001")};
    const auto without = run_watcher(watch, service.environment("off"));
    ASSERT_EQ(without.status, 0) << without.err;
    ASSERT_EQ(watch_program::without_plan_line(without.err), "");
    // Makes sure that the run to compare with printed something. If it had been empty, the
    // comparisons below would hold for a watch that told the user nothing.
    ASSERT_GT(lines_of(without.out).size(), 1u) << without.out;
    struct fault_case {
        std::string file, says;
    };
    for (const fault_case& c : {fault_case{damaged, "is damaged"}, fault_case{in_a_file, "cannot be"}}) {
        SCOPED_TRACE(c.file);
        auto run = run_watcher(watch, service.environment(c.file));
        run.err = watch_program::without_plan_line(run.err);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(watch_program::times_masked(run.out), watch_program::times_masked(without.out));
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        EXPECT_EQ(watch_program::times_masked(run.err).rfind("HH:MM:SS jabtrack-watch: history " + c.file, 0),
                  0u)
            << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("going on without history"), std::string::npos) << run.err;
    }
    // A damaged file may still hold something its owner wants, so the watch must not overwrite it,
    // empty it or build a new history in its place.
    EXPECT_EQ(contents(damaged), std::string(8192, 'x'));  // left as it was
}

TEST(watch_history, a_server_history_without_qts_postgresql_driver_is_one_line_and_the_watch_goes_on) {
    // The program where libqt6sql6-psql is not installed: a copy of it, whose qt.conf beside it gives it a
    // folder of Qt's plug-ins that holds the SQLite driver alone.
    test_support::temp_dir scratch;
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(scratch.path("plugins/sqldrivers"))));
    // The folder named in qt.conf takes the place of Qt's own, so the SQLite driver has to be put
    // there as well. Without this link the run on a file would fail too, and the test could not
    // tell a missing PostgreSQL driver from having none.
    ASSERT_TRUE(QFile::link(
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/sqldrivers/libqsqlite.so"),
        QString::fromStdString(scratch.path("plugins/sqldrivers/libqsqlite.so"))));
    const QString program = QString::fromStdString(scratch.path("jabtrack-watch"));
    // A copy and not a link, because Qt looks for qt.conf in the folder of the running executable.
    // On Linux that folder comes from /proc/self/exe, which would lead a link back to where the
    // program was built, away from this qt.conf.
    ASSERT_TRUE(QFile::copy(QStringLiteral(WATCH_BINARY), program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    scratch.write("qt.conf", "[Paths]\nPlugins = " + scratch.path("plugins") + "\n");
    scripted_place service(standin::load_samples("standin/samples"));
    const QStringList watch{QStringLiteral("--once"), QStringLiteral("--no-notify"),
                            QStringLiteral("110001")};
    // Does what run_watcher does, but with the copied program, and takes the plan line out of
    // stderr so that the checks below see just what was said about the history.
    const auto run_program = [&](const std::string& history) {
        QProcess watcher;
        watcher.setProcessEnvironment(watch_program::own_folders(service.environment(history), scratch));
        watcher.start(program, watch);
        EXPECT_TRUE(watcher.waitForFinished(30000));
        return watch_program::finished{
            watcher.exitCode(), watcher.readAllStandardOutput().toStdString(),
            watch_program::without_plan_line(watcher.readAllStandardError().toStdString())};
    };
    // Shows that the copy runs at all with its reduced folder of plug-ins, so that a failure
    // further down is about the history and not about how the copy was set up.
    const auto without = run_program("off");
    ASSERT_EQ(without.status, 0) << without.err;
    ASSERT_EQ(without.err, "");
    // A file still has its driver.
    const auto on_file = run_program(scratch.path("history.sqlite"));
    EXPECT_EQ(on_file.err, "");
    EXPECT_EQ(history_files::count(scratch.path("history.sqlite"), "requests"), 1);
    // No server is needed at this address. The expected line blames the missing driver and not the
    // connection, so the program has to notice the lack before it gets as far as connecting.
    const std::string uri = "postgresql://jab@127.0.0.1:9/jabtrack";
    const auto on_server = run_program(uri);
    EXPECT_EQ(on_server.status, 0) << on_server.err;
    EXPECT_EQ(watch_program::times_masked(on_server.out), watch_program::times_masked(without.out));
    EXPECT_EQ(watch_program::times_masked(on_server.err),
              "HH:MM:SS jabtrack-watch: history " + uri +
                  ": Qt's PostgreSQL driver is not installed (install libqt6sql6-psql); going on without "
                  "history\n");
}

// Two processes share one SQLite file, each writing its own round. Both must get their round in,
// and neither may trouble the user with a word about having had to wait for the other.
TEST(watch_history, two_watchers_write_one_file) {
    scripted_place service(standin::load_samples("standin/samples"));
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    const QStringList first{QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("700001"),
                            QStringLiteral("110001")};
    const QStringList second{QStringLiteral("--once"), QStringLiteral("--no-notify"),
                             QStringLiteral("560001"), QStringLiteral("--district-id"),
                             QStringLiteral("725")};
    QProcess watchers[2];
    // Both are started before either is waited for, so that their writes can overlap. Running them
    // one after the other would say nothing about sharing the file.
    for (int i = 0; i < 2; ++i) {
        watchers[i].setProcessEnvironment(service.environment(file));
        watchers[i].start(QStringLiteral(WATCH_BINARY), i == 0 ? first : second);
    }
    for (QProcess& watcher : watchers) {
        ASSERT_TRUE(watcher.waitForFinished(30000));
        EXPECT_LE(watcher.exitCode(), 1);
        EXPECT_EQ(watch_program::without_plan_line(watcher.readAllStandardError().toStdString()), "");
    }
    EXPECT_EQ(sqlite3_says(file, "PRAGMA integrity_check"), "ok");
    // Two pincodes from the first watcher, and a pincode and a district from the second. The
    // report must then name those four places, so the rows are looked at as well as counted.
    EXPECT_EQ(sqlite3_says(file, "SELECT count(*) FROM requests"), "4");
    const auto report = run_watcher({QStringLiteral("--report"), QStringLiteral("--json")}, reading(file));
    ASSERT_EQ(report.status, 0) << report.err;
    std::set<std::string> places;
    for (const json& place : json_lines(report.out)) places.insert(place.at("place").get<std::string>());
    EXPECT_EQ(places, (std::set<std::string>{"700001", "110001", "560001", "725"}));
}

// The same steps for a history in a file and for one on the PostgreSQL server, as the picture may
// not depend on where the rows are kept.
TEST(watch_history, plot_writes_a_png_and_an_svg_of_the_stated_size_that_qt_reads_back) {
    for (const history_stores::store_kind kind :
         {history_stores::store_kind::file, history_stores::store_kind::server}) {
        SCOPED_TRACE(history_stores::name_of(kind));
        scripted_place service(standin::load_samples("standin/samples"));
        test_support::temp_dir scratch;
        const std::string file = history_stores::fresh_history(kind, scratch, "history.sqlite");
        const auto watched =
            run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("700001"),
                         QStringLiteral("--district-id"), QStringLiteral("725")},
                        service.environment(file));
        ASSERT_LE(watched.status, 1) << watched.err;
        // The expected size is computed here from the same history that the program is about to
        // draw, before it draws it. The width is fixed at 1000, and the rest is left to plot_size,
        // so that the test needs no number of its own for the height.
        const QSize stated = history::plot_size(history_stores::read_history(file));
        EXPECT_EQ(stated.width(), 1000);
        for (const char* name : {"when.png", "when.svg"}) {
            SCOPED_TRACE(name);
            const std::string picture = scratch.path(name);
            const auto run = run_watcher(
                {QStringLiteral("--report"), QStringLiteral("--plot"), QString::fromStdString(picture)},
                reading(file));
            EXPECT_EQ(run.status, 0) << run.err;
            // Asking for a picture doesn't replace the report: the text still has to be on stdout.
            EXPECT_NE(run.out.find("700001 (pincode)"), std::string::npos) << run.out;
            if (QString::fromLatin1(name).endsWith(QLatin1String(".png"))) {
                const QImage image(QString::fromStdString(picture));
                EXPECT_EQ(image.size(), stated);
            } else {
                // Reading the picture back with Qt's own SVG renderer checks that the file is well
                // formed, and defaultSize() is the size that the document states for itself.
                QSvgRenderer svg(QString::fromStdString(picture));
                EXPECT_TRUE(svg.isValid());
                EXPECT_EQ(svg.defaultSize(), stated);
            }
        }
        // The folder "none" was never made, so the picture can't be created. That is status 2 and
        // one line, not a report that ends as if the picture were there.
        const auto unwritable = run_watcher({QStringLiteral("--report"), QStringLiteral("--plot"),
                                             QString::fromStdString(scratch.path("none/when.png"))},
                                            reading(file));
        EXPECT_EQ(unwritable.status, 2);
        EXPECT_EQ(unwritable.err,
                  "jabtrack-watch: the picture " + scratch.path("none/when.png") + " cannot be written\n");
    }
}

TEST(watch_history, a_report_asks_no_service_and_says_in_one_line_when_it_has_no_history) {
    scripted_place service;
    test_support::temp_dir scratch;
    const std::string good = scratch.path("good.sqlite");
    ASSERT_LE(run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("700001")},
                          service.environment(good))
                  .status,
              1);
    // Taken after the watch that filled the good history, so that the comparison at the end counts
    // just what the reports asked.
    const int asked = service.asked;
    const std::string damaged = scratch.write("damaged.sqlite", std::string(8192, 'x'));
    struct report_case {
        std::string history;
        int status;
        std::string err;  // its start
    };
    // Each text is compared as the beginning of stderr, because the damaged file's line goes on
    // with a reason in brackets that is not fixed here. For the good history that beginning is
    // empty and would match anything; it is the count of lines below, expected to be 0, that makes
    // sure nothing was said.
    const std::vector<report_case> cases{
        {good, 0, ""},
        {scratch.path("missing.sqlite"), 2,
         "jabtrack-watch: history " + scratch.path("missing.sqlite") + " does not exist\n"},
        {damaged, 2, "jabtrack-watch: history " + damaged + " is damaged ("},
        {scratch.path(""), 2, "jabtrack-watch: history " + scratch.path("") + " is not a file\n"},
        {"off", 2, "jabtrack-watch: the history is off (JABTRACK_HISTORY), so there is nothing to report\n"},
    };
    for (const report_case& c : cases) {
        SCOPED_TRACE(c.history);
        // No sessions host at all, and a service that counts what it is asked.
        for (const QProcessEnvironment& environment : {reading(c.history), service.environment(c.history)}) {
            const auto run = run_watcher({QStringLiteral("--report")}, environment);
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
            EXPECT_EQ(lines_of(run.err).size(), c.status ? 1u : 0u) << run.err;
            if (c.status) {
                EXPECT_EQ(run.out, "");
            }
        }
    }
    EXPECT_EQ(service.asked, asked);
    // Opening a missing SQLite file for writing would create it. A report that did so would turn a
    // mistyped path into an empty history, and the next run would no longer say that it does not
    // exist.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(scratch.path("missing.sqlite"))));
}

TEST(watch_history, runs_of_once_from_a_timer_make_one_span_and_a_report_of_their_openings) {
    // As a timer starts it: three runs of --once, one after another, each a process of its own. The
    // stand-in's sessions open at its second and third requests.
    scripted_place service;
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const auto once = run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"),
                                       QString::fromLatin1(standin::opening_sessions_pincode)},
                                      service.environment(file));
        ASSERT_LE(once.status, 1) << once.err;
    }
    EXPECT_EQ(sqlite3_says(file, "SELECT count(*) FROM requests"), "3");
    // The runs follow each other within seconds, far inside the 20 minutes that a gap is given at
    // the least, so each later run has to lengthen the span the first one began and not start its
    // own.
    EXPECT_EQ(sqlite3_says(file, "SELECT count(*) FROM spans"), "1");

    const auto report = run_watcher({QStringLiteral("--report"), QStringLiteral("--json")}, reading(file));
    ASSERT_EQ(report.status, 0) << report.err;
    const std::vector<json> places = json_lines(report.out);
    ASSERT_EQ(places.size(), 1u) << report.out;
    // Sessions open at the second and third requests, and three requests were made. The script's
    // third session would open at a fourth, so two is the right number here.
    EXPECT_EQ(places[0].at("openings"), 2);
    // Summed over the whole week because these runs use the real clock, and the day and hour they
    // fall in is not known beforehand. The time is short, so the test asks just that it is more
    // than nothing.
    double watched = 0;
    for (const json& day : places[0].at("watched_minutes"))
        for (const json& minutes : day) watched += minutes.get<double>();
    EXPECT_GT(watched, 0);
    const auto text = run_watcher({QStringLiteral("--report")}, reading(file));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(": 2 openings in "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Last openings"), std::string::npos) << text.out;
}

TEST(watch_history, a_report_of_a_place_the_history_does_not_hold_says_so_and_exits_2) {
    scripted_place service;
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    ASSERT_LE(run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("700001")},
                          service.environment(file))
                  .status,
              1);
    struct place_case {
        QStringList places;
        int status;
        std::string err;
        size_t reported;  // places on stdout
    };
    // The last case mixes a place that is missing with one that is there: the report of 700001 is
    // still printed, but the status is 2 and stderr names the missing one. The district's message
    // carries the word "district", since its number alone could be taken for something else.
    const std::vector<place_case> cases{
        {{QStringLiteral("700001")}, 0, "", 1},
        {{QStringLiteral("123456")}, 2, "jabtrack-watch: no history of 123456\n", 0},
        {{QStringLiteral("--district-id"), QStringLiteral("725")},
         2,
         "jabtrack-watch: no history of district 725\n",
         0},
        {{QStringLiteral("123456"), QStringLiteral("700001")},
         2,
         "jabtrack-watch: no history of 123456\n",
         1},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.places.join(u' ').toStdString());
        const auto run = run_watcher(
            QStringList{QStringLiteral("--report"), QStringLiteral("--json")} + c.places, reading(file));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(json_lines(run.out).size(), c.reported) << run.out;
    }
}

TEST(watch_history, a_report_reads_a_history_on_a_read_only_disk) {
    // The options that give unshare a mount namespace of its own, or nothing where this machine
    // does not allow one. In such a namespace the test can mount a disk that the rest of the
    // system does not see and that goes away with the process.
    const QStringList unshare = test_support::private_mounts();
    if (unshare.isEmpty()) GTEST_SKIP() << "no private mount namespace can be made here";
    scripted_place service;
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    for (int run = 0; run < 2; ++run)
        ASSERT_LE(
            run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("700001")},
                        service.environment(file))
                .status,
            1);
    // The same history reported from a disk that can be written. The report from the read-only
    // copy is compared with this text whole.
    const auto expected = run_watcher({QStringLiteral("--report"), QStringLiteral("--json")}, reading(file));
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_EQ(json_lines(expected.out).size(), 1u) << expected.out;

    // A copy of it on a disk of its own, remounted read-only before the report reads it.
    const QString disk = QString::fromStdString(scratch.path("disk"));
    QDir().mkdir(disk);
    QProcess report;
    report.setProcessEnvironment(reading(disk.toStdString() + "/history.sqlite"));
    // After sh -c and its script the arguments count from $0: here $0 is the mount point, $1 the
    // watcher and $2 the history file. The steps are joined with &&, so a failed mount or copy
    // ends with a status other than 0 and is not taken for a report. The listing comes last, so a
    // journal or other file left by the report would be in it.
    report.start(
        QStringLiteral("unshare"),
        unshare + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mount -t tmpfs tmpfs \"$0\" && cp \"$2\" \"$0/\" && "
                                             "mount -o remount,ro \"$0\" && \"$1\" --report --json && "
                                             "ls \"$0\""),
                              disk, QStringLiteral(WATCH_BINARY), QString::fromStdString(file)});
    ASSERT_TRUE(report.waitForFinished(30000));
    const std::string out = report.readAllStandardOutput().toStdString(),
                      err = report.readAllStandardError().toStdString();
    EXPECT_EQ(report.exitCode(), 0) << err;
    EXPECT_EQ(err, "");
    // The report, then the disk's one file: nothing was written beside it.
    EXPECT_EQ(out, expected.out + "history.sqlite\n");
}

TEST(watch_history, the_file_follows_the_variable_then_the_watch_section_then_the_state_folder) {
    scripted_place service;
    test_support::temp_dir scratch;
    const std::string from_variable = scratch.path("variable.sqlite"),
                      from_file = scratch.path("file.sqlite");
    const std::string state = scratch.path("state"), in_state = state + "/jabtrack/history.sqlite";
    struct setting_case {
        const char* name;
        std::optional<std::string> variable, key;
        std::vector<std::string> made;  // of the three files
    };
    // In order: the state folder when nothing is set, the key when there is one, the variable over
    // the key. "off" counts as a setting like any other, so in the variable it also wins over a
    // key that names a file, and it is taken in capitals too.
    const std::vector<setting_case> cases{
        {"neither", std::nullopt, std::nullopt, {in_state}},
        {"the key", std::nullopt, from_file, {from_file}},
        {"the variable over the key", from_variable, from_file, {from_variable}},
        {"off in the variable", std::string("off"), from_file, {}},
        {"off in the key", std::nullopt, std::string("OFF"), {}},
    };
    for (const setting_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the three paths, so what an earlier case made has to go first. Otherwise
        // its file would be there for a later case that should not make it.
        for (const std::string& f : {from_variable, from_file, in_state})
            QFile::remove(QString::fromStdString(f));
        QProcessEnvironment environment = watch_program::pointed_at(service.local);
        environment.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(state));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(scratch.path("config")));
        if (c.variable)
            environment.insert(QStringLiteral("JABTRACK_HISTORY"), QString::fromStdString(*c.variable));
        QDir().mkpath(QString::fromStdString(scratch.path("config/jabtrack")));
        scratch.write(
            "config/jabtrack/jabtrack.ini",
            c.key ? "[watch]\nhistory=" + *c.key + "\nhistory_days=30\n" : std::string("[watch]\n"));
        const auto run = run_watcher(
            {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("700001")}, environment);
        EXPECT_LE(run.status, 1) << run.err;  // the stand-in's script goes on from run to run
        EXPECT_EQ(watch_program::without_plan_line(run.err), "");
        // Looks at all three files and not just the expected one, so a history written to two
        // places fails as surely as one written to the wrong place. For the "off" cases the list
        // is empty and none of the three may exist.
        for (const std::string& f : {from_variable, from_file, in_state})
            EXPECT_EQ(QFileInfo::exists(QString::fromStdString(f)),
                      std::find(c.made.begin(), c.made.end(), f) != c.made.end())
                << f;
    }
    // A number of days that is none is refused, naming the file and its key.
    scratch.write("config/jabtrack/jabtrack.ini", "[watch]\npincodes=700001\nhistory_days=-1\n");
    // The section written above also names a pincode, so the watch has a place to go to and the
    // number of days is the one thing left to refuse. The message must give the file's path and
    // the key, since the value came from there and not from the command line.
    QProcessEnvironment environment = watch_program::pointed_at(service.local);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(scratch.path("config")));
    const auto refused = run_watcher({QStringLiteral("--once")}, environment);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "jabtrack-watch: history_days in the [watch] section of " +
                               scratch.path("config/jabtrack/jabtrack.ini") +
                               " takes a whole number from 0 to 36500, not \"-1\"\n");
}

TEST(watch_history, history_days_sets_the_days_kept_and_the_gap_follows_the_rounds) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    for (const int days : {0, 30, 7}) {
        SCOPED_TRACE(days);
        QFile::remove(QString::fromStdString(file));
        {  // a round ten days ago, and one yesterday
            std::ostringstream ignored;
            history::store_options keep_all;
            // 0 means that nothing is dropped for its age. With a limit in force here, the round
            // of ten days ago might be gone before the watch under test gets to decide about it.
            // The block closes this store before that watch opens the file.
            keep_all.keep_days = 0;
            history::store old = history::store::open(QString::fromStdString(file), ignored, keep_all);
            for (const int day : {-10, -1}) {
                history::request_record request;
                request.started = QDateTime::currentDateTimeUtc().addDays(day);
                request.where = {history::place_kind::pincode, "110001"};
                request.dates = {"18-12-2026"};
                request.request = "findByPin";
                request.answered = true;
                ASSERT_TRUE(old.record_round({{request}}));
            }
        }
        watch::watch_options options = watch::parse_options({"110001"});
        options.history = file;
        options.history_days = days;
        said_lines said;
        watch::watch_history history(options, 1, said, no_environment);
        EXPECT_EQ(said.text(), "");
        // Old rows go when the history is opened, without a round being made. Seven days keep
        // yesterday's round and drop the one of ten days ago, which leaves 1. Thirty days, and 0
        // for no limit, keep both.
        EXPECT_EQ(history_files::count(file, "requests"), days == 7 ? 1 : 2);
    }

    struct gap_case {
        std::vector<std::string> args;
        size_t requests;
        std::chrono::minutes gap;
    };
    // The gap is twice the longer of --every and the time that a round's requests take, rounded up
    // to whole minutes and at least 20. One minute would give 2 and is raised to 20. 500 requests
    // at 3 s each take 25 minutes, which beats --every's one and gives 50. Twice 601 s is 1202 s,
    // a little over 20 minutes, so 21.
    const std::vector<gap_case> gaps{
        {{"110001"}, 1, 20min},                     // a minute between rounds
        {{"--every", "1200", "110001"}, 2, 40min},  // twice --every
        {{"--every", "60", "110001"}, 500, 50min},  // twice the 25 minutes its requests take
        {{"--every", "601", "110001"}, 1, 21min},   // rounded up
    };
    for (const gap_case& c : gaps) {
        SCOPED_TRACE(c.gap.count());
        EXPECT_EQ(watch::watched_gap(watch::parse_options(c.args), c.requests), c.gap);
    }
}

TEST(watch_history, report_options_are_read_only_with_report) {
    // Covers the forms as well as the values: a district's number loses its leading zero, so
    // "0725" finds what the history holds as 725, --since takes its value after an equals sign,
    // and the picture's ending may be in capitals.
    const auto options = watch::parse_options(
        {"--report", "110001", "--district-id", "0725", "--since=7", "--json", "--plot", "a.SVG"});
    EXPECT_TRUE(options.report);
    EXPECT_EQ(options.pincodes, (std::vector<std::string>{"110001"}));
    EXPECT_EQ(options.district_ids, (std::vector<std::string>{"725"}));
    EXPECT_EQ(options.since_days, 7);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.plot, "a.SVG");
    const auto all = watch::parse_options({"--report"});
    // With no place named the options stay empty, and the report then covers what the history
    // holds. It is not an error, as it would be for a watch.
    EXPECT_TRUE(all.pincodes.empty() && all.district_ids.empty());
    EXPECT_EQ(all.since_days, 28);

    struct refused_case {
        std::vector<std::string> args;
        std::string message;
    };
    // The refusals go both ways, options of the watch given with --report and options of the
    // report given without it, and then come values that are out of range or of the wrong form.
    // The texts are compared in full, because they are what the user has to go by.
    const std::vector<refused_case> cases{
        {{"--report", "--every", "5"}, "--every is not used with --report"},
        {{"--report", "--once"}, "--once is not used with --report"},
        {{"--report", "--district", "Delhi/New Delhi"},
         "--report names a district by its number (--district-id N), as the history does"},
        {{"--since", "7", "110001"}, "--since is used with --report"},
        {{"--plot", "a.png", "110001"}, "--plot is used with --report"},
        {{"--report", "--since", "0"}, "--since takes a whole number from 1 to 36500, not \"0\""},
        {{"--report", "--plot", "a.gif"}, "--plot takes a file ending in .png or .svg, not \"a.gif\""},
        {{"--report", "11000"}, "a pincode is six digits, not \"11000\""},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.message);
        // A list that is accepted by mistake would leave the try block quietly, so the line after
        // the call marks that as a failure. Another type of exception is not caught here and fails
        // the test as well.
        try {
            watch::parse_options(c.args);
            ADD_FAILURE() << "taken";
        } catch (const watch::usage_error& problem) {
            EXPECT_EQ(problem.what(), c.message);
        }
    }
    // The places of the [watch] section are the watch's, not the report's; its history is both's.
    net::settings_section file{"watch.ini", {{"pincodes", {"560001"}}, {"history", {"/tmp/h.sqlite"}}}, {}};
    const auto from_file = watch::parse_options({"--report"}, file);
    EXPECT_TRUE(from_file.pincodes.empty());
    EXPECT_EQ(from_file.history, "/tmp/h.sqlite");
    const auto watching = watch::parse_options({}, file);
    EXPECT_EQ(watching.pincodes, (std::vector<std::string>{"560001"}));
    EXPECT_EQ(watching.history, "/tmp/h.sqlite");
}

}  // namespace

// The history on the test binary's PostgreSQL server, from the user's side.
namespace {

// Checked with EXPECT because gtest's ASSERT can be used just in functions that return void. A
// failed EXPECT does not stop the caller, so the tests follow the call with their own
// ASSERT_TRUE(server.ok()).
test_support::pg_server& server_or_fail() {
    test_support::pg_server& server = test_support::pg_server::shared();
    EXPECT_TRUE(server.ok()) << server.failure();
    return server;
}

long long server_count(const std::string& uri, const char* table) {
    return history_files::count(uri, table);
}

// Reads what a running program writes on stderr, as it comes.
struct stderr_reader {
    // A reference, so the process has to outlive the reader. Reading takes the text out of
    // QProcess's buffer, which is why the tests add what came after the last wait to this same
    // text once the watcher has ended, and judge the whole.
    QProcess& process;
    std::string text;
    // Waits at most `limit` for `wanted` to be said.
    bool wait_for(const std::string& wanted, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            // The wait is also what moves the process's output into Qt's buffers, as no event loop
            // runs here. By default it returns early for stdout and not for stderr, so it is kept
            // to 100 ms at a time and stderr is read after each.
            process.waitForReadyRead(100);
            text += process.readAllStandardError().toStdString();
        }
        return text.find(wanted) != std::string::npos;
    }
};

// An address on 127.0.0.1 that takes connections and never answers them, while it lives.
struct silent_address {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Stays 0 when one of the steps in the constructor fails, and the tests check for that before
    // they use the address. A failed socket() gives -1, on which bind() fails too.
    int port = 0;
    silent_address() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at 0, so the kernel picks a free one and getsockname() tells which.
        // Listening is enough for a connect to go through: the kernel completes the handshake and
        // queues the connection, and as accept() is not called, the client waits for a reply that
        // does not come.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~silent_address() { close(fd); }
    // The destructor closes the descriptor. A copy would close it a second time, by when the
    // number may belong to another file.
    silent_address(const silent_address&) = delete;
    silent_address& operator=(const silent_address&) = delete;
};

// Starts a watch of 110001 every `every` seconds, without notifications, its history at `history`.
void start_watch_of_110001(QProcess& watcher, const scripted_place& service, const std::string& history,
                           const char* every = "3") {
    // Starts the program and returns without waiting, so callers check waitForStarted()
    // themselves. The service is taken by reference and must outlive the watcher, which goes on
    // asking it until it is stopped.
    watcher.setProcessEnvironment(service.environment(history));
    watcher.start(QStringLiteral(WATCH_BINARY), {QStringLiteral("--every"), QString::fromLatin1(every),
                                                 QStringLiteral("--no-notify"), QStringLiteral("110001")});
}

// The URI of `database` on `server` reached through `proxy`, with libpq's connect timeout in seconds.
std::string through(const test_support::pg_server& server, const test_support::pg_proxy& proxy,
                    const std::string& database, int connect_timeout) {
    // Leads to the same database as server.uri(), but by way of the proxy. A test can then cut or
    // silence the watcher's connection and still ask the server itself, by its own address, what
    // has been written.
    return "postgresql://" + server.user() + "@127.0.0.1:" + std::to_string(proxy.port()) + "/" + database +
           "?connect_timeout=" + std::to_string(connect_timeout);
}

}  // namespace

TEST(watch_history, a_server_gone_for_30_seconds_costs_the_watch_no_round) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string uri = server.uri(server.fresh_database());
    scripted_place service(standin::load_samples("standin/samples"));
    QProcess watcher;
    start_watch_of_110001(watcher, service, uri);
    ASSERT_TRUE(watcher.waitForStarted());
    stderr_reader err{watcher, {}};
    // Polls the server for the number of rows, with a limit. The count is read once more at the
    // end, so rows that arrive just as the time runs out still count.
    const auto recorded = [&](long long rounds, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (server_count(uri, "requests") < rounds && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        return server_count(uri, "requests") >= rounds;
    };
    // Two rounds in the database mean that the watch had a working connection. The outage that
    // follows is then a server lost on the way, not one that could never be reached.
    ASSERT_TRUE(recorded(2, 60s)) << err.text;

    ASSERT_EQ(server.stop_immediately(), "");
    const int asked_before = service.asked;
    // At one round every 3 s about ten requests are due in this time. The check below asks for
    // five, which leaves room for a slow machine but not for a watch that waits for its server.
    std::this_thread::sleep_for(30s);
    const int asked_while_gone = service.asked - asked_before;
    ASSERT_EQ(server.start(), "");
    EXPECT_TRUE(err.wait_for("answers again", 60s)) << err.text;
    // The round after the one that found it again is written as any other.
    const int asked = service.asked;
    // One row more than was asked so far can be there only if the rounds held during the outage
    // were written and a new one after them, since the rows can't outnumber the requests made.
    EXPECT_TRUE(recorded(asked + 1, 30s)) << err.text;
    watcher.terminate();
    ASSERT_TRUE(watcher.waitForFinished(10000));
    err.text += watcher.readAllStandardError().toStdString();

    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    EXPECT_GE(asked_while_gone, 5);  // the watch went on all along
    const std::string named = "HH:MM:SS jabtrack-watch: history " + uri;
    std::vector<std::string> said;
    // Keeps the lines about the history, and also those that lack the program's own prefix, such
    // as a warning from Qt or libpq. Such a line would then spoil the count of two.
    for (const std::string& line : lines_of(watch_program::times_masked(err.text)))
        if (line.find(" history ") != std::string::npos || line.find("jabtrack-watch: ") == std::string::npos)
            said.push_back(line);
    ASSERT_EQ(said.size(), 2u) << err.text;
    // The reason in brackets is the connection's own and differs from one system to another, so
    // the line is checked before and after it and not in between.
    EXPECT_EQ(said[0].rfind(named + ": can't be reached (", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("); rounds are kept until it answers"), std::string::npos) << said[0];
    EXPECT_EQ(said[1].rfind(named + " answers again; ", 0), 0u) << said[1];
    EXPECT_NE(said[1].find(" rounds written"), std::string::npos) << said[1];
    // Every round the watch made is in the history, and the report reads it.
    EXPECT_GE(server_count(uri, "requests"), asked);
    EXPECT_EQ(history_files::integrity(uri), "ok");
    const auto report = run_watcher({QStringLiteral("--report"), QStringLiteral("--json")}, reading(uri));
    EXPECT_EQ(report.status, 0) << report.err;
    ASSERT_EQ(json_lines(report.out).size(), 1u) << report.out;
    EXPECT_EQ(json_lines(report.out)[0]["place"], "110001");
}

TEST(watch_history, a_stop_while_a_server_does_not_answer_or_holds_a_lock_ends_the_watch_within_a_second) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    // An address that takes the connection and never answers it.
    const silent_address silent;
    ASSERT_NE(silent.port, 0);
    const std::string silent_uri =
        "postgresql://jab@127.0.0.1:" + std::to_string(silent.port) + "/jabtrack?connect_timeout=60";
    const std::string locked_uri = server.uri(server.fresh_database());
    // Old rows are not looked for at open, which would wait for the lock there.
    test_support::temp_dir scratch;
    QDir().mkpath(QString::fromStdString(scratch.path("config/jabtrack")));
    scratch.write("config/jabtrack/jabtrack.ini", "[watch]\nhistory_days=0\n");

    struct stop_case {
        const char* name;
        std::string uri;
        bool locked;
    };
    for (const stop_case& c : {stop_case{"a connect that gets no answer", silent_uri, false},
                               stop_case{"a round behind another connection's lock", locked_uri, true}}) {
        SCOPED_TRACE(c.name);
        scripted_place service(standin::load_samples("standin/samples"));
        QProcessEnvironment environment = service.environment(c.uri);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(scratch.path("config")));
        // Left without a connection in the case that needs none. It is declared out here because
        // the lock taken in the first block below must last until the watcher has ended, further
        // down.
        QSqlDatabase other;
        if (c.locked) {
            // A first watch makes the tables; then another program locks the one each round writes first.
            const auto first = run_watcher(
                {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")},
                environment);
            ASSERT_LE(first.status, 1) << first.err;
            other = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("locker"));
            other.setHostName(QStringLiteral("127.0.0.1"));
            other.setPort(server.port());
            other.setUserName(QString::fromStdString(server.user()));
            other.setPassword(QString::fromStdString(server.password()));
            other.setDatabaseName(QString::fromStdString(history_files::database_of(c.uri)));
            ASSERT_TRUE(other.open());
            ASSERT_TRUE(QSqlQuery(other).exec(QStringLiteral("BEGIN")));
            // SHARE mode conflicts with the lock that an INSERT takes and not with the one for a
            // SELECT, so the watcher's write has to wait while reading the table stays possible.
            ASSERT_TRUE(QSqlQuery(other).exec(QStringLiteral("LOCK TABLE jabtrack.requests IN SHARE MODE")));
        }
        QProcess watcher;
        watcher.setProcessEnvironment(environment);
        watcher.start(QStringLiteral(WATCH_BINARY),
                      {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")});
        ASSERT_TRUE(watcher.waitForStarted());
        if (c.locked) {
            // The round is answered, and its write waits for the lock.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (service.asked < 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(service.asked, 1);
        } else {
            // The connect is in: the listening socket holds it, unanswered.
            pollfd waiting{silent.fd, POLLIN, 0};
            // The listening socket becomes readable when a connection is in its queue. poll() just
            // looks and doesn't accept it, so the watcher's connect stays without an answer while
            // the test goes on to stop it.
            ASSERT_EQ(poll(&waiting, 1, 30000), 1);
        }
        std::this_thread::sleep_for(700ms);
        const auto stopped = std::chrono::steady_clock::now();
        watcher.terminate();
        const bool ended = watcher.waitForFinished(10000);
        const auto ending = std::chrono::steady_clock::now() - stopped;
        if (c.locked) {
            // Cleaned up before the checks, because a failed ASSERT leaves the function. The
            // variable is then set to an empty QSqlDatabase: the name may be removed just when no
            // copy of the connection is left, and this variable holds one.
            QSqlQuery(other).exec(QStringLiteral("ROLLBACK"));
            other.close();
            other = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("locker"));
        }
        ASSERT_TRUE(ended);
        EXPECT_LT(ending, 1s);
        EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
        const std::string err = watcher.readAllStandardError().toStdString();
        EXPECT_EQ(err.find("history"), std::string::npos) << err;  // a stop is no fault to tell
    }
}

TEST(watch_history,
     a_stop_while_a_connect_is_held_after_one_went_through_ends_the_watch_within_half_a_second) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database();
    // The server answers the watch's first connection, then goes away (the proxy cuts it), and takes its
    // next connect without answering it: the connect the stop comes in lasts its whole 15 s timeout.
    test_support::pg_proxy proxy(server.port());
    ASSERT_NE(proxy.port(), 0);
    // The 15 s are there to be outlasted: a stop that waited for the connect to give up would take
    // many times what the watch promises, so the measured time can't pass by luck.
    const std::string through_proxy = through(server, proxy, database, 15);
    scripted_place service(standin::load_samples("standin/samples"));
    QProcess watcher;
    start_watch_of_110001(watcher, service, through_proxy);
    ASSERT_TRUE(watcher.waitForStarted());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool cut = false;
    // Two steps in one loop. Once the first round is in the database the proxy cuts the
    // connection, a single time, and then the loop waits for the watcher's next connect to be
    // held. The rows are counted at the server's own address, so the counting neither goes through
    // the cut proxy nor adds to the connections it holds.
    while (proxy.holding() == 0 && std::chrono::steady_clock::now() < deadline) {
        if (!cut && server_count(server.uri(database), "requests") >= 1) {
            proxy.cut();
            cut = true;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(proxy.holding(), 1u);
    std::chrono::steady_clock::duration ending{};
    {
        // The cores are kept busy just for the stop itself, so that the promise is measured on a
        // loaded machine while the steps before it run at their usual speed. The block's end lets
        // them go again.
        const test_support::busy_cores load;
        std::this_thread::sleep_for(300ms);
        const auto stopped = std::chrono::steady_clock::now();
        watcher.terminate();  // SIGTERM
        ASSERT_TRUE(watcher.waitForFinished(30000));
        ending = std::chrono::steady_clock::now() - stopped;
    }
    EXPECT_LT(ending, test_support::promised_stop)
        << std::chrono::duration_cast<std::chrono::milliseconds>(ending).count() << " ms";
    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(watcher.exitCode(), 0);
    // Every line is the watch's own: none of Qt's about a connection used or left on another thread.
    for (const std::string& line : lines_of(watcher.readAllStandardError().toStdString()))
        EXPECT_NE(line.find("jabtrack-watch: "), std::string::npos) << line;
}

TEST(watch_history, rounds_a_server_never_took_are_told_lost_at_the_end_and_once_promises_none) {
    // A port of 127.0.0.1 that nothing listens on: each connect is refused at once.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the kernel picks a free one. getsockname() then reads it,
    // and the socket is closed without having listened, which leaves a port that refuses connects.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    const std::string uri = "postgresql://jab@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/jt";
    const std::string named = "jabtrack-watch: history " + uri;
    struct end_case {
        const char* name;
        QStringList args;
        const char* unreachable_ends;  // how the line that it can't be reached ends
    };
    // A single round has no later one to write what was held, so with --once the line ends after
    // the reason, at the bracket. A watch that goes on promises to keep its rounds. Both must end
    // by telling how many were lost.
    for (const end_case& c : {end_case{"--once", {QStringLiteral("--once")}, ")"},
                              end_case{"a stop",
                                       {QStringLiteral("--every"), QStringLiteral("3")},
                                       "); rounds are kept until it answers"}}) {
        SCOPED_TRACE(c.name);
        scripted_place service(standin::load_samples("standin/samples"));
        QProcess watcher;
        watcher.setProcessEnvironment(service.environment(uri));
        watcher.start(QStringLiteral(WATCH_BINARY),
                      c.args + QStringList{QStringLiteral("--no-notify"), QStringLiteral("110001")});
        ASSERT_TRUE(watcher.waitForStarted());
        // True just for the case with --every, which has two arguments and has to be stopped from
        // here. The run with --once ends by itself.
        if (c.args.size() > 1) {
            // The second round's request: the first is held, waiting for the server.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (service.asked < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_GE(service.asked, 2);
            watcher.terminate();
        }
        ASSERT_TRUE(watcher.waitForFinished(30000));
        const std::string err = watcher.readAllStandardError().toStdString();
        std::vector<std::string> said;
        // Cuts off the time and the history's name, so that what is left starts at the colon and
        // can be compared without knowing when it was said.
        for (const std::string& line : lines_of(err))
            if (line.find(named) != std::string::npos)
                said.push_back(line.substr(line.find(named) + named.size()));
        ASSERT_EQ(said.size(), 2u) << err;
        EXPECT_EQ(said[0].rfind(": can't be reached (", 0), 0u) << said[0];
        EXPECT_EQ(said[0].substr(said[0].size() - std::strlen(c.unreachable_ends)), c.unreachable_ends)
            << said[0];
        // The line reads like ": 2 rounds not recorded, ...". Its part before " not recorded" is
        // ": 2 rounds", and skipping the colon and the space leaves atoi the 2.
        const std::string lost = said[1].substr(0, said[1].find(" not recorded"));
        const int rounds = std::atoi(lost.c_str() + 2);
        EXPECT_GE(rounds, 1) << said[1];
        // A range and not a fixed number: the stop may come before the last request's round is
        // complete, and such a round is not counted as lost. The line is then rebuilt from the
        // number it gave, which also checks "1 round" against "2 rounds".
        EXPECT_LE(rounds, service.asked) << said[1];
        EXPECT_EQ(said[1], ": " + std::to_string(rounds) + (rounds == 1 ? " round" : " rounds") +
                               " not recorded, as the server could not be reached");
    }
}

// The watch's lines about its history, times masked.
std::vector<std::string> history_lines(const std::string& err) {
    // The spaces on both sides keep out words that merely contain "history", such as a file name.
    // Times are masked, so the result can be compared between runs and with an empty list.
    std::vector<std::string> said;
    for (const std::string& line : lines_of(watch_program::times_masked(err)))
        if (line.find(" history ") != std::string::npos) said.push_back(line);
    return said;
}

// Waits at most `limit` for the service to have been asked `count` times.
bool asked_at_least(const scripted_place& service, int count, std::chrono::seconds limit) {
    // For the tests that need the watch to have gone on by some rounds. It counts requests as the
    // service gets them, which is before the round is answered or written, so a test that needs
    // the row has to wait for the database as well.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (service.asked < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return service.asked >= count;
}

TEST(watch_history, a_server_gone_silent_on_its_connection_holds_up_no_round_and_no_stop) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database();
    // The server answers the watch's connection, then says nothing more on it, nor on any later one, as a
    // frozen server or a NAT that forgot the connection does.
    test_support::pg_proxy proxy(server.port());
    ASSERT_NE(proxy.port(), 0);
    const std::string through_proxy = through(server, proxy, database, 3);
    scripted_place service(standin::load_samples("standin/samples"));
    QProcess watcher;
    start_watch_of_110001(watcher, service, through_proxy);
    ASSERT_TRUE(watcher.waitForStarted());
    stderr_reader err{watcher, {}};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_count(server.uri(database), "requests") < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(server_count(server.uri(database), "requests"), 1) << err.text;
    // Nothing is closed, so no error reaches the watcher: it can learn of this just by its own
    // time limits. That sets it apart from a server that was stopped or a connection that was cut.
    proxy.go_silent();
    // The rounds go on at their pace, each write given up at the round's wait.
    const int asked = service.asked;
    // Four more rounds at 3 s each take about 12 s, so 40 s leaves ample room, but not for a watch
    // in which each round hangs on the dead connection.
    EXPECT_TRUE(asked_at_least(service, asked + 4, 40s)) << service.asked << " asked\n" << err.text;
    std::chrono::steady_clock::duration ending{};
    {
        const test_support::busy_cores load;
        std::this_thread::sleep_for(500ms);
        const auto stopped = std::chrono::steady_clock::now();
        watcher.terminate();  // SIGTERM
        ASSERT_TRUE(watcher.waitForFinished(30000));
        ending = std::chrono::steady_clock::now() - stopped;
    }
    EXPECT_LT(ending, test_support::promised_stop)
        << std::chrono::duration_cast<std::chrono::milliseconds>(ending).count() << " ms";
    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(watcher.exitCode(), 0);
    err.text += watcher.readAllStandardError().toStdString();
    const std::vector<std::string> said = history_lines(err.text);
    // Once that it can't be reached, and at the stop the rounds it never took.
    ASSERT_EQ(said.size(), 2u) << err.text;
    EXPECT_NE(said[0].find(": can't be reached ("), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("); rounds are kept until it answers"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find(" not recorded, as the server could not be reached"), std::string::npos)
        << said[1];
}

TEST(watch_history, a_connection_the_server_closed_between_rounds_is_made_again_without_a_word) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database();
    const std::string uri = server.uri(database);
    scripted_place service(standin::load_samples("standin/samples"));
    QProcess watcher;
    start_watch_of_110001(watcher, service, uri, "2");
    ASSERT_TRUE(watcher.waitForStarted());
    stderr_reader err{watcher, {}};
    const auto recorded = [&](long long rounds) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (server_count(uri, "requests") < rounds && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return server_count(uri, "requests") >= rounds;
    };
    // Twice, between rounds: the server ends the watch's session (an administrator, a restart, an idle
    // session's timeout).
    ASSERT_TRUE(asked_at_least(service, 1, 30s));
    for (int ended = 1; ended <= 2; ++ended) {
        // Waits until each request so far has its row, so that the watcher's session is idle when
        // it is ended. Ended in the middle of a write, it would be a different case from the one
        // tested here.
        ASSERT_TRUE(recorded(service.asked)) << err.text;
        // The answer 1 says that exactly one session carried the watcher's name. The watch
        // therefore keeps its connection between rounds, as a session opened for each write would
        // most likely be gone by now.
        ASSERT_EQ(server.rows(database, QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM"
                                                       " pg_stat_activity WHERE application_name ="
                                                       " 'jabtrack-watch'")),
                  "1\n");
        const int asked = service.asked;
        // The next round has to come before the session is ended a second time, as it is in making
        // that round that the watcher finds its connection closed and opens another.
        ASSERT_TRUE(asked_at_least(service, asked + 1, 30s));
    }
    ASSERT_TRUE(recorded(service.asked)) << err.text;
    watcher.terminate();
    ASSERT_TRUE(watcher.waitForFinished(10000));
    err.text += watcher.readAllStandardError().toStdString();
    // No line at all: a connection that can be made again at once cost no round, so there is
    // nothing the user needs to know.
    EXPECT_EQ(history_lines(err.text), std::vector<std::string>{}) << err.text;
}

TEST(watch_history, a_round_behind_another_connections_lock_is_given_up_at_the_rounds_wait) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database();
    const std::string uri = server.uri(database);
    scripted_place service(standin::load_samples("standin/samples"));
    QProcess watcher;
    start_watch_of_110001(watcher, service, uri);
    ASSERT_TRUE(watcher.waitForStarted());
    stderr_reader err{watcher, {}};
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_count(uri, "requests") < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(server_count(uri, "requests"), 1) << err.text;
    // Another program locks the table each round writes first, for a while.
    QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("locker"));
    other.setHostName(QStringLiteral("127.0.0.1"));
    other.setPort(server.port());
    other.setUserName(QString::fromStdString(server.user()));
    other.setPassword(QString::fromStdString(server.password()));
    other.setDatabaseName(QString::fromStdString(database));
    ASSERT_TRUE(other.open());
    ASSERT_TRUE(QSqlQuery(other).exec(QStringLiteral("BEGIN")));
    ASSERT_TRUE(QSqlQuery(other).exec(QStringLiteral("LOCK TABLE jabtrack.requests IN SHARE MODE")));
    // The rounds keep --every's pace of one each 3 s, not the 5 s a wait for the lock takes.
    const int asked = service.asked;
    // Six rounds are due in 18 s at one each 3 s. If each waited 5 s for the lock there would be
    // no more than four, so the five asked for below tell the two apart.
    std::this_thread::sleep_for(18s);
    const int asked_while_locked = service.asked - asked;
    // The lock goes before the checks, so that the rounds held meanwhile can be written and a
    // failed check doesn't leave the table locked for the rest of the test.
    QSqlQuery(other).exec(QStringLiteral("ROLLBACK"));
    other.close();
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    EXPECT_GE(asked_while_locked, 5) << err.text;
    // Once the lock is let go, every round held is written.
    const int asked_then = service.asked + 1;
    ASSERT_TRUE(asked_at_least(service, asked_then, 30s));
    deadline = std::chrono::steady_clock::now() + 30s;
    while (server_count(uri, "requests") < asked_then && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(server_count(uri, "requests"), asked_then);
    watcher.terminate();
    ASSERT_TRUE(watcher.waitForFinished(10000));
    err.text += watcher.readAllStandardError().toStdString();
    const std::vector<std::string> said = history_lines(err.text);
    // One line for the several rounds that met the lock. The 3000 ms it names is the 3 s of
    // --every: a round waits no longer than until the next is due.
    ASSERT_EQ(said.size(), 1u) << err.text;
    EXPECT_NE(said[0].find(" stayed locked by another program past 3000 ms"), std::string::npos) << said[0];
}

TEST(watch_history, a_server_silent_at_start_holds_up_no_request) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    // An address that takes the connection and never answers it, with a connect timeout of 20 s.
    const silent_address silent;
    ASSERT_NE(silent.port, 0);
    const std::string silent_uri =
        "postgresql://jab@127.0.0.1:" + std::to_string(silent.port) + "/jabtrack?connect_timeout=20";
    scripted_place service(standin::load_samples("standin/samples"));
    QProcess watcher;
    watcher.setProcessEnvironment(service.environment(silent_uri));
    const auto started = std::chrono::steady_clock::now();
    watcher.start(QStringLiteral(WATCH_BINARY),
                  {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")});
    ASSERT_TRUE(watcher.waitForStarted());
    // The first request goes out as with no history; the connect goes on beside it.
    EXPECT_TRUE(asked_at_least(service, 1, 10s));
    // Half of the 20 s that the connect may take. A watch that connected first and asked
    // afterwards could not have sent its request by now.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(watcher.waitForFinished(60000));
    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    const std::vector<std::string> said = history_lines(watcher.readAllStandardError().toStdString());
    // With --once there is no later round to bring a server back for, so when the connect is given
    // up the one round is told lost and the program ends.
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find(": can't be reached ("), std::string::npos) << said[0];
    EXPECT_NE(said[1].find(": 1 round not recorded, as the server could not be reached"), std::string::npos)
        << said[1];
}

TEST(watch_history, no_password_reaches_ps_or_stderr_and_one_on_the_command_line_is_refused) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database();
    // Ends after the slash, so that the cases can add the name of a database to it: the one that
    // exists, or "nowhere".
    const std::string with_password = "postgresql://" + server.user() + ":" + server.password() +
                                      "@127.0.0.1:" + std::to_string(server.port()) + "/";
    scripted_place service(standin::load_samples("standin/samples"));
    test_support::temp_dir scratch;
    QDir().mkpath(QString::fromStdString(scratch.path("home")));
    QDir().mkpath(QString::fromStdString(scratch.path("config/jabtrack")));
    struct password_case {
        const char* name;
        std::string variable;           // JABTRACK_HISTORY, when given
        std::string key;                // history in [watch], when given
        bool pgpass;                    // the password in ~/.pgpass
        long long requests;             // the history then holds
        std::vector<const char*> says;  // in each of its lines, when it says any
    };
    // The cases run in this order on one database and the counts add up: the first writes one row,
    // the second makes it two, and the third, whose database does not exist, leaves it at two.
    const std::vector<password_case> cases{
        {"in ~/.pgpass", server.uri(database), "", true, 1, {}},
        {"in the settings file's URI", "", with_password + database, false, 2, {}},
        {"in the URI of a database that isn't there",
         "",
         with_password + "nowhere",
         false,
         2,
         {"can't be reached", "1 round not recorded"}},
    };
    for (const password_case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment = service.environment(c.variable);
        // service.environment() has set the variable to an empty string here. It is removed, so
        // that the key in the settings file is what decides.
        if (c.variable.empty()) environment.remove(QStringLiteral("JABTRACK_HISTORY"));
        // libpq takes a password from these as well. Left in place, they could let a case connect
        // by a password other than the one it is about, or lead it past the .pgpass in the scratch
        // home.
        environment.remove(QStringLiteral("PGPASSFILE"));
        environment.remove(QStringLiteral("PGPASSWORD"));
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(scratch.path("home")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(scratch.path("config")));
        // Removed for each case, so that the password file of the first can't help the later ones,
        // which have to connect by the password in their URI.
        QFile::remove(QString::fromStdString(scratch.path("home/.pgpass")));
        if (c.pgpass) {
            QFile pgpass(QString::fromStdString(scratch.path("home/.pgpass")));
            // Made readable and writable by its owner alone, because libpq ignores a password file
            // that the group or others may use. The fields are host, port, database, user and
            // password, with * for whatever port and database. The file is closed at the end of
            // this block, before the watcher starts.
            ASSERT_TRUE(pgpass.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner));
            pgpass.write(
                QByteArray::fromStdString("127.0.0.1:*:*:" + server.user() + ":" + server.password() + "\n"));
        }
        scratch.write("config/jabtrack/jabtrack.ini",
                      c.key.empty() ? std::string("[watch]\n") : "[watch]\nhistory=" + c.key + "\n");
        QProcess watcher;
        watcher.setProcessEnvironment(environment);
        watcher.start(QStringLiteral(WATCH_BINARY),
                      {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")});
        ASSERT_TRUE(watcher.waitForStarted());
        // What ps shows of it, while it runs.
        QFile command_line(QStringLiteral("/proc/%1/cmdline").arg(watcher.processId()));
        std::string shown;
        if (command_line.open(QIODevice::ReadOnly)) shown = command_line.readAll().toStdString();
        ASSERT_TRUE(watcher.waitForFinished(60000));
        const std::string err = watcher.readAllStandardError().toStdString();
        const std::string out = watcher.readAllStandardOutput().toStdString();
        EXPECT_EQ(out.find(server.password()), std::string::npos) << out;
        EXPECT_EQ(shown.find(server.password()), std::string::npos) << shown;
        EXPECT_EQ(err.find(server.password()), std::string::npos) << err;
        EXPECT_LE(watcher.exitCode(), 1) << err;
        EXPECT_EQ(server_count(server.uri(database), "requests"), c.requests) << err;
        const std::vector<std::string> said = lines_of(watch_program::without_plan_line(err));
        // Each expected text stands for one line, in order, and an empty list means a quiet run.
        // The line must also name the history with the user directly before the @, so the password
        // is cut out of the URI while the rest stays to tell which server is meant.
        ASSERT_EQ(said.size(), c.says.size()) << err;
        for (size_t i = 0; i < said.size(); ++i) {
            EXPECT_NE(said[i].find("history postgresql://" + server.user() + "@127.0.0.1:"),
                      std::string::npos)
                << said[i];
            EXPECT_NE(said[i].find(c.says[i]), std::string::npos) << said[i];
        }
    }
    // A report of a history that is refused says so in one line, naming no password.
    QProcessEnvironment refusing = watch_program::without_settings();
    // Begins like a URI but lacks the two slashes, so it is neither a server's address nor a path.
    // It has to be refused as it stands, and not be taken for the name of a file in the current
    // folder.
    refusing.insert(QStringLiteral("JABTRACK_HISTORY"), QStringLiteral("postgresql:history"));
    const auto refused = run_watcher({QStringLiteral("--report")}, refusing);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(
        refused.err,
        "jabtrack-watch: history postgresql:history is neither a postgresql:// URI, an absolute path, a "
        "path from ~/, nor off (JABTRACK_HISTORY)\n");
}
