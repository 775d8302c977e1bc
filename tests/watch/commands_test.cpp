// --exec: the user's commands, run for the sessions that open, against a local HTTPS service of the test's
// own. The commands are small shell scripts that record what they were given.
#include "watch/commands.hpp"
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/watch_options.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QProcess>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using nlohmann::json;

json session(const std::string& id, const std::string& centre, int doses) {
    return {{"session_id", id},
            {"center_id", 7},
            {"name", centre},
            {"pincode", 110001},
            {"date", "18-12-2026"},
            {"min_age_limit", 45},
            {"vaccine", "COVAXIN"},
            {"available_capacity", doses},
            {"available_capacity_dose1", doses - doses / 2},
            {"available_capacity_dose2", doses / 2}};
}

// One day's sessions, the same for a pincode and a district.
struct day_service {
    test_support::local_service local;
    json sessions = json::array();

    day_service() {
        for (const char* path : {search::sessions_path, search::district_sessions_path})
            local.server.routes().Get(path, [this](const httplib::Request&, httplib::Response& response) {
                response.set_content(json{{"sessions", sessions}}.dump(), "application/json");
            });
        local.server.start();
    }
};

struct exec_run {
    std::ostringstream out, err, command_err;
    int status = -1;
};

// One round (--once) of the watcher with a runner of its own; returns once the commands have ended.
exec_run watch_once(day_service& service, std::vector<std::string> args,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    exec_run run;
    watch_test::test_clock clock;
    args.insert(args.begin(), "--once");
    const watch::watch_options options = watch::parse_options(args);
    watch::command_runner commands(options.commands, run.command_err, limit);
    const net::service_endpoint endpoint = service.local.endpoint();
    watch::watch_world world{
        [&](const search::service_query& query) { return search::request_service(query, endpoint); },
        clock,
        inputs::resolve_IST(),
        nullptr,
        clock.stop_flag,
        run.out,
        run.err};
    world.commands = &commands;
    run.status = watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world);
    return run;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files in `folder` whose names start with `prefix`, by name.
std::map<std::string, std::string> files_starting(const std::string& folder, const std::string& prefix) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) found[name] = read_file(entry.path().string());
    }
    return found;
}

// The command's record of one run: its stdin, and its JABTRACK_ variables.
struct recorded {
    std::string input;
    std::map<std::string, std::string> environment;
};

// A command that keeps its stdin and environment in `folder`, one pair of files per run.
std::string recording_command(const std::string& folder) {
    return "cat > '" + folder + "/in.'$$; env | grep '^JABTRACK_' > '" + folder + "/env.'$$";
}

std::vector<recorded> records(const std::string& folder) {
    std::vector<recorded> found;
    for (const auto& [name, input] : files_starting(folder, "in.")) {
        recorded r{input, {}};
        std::istringstream env(read_file(folder + "/env." + name.substr(3)));
        for (std::string line; std::getline(env, line);)
            r.environment[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        found.push_back(r);
    }
    return found;
}

TEST(watch_exec, each_listed_session_reaches_the_command_on_stdin_and_in_the_environment) {
    struct place_case {
        std::vector<std::string> place;
        std::string district_id;  // empty: none in the environment
    };
    const std::vector<place_case> cases{{{"110001"}, ""}, {{"--district-id", "140"}, "140"}};
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.place.back());
        test_support::temp_dir folder;
        day_service service;
        service.sessions = {session("a1", "Tab\there", 10), session("b2", "Closed", 0),
                            session("c3", "Centre C", 3)};
        std::vector<std::string> args = c.place;
        args.insert(args.end(), {"--exec", recording_command(folder.path(""))});
        const exec_run run = watch_once(service, args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.command_err.str(), "");

        std::vector<recorded> found = records(folder.path(""));
        ASSERT_EQ(found.size(), 2u);  // the two that match; not the one without doses
        std::sort(found.begin(), found.end(), [](const recorded& a, const recorded& b) {
            return a.environment.at("JABTRACK_SESSION_ID") < b.environment.at("JABTRACK_SESSION_ID");
        });
        const json line = json::parse(found[0].input);
        EXPECT_EQ(found[0].input.back(), '\n');
        EXPECT_EQ(line["change"], "listed");
        EXPECT_EQ(line["session_id"], "a1");
        EXPECT_EQ(line["dose1"], 5);
        std::map<std::string, std::string> expected{
            {"JABTRACK_CHANGE", "listed"},   {"JABTRACK_PINCODE", "110001"}, {"JABTRACK_DATE", "18-12-2026"},
            {"JABTRACK_CENTRE", "Tab here"}, {"JABTRACK_MIN_AGE", "45"},     {"JABTRACK_VACCINE", "COVAXIN"},
            {"JABTRACK_DOSE1", "5"},         {"JABTRACK_DOSE2", "5"},        {"JABTRACK_TOTAL", "10"},
            {"JABTRACK_SESSION_ID", "a1"}};
        if (!c.district_id.empty()) expected["JABTRACK_DISTRICT_ID"] = c.district_id;
        EXPECT_EQ(found[0].environment, expected);
        EXPECT_EQ(found[1].environment.at("JABTRACK_CENTRE"), "Centre C");
        EXPECT_EQ(found[1].environment.at("JABTRACK_TOTAL"), "3");
    }
}

