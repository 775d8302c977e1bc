// The watcher's command-line habits, from the user's side: the real program where its output matters.
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/standin_routes.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/watch_options.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <functional>
#include <mutex>
#include <sstream>

namespace {

using watch_program::run_watcher;

// The search resumes one character after the start of the last match, not after its end, so
// overlapping matches count too: "aa" is found twice in "aaa". The tests pass a whole line or a
// distinctive phrase, where that makes no difference. An empty part would match at every position,
// giving the text's size plus one.
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The watcher in process on the test's clock, against a service whose answer the test picks per request.
struct clocked_watch {
    test_support::local_service local;
    // Held while an answer is made. The server may handle requests on threads of its own, and an
    // answer that keeps state, such as a counter of the requests so far, can then use a plain
    // variable.
    std::mutex mutex;
    // Gives the status and the JSON body for one request. It must be set before run(): calling an
    // empty std::function throws, so a request would find no answer to send.
    std::function<std::pair<int, std::string>(const httplib::Request&)> answer;
    watch_test::test_clock clock;
    std::ostringstream out, err;
    std::vector<std::string> dates_asked;

    // One pattern takes every GET path, so the answer decides by itself what a request gets. The
    // route is in place before the server starts, and it holds this object's address, so the
    // object must stay where it was built.
    explicit clocked_watch(QDateTime start) : clock(start) {
        local.server.routes().Get(R"(/.*)",
                                  [this](const httplib::Request& request, httplib::Response& response) {
                                      std::lock_guard lock(mutex);
                                      const auto [status, body] = answer(request);
                                      response.status = status;
                                      response.set_content(body, "application/json");
                                  });
        local.server.start();
    }

    // Runs the watch to its end on the calling thread. No real time passes between the rounds: the
    // clock is told after how many sleeps to raise its stop flag, which is the flag the watch
    // looks at. What was written and which dates were asked can be read once this returns.
    int run(const std::vector<std::string>& args, int rounds) {
        clock.stop_after_sleeps = rounds;
        const auto endpoint = clock.paced(local.endpoint());
        const watch::watch_options options = watch::parse_options(args);
        watch::watch_world world{[&](const search::service_query& query) {
                                     // The second value of a query is its date, and it is noted
                                     // before the request goes out, so a request that fails is
                                     // recorded as well. A query with fewer than two values would
                                     // throw here.
                                     dates_asked.push_back(query.values.at(1).second);
                                     return search::request_service(query, endpoint);
                                 },
                                 clock,
                                 inputs::resolve_IST(),
                                 nullptr,
                                 clock.stop_flag,
                                 out,
                                 err};
        // The places are worked out from the options before the rounds begin, as an argument of
        // the call, and from the same world, so both stages share its clock, stop flag and
        // streams.
        return watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world);
    }
};

// Builds an answer whose sessions differ in their vaccine alone, each with doses to give (2 + 1 =
// 3). The names are pasted into the JSON as they are, so they must hold no quote or backslash. An
// empty list gives {"sessions":[]}.
std::string sessions_of(std::initializer_list<const char*> vaccines) {
    std::string sessions;
    for (const char* vaccine : vaccines)
        sessions += std::string(sessions.empty() ? "" : ",") +
                    R"({"name":"PHC","pincode":110001,"date":"18-12-2026","min_age_limit":45,"vaccine":")" +
                    vaccine +
                    R"(","available_capacity":3,"available_capacity_dose1":2,"available_capacity_dose2":1})";
    return "{\"sessions\":[" + sessions + "]}";
}

