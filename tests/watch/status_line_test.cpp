// Where the watch stands, as its stderr says it: on a terminal of the test's own (a pseudo-terminal), and on
// a pipe with a clock of the test's own.
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/standin_routes.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/status_report.hpp"
#include "watch/watch_options.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QRegularExpression>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The real watcher with its stdout and stderr on one pseudo-terminal, as in a terminal window: it gets
// SIGINT once `enough` holds of what it wrote (or at `limit`), and all it wrote is returned.
std::string watch_on_a_terminal(const QStringList& args, const QProcessEnvironment& environment,
                                const std::function<bool(const std::string&)>& enough,
                                std::chrono::milliseconds limit = 30s) {
    // Everything the child needs is made before the fork: after it, only exec.
    std::vector<std::string> strings{WATCH_BINARY};
    // The strings go into one vector, arguments first and environment after, and pointers to them
    // are taken once nothing more is added. A later push_back could reallocate the vector and
    // leave those pointers dangling.
    for (const QString& arg : args) strings.push_back(arg.toStdString());
    // Counts the program's path as well, so index 0 becomes argv[0] and the first environment
    // entry falls at this index.
    const size_t argument_count = strings.size();
    for (const QString& variable : environment.toStringList()) strings.push_back(variable.toStdString());
    std::vector<char*> argv, envp;
    for (size_t i = 0; i < strings.size(); ++i)
        (i < argument_count ? argv : envp).push_back(strings[i].data());
    // execve finds the end of both arrays by a null pointer, not by a length.
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    termios raw{};
    cfmakeraw(&raw);  // no "\n" made "\r\n": the test sees the bytes as written
    // The width matters here: a status line is cut to fit its terminal, and 200 columns leave room
    // for the whole of it, which the checks on its wording need.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 200;
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, &raw, &size);
    // In the child, forkpty has already made the pseudo-terminal its stdin, stdout and stderr, so
    // exec is all that remains.
    if (child == 0) {
        execve(argv[0], argv.data(), envp.data());
        // Reached if execve fails. _exit skips the exit handlers and stdio buffers copied from the
        // test process, and 127 makes the exit status check below fail.
        _exit(127);
    }
    if (child < 0) {
        ADD_FAILURE() << "forkpty failed";
        return {};
    }
    std::string written;
    bool signalled = false;
    // Passing the limit isn't a failure in itself: it sends the same SIGINT as `enough` does, and
    // the caller's checks on the returned text show what didn't come.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before each poll until the signal is sent, and sent once. Reading goes on
        // afterwards, so what the watcher writes while stopping, its summary among it, is in the
        // result.
        if (!signalled && (enough(written) || std::chrono::steady_clock::now() > until)) {
            ::kill(child, SIGINT);
            signalled = true;
        }
        pollfd ready{terminal, POLLIN, 0};
        // The 50 ms timeout brings the loop back to the deadline even when the watcher writes
        // nothing. An interrupted poll returns -1 and simply goes round again.
        if (::poll(&ready, 1, 50) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(terminal, chunk, sizeof chunk);
        if (got <= 0) break;  // EIO once the watcher has ended and closed its side
        written.append(chunk, size_t(got));
    }
    ::close(terminal);
    // The child is reaped after its output has been read to the end. A normal exit with 0 is
    // required, so a watcher killed by SIGINT instead of handling it fails here.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << written;
    return written;
}

