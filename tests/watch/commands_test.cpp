// --exec: the user's commands, run for the sessions that open, against a local HTTPS service of the test's
// own. The commands are small shell scripts that record what they were given.
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/local_service.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/command_queue.hpp"
#include "watch/watch_options.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QProcess>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// Splits the doses in two and gives the odd one to the first dose: 3 becomes 2 and 1, 10 becomes 5
// and 5. With 0 there is nothing to book, so the session doesn't match. The other fields are the
// same for each session, and the lines expected below rely on them.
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
            {"available_capacity_dose2", doses / 2},
            {"fee_type", "Paid"}};
}

// One day's sessions, the same for a pincode and a district.
struct day_service {
    test_support::local_service local;
    // Turned into JSON anew at each request, so a test can fill it after the server has started.
    // It has no lock: set it before the watcher runs and leave it alone after that.
    json sessions = json::array();

    // The handlers keep this object's address, so it must stay where it was built. The routes come
    // before the start, and one handler body serves both paths.
    day_service() {
        for (const char* path : {search::sessions_path, search::district_sessions_path})
            local.server.routes().Get(path, [this](const httplib::Request&, httplib::Response& response) {
                response.set_content(json{{"sessions", sessions}}.dump(), "application/json");
            });
        local.server.start();
    }
};

// The runner's lines, and what the commands print, go to `command_err`, apart from the watcher's
// own `err`, so a test can compare each of them whole.
struct exec_run {
    std::ostringstream out, err, command_err;
    int status = -1;
};

// One round (--once) of the watcher with a runner of its own; returns once the commands have ended.
exec_run watch_once(day_service& service, std::vector<std::string> args,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    exec_run run;
    watch_test::test_clock clock;
    // The option goes in front of the caller's arguments, so that it can't be taken for the value
    // of an option they end with.
    args.insert(args.begin(), "--once");
    const watch::watch_options options = watch::parse_options(args);
    // The order of these locals matters. The runner is given this report and is declared after it,
    // so it is destroyed first, while the report, the clock and the stream it writes to still
    // exist.
    watch::status_report command_lines(run.command_err, clock, inputs::resolve_IST());
    watch::command_runner commands(options.commands, command_lines, limit);
    const net::service_endpoint endpoint = clock.paced(service.local.endpoint());
    watch::watch_world world{
        [&](const search::service_query& query) { return search::request_service(query, endpoint); },
        clock,
        inputs::resolve_IST(),
        nullptr,
        clock.stop_flag,
        run.out,
        run.err};
    // The runner isn't among the values that build the world. It is lent by pointer here, before
    // the first round, and stays owned by this function.
    world.commands = &commands;
    run.status = watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world);
    return run;
}

// A file that can't be opened reads as an empty string, which callers can't tell from an empty
// file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files in `folder` whose names start with `prefix`, by name.
std::map<std::string, std::string> files_starting(const std::string& folder, const std::string& prefix) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Kept in a map, so the caller gets the files ordered by name, whatever order the folder
        // lists them in.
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
    // $$ is the shell's process id, so commands running side by side write to different files, and
    // the two files of one run share their ending. The single quotes close before $$, as the shell
    // wouldn't expand it inside them. They also protect the folder's path, which must hold no
    // single quote itself.
    return "cat > '" + folder + "/in.'$$; env | grep '^JABTRACK_' > '" + folder + "/env.'$$";
}

// Pairs the files by their ending: "in.4321" goes with "env.4321", as dropping the three
// characters of "in." leaves the id. The order is that of the file names, not that of the
// sessions, so a test with several records has to sort them.
std::vector<recorded> records(const std::string& folder) {
    std::vector<recorded> found;
    for (const auto& [name, input] : files_starting(folder, "in.")) {
        recorded r{input, {}};
        std::istringstream env(read_file(folder + "/env." + name.substr(3)));
        // Splits at the first "=", so a value may hold further ones. A value with a line break
        // would be torn into two entries, but the environment is expected to hold none: a tab in a
        // centre's name arrives as a space.
        for (std::string line; std::getline(env, line);)
            r.environment[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        found.push_back(r);
    }
    return found;
}

// Sets environment variables for as long as it lives.
struct outer_environment {
    std::vector<std::string> names;
    explicit outer_environment(const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            qputenv(name.c_str(), QByteArray::fromStdString(value));
            names.push_back(name);
        }
    }
    ~outer_environment() {
        for (const std::string& name : names) qunsetenv(name.c_str());
    }
};