TEST(watch_command_line, v_and_version_print_the_version_on_stdout) {
    for (const char* flag : {"-v", "--version"}) {
        SCOPED_TRACE(flag);
        const auto run = run_watcher({QString::fromLatin1(flag)}, watch_program::without_settings());
        EXPECT_EQ(run.status, 0) << run.err;
        // JABTRACK_VERSION has to be a macro for a string literal: the compiler joins the three
        // neighbours into one text. The whole output is compared, so an extra line on stdout would
        // fail as well.
        EXPECT_EQ(run.out, "jabtrack-watch " JABTRACK_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(watch_command_line, an_unknown_option_keeps_its_dashes_and_names_the_nearest_known_one) {
    struct unknown_case {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases cover a swapped or missing letter, wrong capitals, a single dash in place of two,
    // and the start of a longer name. The message names the option without its "=value", as
    // --vacine=COVAXIN shows. For --colour and -x no known option is near enough, and the line
    // ends without a suggestion.
    const std::vector<unknown_case> cases{
        {{"--distrcit", "Delhi/New Delhi"}, "unknown option --distrcit; did you mean --district?"},
        {{"110001", "--vacine=COVAXIN"}, "unknown option --vacine; did you mean --vaccine?"},
        {{"--District-ID", "140"}, "unknown option --District-ID; did you mean --district-id?"},
        {{"--dyas", "3", "110001"}, "unknown option --dyas; did you mean --days?"},
        {{"--list", "Delhi"}, "unknown option --list; did you mean --list-districts?"},
        {{"-distrcit", "Delhi/New Delhi"}, "unknown option -distrcit; did you mean --district?"},
        {{"--colour", "110001"}, "unknown option --colour"},
        {{"-x", "110001"}, "unknown option -x"},
        // A value that looks like an option is the option's value, not the unknown one.
        {{"--exec", "-q", "--onse", "110001"}, "unknown option --onse; did you mean --once?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            // The failure on the next line is reached just when parse_options accepts the
            // arguments. The parser is called directly here, and the program itself is started
            // once after the loop, to check the prefix, the usage text and the status.
            watch::parse_options(c.args);
            ADD_FAILURE() << "taken";
        } catch (const watch::usage_error& problem) {
            EXPECT_EQ(problem.what(), c.message);
        }
    }
    // As the program says it: one line, then how to use it.
    const auto run = run_watcher({QStringLiteral("--distrcit"), QStringLiteral("Delhi/New Delhi")},
                                 watch_program::without_settings());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
              "jabtrack-watch: unknown option --distrcit; did you mean --district?");
    // The newline in front matters: it shows that the usage text starts on a line of its own,
    // after the message.
    EXPECT_NE(run.err.find("\nusage: jabtrack-watch"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(watch_command_line, list_districts_takes_a_state_by_the_number_it_printed_or_by_name) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), {});
    local.server.start();
    const auto environment = watch_program::pointed_at(local);
    const auto states = run_watcher({QStringLiteral("--list-districts")}, environment);
    ASSERT_EQ(states.status, 0) << states.err;
    // With a newline on both sides the match is a whole line, so "116 Karnataka" would not pass
    // for it. The number seen here is the one handed back to the program in the next step.
    EXPECT_NE(states.out.find("\n16 Karnataka\n"), std::string::npos) << states.out;
    const auto districts =
        run_watcher({QStringLiteral("--list-districts"), QStringLiteral("16")}, environment);
    EXPECT_EQ(districts.status, 0) << districts.err;
    EXPECT_EQ(districts.out, "265 Bangalore Urban\n");
    const auto unknown = run_watcher({QStringLiteral("--list-districts"), QStringLiteral("99")}, environment);
    EXPECT_EQ(unknown.status, 2);
    // rfind with position 0 can match at the very start and nowhere else, which makes it a test
    // for a prefix. The list of states that follows is left unchecked.
    EXPECT_EQ(unknown.err.rfind("jabtrack-watch: no state \"99\"; the states are: ", 0), 0u) << unknown.err;
    EXPECT_EQ(unknown.out, "");
}

TEST(watch_command_line, a_ledger_that_cant_be_written_is_told_at_start_in_one_line_with_status_2) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), {});
    local.server.start();
    // As root, a folder closed to writing is written all the same: a folder where a file should be.
    for (const char* in_the_way : {"requests", "requests.lock"}) {
        // Two obstacles and two ways to start make four cases: a watch and a plain listing must
        // both refuse before they ask the service for anything.
        for (const QStringList& args :
             {QStringList{QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")},
              QStringList{QStringLiteral("--list-districts")}}) {
            SCOPED_TRACE(std::string(in_the_way) + " is a folder; " + args.join(u' ').toStdString());
            // A fresh runtime folder for each case, so that one obstacle at a time is in the way.
            const test_support::temp_dir runtime;
            ASSERT_TRUE(QDir(runtime.dir.path()).mkpath(QStringLiteral("jabtrack/") + in_the_way));
            // The owner keeps the right to read, write and enter the parent folder, so what stops
            // the program is the folder standing where its file belongs, not the parent's
            // permissions.
            QFile::setPermissions(QString::fromStdString(runtime.path("jabtrack")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QProcessEnvironment environment = watch_program::pointed_at(local);
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.dir.path());
            // The service is shared by the four cases and its list of requests keeps growing, so
            // the check at the end compares with the count before this start instead of with zero.
            const size_t asked = local.server.requests().size();
            const auto run = run_watcher(args, environment);
            EXPECT_EQ(run.status, 2) << run.err;
            EXPECT_EQ(count_of(run.err, "\n"), 1u) << run.err;
            EXPECT_NE(run.err.find("jabtrack-watch: the request ledger"), std::string::npos) << run.err;
            // "jabtrack/requests" is also the beginning of "jabtrack/requests.lock", so this one
            // check serves both obstacles.
            EXPECT_NE(run.err.find(runtime.path("jabtrack/requests")), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(local.server.requests().size(), asked);
        }
    }
}

// Without $XDG_RUNTIME_DIR, Qt's notice of it is not passed on, by a watch nor by a report or its picture.
TEST(watch_command_line, no_runtime_folder_says_nothing_of_it) {
    const test_support::temp_dir scratch;
    QProcessEnvironment environment = watch_program::without_settings();
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QStringLiteral("TMPDIR"), scratch.dir.path());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), scratch.dir.path());
    environment.insert(QStringLiteral("JABTRACK_HISTORY"),
                       QString::fromStdString(scratch.path("history.sqlite")));
    // A loopback address and port where no service of this test listens. The exit status is left
    // unchecked below: the watch may well fail to get its answer, and what counts is that stderr
    // says nothing of the runtime folder.
    environment.insert(QStringLiteral("JABTRACK_SESSIONS_HOST"), QStringLiteral("127.0.0.1:1"));
    for (const QStringList& args :
         {QStringList{QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")},
          QStringList{QStringLiteral("--report")},
          QStringList{QStringLiteral("--report"), QStringLiteral("--plot"),
                      QString::fromStdString(scratch.path("history.png"))}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        QProcess watcher;
        watcher.setProcessEnvironment(environment);
        watcher.start(QStringLiteral(WATCH_BINARY), args);
        ASSERT_TRUE(watcher.waitForFinished(20'000));
        const std::string err = watcher.readAllStandardError().toStdString();
        EXPECT_EQ(err.find("QStandardPaths"), std::string::npos) << err;
        EXPECT_EQ(err.find("XDG_RUNTIME_DIR"), std::string::npos) << err;
    }
}

// The real program, started three times over one cache folder.
TEST(watch_command_line, a_second_start_asks_no_place_list_and_list_districts_reads_the_kept_ones) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), {});
    local.server.start();
    const test_support::temp_dir cache;
    QProcessEnvironment environment = watch_program::pointed_at(local);
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache.dir.path());
    // The index of the first request not yet looked at. It lives outside the lambda so that each
    // call counts what has come since the call before.
    size_t seen = 0;
    // Counts the place lists among the new requests and moves `seen` to the end of the record,
    // past requests of other kinds too. That is why comparing `seen` with the total at the end of
    // the test shows that the last start sent no request of any kind.
    const auto place_lists_asked = [&] {
        size_t lists = 0;
        const auto requests = local.server.requests();
        for (; seen < requests.size(); ++seen)
            lists += requests[seen].target.rfind("/api/v2/admin/location/", 0) == 0;
        return lists;
    };
    const QStringList watch{QStringLiteral("--once"), QStringLiteral("--no-notify"),
                            QStringLiteral("--district"), QStringLiteral("west bengal/kolkata")};
    // The first start finds an empty cache and asks two place lists. The second has the same cache
    // folder and must ask none.
    for (const size_t lists : {2, 0}) {
        SCOPED_TRACE(lists);
        const auto run = run_watcher(watch, environment);
        // Status 0 and status 1 are both fine, as whether a session matches has no bearing here. A
        // usage error, status 2, would fail.
        EXPECT_LE(run.status, 1) << run.err;
        EXPECT_EQ(place_lists_asked(), lists);
    }
    const auto districts =
        run_watcher({QStringLiteral("--list-districts"), QStringLiteral("West Bengal")}, environment);
    EXPECT_EQ(districts.status, 0) << districts.err;
    EXPECT_NE(districts.out.find(" Kolkata\n"), std::string::npos) << districts.out;
    EXPECT_EQ(local.server.requests().size(), seen);  // it asked nothing at all
}

