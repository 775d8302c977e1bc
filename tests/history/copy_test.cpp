// What the copy knows of the schema: every table a history holds, so that a table the schema gains is not
// left behind by --history-copy.
#include "history/copy.hpp"
#include "tests/history/history_files.hpp"
#include "tests/history/history_rounds.hpp"
#include "tests/history/history_stores.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/pg_proxy.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace {

// Runs each TEST_P below once on a SQLite file and once on the PostgreSQL server, as the two keep
// their own schemas.
class history_copy_on : public testing::TestWithParam<history_stores::store_kind> {};
INSTANTIATE_TEST_SUITE_P(both, history_copy_on,
                         testing::Values(history_stores::store_kind::file,
                                         history_stores::store_kind::server),
                         history_stores::case_name);

TEST_P(history_copy_on, every_table_of_a_new_history_is_copied) {
    test_support::temp_dir scratch;
    const std::string history = history_stores::fresh_history(GetParam(), scratch, "history.sqlite");
    {
        std::ostringstream err;
        // Opening a new history creates its tables. The store is a temporary, closed again before
        // the tables are listed.
        ASSERT_TRUE(history_stores::open_history(history, err).is_on()) << err.str();
    }
    // Each kind is asked for its tables through its own catalog. On the server the table "version"
    // is left out, as the copy has no line for it.
    const std::string made = history_files::rows(
        history, GetParam() == history_stores::store_kind::file
                     ? QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
                     : QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema ="
                                      " 'jabtrack' AND table_name <> 'version' ORDER BY table_name"));
    std::vector<std::string> copied = history::copied_tables();
    // Sorted to match the ORDER BY of the query, since the order in which the copy takes its
    // tables is its own affair.
    std::sort(copied.begin(), copied.end());
    // Built in the form rows gives, one name to a line, so a failure prints both lists and the
    // table that is missing can be read off.
    std::string listed;
    for (const std::string& table : copied) listed += table + '\n';
    EXPECT_EQ(listed, made) << "each table of the schema, and no other, has its line in history/copy.cpp";
}

TEST(history_copy, a_server_gone_silent_in_a_copy_ends_it_at_its_bound_or_a_stop) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    test_support::temp_dir scratch;
    const std::string from = scratch.path("from.sqlite");
    {
        std::ostringstream err;
        history::store store = history_stores::open_history(from, err, history_rounds::written_late());
        const history::place where{history::place_kind::district, "140"};
        // One answer with one session is enough for the copy to have rows to write. The store
        // closes at the end of this block, before the file is copied.
        ASSERT_TRUE(store.record_round(history_rounds::round_of(history_rounds::answered(
            history_rounds::ist(0, 15, 0), where, history_rounds::week_from(QDate(2026, 12, 14)),
            {history_rounds::session("s-1", "14-12-2026", 5)}))))
            << err.str();
    }
    struct silent_case {
        const char* name;
        bool stopped;  // a stop 300 ms into the silence; else the copy's bound of 1 s ends it
    };
    for (const silent_case& c : {silent_case{"a stop", true}, silent_case{"its bound", false}}) {
        SCOPED_TRACE(c.name);
        // The server takes the copy's connection, then says nothing on it, as a frozen server does.
        test_support::pg_proxy proxy(server.port());
        ASSERT_NE(proxy.port(), 0);
        // A fresh database for each case, so the second copy doesn't meet whatever the first left
        // on the server.
        const std::string to = "postgresql://" + server.user() +
                               "@127.0.0.1:" + std::to_string(proxy.port()) + "/" + server.fresh_database();
        std::atomic<bool> stop{false};
        std::chrono::steady_clock::time_point silenced;
        history::copy_options options;
        options.stop = &stop;
        options.longest_wait = std::chrono::milliseconds(1000);
        // The silence starts just before the commit, with the rows already sent. The copy is then
        // waiting for an answer that never comes, and must end without claiming that anything was
        // copied.
        options.before_commit = [&] {
            proxy.go_silent();
            silenced = std::chrono::steady_clock::now();
        };
        std::unique_ptr<test_support::busy_cores> load;
        // Only the stop has a promised time to keep under load; the other case is held to a far
        // wider limit.
        if (c.stopped) load = std::make_unique<test_support::busy_cores>();
        std::thread stopper([&] {
            if (!c.stopped) return;
            // Waits for the silence first, so that the 300 ms count from there and not from the
            // start of the copy, whose length varies.
            while (silenced == std::chrono::steady_clock::time_point{})
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const history::copy_result copied = history::copy_history(history_stores::location_of(from),
                                                                  history_stores::location_of(to), options);
        // Taken before the join, so that the time the stopping thread needs to end isn't counted
        // as the copy's.
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        load.reset();
        if (c.stopped) {
            EXPECT_EQ(copied.is, history::copy_result::outcome::stopped) << copied.line;
            EXPECT_LT(ended - silenced, std::chrono::milliseconds(300) + test_support::promised_stop);
        } else {
            EXPECT_EQ(copied.is, history::copy_result::outcome::failed) << copied.line;
            EXPECT_NE(copied.line.find(": can't be reached (no answer within 1000 ms); nothing was copied"),
                      std::string::npos)
                << copied.line;
            // The wait is bound to 1000 ms; the limit of 3 s leaves room for a slow machine and
            // still fails a copy that waits on without end.
            EXPECT_LT(ended - silenced, std::chrono::seconds(3));
        }
        // The outcome is shown as a single line, so even an error that came from the server must
        // not bring a line break into it.
        EXPECT_EQ(copied.line.find('\n'), std::string::npos);
    }
}

}  // namespace
