// The watcher's lines as a person checks them against the clock: when each answer came, who else shares the
// budget, and what a district's first start is waiting for.
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/standin_routes.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/command_queue.hpp"
#include "watch/status_report.hpp"
#include "watch/watch_options.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <QProcess>
#include <QTest>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Delhi (9) with New Delhi (140), whose one session is at pincode 110002, and pincode 110001 with one
// session of its own: each open in the first round and gone in the next. Every request takes 1.5 s of the
// test's clock, so that the time an answer came is neither the round's start nor the request's.
struct slow_places {
    test_support::local_service local;
    watch_test::test_clock& clock;
    std::mutex mutex;
    std::map<std::string, int> asked;  // by path

    static std::string session(int pincode, const char* centre, int doses) {
        return json{{"name", centre},
                    {"pincode", pincode},
                    {"date", "18-12-2026"},
                    {"min_age_limit", 18},
                    {"vaccine", "COVAXIN"},
                    {"available_capacity", doses},
                    {"available_capacity_dose1", doses},
                    {"available_capacity_dose2", 0}}
            .dump();
    }

    explicit slow_places(watch_test::test_clock& watch_clock) : clock(watch_clock) {
        local.server.routes().Get(
            R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(mutex);
                clock.advance(1500ms);
                const int round = asked[request.path]++;
                const int doses = round == 0 ? 5 : 0;
                std::string body = R"({"sessions":[]})";
                if (request.path == search::states_path)
                    body = R"({"states":[{"state_id":9,"state_name":"Delhi"}],"ttl":24})";
                else if (request.path == search::districts_path + std::string("9"))
                    body = R"({"districts":[{"district_id":140,"district_name":"New Delhi"}],"ttl":24})";
                else if (request.path == search::district_sessions_path)
                    body = "{\"sessions\":[" + session(110002, "District Centre", doses) + "]}";
                else if (request.path == search::sessions_path)
                    body = "{\"sessions\":[" + session(110001, "Pincode Centre", doses) + "]}";
                response.set_content(body, "application/json");
            });
        local.server.start();
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The time, change and centre of each JSON line of `text`.
std::vector<std::string> json_times(const std::string& text) {
    std::vector<std::string> seen;
    for (const std::string& line : lines_of(text)) {
        const json parsed = json::parse(line);
        seen.push_back(parsed.value("time", "no time") + " " + parsed.at("change").get<std::string>() + " " +
                       parsed.at("centre").get<std::string>());
    }
    return seen;
}

// Round one starts once the district's two lists are read (6 s in, 10:00:06 IST): the pincode's answer
// comes at 10.5 s, the district's 3 s after that one ended and 1.5 s on, at 15 s. Round two starts 60 s
// after round one and takes as long: both sessions are gone, each told at its own answer's time. A command
// reads the JSON line that --json writes.
TEST(watch_lines, each_session_line_shows_the_time_its_answer_came_not_the_rounds_start) {
    enum class output { text, json, command };
    struct line_case {
        output shown;
        std::vector<std::string> expected;  // each line's time, change and centre
    };
    const std::vector<line_case> cases{
        {output::text,
         {"10:00:10   Pincode Centre", "10:00:15   District Centre", "10:01:07 - Pincode Centre",
          "10:01:12 - District Centre"}},
        {output::json,
         {"2026-12-18T10:00:10+05:30 listed Pincode Centre",
          "2026-12-18T10:00:15+05:30 listed District Centre", "2026-12-18T10:01:07+05:30 gone Pincode Centre",
          "2026-12-18T10:01:12+05:30 gone District Centre"}},
        {output::command,
         {"2026-12-18T10:00:10+05:30 listed Pincode Centre",
          "2026-12-18T10:00:15+05:30 listed District Centre"}},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(int(c.shown));
        watch_test::test_clock clock;  // 10:00:00 IST
        clock.stop_after_sleeps = 2;
        slow_places service(clock);
        const net::service_endpoint endpoint = clock.paced(service.local.endpoint());
        const test_support::temp_dir folder;
        std::ostringstream out, err, command_err;
        std::vector<std::string> args{"--every",     "60",         "--date",          "18-12-2026",
                                      "--no-notify", "--district", "Delhi/New Delhi", "110001"};
        if (c.shown == output::json) args.push_back("--json");
        if (c.shown == output::command)
            args.insert(args.end(), {"--exec", "cat >> '" + folder.path("in") + "'"});
        const watch::watch_options options = watch::parse_options(args);
        {
            watch::status_report command_lines(command_err, clock, inputs::resolve_IST());
            watch::command_runner commands(options.commands, command_lines);
            watch::watch_world world{
                [&](const search::service_query& query) { return search::request_service(query, endpoint); },
                clock,
                inputs::resolve_IST(),
                nullptr,
                clock.stop_flag,
                out,
                err};
            if (c.shown == output::command) world.commands = &commands;
            const auto places = watch::watched_places(options, watch::paced_ask(world));
            ASSERT_EQ(watch::run_watch(options, places, world), 0) << err.str();
        }  // once the commands have ended

        std::vector<std::string> seen;
        if (c.shown == output::json) seen = json_times(out.str());
        if (c.shown == output::command) {
            std::ifstream in(folder.path("in"));
            seen = json_times(std::string(std::istreambuf_iterator<char>(in), {}));
            std::sort(seen.begin(), seen.end());  // the commands run side by side
        }
        if (c.shown == output::text) {
            std::vector<std::string> lines = lines_of(out.str());
            ASSERT_FALSE(lines.empty());
            for (size_t i = 1; i < lines.size(); ++i)  // after the header
                seen.push_back(lines[i].substr(0, 10) + " " +
                               lines[i].substr(43, lines[i].find("  ", 43) - 43));
        }
        EXPECT_EQ(seen, c.expected) << out.str() << err.str() << command_err.str();
    }
}

// The line of `err` that holds `part`, from its time on; empty when none does.
std::string line_with(const std::string& err, const std::string& part) {
    for (const std::string& line : lines_of(err))
        if (line.find(part) != std::string::npos) return line;
    return {};
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Three programs of one user, one after the other at one ledger: the first is alone, the second shares the
// budget with the first, and a watch after both says so in its plan and when its rounds are slow.
TEST(watch_lines, the_plan_and_a_slow_round_say_how_many_other_programs_share_the_budget_now) {
    test_support::local_service local;
    test_support::add_standin_routes(local.server.routes(), standin::load_samples("standin/samples"));
    local.server.start();
    const test_support::temp_dir scratch;
    // One runtime folder for the three, and so one ledger.
    const QProcessEnvironment environment =
        watch_program::own_folders(watch_program::pointed_at(local), scratch);
    const std::string plan_end = " of the service's 100 requests in 5 minutes";
    const QStringList once{QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")};

    const watch_program::finished alone = watch_program::run_watcher(once, environment);
    EXPECT_LE(alone.status, 1) << alone.err;
    EXPECT_TRUE(ends_with(line_with(alone.err, plan_end), plan_end)) << alone.err;
    const watch_program::finished second = watch_program::run_watcher(once, environment);
    EXPECT_LE(second.status, 1) << second.err;
    EXPECT_TRUE(ends_with(line_with(second.err, plan_end), plan_end + ", shared with 1 other program now"))
        << second.err;

    // Two requests a round take 3 s at least, longer than --every 1.
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.start(QStringLiteral(WATCH_BINARY),
                  {QStringLiteral("--every"), QStringLiteral("1"), QStringLiteral("--no-notify"),
                   QStringLiteral("110001"), QStringLiteral("560001")});
    std::string err;
    const bool slow_said = QTest::qWaitFor(
        [&] {
            err += watcher.readAllStandardError().toStdString();
            return err.find("longer than --every") != std::string::npos;
        },
        60'000);
    ::kill(pid_t(watcher.processId()), SIGINT);
    ASSERT_TRUE(watcher.waitForFinished(10'000));
    err += watcher.readAllStandardError().toStdString();
    ASSERT_TRUE(slow_said) << err;
    const std::string shared = ", shared with 2 other programs now";
    EXPECT_TRUE(ends_with(line_with(err, plan_end), plan_end + shared)) << err;
    EXPECT_TRUE(ends_with(line_with(err, "longer than --every"),
                          "as the pace of one request every 3 s allows" + shared))
        << err;
}

// Delhi (9) with New Delhi (140, renamed as the test goes) and Central Delhi (141), Karnataka (16) with
// Bangalore Urban (265), and no sessions anywhere.
struct named_places {
    test_support::local_service local;
    std::mutex mutex;
    std::string new_delhi = "New Delhi";

    named_places() {
        local.server.routes().Get(R"(/.*)", [this](const httplib::Request& request,
                                                   httplib::Response& response) {
            std::lock_guard lock(mutex);
            std::string body = R"({"sessions":[]})";
            if (request.path == search::states_path)
                body =
                    R"({"states":[{"state_id":9,"state_name":"Delhi"},{"state_id":16,"state_name":"Karnataka"}],"ttl":24})";
            else if (request.path == search::districts_path + std::string("9"))
                body = R"({"districts":[{"district_id":140,"district_name":")" + new_delhi +
                       R"("},{"district_id":141,"district_name":"Central Delhi"}],"ttl":24})";
            else if (request.path == search::districts_path + std::string("16"))
                body = R"({"districts":[{"district_id":265,"district_name":"Bangalore Urban"}],"ttl":24})";
            response.set_content(body, "application/json");
        });
        local.server.start();
    }
};

// The real program, started again and again over one cache folder: a start that must ask for place lists
// says so first, with how many, and one that has them kept says nothing.
TEST(watch_lines, a_district_named_for_the_first_time_says_what_it_looks_up_before_its_lookups) {
    named_places service;
    const test_support::temp_dir cache;
    QProcessEnvironment environment = watch_program::pointed_at(service.local);
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache.dir.path());
    struct start_case {
        std::vector<std::string> districts;
        std::string rename;                    // New Delhi's name before the start; empty: as it is
        std::vector<std::string> said;         // the lines, in order
        std::vector<std::string> lists_asked;  // the lists' paths, from the last '/'
    };
    const std::vector<start_case> cases{
        {{"delhi/new delhi"},
         "",
         {"looking up the district \"delhi/new delhi\" (2 requests at the pace)"},
         {"/states", "/9"}},
        {{"Delhi/Central Delhi", "delhi/new delhi"}, "", {}, {}},  // both kept
        {{"Karnataka/Bangalore Urban"},
         "",
         {"looking up the district \"Karnataka/Bangalore Urban\" (1 request at the pace)"},
         {"/16"}},
        // A name its kept list lacks asks it again; once asked, the same name again costs nothing more.
        {{"Delhi/Nai Dilli", "Delhi/Nai Dilli"},
         "Nai Dilli",
         {"looking up the district \"Delhi/Nai Dilli\" (1 request at the pace)"},
         {"/9"}},
    };
    size_t seen = 0;
    for (const start_case& c : cases) {
        std::string named;
        for (const std::string& d : c.districts) named += d + "; ";
        SCOPED_TRACE(named);
        if (!c.rename.empty()) {
            std::lock_guard lock(service.mutex);
            service.new_delhi = c.rename;
        }
        QStringList args{QStringLiteral("--once"), QStringLiteral("--no-notify")};
        for (const std::string& d : c.districts)
            args << QStringLiteral("--district") << QString::fromStdString(d);
        const watch_program::finished run = watch_program::run_watcher(args, environment);
        EXPECT_EQ(run.status, 1) << run.err;  // nothing matched
        std::vector<std::string> said;
        std::string plan_line;
        for (const std::string& line : lines_of(run.err)) {
            if (line.find(" looking up ") != std::string::npos) {
                said.push_back(line.substr(watch::said_prefix_characters));
                // It comes before the lookups: with two, the plan after them comes 3 s later at least.
                EXPECT_TRUE(plan_line.empty()) << run.err;
            }
            if (line.find(" requests in 5 minutes") != std::string::npos) plan_line = line;
        }
        EXPECT_EQ(said, c.said) << run.err;
        std::vector<std::string> asked;
        const auto requests = service.local.server.requests();
        for (; seen < requests.size(); ++seen)
            if (requests[seen].target.rfind("/api/v2/admin/location/", 0) == 0)
                asked.push_back(requests[seen].target.substr(requests[seen].target.rfind('/')));
        EXPECT_EQ(asked, c.lists_asked);
        if (c.lists_asked.size() == 2) {
            const QTime line =
                            QTime::fromString(QString::fromStdString(lines_of(run.err).front().substr(0, 8)),
                                              QStringLiteral("HH:mm:ss")),
                        plan = QTime::fromString(QString::fromStdString(plan_line.substr(0, 8)),
                                                 QStringLiteral("HH:mm:ss"));
            EXPECT_GE(line.secsTo(plan), 3) << run.err;  // (a start across midnight would fail it)
        }
    }
}

}  // namespace
