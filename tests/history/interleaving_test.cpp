// Several watchers of the same places writing one file, their rounds committed in random orders: the history
// they leave must be the history of the same answers recorded in time order.
#include "history/report.hpp"
#include "history/store.hpp"
#include "tests/history/history_files.hpp"
#include "tests/history/history_rounds.hpp"
#include "tests/history/history_stores.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using history_rounds::ist;

const std::vector<history::place> all_places{{history::place_kind::district, "140"},
                                             {history::place_kind::pincode, "110001"},
                                             {history::place_kind::district, "141"}};
const std::vector<std::string> both_dates{"15-12-2026", "16-12-2026"};
constexpr int sessions_a_place = 5;

// What the service says of one session over the script's time: from each moment on, absent, or listed
// with a total.
struct session_script {
    std::vector<std::pair<std::int64_t, std::optional<double>>> changes;  // ms after the start, in order

    std::optional<double> at(std::int64_t ms) const {
        std::optional<double> now;
        for (const auto& [from, total] : changes)
            if (from <= ms) now = total;
        return now;
    }
};

struct watcher_script {
    std::vector<history::round_record> rounds;  // in the order it asked them
};

// The watchers' rounds, each request answered as the service's script says at its start.
struct script {
    std::vector<std::vector<session_script>> sessions;  // by place, then session
    std::vector<watcher_script> watchers;
    QDateTime start = ist(0, 9, 0);

    history::request_record request(std::int64_t ms, size_t place, std::mt19937& random) const {
        const QDateTime at = start.addMSecs(ms);
        const int dates = int(random() % 10);
        const std::vector<std::string> asked = dates == 0   ? std::vector<std::string>{both_dates[0]}
                                               : dates == 1 ? std::vector<std::string>{both_dates[1]}
                                                            : both_dates;
        if (random() % 10 == 0) return history_rounds::failed(at, all_places[place], asked);
        std::vector<history::listed_session> listed;
        for (int s = 0; s < sessions_a_place; ++s) {
            const std::string& date = both_dates[size_t(s % 2)];
            if (std::find(asked.begin(), asked.end(), date) == asked.end()) continue;
            const std::optional<double> total = sessions[place][size_t(s)].at(ms);
            if (!total) continue;
            listed.push_back(history_rounds::session("p" + std::to_string(place) + "-s" + std::to_string(s),
                                                     date, *total, "Centre " + std::to_string(s)));
        }
        // The service's order is its own: it may differ from answer to answer.
        std::shuffle(listed.begin(), listed.end(), random);
        return history_rounds::answered(at, all_places[place], asked, std::move(listed));
    }
};

// A script of `watchers` watchers of the first `places` places, about an hour and a half long: each asks
// its places a round a minute or so, one request each 3 s, with breaks longer than the watched gap (one for
// all of them together), so that spans end and start again.
script make_script(int watchers, size_t places, std::mt19937& random) {
    script made;
    const std::int64_t minute = 60'000;
    made.sessions.resize(places);
    for (auto& place : made.sessions)
        for (int s = 0; s < sessions_a_place; ++s) {
            session_script session;
            for (std::int64_t at = -minute; at < 90 * minute;
                 at += 20'000 + std::int64_t(random() % 120'000)) {
                const unsigned kind = random() % 10;
                session.changes.emplace_back(at, kind == 0  ? std::nullopt
                                                 : kind < 5 ? std::optional<double>(0)
                                                            : std::optional<double>(1 + random() % 30));
            }
            place.push_back(session);
        }
    std::set<std::int64_t> taken;  // no two requests of the script at the same millisecond
    for (int w = 0; w < watchers; ++w) {
        watcher_script watcher;
        // Which places it asks: the first always, the others by chance, at least one more when there are.
        std::vector<size_t> asked{0};
        for (size_t p = 1; p < places; ++p)
            if (random() % 2 == 0 || (p == places - 1 && asked.size() == 1)) asked.push_back(p);
        std::int64_t at = std::int64_t(random() % (5 * minute));
        const int rounds = 40 + int(random() % 20);
        bool paused = false;
        for (int r = 0; r < rounds; ++r) {
            // Every watcher pauses from minute 18 to 44, so that every span ends there.
            if (at >= 18 * minute && !paused) at += 26 * minute, paused = true;
            history::round_record round;
            std::int64_t request_at = at;
            for (const size_t place : asked) {
                while (!taken.insert(request_at).second) ++request_at;
                round.requests.push_back(made.request(request_at, place, random));
                request_at += 3000;
            }
            watcher.rounds.push_back(std::move(round));
            at += 30'000 + std::int64_t(random() % 60'000);
            if (random() % 15 == 0) at += 25 * minute;  // past the watched gap of 20 minutes
        }
        made.watchers.push_back(std::move(watcher));
    }
    return made;
}