TEST(watch_notes, a_date_before_today_in_IST_is_told_once_when_it_has_passed_and_watched_anyway) {
    // 18:29 UTC is 23:59 in IST: the first round's 17-12 is today, the next round's is yesterday.
    clocked_watch watch(QDateTime(QDate(2026, 12, 17), QTime(18, 29), Qt::UTC));
    watch.answer = [](const httplib::Request&) {
        return std::make_pair(200, std::string(R"({"sessions":[],"centers":[]})"));
    };
    // Three rounds a minute apart: 23:59 on 17-12, then 00:00 and 00:01 on 18-12. The note can
    // first be true in the second round, and the third shows that it isn't repeated.
    watch.run({"--every", "60", "--date", "17-12-2026", "--date", "20-12-2026", "110001"}, 3);
    const std::string err = watch.err.str();
    EXPECT_EQ(count_of(err,
                       "jabtrack-watch: the date 17-12-2026 is before today in IST (18-12-2026); watching it "
                       "anyway\n"),
              1u)
        << err;
    // The looser phrase must be found once as well, so neither a second wording nor a note about
    // 20-12, which is still to come, slips through.
    EXPECT_EQ(count_of(err, "before today"), 1u) << err;
    // 20-12 lies in the seven days from 17-12 (17 to 23), so one request a round covers both
    // dates, and three rounds make three requests that all name 17-12.
    EXPECT_EQ(watch.dates_asked,
              std::vector<std::string>(3, "17-12-2026"));  // the week from 17-12, each round

    // 04:30 UTC is 10:00 in IST on 18-12. Of the three dates two have passed and one is today, so
    // the line takes its plural form and leaves today's date out.
    clocked_watch old(QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC));
    old.answer = watch.answer;
    old.run({"--once", "--date", "01-01-2020", "--date", "17-12-2026", "--date", "18-12-2026", "110001"}, 1);
    EXPECT_EQ(count_of(old.err.str(),
                       "jabtrack-watch: the dates 01-01-2020 and 17-12-2026 are before today in "
                       "IST (18-12-2026); watching them anyway\n"),
              1u)
        << old.err.str();
}