TEST(watch_exec, a_centre_named_in_shell_syntax_creates_nothing) {
    test_support::temp_dir folder;
    const std::string x = folder.path("x"), y = folder.path("y"), z = folder.path("z");
    day_service service;
    service.sessions = {session("s1", "$(touch " + x + ")", 5), session("s2", "`touch " + y + "`", 5),
                        session("s3", "; touch " + z, 5), session("s4", "' ; touch " + z + " ; '", 5)};
    // The command reads the name as a shell would when a user forgets to quote it.
    const exec_run run =
        watch_once(service, {"110001", "--exec", "echo $JABTRACK_CENTRE; echo \"$JABTRACK_CENTRE\"; cat"});
    EXPECT_EQ(run.status, 0);
    for (const std::string& path : {x, y, z}) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_NE(run.command_err.str().find("$(touch " + x + ")"), std::string::npos) << run.command_err.str();
}

TEST(watch_exec, ten_openings_run_at_most_four_commands_at_once) {
    test_support::temp_dir folder;
    const std::string d = "'" + folder.path("") + "'";
    day_service service;
    for (int i = 0; i < 10; ++i) service.sessions.push_back(session("id" + std::to_string(i), "C", 5));
    // Each command counts the commands running as it starts; the first ones hold on until four have
    // started, so four must be able to run together, and a fifth may start only once one has ended.
    const std::string command = "touch " + d + "/running.$$ " + d + "/started.$$; ls " + d +
                                " | grep -c '^running' > " + d + "/count.$$; while [ $(ls " + d +
                                " | grep -c '^started') -lt 4 ]; do sleep 0.05; done; rm " + d +
                                "/running.$$";
    const exec_run run = watch_once(service, {"110001", "--exec", command});
    EXPECT_EQ(run.command_err.str(), "");
    const auto counts = files_starting(folder.path(""), "count.");
    ASSERT_EQ(counts.size(), 10u);
    int most = 0;
    for (const auto& [name, count] : counts) most = std::max(most, std::stoi(count));
    EXPECT_EQ(most, 4);
}

TEST(watch_exec, a_command_that_fails_or_hangs_gets_one_line_and_its_output_goes_to_stderr) {
    struct outcome_case {
        std::string command;
        std::string err;  // all the runner writes
    };
    const std::vector<outcome_case> cases{
        {"echo out; echo err >&2", "out\nerr\n"},
        {"echo why; exit 3",
         "why\njabtrack-watch: --exec \"echo why; exit 3\" for 110001, 18-12-2026, C: exited "
         "with status 3\n"},
        {"kill -KILL $$",
         "jabtrack-watch: --exec \"kill -KILL $$\" for 110001, 18-12-2026, C: ended by a signal "
         "(Process crashed)\n"},
        {"echo waiting; exec sleep 60",
         "waiting\njabtrack-watch: --exec \"echo waiting; exec sleep 60\" for "
         "110001, 18-12-2026, C: ended at its limit of 0.5 s\n"},
    };
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.command);
        day_service service;
        service.sessions = {session("s1", "C", 5)};
        const exec_run run =
            watch_once(service, {"110001", "--exec", c.command}, std::chrono::milliseconds(500));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.command_err.str(), c.err);
        EXPECT_EQ(run.err.str(), "");
    }
}

TEST(watch_exec, with_json_stdout_holds_only_json_lines_and_the_commands_output_goes_to_stderr) {
    test_support::temp_dir config;
    day_service service;
    service.sessions = {session("s1", "A", 5), session("s2", "B", 5), session("s3", "C", 5)};
    // The real program, with a settings folder of the test's own.
    QProcessEnvironment environment = watch_program::pointed_at(service.local);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(config.path("")));
    const watch_program::finished run = watch_program::run_watcher(
        {QStringLiteral("--once"), QStringLiteral("--json"), QStringLiteral("--no-notify"),
         QStringLiteral("--date"), QStringLiteral("18-12-2026"),  // the sessions' day, whatever today is
         QStringLiteral("--exec"), QStringLiteral("echo to stdout $JABTRACK_SESSION_ID; echo to stderr >&2"),
         QStringLiteral("110001")},
        environment, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream out(run.out);
    int lines = 0;
    for (std::string line; std::getline(out, line); ++lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(json::parse(line).at("change"), "listed");
    }
    EXPECT_EQ(lines, 3);
    for (const char* seen : {"to stdout s1\n", "to stdout s2\n", "to stdout s3\n"})
        EXPECT_NE(run.err.find(seen), std::string::npos) << run.err;  // each waited for before the exit
    const std::string err = watch_program::without_past_date_line(run.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << run.err;
}

}  // namespace