size_t count_of(const std::string& text, const std::string& part) {
    // The search resumes one character after each find, so overlapping occurrences count too: "aa"
    // is found twice in "aaa".
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The lines as the terminal shows them: what follows the last erase of each line, without the bell.
std::vector<std::string> shown_lines(const std::string& written) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Text after the last newline is not returned, so a status line still standing there is no
    // entry of the result.
    for (size_t end = written.find('\n'); end != std::string::npos; end = written.find('\n', start)) {
        std::string line = written.substr(start, end - start);
        // The erase is four bytes: carriage return, escape, "[" and "K". From "last round
        // ...\r\x1b[K10:00:00 x" the part "10:00:00 x" is kept; rfind picks the last erase when a
        // line was rewritten several times.
        const size_t erased = line.rfind("\r\x1b[K");
        if (erased != std::string::npos) line.erase(0, erased + 4);
        // A bell at the start of a line would keep the tests that look at its first characters
        // from matching.
        line.erase(std::remove(line.begin(), line.end(), '\a'), line.end());
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Runs the real program twice, with the status line and with --quiet. Both the raw bytes and the
// lines left after the erases are checked: the former show that a status line stood and was
// replaced, the latter that no trace of it is left in other lines.
TEST(status_line, on_a_terminal_one_line_is_rewritten_in_place_and_cleared_before_every_other_line) {
    struct terminal_case {
        QStringList extra;
        bool status;
    };
    const std::vector<terminal_case> cases{{{}, true}, {{QStringLiteral("--quiet")}, false}};
    for (const terminal_case& c : cases) {
        SCOPED_TRACE(c.extra.join(u' ').toStdString());
        test_support::local_service local;  // the opening script from its start
        test_support::add_standin_routes(local.server.routes(), {});
        local.server.start();
        // The stand-in's opening pincode: nothing at the first round, then a centre opens each round.
        const std::string written = watch_on_a_terminal(
            c.extra +
                QStringList{QStringLiteral("--every"), QStringLiteral("1"), QStringLiteral("--no-notify"),
                            QStringLiteral("--date"), QStringLiteral("18-12-2026"), QStringLiteral("--exec"),
                            QStringLiteral("echo ran for \"$JABTRACK_CENTRE\""), QStringLiteral("700001")},
            watch_program::pointed_at(local), [&](const std::string& so_far) {
                // The newline in the searched text makes sure the command's whole line has been
                // read. Without --quiet the run goes on until the latest status line comes after
                // the latest command output, so the stop happens with a status line standing that
                // has to be cleared.
                return count_of(so_far, "ran for Opening Hours Clinic\n") > 0 &&
                       (!c.status || so_far.rfind("last round ") > so_far.rfind("ran for Opening"));
            });
        const std::vector<std::string> lines = shown_lines(written);
        // The time at the start marks the watcher's own stderr lines. The stdout listing, which
        // starts with "Time ", and the command's output share the terminal but carry no such
        // stamp.
        const QRegularExpression own_line(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
        size_t sessions = 0;
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            EXPECT_EQ(line.find("last round "), std::string::npos);  // never mixed into another line
            const bool ours = own_line.match(QString::fromStdString(line)).hasMatch();
            EXPECT_TRUE(ours || line.rfind("Time ", 0) == 0 || line.rfind("ran for ", 0) == 0);
            // The comparison adds 1 for a line that has the pincode column and 0 otherwise.
            sessions += line.find(" + 700001 ") != std::string::npos;
        }
        EXPECT_GE(sessions, 2u) << written;
        // The summary with the number of rounds has to be the last full line, after the status
        // line was cleared for good.
        EXPECT_TRUE(lines.back().find(" jabtrack-watch: ") != std::string::npos &&
                    lines.back().find(" rounds, ") != std::string::npos)
            << written;
        EXPECT_EQ(written.back(), '\n');  // the status line is gone at the end
        if (!c.status) {
            // Quiet means no escape sequence at all, not merely no status text.
            EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
            EXPECT_EQ(written.find("last round "), std::string::npos) << written;
            continue;
        }
        // The status line was there before the sessions' lines and the command's output, and each took
        // its place.
        EXPECT_GE(count_of(written, "last round "), 3u) << written;
        for (const char* after : {" + 700001 ", "ran for "}) {
            // Looks at the raw text between the previous newline and the first occurrence. If a
            // "last round " is in there, the status line stood on that very row and was
            // overwritten by this line.
            const size_t at = written.find(after);
            ASSERT_NE(at, std::string::npos);
            // With no newline before it, rfind gives npos, and adding 1 wraps to 0, the start of
            // the text.
            const size_t line_start = written.rfind('\n', at) + 1;
            EXPECT_NE(written.substr(line_start, at - line_start).find("last round "), std::string::npos)
                << after << " in " << written;
        }
        const QRegularExpression status(QStringLiteral(
            "last round \\d\\d:\\d\\d:\\d\\d: 1 request, 0 failed, \\d open now; next \\d\\d:\\d\\d:\\d\\d"));
        EXPECT_TRUE(status.match(QString::fromStdString(written)).hasMatch()) << written;
    }
}

// A session of 110001 on 18-12-2026 with doses, and one the listing can't read.
constexpr const char* one_open_and_one_unreadable =
    R"({"sessions":[{"name":"PHC Narela","pincode":110001,"date":"18-12-2026","min_age_limit":18,)"
    R"("vaccine":"COVAXIN","available_capacity":5,"available_capacity_dose1":3,"available_capacity_dose2":2},)"
    R"({"name":"B"}]})";

// A day's search that answers as `status` says for the n-th request (from 1) of a pincode: 200 with the
// session above, or that status.
struct scripted_service {
    test_support::local_service local;
    std::mutex mutex;
    std::map<std::string, int> asked;
    // Has to be set before the first request arrives: the server already runs when the constructor
    // returns, and calling an empty std::function throws.
    std::function<int(const std::string& pincode, int n)> status;

    scripted_service() {
        local.server.routes().Get(search::sessions_path, [this](const httplib::Request& request,
                                                                httplib::Response& response) {
            // The handler runs on the server's threads, so the counts and the call of `status` are
            // kept under one lock.
            std::lock_guard lock(mutex);
            const std::string pincode = request.get_param_value("pincode");
            // A pincode not seen before starts at 0 in the map, so its first request gets n = 1.
            // Pincodes are counted apart, and requests answered with a failure count as well.
            response.status = status(pincode, ++asked[pincode]);
            response.set_content(response.status == 200 ? one_open_and_one_unreadable : "<html>busy</html>",
                                 response.status == 200 ? "application/json" : "text/html");
        });
        local.server.start();
    }
};

// The watcher on a clock of the test's own (10:00:00 in IST at the start) with stderr a pipe, or a
// terminal of 200 columns, without the plan it says at start; stopped at the wait after its `sleeps`-th
// round.
std::string watch_on_a_pipe(scripted_service& service, const std::vector<std::string>& args, int sleeps,
                            bool terminal = false) {
    // The watch, the pacing of the endpoint and the report share this one clock, which is why the
    // tests can expect exact times and get through hours of watching without waiting for them.
    watch_test::test_clock clock;
    clock.stop_after_sleeps = sleeps;
    std::ostringstream out, err;
    const net::service_endpoint endpoint = clock.paced(service.local.endpoint());
    const watch::watch_options options = watch::parse_options(args);
    watch::watch_world world{
        [&](const search::service_query& query) { return search::request_service(query, endpoint); },
        clock,
        inputs::resolve_IST(),
        nullptr,
        clock.stop_flag,
        out,
        err};
    // Stays empty for a pipe, which leaves world.report null. With a terminal it has to outlive
    // run_watch, since the world holds a pointer to it.
    std::optional<watch::status_report> report;
    if (terminal) {
        report.emplace(err, clock, world.IST, true, options.quiet, [] { return size_t(200); });
        world.report = &*report;
    }
    watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world);
    // Ended before err is read, because a report that ends with a status line standing still
    // writes the erase.
    report.reset();
    return watch_program::without_plan_line(err.str());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A last line without a newline is kept, and empty text gives no lines. Escape sequences stay
    // in, unlike in shown_lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares the whole stderr, line by line, so an extra or repeated line fails as much as a missing
// one. The last stamp is one wait after the last round, since the clock moves on through the wait
// at which the watch is stopped.
TEST(status_lines, each_begins_with_its_time_and_the_first_answer_after_failed_rounds_says_so_once) {
    struct script_case {
        std::string what;
        std::vector<std::string> places;
        std::function<int(const std::string&, int)> status;
        int sleeps;
        std::vector<std::string> err;
    };
    // Comes from the second session of the scripted answer, which has just a name. It is expected
    // at each answered round, while the readable session stays one match however often it is seen.
    const std::string left_out = "110001 18-12-2026: 1 session left out (a session has no \"min_age_limit\")";
    const std::string failed = "110001 18-12-2026: the service answered with status 503";
    // In the first case requests 2 to 5 fail, at 10:01, 10:03, 10:07 and 10:15: the waits after
    // them are 2, 4, 8 and then 15 minutes, not 16. The answer at 10:30 brings the wait back to
    // one minute. In the last case 110001 is answered in both rounds, so the failures of 110002
    // neither lengthen the wait nor lead to an "answers again" line.
    const std::vector<script_case> cases{
        {"answered, four rounds fail (each waiting twice as long), answered twice",
         {"110001"},
         [](const std::string&, int n) { return n >= 2 && n <= 5 ? 503 : 200; },
         7,
         {"10:00:00 jabtrack-watch: " + left_out, "10:01:00 jabtrack-watch: " + failed,
          "10:03:00 jabtrack-watch: " + failed, "10:07:00 jabtrack-watch: " + failed,
          "10:15:00 jabtrack-watch: " + failed, "10:30:00 jabtrack-watch: " + left_out,
          "10:30:00 jabtrack-watch: the service answers again after 4 failed rounds (since 10:01:00)",
          "10:31:00 jabtrack-watch: " + left_out, "10:32:00 jabtrack-watch: 7 rounds, 7 requests, 1 match"}},
        {"a first round that failed",
         {"110001"},
         [](const std::string&, int n) { return n == 1 ? 503 : 200; },
         2,
         {"10:00:00 jabtrack-watch: " + failed, "10:02:00 jabtrack-watch: " + left_out,
          "10:02:00 jabtrack-watch: the service answers after 1 failed round (since 10:00:00)",
          "10:03:00 jabtrack-watch: 2 rounds, 2 requests, 1 match"}},
        {"one place of two failing is no failed round",
         {"110001", "110002"},
         [](const std::string& pincode, int) { return pincode == "110002" ? 503 : 200; },
         2,
         {"10:00:00 jabtrack-watch: " + left_out,
          "10:00:03 jabtrack-watch: 110002 18-12-2026: the service answered with status 503",
          "10:01:00 jabtrack-watch: " + left_out,
          "10:01:03 jabtrack-watch: 110002 18-12-2026: the service answered with status 503",
          "10:02:00 jabtrack-watch: 2 rounds, 4 requests, 1 match"}},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.what);
        scripted_service service;
        // Set before the watch starts, as the handler calls it at the first request.
        service.status = c.status;
        std::vector<std::string> args{"--every", "60", "--date", "18-12-2026"};
        args.insert(args.end(), c.places.begin(), c.places.end());
        EXPECT_EQ(lines_of(watch_on_a_pipe(service, args, c.sleeps)), c.err);
    }
}

TEST(status_lines, off_a_terminal_a_line_each_hour_says_how_the_watch_stands_unless_quiet) {
    struct hourly_case {
        std::vector<std::string> extra;
        bool terminal;
        std::vector<std::string> hourly;
    };
    // Rounds run from 10:00 a minute apart, so the 60th is at 10:59 and the count starts anew at
    // 11:00. With 126 rounds the last is at 12:05, well before a third line would be due at 12:59.
    const std::vector<hourly_case> cases{
        {{},
         false,
         {"10:59:00 jabtrack-watch: still watching: 60 rounds since 10:00, 1 open now, next 11:00:00",
          "11:59:00 jabtrack-watch: still watching: 60 rounds since 11:00, 1 open now, next 12:00:00"}},
        {{"--quiet"}, false, {}},
        {{}, true, {}},  // the status line says it there
    };
    for (const hourly_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.extra) + (c.terminal ? " on a terminal" : " on a pipe"));
        scripted_service service;
        service.status = [](const std::string&, int) { return 200; };
        std::vector<std::string> args{"--every", "60", "--date", "18-12-2026", "110001"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const std::string err = watch_on_a_pipe(service, args, 126, c.terminal);
        std::vector<std::string> hourly;
        for (const std::string& line : lines_of(err))
            if (line.find("still watching") != std::string::npos) hourly.push_back(line);
        EXPECT_EQ(hourly, c.hourly);
        // Escape sequences must appear on the terminal and must not on a pipe, quiet or not.
        EXPECT_EQ(err.find('\x1b') != std::string::npos, c.terminal);
    }
}