TEST(watch_notes, a_vaccine_no_answer_holds_is_told_once_with_the_vaccines_they_hold) {
    clocked_watch watch(QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC));
    // A plain int is enough, as the answers are made under the lock of clocked_watch.
    int asked = 0;
    watch.answer = [&](const httplib::Request&) {
        // A failed round and an empty day say nothing of the vaccines; the third round does.
        switch (++asked) {
            case 1:
                return std::make_pair(503, std::string("busy"));
            case 2:
                return std::make_pair(200, std::string(R"({"sessions":[]})"));
            default:
                // "COVAXIN" and "covaxin" are one vaccine to the message, which lists it once, and
                // the names come out sorted, not in the order of the answer.
                return std::make_pair(200, sessions_of({"COVISHIELD", "COVAXIN", "covaxin", "SPUTNIK V"}));
        }
    };
    // Of the three vaccines asked for, "Covaxin" is held in other capitals and isn't named. Rounds
    // three, four and five get the same answer, so a note repeated by round would be counted three
    // times.
    watch.run({"--every", "60", "--vaccine", "pfizer", "--vaccine", "Covaxin", "--vaccine", "moderna",
               "--date", "18-12-2026", "110001"},
              5);
    const std::string err = watch.err.str();
    EXPECT_EQ(count_of(err,
                       "jabtrack-watch: no answer holds the vaccines \"pfizer\" and \"moderna\" (the answers "
                       "hold COVAXIN, COVISHIELD and SPUTNIK V)\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "no answer holds"), 1u) << err;

    // What the service names is bounded in the line: ten names at most, each cut to 40 columns.
    clocked_watch many(QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC));
    // A hundred characters. Cut to 40 columns it becomes the A, 38 of the X and an ellipsis, which
    // takes one column: 1 + 38 + 1 = 40.
    const std::string long_name = "A" + std::string(99, 'X');
    many.answer = [&](const httplib::Request&) {
        return std::make_pair(200, sessions_of({"V01", "V02", "V03", "V04", "V05", "V06", "V07", "V08", "V09",
                                                "V10", "V11", long_name.c_str()}));
    };
    many.run({"--once", "--vaccine", "pfizer", "--date", "18-12-2026", "110001"}, 1);
    // Twelve names are in the answer. Sorted, the long one comes first and V01 to V09 fill the ten
    // places, which leaves V10 and V11 as the "2 more". The ellipsis is written as its three UTF-8
    // bytes.
    EXPECT_EQ(count_of(many.err.str(),
                       "no answer holds the vaccine \"pfizer\" (the answers hold A" + std::string(38, 'X') +
                           "\xe2\x80\xa6, V01, V02, V03, V04, V05, V06, V07, V08, V09 and 2 more)\n"),
              1u)
        << many.err.str();

    // A vaccine the answers hold, in any case, is no news.
    clocked_watch held(QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC));
    held.answer = [](const httplib::Request&) { return std::make_pair(200, sessions_of({"COVAXIN"})); };
    held.run({"--once", "--vaccine", "covaxin", "--date", "18-12-2026", "110001"}, 1);
    EXPECT_EQ(held.err.str().find("no answer holds"), std::string::npos) << held.err.str();
}

TEST(watch_notes, the_program_says_both_after_its_first_round) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), standin::load_samples("standin/samples"));
    local.server.start();
    // 01-01-2020 has passed on any day this test runs.
    const auto run =
        run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("--date"),
                     QStringLiteral("01-01-2020"), QStringLiteral("--vaccine"), QStringLiteral("pfizer"),
                     QStringLiteral("110001")},
                    watch_program::pointed_at(local));
    // Status 1, as no session has the vaccine asked for. The two notes do not turn it into an
    // error.
    EXPECT_EQ(run.status, 1) << run.err;
    // Checked as far as the opening bracket, since the date inside it is the day on which the test
    // runs.
    EXPECT_NE(run.err.find("jabtrack-watch: the date 01-01-2020 is before today in IST ("), std::string::npos)
        << run.err;
    EXPECT_NE(
        run.err.find("jabtrack-watch: no answer holds the vaccine \"pfizer\" (the answers hold COVAXIN, "
                     "COVISHIELD, SPUTNIK V and ZYCOV-D)\n"),
        std::string::npos)
        << run.err;
}

}  // namespace