history::store_options store_options() {
    history::store_options options;
    options.now = ist(0, 0, 0);
    options.clock = history_rounds::written_long_after;
    return options;
}

// What a report of every place says, as text and as JSON Lines.
std::string reported(const std::string& file) {
    history::report_options options;
    options.now = ist(1, 0, 0);
    const history::report report = history_stores::read_history(file, options);
    if (!report.ok) return report.failure;
    return history::report_text(report) + history::report_json_lines(report);
}

// Every request of the script, one after another, by one store of the history `history` names.
void record_in_time_order(const script& made, const std::string& history) {
    std::vector<history::request_record> requests;
    for (const watcher_script& watcher : made.watchers)
        for (const history::round_record& round : watcher.rounds)
            requests.insert(requests.end(), round.requests.begin(), round.requests.end());
    std::sort(requests.begin(), requests.end(),
              [](const auto& a, const auto& b) { return a.started < b.started; });
    std::ostringstream err;
    history::store store = history_stores::open_history(history, err, store_options());
    for (const history::request_record& request : requests)
        ASSERT_TRUE(store.record_round(history_rounds::round_of(request))) << err.str();
}

// The seed of this run: HISTORY_INTERLEAVING_SEED when set, to replay one, else a new one each run.
unsigned seed_of_this_run() {
    if (const char* given = std::getenv("HISTORY_INTERLEAVING_SEED")) return unsigned(std::stoul(given));
    return std::random_device{}();
}

class history_interleaving_on : public testing::TestWithParam<history_stores::store_kind> {};
INSTANTIATE_TEST_SUITE_P(both, history_interleaving_on,
                         testing::Values(history_stores::store_kind::file,
                                         history_stores::store_kind::server),
                         history_stores::case_name);