// Drives a status_report directly, without a watch, and checks the exact bytes each call adds.
TEST(status_lines, the_status_line_is_rewritten_in_place_and_off_the_terminal_for_every_other_line) {
    watch_test::test_clock clock;
    const QTimeZone IST = inputs::resolve_IST();
    const QDateTime ten = QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC);  // 10:00:00 in IST
    struct step {
        std::function<void(watch::status_report&)> act;
        // Just what this step adds to the stream. The steps share one report, so what a step must
        // write depends on those before it: an erase is expected if a status line stands, and none
        // otherwise.
        std::string written;
    };
    const std::string status = "last round 10:00:00: 2 requests, 1 failed, 3 open now; next 10:01:00";
    // A passed-on text without a newline leaves the status line off, as it would be glued to the
    // half line; it returns once ", ended\n" completes that line. If the report's own line comes
    // first, as after "unended", a newline is put before it. After watch_ended the status line
    // doesn't come back with the next line said.
    const std::vector<step> steps{
        {[&](watch::status_report& r) {
             // The values are the round's time, its requests, the failed ones, the places open now
             // and the time of the next round, as the expected text shows.
             r.round_done({ten, 2, 1, 3, ten.addSecs(60)});
         },
         status},
        {[&](watch::status_report& r) {
             r.round_done({ten.addSecs(60), 1, 0, 0, ten.addSecs(120)});
         },
         "\r\x1b[Klast round 10:01:00: 1 request, 0 failed, 0 open now; next 10:02:00"},
        {[&](watch::status_report& r) {
             // Goes back to the first round's values, so that the steps below can expect the same
             // `status` text when the line is redrawn.
             r.round_done({ten, 2, 1, 3, ten.addSecs(60)});
         },
         "\r\x1b[K" + status},
        {[](watch::status_report& r) { r.say("a line"); },
         "\r\x1b[K10:00:00 jabtrack-watch: a line\n" + status},
        {[](watch::status_report& r) {
             // Text passed on while the hold is alive must neither block nor erase twice: the
             // whole step gives one erase and one redraw.
             const auto held = r.hold();
             r.pass_on("while stdout is written\n");
         },
         "\r\x1b[Kwhile stdout is written\n" + status},
        {[](watch::status_report& r) { r.pass_on("a command's half line"); },
         "\r\x1b[Ka command's half line"},
        {[](watch::status_report& r) { r.pass_on(", ended\n"); }, ", ended\n" + status},
        {[](watch::status_report& r) { r.pass_on("unended"); }, "\r\x1b[Kunended"},
        {[](watch::status_report& r) { r.say("ours"); }, "\n10:00:00 jabtrack-watch: ours\n" + status},
        {[](watch::status_report& r) { r.watch_ended(); }, "\r\x1b[K"},
        {[](watch::status_report& r) { r.say("summary"); }, "10:00:00 jabtrack-watch: summary\n"},
    };
    std::ostringstream err;
    // The report gets the width through a callable that reads this variable, so changing it later
    // acts on the next line drawn.
    size_t columns = 200;
    {
        watch::status_report report(err, clock, IST, true, false, [&columns] { return columns; });
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            // The stream keeps growing, so the length before the step marks where its own bytes
            // begin.
            const size_t before = err.str().size();
            steps[i].act(report);
            EXPECT_EQ(err.str().substr(before), steps[i].written);
        }
        // A narrow terminal: the line is cut to one column short of its width, with a mark.
        columns = 30;
        const size_t before = err.str().size();
        report.round_done({ten, 2, 1, 3, ten.addSecs(60)});
        // 28 characters and the mark make 29 columns, one short of 30. The mark takes three bytes
        // in UTF-8 but a single column, so the cut has to go by characters. No erase comes first,
        // since watch_ended had already cleared the line.
        EXPECT_EQ(err.str().substr(before), "last round 10:00:00: 2 reque\u2026");
    }
    // And off the terminal as the report ends.
    EXPECT_EQ(err.str().substr(err.str().size() - 4), "\r\x1b[K");

    // Quiet, or not a terminal: no status line, and lines as they are.
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal);
        std::ostringstream plain;
        {
            // The flag is passed twice, as "is a terminal" and as "quiet", which gives the two
            // cases wanted: a quiet terminal, and a pipe that isn't quiet.
            watch::status_report report(plain, clock, IST, terminal, terminal, [] { return size_t(200); });
            report.round_done({ten, 2, 1, 3, ten.addSecs(60)});
            report.say("a line");
            report.pass_on("output\n");
        }
        // round_done leaves nothing here. A said line still gets its time and the program's name,
        // while passed-on text goes through unchanged.
        EXPECT_EQ(plain.str(), "10:00:00 jabtrack-watch: a line\noutput\n");
    }
}

}  // namespace