TEST(watch_exec, each_listed_session_reaches_the_command_on_stdin_and_in_the_environment) {
    // What the watcher was started with must not pass for the session's.
    const outer_environment outer({{"JABTRACK_DISTRICT_ID", "999"},
                                   {"JABTRACK_CENTRE", "outer"},
                                   {"JABTRACK_FEE_TYPE", "outer"},
                                   {"JABTRACK_PROFILE", "outer"}});
    // The same sessions are watched by pincode and by district. JABTRACK_DISTRICT_ID must be there
    // in the second case and absent in the first, although the outer environment sets it to 999 in
    // both.
    struct place_case {
        std::vector<std::string> place;
        std::string district_id;  // empty: none in the environment
    };
    const std::vector<place_case> cases{{{"110001"}, ""}, {{"--district-id", "140"}, "140"}};
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.place.back());
        test_support::temp_dir folder;
        day_service service;
        // The first name holds a tab, to show that the environment gets a space in its place. The
        // second session has no doses, and no command may run for it.
        service.sessions = {session("a1", "Tab\there", 10), session("b2", "Closed", 0),
                            session("c3", "Centre C", 3)};
        std::vector<std::string> args = c.place;
        args.insert(args.end(), {"--exec", recording_command(folder.path(""))});
        const exec_run run = watch_once(service, args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.command_err.str(), "");

        std::vector<recorded> found = records(folder.path(""));
        ASSERT_EQ(found.size(), 2u);  // the two that match; not the one without doses
        // The records come ordered by process id, which says nothing about which session a command
        // was for. Sorted by session id, "a1" is first and "c3" second.
        std::sort(found.begin(), found.end(), [](const recorded& a, const recorded& b) {
            return a.environment.at("JABTRACK_SESSION_ID") < b.environment.at("JABTRACK_SESSION_ID");
        });
        const json line = json::parse(found[0].input);
        // The session arrives as one complete line, ended by a newline, so a script can read it
        // line by line.
        EXPECT_EQ(found[0].input.back(), '\n');
        EXPECT_EQ(line["change"], "listed");
        EXPECT_EQ(line["session_id"], "a1");
        EXPECT_EQ(line["dose1"], 5);
        EXPECT_EQ(line["fee_type"], "Paid");
        // The map is compared whole, so a variable too many fails like one too few.
        // JABTRACK_PROFILE is set outside and is missing here on purpose: without a profile the
        // command must not see it. The ten doses split into 5 and 5.
        std::map<std::string, std::string> expected{
            {"JABTRACK_CHANGE", "listed"},   {"JABTRACK_PINCODE", "110001"}, {"JABTRACK_DATE", "18-12-2026"},
            {"JABTRACK_CENTRE", "Tab here"}, {"JABTRACK_MIN_AGE", "45"},     {"JABTRACK_VACCINE", "COVAXIN"},
            {"JABTRACK_DOSE1", "5"},         {"JABTRACK_DOSE2", "5"},        {"JABTRACK_TOTAL", "10"},
            {"JABTRACK_SESSION_ID", "a1"},   {"JABTRACK_FEE_TYPE", "Paid"}};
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
    // Four ways in which a name could become code: a command substitution in either notation, a
    // new command after a semicolon, and a quote that closes the one around it. Each would create
    // a file if the name were ever pasted into the command's text.
    service.sessions = {session("s1", "$(touch " + x + ")", 5), session("s2", "`touch " + y + "`", 5),
                        session("s3", "; touch " + z, 5), session("s4", "' ; touch " + z + " ; '", 5)};
    // The command reads the name as a shell would when a user forgets to quote it.
    const exec_run run =
        watch_once(service, {"110001", "--exec", "echo $JABTRACK_CENTRE; echo \"$JABTRACK_CENTRE\"; cat"});
    EXPECT_EQ(run.status, 0);
    for (const std::string& path : {x, y, z}) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    // The name comes out letter for letter. This also shows that the command did run, without
    // which the missing files would prove nothing.
    EXPECT_NE(run.command_err.str().find("$(touch " + x + ")"), std::string::npos) << run.command_err.str();
}

TEST(watch_exec, ten_openings_run_at_most_four_commands_at_once) {
    test_support::temp_dir folder;
    const std::string d = "'" + folder.path("") + "'";
    day_service service;
    // Ten sessions for at most four commands at a time, so six have to wait until an earlier one
    // ends.
    for (int i = 0; i < 10; ++i) service.sessions.push_back(session("id" + std::to_string(i), "C", 5));
    // Each command counts the commands running as it starts; the first ones hold on until four have
    // started, so four must be able to run together, and a fifth may start only once one has ended.
    // They wait until four have counted (written whole, then named), so that none ends before the fourth
    // has looked.
    const std::string command = "touch " + d + "/running.$$; ls " + d + " | grep -c '^running' > " + d +
                                "/tmp.$$; mv " + d + "/tmp.$$ " + d + "/count.$$; while [ $(ls " + d +
                                " | grep -c '^count') -lt 4 ]; do sleep 0.05; done; rm " + d + "/running.$$";
    const exec_run run = watch_once(service, {"110001", "--exec", command});
    EXPECT_EQ(run.command_err.str(), "");
    const auto counts = files_starting(folder.path(""), "count.");
    ASSERT_EQ(counts.size(), 10u);
    int most = 0;
    for (const auto& [name, count] : counts) most = std::max(most, std::stoi(count));
    // Exactly four. A smaller highest count would mean that four never ran together, a larger one
    // that a fifth was let in early. A command creates its own "running" file before it counts, so
    // it is included in its count.
    EXPECT_EQ(most, 4);
}