TEST_P(history_interleaving_on, any_order_of_commits_leaves_the_history_of_the_answers_in_time_order) {
    const unsigned seed = seed_of_this_run();
    std::cout << "[ seed     ] HISTORY_INTERLEAVING_SEED=" << seed << '\n';
    SCOPED_TRACE(testing::Message() << "HISTORY_INTERLEAVING_SEED=" << seed);
    struct interleaving_case {
        int watchers;
        size_t places;
    };
    const std::vector<interleaving_case> cases{{2, 1}, {2, 3}, {3, 1}, {3, 3}};
    std::mt19937 random(seed);
    for (const interleaving_case& c : cases)
        // The random orders are tried at length on the file; on a server, enough to show that its writers'
        // turns give the same rule.
        for (int trial = 0; trial < (GetParam() == history_stores::store_kind::file ? 6 : 2); ++trial) {
            SCOPED_TRACE(testing::Message()
                         << c.watchers << " watchers of " << c.places << " places, trial " << trial);
            const script made = make_script(c.watchers, c.places, random);
            test_support::temp_dir scratch;

            // In time order: every request, one after another, by one store.
            const std::string in_order =
                history_stores::fresh_history(GetParam(), scratch, "in-order.sqlite");
            record_in_time_order(made, in_order);
            if (HasFatalFailure()) return;

            // Interleaved: each watcher commits its rounds in its own order, whoever's turn it is; a round
            // waits at random behind later rounds of the others, and now and then a watcher starts again
            // (a run from a timer) with a store of its own.
            const std::string interleaved =
                history_stores::fresh_history(GetParam(), scratch, "interleaved.sqlite");
            {
                std::ostringstream err;
                std::vector<std::optional<history::store>> stores(made.watchers.size());
                std::vector<size_t> next(made.watchers.size(), 0);
                for (;;) {
                    std::vector<size_t> waiting;
                    for (size_t w = 0; w < made.watchers.size(); ++w)
                        if (next[w] < made.watchers[w].rounds.size()) waiting.push_back(w);
                    if (waiting.empty()) break;
                    const size_t w = waiting[random() % waiting.size()];
                    if (!stores[w] || random() % 20 == 0)
                        stores[w].emplace(history_stores::open_history(interleaved, err, store_options()));
                    ASSERT_TRUE(stores[w]->record_round(made.watchers[w].rounds[next[w]++])) << err.str();
                }
            }

            // The script opens sessions, ends spans and starts them again.
            ASSERT_GT(
                history_files::value(in_order, QStringLiteral("SELECT count(*) FROM doses WHERE opened = 1"))
                    .toInt(),
                0);
            ASSERT_GE(history_files::count(in_order, "spans"), 4);
            ASSERT_GT(history_files::count(in_order, "openings"), 0);
            // The timelines hold the openings with their ends, which merged answers may have moved or split.
            EXPECT_EQ(history_files::timeline(interleaved), history_files::timeline(in_order));
            EXPECT_EQ(reported(interleaved), reported(in_order));
            EXPECT_EQ(history_files::count(interleaved, "requests"),
                      history_files::count(in_order, "requests"));
            if (HasFailure()) return;  // one script is enough to replay
        }
}

// A file of version 3 has no openings of its own: a report reads them from its changes, and moving it
// forward fills them from the changes. Both must give what the store keeps as it records, for scripts
// that open, end and reopen sessions across gaps in the watch.
TEST(history_interleaving, a_version_3_file_reports_and_moves_forward_to_the_openings_the_store_keeps) {
    const unsigned seed = seed_of_this_run();
    std::cout << "[ seed     ] HISTORY_INTERLEAVING_SEED=" << seed << '\n';
    SCOPED_TRACE(testing::Message() << "HISTORY_INTERLEAVING_SEED=" << seed);
    std::mt19937 random(seed);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        const script made = make_script(3, 3, random);
        test_support::temp_dir scratch;
        const std::string file = scratch.path("history.sqlite");
        record_in_time_order(made, file);
        if (HasFatalFailure()) return;
        const std::string kept = history_files::timeline(file), report = reported(file);
        ASSERT_GT(
            history_files::value(file, QStringLiteral("SELECT count(*) FROM openings WHERE ended IS NULL"))
                    .toInt() +
                history_files::value(file,
                                     QStringLiteral("SELECT count(*) FROM openings WHERE end_watched = 0"))
                    .toInt(),
            0);
        ASSERT_GT(
            history_files::value(file, QStringLiteral("SELECT count(*) FROM openings WHERE end_watched = 1"))
                .toInt(),
            0);

        // As version 3 left it: the same tables without the openings.
        ASSERT_EQ(history_files::rows(file, QStringLiteral("DROP TABLE openings")), "");
        ASSERT_EQ(history_files::rows(file, QStringLiteral("PRAGMA user_version = 3")), "");
        EXPECT_EQ(reported(file), report);

        std::ostringstream err;
        {
            history::store moved = history::store::open(QString::fromStdString(file), err, store_options());
            ASSERT_TRUE(moved.is_on()) << err.str();
        }
        EXPECT_EQ(history_files::value(file, QStringLiteral("PRAGMA user_version")).toInt(), 4);
        EXPECT_EQ(history_files::timeline(file), kept);
        EXPECT_EQ(reported(file), report);
        EXPECT_EQ(err.str(), "");
        if (HasFailure()) return;
    }
}

}  // namespace
