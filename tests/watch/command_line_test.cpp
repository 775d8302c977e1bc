// The watcher's command-line habits, from the user's side: the real program where its output matters.
#include "tests/support/local_service.hpp"
#include "tests/support/standin_routes.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/watch_options.hpp"

#include <gtest/gtest.h>

namespace {

using watch_program::run_watcher;

TEST(watch_command_line, v_and_version_print_the_version_on_stdout) {
    for (const char* flag : {"-v", "--version"}) {
        SCOPED_TRACE(flag);
        const auto run = run_watcher({QString::fromLatin1(flag)}, watch_program::without_settings());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "jabtrack-watch " JABTRACK_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(watch_command_line, an_unknown_option_keeps_its_dashes_and_names_the_nearest_known_one) {
    struct unknown_case {
        std::vector<std::string> args;
        std::string message;
    };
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
    EXPECT_NE(states.out.find("\n16 Karnataka\n"), std::string::npos) << states.out;
    const auto districts =
        run_watcher({QStringLiteral("--list-districts"), QStringLiteral("16")}, environment);
    EXPECT_EQ(districts.status, 0) << districts.err;
    EXPECT_EQ(districts.out, "265 Bangalore Urban\n");
    const auto unknown = run_watcher({QStringLiteral("--list-districts"), QStringLiteral("99")}, environment);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.rfind("jabtrack-watch: no state \"99\"; the states are: ", 0), 0u) << unknown.err;
    EXPECT_EQ(unknown.out, "");
}

}  // namespace