TEST(watch_exec, a_command_that_fails_or_hangs_gets_one_line_and_its_output_goes_to_stderr) {
    struct outcome_case {
        std::string command;
        std::string err;  // all the runner writes
    };
    // The expected text is the whole of what the runner writes. A command that ends well adds
    // nothing to its own output. One that fails, is killed or reaches its limit adds a single line
    // with the time, the command, the place, the date, the centre and the way it ended.
    const std::vector<outcome_case> cases{
        {"echo out; echo err >&2", "out\nerr\n"},
        {"echo why; exit 3",
         "why\n10:00:00 jabtrack-watch: --exec \"echo why; exit 3\" for 110001, 18-12-2026, C: exited "
         "with status 3\n"},
        {"kill -KILL $$",
         "10:00:00 jabtrack-watch: --exec \"kill -KILL $$\" for 110001, 18-12-2026, C: ended by a signal "
         "(Process crashed)\n"},
        {"echo waiting; exec sleep 60",
         "waiting\n10:00:00 jabtrack-watch: --exec \"echo waiting; exec sleep 60\" for "
         "110001, 18-12-2026, C: ended at its limit of 0.5 s\n"},
        // A line of the watcher's own starts a line of its own, after what a command left unended.
        {"printf 'no end'; exit 4",
         "no end\n10:00:00 jabtrack-watch: --exec \"printf 'no end'; exit 4\" for 110001, 18-12-2026, C: "
         "exited with status 4\n"},
    };
    for (const outcome_case& c : cases) {
        SCOPED_TRACE(c.command);
        day_service service;
        service.sessions = {session("s1", "C", 5)};
        const exec_run run =
            watch_once(service, {"110001", "--exec", c.command}, std::chrono::milliseconds(500));
        // A command's failure is told but leaves the watcher's own status alone: a session was
        // found, so it stays 0.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.command_err.str(), c.err);
        EXPECT_EQ(watch_program::without_plan_line(run.err.str()), "");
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
    // json::parse throws on a line that isn't JSON, so command output that strayed to stdout would
    // fail the test here.
    for (std::string line; std::getline(out, line); ++lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(json::parse(line).at("change"), "listed");
    }
    EXPECT_EQ(lines, 3);
    for (const char* seen : {"to stdout s1\n", "to stdout s2\n", "to stdout s3\n"})
        EXPECT_NE(run.err.find(seen), std::string::npos) << run.err;  // each waited for before the exit
    // Two lines of the watcher's own may stand among the output: its plan and, once 18-12-2026 has
    // gone by, the note on the past date. Without them, three commands with two lines each make
    // six.
    const std::string err = watch_program::without_plan_line(watch_program::without_past_date_line(run.err));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << run.err;
}

// The processes that have `marker` in their command line; a zombie's is empty, so it counts as ended.
std::vector<pid_t> pids_with(const std::string& marker) {
    std::vector<pid_t> found;
    // With an error code, a /proc that can't be opened gives an empty loop instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // A process that ends as it is read fails the read (ESRCH, thrown by the stream): it has ended.
        std::string command_line;
        try {
            command_line = read_file(entry.path().string() + "/cmdline");
        } catch (const std::exception&) {
            continue;
        }
        // The arguments in cmdline are separated by NUL bytes. As spaces, they let a marker span
        // several arguments.
        std::replace(command_line.begin(), command_line.end(), '\0', ' ');
        if (command_line.find(marker) != std::string::npos) found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

// Counts a process if its marker stands anywhere in the arguments. A shell that was given the
// marked command as text counts beside the sleep it starts, and so does a watcher that got it with
// --exec.
int processes_with(const std::string& marker) {
    return int(pids_with(marker).size());
}

// A sleep that no other process runs: its length is the marker.
std::string unique_sleep() {
    // With process id 4321 the first call gives "77.043211", a sleep of a little over 77 seconds.
    // The id keeps test programs that run side by side apart, and the counter the calls within
    // one. The time is far longer than the limits tested, yet a sleep left behind would end by
    // itself.
    static int made = 0;
    return "77.0" + std::to_string(::getpid()) + std::to_string(++made);
}

TEST(watch_exec, a_command_ends_whole_at_its_limit_with_every_process_it_started) {
    struct ending_case {
        std::string command;  // $S is the marked sleep
        std::string why;
    };
    // In the third case the shell is gone at once, but the command counts as running while its
    // child lives, so it reaches the limit like the others. The last child has left the command's
    // process group, so a signal to the group alone would miss it.
    const std::vector<ending_case> cases{
        {"sleep $S; echo late", "the shell waits for its child"},
        {"sleep $S & wait; echo late", "a child in the background, waited for"},
        {"sleep $S & exit 0", "a child left behind by a shell that ended"},
        {"trap '' TERM; sleep $S; echo late", "deaf to SIGTERM: SIGKILL 2 s later"},
        {"setsid sleep $S & wait; echo late", "a child in a session of its own, waited for"},
    };
    for (const ending_case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string marker = unique_sleep();
        std::string command = c.command;
        // Replaces the two characters "$S" once, as each command here has a single one. A command
        // without it would make replace() throw.
        command.replace(command.find("$S"), 2, marker);
        day_service service;
        service.sessions = {session("s1", "C", 5)};
        const exec_run run =
            watch_once(service, {"110001", "--exec", command}, std::chrono::milliseconds(500));
        // Checked as soon as the run returns: the runner must have waited until the whole command
        // was gone, not just its shell.
        EXPECT_EQ(processes_with(marker), 0);
        // The full text is compared, so a "late" from a shell that went on after its sleep would
        // show up here.
        EXPECT_EQ(run.command_err.str(), "10:00:00 jabtrack-watch: --exec \"" + command +
                                             "\" for 110001, 18-12-2026, C: ended at its limit of 0.5 s\n");
        EXPECT_EQ(processes_with(marker), 0);  // nor later
    }
}

TEST(watch_exec, sigterm_while_commands_run_ends_them_and_the_watcher_within_half_a_second_beside_a_load) {
    // The defaults describe the common case, one round stopped by SIGTERM with the command still
    // running. The table spells out the last fields where a case differs.
    struct stop_case {
        std::string command;
        std::string why;
        QStringList mode{QStringLiteral("--once")};
        int signal_number = SIGTERM;
        bool runs_at_the_stop = true;  // the command itself, not only what it left
    };
    const std::vector<stop_case> cases{
        {"sleep $S; echo late", "a slow command"},
        {"sleep $S & sleep $S & wait", "children in the background"},
        {"trap '' TERM; sleep $S", "deaf to SIGTERM"},
        {"sleep $S; echo late",
         "a slow command, between rounds",
         {QStringLiteral("--every"), QStringLiteral("60")}},
        // The commands have groups of their own, out of reach of the terminal's signals: the watcher ends
        // them.
        {"sleep $S; echo late", "SIGHUP, as the terminal closes", {QStringLiteral("--once")}, SIGHUP},
        {"sleep $S; echo late", "SIGINT, as from Ctrl-C", {QStringLiteral("--once")}, SIGINT},
        {"setsid sleep $S & wait", "a child in a session of its own"},
        // Its command has ended; what it left is the watcher's to end.
        {"setsid sleep $S & exit 0",
         "a child left in a session of its own",
         {QStringLiteral("--every"), QStringLiteral("60")},
         SIGTERM,
         false},
    };
    // Keeps the cores busy until the test ends, so the time limit is measured on a loaded machine.
    const test_support::busy_cores load;
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.why);
        test_support::temp_dir folder;
        const std::string started = folder.path("started"), marker = unique_sleep();
        // The command first creates a file, which tells the test that the shell is running before
        // any signal is sent.
        std::string command = "touch '" + started + "'; " + c.command;
        // Replaces every "$S", as one case has two. The marker holds no "$S" itself, so the loop
        // comes to an end.
        for (size_t at; (at = command.find("$S")) != std::string::npos;) command.replace(at, 2, marker);
        day_service service;
        service.sessions = {session("s1", "C", 5)};
        QProcess watcher;
        watcher.setProcessEnvironment(watch_program::pointed_at(service.local));
        watcher.start(QStringLiteral(WATCH_BINARY),
                      c.mode + QStringList{QStringLiteral("--no-notify"), QStringLiteral("--date"),
                                           QStringLiteral("18-12-2026"), QStringLiteral("--exec"),
                                           QString::fromStdString(command), QStringLiteral("110001")});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(started));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sleeps are under way
        ASSERT_GT(processes_with(marker), 0);
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pid_t(watcher.processId()), c.signal_number);
        ASSERT_TRUE(watcher.waitForFinished(5000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - signalled);
        std::cout << "[ figures  ] " << c.mode.join(u' ').toStdString() << " --exec (" << c.why
                  << "): stopped in " << took.count() << " ms\n";
        EXPECT_LT(took, test_support::promised_stop);
        // The marker is in the watcher's own --exec argument too, so zero means that the watcher
        // as well as the sleeps has gone.
        EXPECT_EQ(processes_with(marker), 0);
        EXPECT_EQ(watcher.exitCode(), 0);
        const std::string err = watcher.readAllStandardError().toStdString();
        // The line about a command ended by the stop must be there if the command still ran and
        // must be missing if it had ended by itself. What it left behind is cleaned up without a
        // word.
        EXPECT_EQ(err.find(": ended, as the watch stopped\n") != std::string::npos, c.runs_at_the_stop)
            << err;
        // One round even with --every 60: the stop falls into the pause before the second, and the
        // totals are still written on the way out.
        EXPECT_NE(err.find("jabtrack-watch: 1 round, 1 request, 1 match\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("late"), std::string::npos) << err;
    }
}

TEST(watch_exec, sigterm_while_99000_openings_are_told_ends_the_watch_within_half_a_second_beside_a_load) {
    // As many openings as a round keeps, each a command to run (the queue takes a thousand): the signal comes
    // while their lines are written.
    std::string body = R"({"sessions":[)";
    // Each session has its own id, centre and name, so no two can be taken for one, and each has a
    // dose, so all of them are openings.
    for (int i = 0; i < 99'000; ++i)
        body +=
            (i ? "," : "") + std::string(R"({"session_id":"s)") + std::to_string(i) + R"(","center_id":)" +
            std::to_string(i) + R"(,"name":"C)" + std::to_string(i) +
            R"(","pincode":110001,"date":"18-12-2026","available_capacity":1,)"
            R"("available_capacity_dose1":1,"available_capacity_dose2":0,"min_age_limit":18,"vaccine":"V"})";
    body += "]}";
    // Declared after `body`, so it is destroyed before it. The handler refers to `body` and must
    // not outlive it.
    test_support::local_service local;
    local.server.routes().Get(search::sessions_path,
                              [&](const httplib::Request&, httplib::Response& response) {
                                  response.set_content(body, "application/json");
                              });
    local.server.start();
    const std::string marker = unique_sleep();
    const test_support::busy_cores load;
    QProcessEnvironment environment = watch_program::pointed_at(local);
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QStringLiteral("off"));
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.start(QStringLiteral(WATCH_BINARY),
                  {QStringLiteral("--every"), QStringLiteral("60"), QStringLiteral("--no-notify"),
                   QStringLiteral("--date"), QStringLiteral("18-12-2026"), QStringLiteral("--exec"),
                   QString::fromStdString("sleep " + marker), QStringLiteral("110001")});
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads until 2000 lines have come, which leaves most of the 99,000 still to be written when
    // the signal is sent. A watcher that ends early or gives nothing for a minute also leaves the
    // loop, and the check that follows then fails.
    while (std::count(out.begin(), out.end(), '\n') < 2000 && std::chrono::steady_clock::now() < until &&
           watcher.state() != QProcess::NotRunning) {
        // There is no event loop here, so QProcess takes in output during such calls. Unless it is
        // read, the pipe fills up and the watcher stands still in its writing.
        watcher.waitForReadyRead(20);
        out += watcher.readAllStandardOutput().toStdString();
    }
    ASSERT_GE(std::count(out.begin(), out.end(), '\n'), 2000);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid_t(watcher.processId()), SIGTERM);
    ASSERT_TRUE(watcher.waitForFinished(10'000));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::cout << "[ figures  ] stopped in " << took.count() << " ms\n";
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizers' build takes longer than the half second to end (0.9 to 1.7 s seen): there only the
    // stop is checked.
    EXPECT_LT(took, test_support::promised_stop);
#endif
    EXPECT_EQ(watcher.exitCode(), 0);
    EXPECT_EQ(processes_with(marker), 0);
    // After a failed check the commands left over would sleep on beside the next tests.
    for (const pid_t pid : pids_with(marker)) ::kill(pid, SIGKILL);
}

TEST(watch_exec, a_second_signal_ends_the_watcher_at_once_and_its_commands_with_it) {
    // `processes` is the least number to wait for before the signals. The last case needs its
    // thousand children under way, or it would measure an easier stop.
    struct second_signal_case {
        std::string command;  // $S is the marked sleep
        std::string why;
        QStringList mode{QStringLiteral("--once")};
        int processes = 1;  // how many run before the signals come
    };
    // Each deaf to SIGTERM, so that only the second signal's SIGKILL ends it.
    const std::vector<second_signal_case> cases{
        {"trap '' TERM; sleep $S", "the command itself"},
        {"setsid sh -c \"trap '' TERM; sleep $S\" & wait", "a child in a session of its own, waited for"},
        {"(setsid sh -c \"trap '' TERM; sleep $S\" &); sleep $S",
         "a grandchild its shell no longer leads to"},
        {"setsid sh -c \"trap '' TERM; sleep $S\" & exit 0",
         "a child left in a session of its own, its command ended",
         {QStringLiteral("--every"), QStringLiteral("60")}},
        {"for i in $(seq 1000); do setsid sh -c \"trap '' TERM; exec sleep $S$i\" & done; wait",
         "a thousand children in sessions of their own",
         {QStringLiteral("--once")},
         1000},
    };
    // At once, as the user is promised, however many there are: with every core busy, within the half
    // second that a first signal may take.
    const test_support::busy_cores load;
    for (const second_signal_case& c : cases) {
        SCOPED_TRACE(c.why);
        test_support::temp_dir folder;
        const std::string started = folder.path("started"), marker = unique_sleep();
        std::string command = "touch '" + started + "'; " + c.command;
        for (size_t at; (at = command.find("$S")) != std::string::npos;) command.replace(at, 2, marker);
        day_service service;
        service.sessions = {session("s1", "C", 5)};
        QProcess watcher;
        watcher.setProcessEnvironment(watch_program::pointed_at(service.local));
        watcher.start(QStringLiteral(WATCH_BINARY),
                      c.mode + QStringList{QStringLiteral("--no-notify"), QStringLiteral("--date"),
                                           QStringLiteral("18-12-2026"), QStringLiteral("--exec"),
                                           QString::fromStdString(command), QStringLiteral("110001")});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(started));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Shares its deadline with the wait above, so both together take 20 s at most. The
        // children of the last case carry the marker with a number after it ("sleep $S$i"), which
        // a search for the marker finds too.
        while (processes_with(marker) < c.processes && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // At least that many and not exactly: the shells and the watcher hold the marker in their
        // arguments as well and are counted.
        ASSERT_GE(processes_with(marker), c.processes);
        // The impatient user: the second comes before the first has ended anything (and apart from it, or
        // the system would take the two for one).
        ::kill(pid_t(watcher.processId()), SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Timed from the second signal, as the first one starts the ordinary stop, which these
        // commands ignore.
        const auto second = std::chrono::steady_clock::now();
        ::kill(pid_t(watcher.processId()), SIGINT);
        ASSERT_TRUE(watcher.waitForFinished(5000));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - second);
        std::cout << "[ figures  ] " << c.why << ": ended " << took.count()
                  << " ms after the second signal\n";
        EXPECT_LT(took, test_support::promised_stop);
        EXPECT_EQ(watcher.exitStatus(), QProcess::CrashExit);  // ended by the signal itself, as a second does
        // The watcher can be gone a moment before the system has cleared away the processes killed
        // with it, so these get up to a second to disappear.
        const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (processes_with(marker) > 0 && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(processes_with(marker), 0);
        // What the watcher did not end is ended here, so that no case leaves it to the next.
        for (const pid_t pid : pids_with(marker)) ::kill(pid, SIGKILL);
    }
}

// A session as the watcher hands it on, at centre `centre`.
watch::session_row row_at(const std::string& centre) {
    watch::session_row row;
    row.pincode = "110001";
    row.date = "18-12-2026";
    row.centre = centre;
    // A row carries some values twice, as a value and as a text, and the pairs are kept equal
    // here. The total of 5 fits the doses: 5 of the first and 0 of the second.
    row.min_age = row.min_age_text = "45";
    row.vaccine = "COVAXIN";
    row.dose1 = row.dose1_text = row.total = "5";
    row.dose2 = row.dose2_text = "0";
    row.session_id = "s1";
    return row;
}

TEST(watch_exec, the_queue_holds_a_thousand_commands_and_says_once_a_round_how_many_it_left_out) {
    test_support::temp_dir folder;
    const std::string started = folder.path("started");
    std::ostringstream err;
    watch_test::test_clock clock;
    watch::status_report lines(err, clock, inputs::resolve_IST());
    {
        // One command at a time, the first of which holds on: the rest queue up.
        watch::command_runner commands({"touch '" + started + "'; sleep " + unique_sleep()}, lines,
                                       std::chrono::seconds(60), 1);
        commands.run(row_at("C"), "new");
        // Waits until the first command really runs. From then on it holds the one running place,
        // not a place in the queue, so the numbers below come out exact.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(started));
        // 1204 commands for a queue of 1000: 204 are left out. The first say_dropped() tells that
        // number and starts the count again, so the second has nothing to say.
        for (int i = 0; i < 1204; ++i) commands.run(row_at("C"), "new");
        commands.say_dropped();
        commands.say_dropped();  // nothing more was left out
        // The queue is still full, as the running command hasn't ended, so this one is left out as
        // well and makes a count of one.
        commands.run(row_at("C"), "new");
        commands.say_dropped();
    }
    // Read after the block has ended, because the runner writes its last lines as it is destroyed:
    // how the running command ended, and how many still waited.
    const std::string said = err.str();
    // Cut at the first line about a command's own end, which leaves just what was said while the
    // runner lived. The two lines must follow each other with nothing between them.
    EXPECT_EQ(said.substr(0, said.find("10:00:00 jabtrack-watch: --exec")),
              "10:00:00 jabtrack-watch: 204 commands not run: the queue was full\n"
              "10:00:00 jabtrack-watch: 1 command not run: the queue was full\n");
    EXPECT_NE(said.find("10:00:00 jabtrack-watch: 1000 commands not run, as the watch stopped\n"),
              std::string::npos)
        << said;
}

// Counts what is written to it, and the most written at once.
class counting_stream : public std::streambuf {
  public:
    // `largest` is the point of the class: a runner that collected a command's whole output before
    // passing it on would show as one huge write.
    size_t total = 0, largest = 0;

  protected:
    // Returning n tells the stream that everything was taken, so it never goes into a failed
    // state. The characters themselves are not looked at, which lets overflow() pass a null
    // pointer.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        total += size_t(n);
        largest = std::max(largest, size_t(n));
        return n;
    }
    // The class sets up no buffer, so a character written by itself ends up here and counts as a
    // write of one.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) xsputn(nullptr, 1);
        return c;
    }
};

TEST(watch_exec, a_command_that_writes_without_end_is_passed_on_a_little_at_a_time) {
    counting_stream counted;
    std::ostream err(&counted);
    watch_test::test_clock clock;
    watch::status_report lines(err, clock, inputs::resolve_IST());
    {
        watch::command_runner commands({"head -c 30000000 /dev/zero"}, lines);
        commands.run(row_at("C"), "new");
        // Never set, so wait() can return just because the commands have ended and not because of
        // a stop.
        const std::atomic<bool> no_stop{false};
        commands.wait(no_stop);
    }
    // Exactly the command's bytes: nothing lost, and no line added about a command that ended
    // well.
    EXPECT_EQ(counted.total, 30'000'000u);
    // No single write above 64 KiB, so the runner's memory needn't grow with what a command
    // prints.
    EXPECT_LE(counted.largest, 64u * 1024);
}

// The length of text in characters (code points of UTF-8).
size_t characters(const std::string& text) {
    // Bytes of the form 10xxxxxx continue a character in UTF-8, and the mask leaves 0x80 for just
    // these. The others each begin a character, so the three bytes e0 a4 85 count as one.
    return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(watch_exec, a_huge_centre_name_still_runs_the_command_with_bounded_values_and_one_short_line) {
    struct name_case {
        std::string centre;
        std::string why;
        size_t value_bytes;  // of JABTRACK_CENTRE
    };
    std::string devanagari;
    for (int i = 0; i < 100'000; ++i) devanagari += "\xe0\xa4\x85";  // U+0905, three bytes
    // The limit is 1000 bytes. With three bytes a character 333 fit, which is 999 bytes, and the
    // 334th would be split, so it is left out whole.
    const std::vector<name_case> cases{
        {std::string(300'000, 'N'), "ASCII", 1000},
        {devanagari, "three bytes a character: cut before the one that would not fit whole", 999},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.why);
        test_support::temp_dir folder;
        day_service service;
        service.sessions = {session("s1", c.centre, 5)};
        // The "exit 3" makes the runner write its line about the command, which would name the
        // whole centre if it weren't cut.
        const exec_run run =
            watch_once(service, {"110001", "--exec", recording_command(folder.path("")) + "; exit 3"});
        const std::vector<recorded> found = records(folder.path(""));
        ASSERT_EQ(found.size(), 1u) << run.command_err.str().substr(0, 300);
        const std::string value = found[0].environment.at("JABTRACK_CENTRE");
        EXPECT_EQ(value.size(), c.value_bytes);
        EXPECT_EQ(value, c.centre.substr(0, c.value_bytes));
        // Stdin still holds the whole session.
        EXPECT_EQ(json::parse(found[0].input).at("centre"), c.centre);
        const std::string line = run.command_err.str();
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line.substr(0, 300);
        // Measured in characters and without the newline. Counted in bytes, the Devanagari name
        // would make a line of the same width look longer.
        EXPECT_LE(characters(line.substr(0, line.size() - 1)), 200u) << line.substr(0, 300);
        EXPECT_NE(line.find("exited with status 3\n"), std::string::npos) << line.substr(0, 300);
        // Together with the check before it: the line keeps its beginning and its reason at the
        // end, so what was shortened lies between them.
        EXPECT_EQ(line.rfind("10:00:00 jabtrack-watch: --exec \"cat > ", 0), 0u) << line.substr(0, 300);
    }
}

TEST(watch_exec, a_process_a_command_left_in_a_session_of_its_own_ends_with_the_watcher) {
    struct left_case {
        std::string command, why;
    };
    // In both cases the sleep's parent has ended and the sleep has a session of its own, so
    // neither the process group nor the parent leads to it any more. In the second the command
    // itself runs on for 0.2 s after that.
    const std::vector<left_case> cases{
        {"setsid sleep $S & exit 0", "left by the shell"},
        {"(setsid sleep $S &); sleep 0.2", "left by a subshell, the command still running"},
    };
    for (const left_case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string marker = unique_sleep();
        std::string command = c.command;
        command.replace(command.find("$S"), 2, marker);
        day_service service;
        service.sessions = {session("s1", "C", 5)};
        const watch_program::finished run = watch_program::run_watcher(
            {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("--date"),
             QStringLiteral("18-12-2026"), QStringLiteral("--exec"), QString::fromStdString(command),
             QStringLiteral("110001")},
            watch_program::pointed_at(service.local));
        // Status 0, as a session matched: ending what the command left behind is no error.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(processes_with(marker), 0);
    }
}

// The CPU time, user and system, that process `pid` has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field of /proc/PID/stat is the program's name in brackets, which may itself hold
    // spaces and brackets. The fields are therefore split from after the last ")", skipping it and
    // the space that follows.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    // From the state (the third field) on: utime and stime are the 14th and 15th.
    const double ticks = std::stod(field.at(11)) + std::stod(field.at(12));
    // The times are counted in clock ticks, whose number per second the system tells. With 100 a
    // second, 250 ticks are 2500 ms.
    return std::chrono::milliseconds(std::lround(ticks * 1000 / double(::sysconf(_SC_CLK_TCK))));
}

// Waits until `count` files in `folder` start with `prefix`; true if they came within 20 s.
bool files_came(const std::string& folder, const std::string& prefix, size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (files_starting(folder, prefix).size() < count)
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

TEST(watch_exec, commands_whose_shells_ended_with_children_left_cost_the_watcher_next_to_no_cpu) {
    test_support::temp_dir folder;
    const std::string marker = unique_sleep();
    day_service service;
    // Four, as that is how many commands run at once, so every running place is taken by a command
    // whose shell has gone.
    for (int i = 0; i < 4; ++i) service.sessions.push_back(session("id" + std::to_string(i), "C", 5));
    QProcess watcher;
    watcher.setProcessEnvironment(watch_program::pointed_at(service.local));
    watcher.start(
        QStringLiteral(WATCH_BINARY),
        {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("--date"),
         QStringLiteral("18-12-2026"), QStringLiteral("--exec"),
         QString::fromStdString("touch '" + folder.path("") + "/started.'$$; sleep " + marker + " & exit 0"),
         QStringLiteral("110001")});
    // Four commands at once, each of whose shells has ended, and whose sleeps run on.
    ASSERT_TRUE(files_came(folder.path(""), "started.", 4));
    // Lets the start settle, so that its cost stays out of the measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t pid = pid_t(watcher.processId());
    const auto before = cpu_time(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto used = cpu_time(pid) - before;
    std::cout << "[ figures  ] 4 commands' children left running: the watcher used " << used.count()
              << " ms of CPU in 10 s\n";
    // A watcher that kept asking in a tight loop whether the children had ended would use close to
    // the full 10 s of one core. The limit allows a tenth of that.
    EXPECT_LT(used, std::chrono::seconds(1));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(watcher.waitForFinished(5000));
    EXPECT_EQ(processes_with(marker), 0);
}

// The real watcher with its stderr a pipe that nobody reads, and its stdout /dev/null.
struct watcher_unread {
    // -1 as long as no process runs: before the start, after a failed one, and once the process
    // has been waited for. A test must check it before it sends a signal, as kill() with -1 goes
    // to every process it may reach.
    pid_t pid = -1;
    int unread = -1;

    watcher_unread(const QStringList& args, const QProcessEnvironment& environment) {
        int ends[2];
        // Both ends close by themselves in the new program. The copy made as its descriptor 2
        // doesn't carry that flag, so the watcher has the pipe as its stderr and nothing else of
        // it.
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        // Kept open and never read. If it were closed, a write would fail at once instead of
        // blocking, and the test would check something else.
        unread = ends[0];
        std::vector<std::string> texts{WATCH_BINARY};
        for (const QString& arg : args) texts.push_back(arg.toStdString());
        std::vector<std::string> variables;
        for (const QString& variable : environment.toStringList())
            variables.push_back(variable.toStdString());
        // The pointers are taken after both vectors of texts are complete, since adding to a
        // vector can move its strings. The texts must live until posix_spawn returns. Both lists
        // end with a null pointer, as the call requires.
        std::vector<char*> argv, envp;
        for (std::string& text : texts) argv.push_back(text.data());
        for (std::string& variable : variables) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number instead of setting pid to something telling, so pid
        // is put back to -1 on a failure.
        if (::posix_spawn(&pid, WATCH_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    // Kills and collects a watcher that still runs, so a failed test leaves neither a process nor
    // a zombie. The call with a limit of zero looks once without waiting.
    ~watcher_unread() {
        if (pid > 0 && !ended(std::chrono::milliseconds(0))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (unread >= 0) ::close(unread);
    }
    // Whether it has ended within `limit`.
    bool ended(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Collecting the process frees its id for others. Setting pid to -1 keeps the
            // destructor from killing a stranger.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // As waitpid gives it, to be read with WIFEXITED and WEXITSTATUS. It means something once
    // ended() has returned true.
    int status = -1;
};

TEST(watch_exec, a_stop_waits_for_no_stderr_that_nobody_reads) {
    const test_support::busy_cores load;
    for (const QStringList& mode : {QStringList{QStringLiteral("--once")},
                                    QStringList{QStringLiteral("--every"), QStringLiteral("60")}}) {
        SCOPED_TRACE(mode.join(u' ').toStdString());
        test_support::temp_dir folder;
        const std::string started = folder.path("started"), marker = unique_sleep();
        day_service service;
        service.sessions = {session("s1", "C", 5)};
        // Far more output than the pipe holds: the watcher's stderr is full long before the stop.
        watcher_unread watcher(
            mode + QStringList{QStringLiteral("--no-notify"), QStringLiteral("--date"),
                               QStringLiteral("18-12-2026"), QStringLiteral("--exec"),
                               QString::fromStdString("touch '" + started + "'; sleep " + marker +
                                                      " & head -c 1000000 /dev/zero; wait"),
                               QStringLiteral("110001")},
            watch_program::pointed_at(service.local));
        // Without this check a failed start would pass -1 on to kill() below.
        ASSERT_GT(watcher.pid, 0);
        ASSERT_TRUE(files_came(folder.path(""), "started", 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe fills
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(watcher.pid, SIGTERM);
        // Allows 5 s, far more than promised, so that a slow stop is reported with its time and
        // one that hangs is told apart from it.
        const bool ended = watcher.ended(std::chrono::seconds(5));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - signalled);
        ASSERT_TRUE(ended) << "still running 5 s after SIGTERM";
        std::cout << "[ figures  ] " << mode.join(u' ').toStdString() << ", stderr unread: stopped in "
                  << took.count() << " ms\n";
        EXPECT_LT(took, test_support::promised_stop);
        // It must have left by itself with status 0. Being killed by the signal would also end it
        // quickly, but without ending its commands.
        EXPECT_TRUE(WIFEXITED(watcher.status) && WEXITSTATUS(watcher.status) == 0) << watcher.status;
        EXPECT_EQ(processes_with(marker), 0);
    }
}

TEST(watch_exec, sigterm_ends_the_commands_of_every_profile_within_half_a_second_beside_a_load) {
    // Four profiles, each with a command deaf to SIGTERM: one grace after another would take four times a
    // stop's. How long each way takes is bench/stop_times' figure.
    test_support::temp_dir config, folder;
    QDir(config.dir.path()).mkpath(QStringLiteral("jabtrack"));
    const std::string marker = unique_sleep();
    std::string ini;
    // Writes the sections [watch.a] to [watch.d], which watch the same pincode, so the single
    // session opens for each of the four. The files started.a to started.d tell the profiles
    // apart, while one marker covers all their sleeps.
    for (const char* name : {"a", "b", "c", "d"})
        ini += std::string("[watch.") + name + "]\npincodes=110001\nexec=\"touch '" +
               folder.path("started.") + name + "'; trap '' TERM; sleep " + marker + "\"\n";
    config.write("jabtrack/jabtrack.ini", ini);
    day_service service;
    service.sessions = {session("s1", "C", 5)};
    QProcessEnvironment environment = watch_program::pointed_at(service.local);
    // Points the program at the settings just written, so the profiles come from the test and not
    // from the user's own file. No place is given on the command line.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.dir.path());
    const test_support::busy_cores load;
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.start(QStringLiteral(WATCH_BINARY), {QStringLiteral("--once"), QStringLiteral("--no-notify"),
                                                 QStringLiteral("--date"), QStringLiteral("18-12-2026")});
    // The signal has to wait until all four commands run, or the stop would have fewer of them to
    // end.
    ASSERT_TRUE(files_came(folder.path(""), "started.", 4)) << watcher.readAllStandardError().toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid_t(watcher.processId()), SIGTERM);
    ASSERT_TRUE(watcher.waitForFinished(5000));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::cout << "[ figures  ] 4 profiles, each with a command deaf to SIGTERM: stopped in " << took.count()
              << " ms\n";
    // The same limit as for a single command, which holds only if the four are given their time to
    // end together.
    EXPECT_LT(took, test_support::promised_stop);
    EXPECT_EQ(watcher.exitCode(), 0);
    EXPECT_EQ(processes_with(marker), 0);
}

}  // namespace
