// What the store keeps of scripted rounds, read back through the report.
#include "history/store.hpp"
#include "history/report.hpp"
#include "history/schema.hpp"
#include "tests/history/history_files.hpp"
#include "tests/history/history_rounds.hpp"
#include "tests/history/history_stores.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace {

using history_rounds::answered;
using history_rounds::failed;
using history_rounds::ist;
using history_rounds::round_of;
using history_rounds::session;
using history_rounds::week_from;

const history::place district_140{history::place_kind::district, "140"};
const std::vector<std::string> week = week_from(QDate(2026, 12, 14));

// A store on a fresh file in `scratch` (or a fresh database on the server), writing its lines to `err`.
struct fresh_store {
    explicit fresh_store(history_stores::store_kind kind = history_stores::store_kind::file) : kind(kind) {}
    history_stores::store_kind kind;
    test_support::temp_dir scratch;
    std::string file = history_stores::fresh_history(kind, scratch, "history.sqlite");
    std::ostringstream err;
    history::store store = history_stores::open_history(file, err, options());

    static history::store_options options() {
        history::store_options o;
        o.now = ist(0, 0, 0);
        o.clock = history_rounds::written_long_after;
        return o;
    }
    void record(const history::round_record& round) { ASSERT_TRUE(store.record_round(round)) << err.str(); }
    history::report report(const QDateTime& now, std::vector<history::place> places = {}) const {
        history::report_options o;
        o.now = now;
        o.places = std::move(places);
        return history_stores::read_history(file, o);
    }
};

// The sessions one request lists: by id, total doses (none: not listed).
using listing = std::map<std::string, std::optional<double>>;

history::request_record listed(const QDateTime& at, const listing& sessions,
                               const std::vector<std::string>& dates = week,
                               const std::string& date = "15-12-2026") {
    std::vector<history::listed_session> rows;
    for (const auto& [id, total] : sessions)
        if (total) rows.push_back(session(id, date, *total, "Centre " + id));
    return answered(at, district_140, dates, rows);
}

// The tests that hold on either store, run on both.
class history_store_on : public testing::TestWithParam<history_stores::store_kind> {};
INSTANTIATE_TEST_SUITE_P(both, history_store_on,
                         testing::Values(history_stores::store_kind::file,
                                         history_stores::store_kind::server),
                         history_stores::case_name);

TEST_P(history_store_on, scripted_rounds_give_their_openings_durations_and_hours) {
    fresh_store h(GetParam());
    // Every minute from Monday 09:00 IST, an hour long.
    for (int r = 0; r < 60; ++r) {
        listing now;
        now["a"] = r < 10 ? 0 : r == 10 ? 20 : r == 11 ? 5 : 0;  // opens at 09:10, filled at 09:12
        if (r == 30) now["b"] = 8;                               // appears at 09:30, gone at 09:31
        now["c"] = 50;                                           // open before the watch began
        if (r >= 50) now["d"] = 7;                               // opens at 09:50, still open
        h.record(round_of(listed(ist(0, 9, r), now)));
    }
    const history::report report = h.report(ist(0, 10, 0));
    ASSERT_TRUE(report.ok) << report.failure;
    const auto json = nlohmann::json::parse(history::report_json_lines(report));

    EXPECT_EQ(json["place"], "140");
    EXPECT_EQ(json["kind"], "district");
    EXPECT_EQ(json["openings"], 3);
    EXPECT_EQ(json["open_seconds_median"], 90);  // 120 and 60
    EXPECT_EQ(json["open_seconds_p90"], 114);
    EXPECT_EQ(json["doses_median"], 8);  // 20, 8 and 7
    for (int day = 0; day < 7; ++day)
        for (int hour = 0; hour < 24; ++hour) {
            SCOPED_TRACE(testing::Message() << "day " << day << " hour " << hour);
            const bool nine_on_monday = day == 0 && hour == 9;
            EXPECT_EQ(json["by_hour"][day][hour], nine_on_monday ? 3 : 0);
            EXPECT_EQ(json["watched_minutes"][day][hour], nine_on_monday ? 59 : 0);
        }
    const auto expected_last = nlohmann::json::parse(R"([
        {"opened":"14-12-2026 09:10:00","centre":"Centre a","date":"15-12-2026","vaccine":"COVISHIELD",
         "doses":20,"open_seconds":120},
        {"opened":"14-12-2026 09:30:00","centre":"Centre b","date":"15-12-2026","vaccine":"COVISHIELD",
         "doses":8,"open_seconds":60},
        {"opened":"14-12-2026 09:50:00","centre":"Centre d","date":"15-12-2026","vaccine":"COVISHIELD",
         "doses":7,"open_seconds":null}])");
    EXPECT_EQ(json["last"], expected_last);

    // Only changes: a's four states, b's coming and going, c and d once each; and every request.
    EXPECT_EQ(history_files::count(h.file, "doses"), 8);
    EXPECT_EQ(history_files::count(h.file, "requests"), 60);
    EXPECT_EQ(history_files::count(h.file, "sessions"), 4);
    EXPECT_TRUE(h.err.str().empty()) << h.err.str();
}

TEST(history_store, a_session_seen_without_a_watched_answer_before_it_is_no_opening) {
    const std::vector<std::string> next_week = week_from(QDate(2026, 12, 16));  // holds 21-12, not 15-12
    struct step {
        int minute;
        bool answered;
        listing sessions;
        std::vector<std::string> dates = week;
    };
    struct script {
        const char* name;
        std::vector<step> steps;
        int openings;
    } scripts[] = {
        {"open at the first answer", {{0, true, {{"x", 10}}}}, 0},
        {"after a gap in the watch", {{0, true, {}}, {30, true, {{"x", 10}}}}, 0},
        {"on a date newly asked", {{0, true, {}, next_week}, {1, true, {{"x", 10}}}}, 0},
        {"a minute after an answer without it", {{0, true, {}}, {1, true, {{"x", 10}}}}, 1},
        {"after failed requests", {{0, true, {}}, {1, false, {}}, {2, true, {{"x", 10}}}}, 1},
        {"from none to some", {{0, true, {{"x", 0}}}, {1, true, {{"x", 3}}}}, 1},
        {"from some to more", {{0, true, {{"x", 3}}}, {1, true, {{"x", 9}}}}, 0},
        {"back after it was gone", {{0, true, {{"x", 3}}}, {1, true, {}}, {2, true, {{"x", 4}}}}, 1},
    };
    for (const script& s : scripts) {
        SCOPED_TRACE(s.name);
        fresh_store h;
        for (const step& each : s.steps)
            h.record(round_of(each.answered ? listed(ist(0, 9, each.minute), each.sessions, each.dates)
                                            : failed(ist(0, 9, each.minute), district_140, each.dates)));
        const history::report report = h.report(ist(0, 10, 0));
        ASSERT_TRUE(report.ok) << report.failure;
        ASSERT_EQ(report.places.size(), 1u);
        EXPECT_EQ(report.places[0].openings, s.openings);
    }
}

TEST(history_store, answers_of_a_place_join_one_span_and_time_its_changes_whichever_watch_made_them) {
    // Each answer by a watch of its own, as runs from a timer make them, beside the same answers by one
    // watch.
    struct step {
        int ms;  // after 09:00 IST
        double total;
    };
    struct span_case {
        const char* name;
        std::vector<step> steps;
        long long spans;
        int openings;
        std::optional<double> open_seconds;  // of the opening
        double watched_minutes;
    };
    const int minute = 60'000;
    const std::vector<span_case> cases{
        {"three runs 4.5 s apart", {{0, 0}, {4500, 5}, {9000, 0}}, 1, 1, 4.5, 0.15},
        {"the end seen by the next run, 40 s on",
         {{0, 0}, {minute, 5}, {minute + 40'000, 0}},
         1,
         1,
         40,
         100.0 / 60},
        {"a run after the watched gap", {{0, 0}, {30 * minute, 5}}, 2, 0, std::nullopt, 0},
        {"the end seen by a run after the gap",
         {{0, 0}, {minute, 5}, {26 * minute, 0}},
         2,
         1,
         std::nullopt,
         1},
    };
    for (const span_case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_store one;
        test_support::temp_dir scratch;
        const std::string runs = scratch.path("runs.sqlite");
        for (const step& each : c.steps) {
            const history::round_record round =
                round_of(listed(ist(0, 9, 0).addMSecs(each.ms), {{"x", each.total}}, {"15-12-2026"}));
            one.record(round);
            std::ostringstream err;
            history::store run =
                history::store::open(QString::fromStdString(runs), err, fresh_store::options());
            ASSERT_TRUE(run.record_round(round)) << err.str();
        }
        EXPECT_EQ(history_files::timeline(runs), history_files::timeline(one.file));
        EXPECT_EQ(history_files::count(runs, "spans"), c.spans);
        history::report_options o;
        o.now = ist(0, 10, 0);
        const history::report report = history::read_report(QString::fromStdString(runs), o);
        ASSERT_TRUE(report.ok) << report.failure;
        ASSERT_EQ(report.places.size(), 1u);
        EXPECT_EQ(report.places[0].openings, c.openings);
        if (c.openings) {
            ASSERT_EQ(report.places[0].last.size(), 1u);
            EXPECT_EQ(report.places[0].last[0].open_seconds, c.open_seconds);
        }
        double watched = 0;
        for (const auto& day : report.places[0].watched_minutes)
            for (const double minutes : day) watched += minutes;
        EXPECT_NEAR(watched, c.watched_minutes, 1e-9);
    }
}

TEST(history_store, huge_names_from_the_service_cost_the_file_a_few_hundred_bytes_each) {
    fresh_store h;
    const std::string huge(1'000'000, 'N');
    h.record(round_of(listed(ist(0, 9, 0), {})));
    for (int minute = 1; minute <= 5; ++minute) {
        // Sessions never seen before, each round, without a centre id: the name is part of what they are.
        std::vector<history::listed_session> rows;
        for (int i = 0; i < 4; ++i) {
            history::listed_session s =
                session("new-" + std::to_string(minute) + "-" + std::to_string(i), "15-12-2026", 10, huge);
            s.centre_id.clear();
            rows.push_back(s);
        }
        h.record(round_of(answered(ist(0, 9, minute), district_140, week, rows)));
    }
    EXPECT_LT(QFileInfo(QString::fromStdString(h.file)).size() +
                  QFileInfo(QString::fromStdString(h.file + "-wal")).size(),
              2'000'000);
    const history::report report = h.report(ist(0, 10, 0));
    ASSERT_TRUE(report.ok) << report.failure;
    ASSERT_EQ(report.places.size(), 1u);
    ASSERT_FALSE(report.places[0].last.empty());
    for (const history::opening& o : report.places[0].last)
        EXPECT_LE(QString::fromStdString(o.centre).size(), 200);
}

TEST(history_store, only_a_successful_answer_of_its_date_tells_a_session_gone) {
    fresh_store h;
    h.record(round_of(listed(ist(0, 9, 0), {})));
    h.record(round_of(listed(ist(0, 9, 1), {{"x", 10}})));                         // opens
    h.record(round_of(failed(ist(0, 9, 2), district_140, week)));                  // tells nothing
    h.record(round_of(listed(ist(0, 9, 3), {}, week_from(QDate(2026, 12, 16)))));  // 15-12 not asked
    EXPECT_EQ(history_files::count(h.file, "doses"), 1);
    h.record(round_of(listed(ist(0, 9, 4), {})));  // gone
    EXPECT_EQ(history_files::count(h.file, "doses"), 2);

    const history::report report = h.report(ist(0, 10, 0));
    ASSERT_TRUE(report.ok) << report.failure;
    ASSERT_EQ(report.places[0].last.size(), 1u);
    EXPECT_EQ(report.places[0].last[0].open_seconds, 180.0);
    EXPECT_EQ(history_files::value(h.file, QStringLiteral("SELECT count(*) FROM doses WHERE total IS NULL")),
              1);
}

TEST(history_store, an_end_seen_after_a_gap_in_the_watch_has_no_time) {
    fresh_store h;
    h.record(round_of(listed(ist(0, 9, 0), {})));
    h.record(round_of(listed(ist(0, 9, 1), {{"x", 10}})));
    h.record(round_of(listed(ist(0, 11, 0), {})));  // two hours later: it ended some time in between
    const history::report report = h.report(ist(0, 12, 0));
    ASSERT_TRUE(report.ok) << report.failure;
    ASSERT_EQ(report.places[0].openings, 1);
    EXPECT_FALSE(report.places[0].last[0].open_seconds);
    EXPECT_FALSE(report.places[0].open_seconds_median);
}

// Two watchers' answers stamped at the same millisecond: the second's change is written over the first's,
// and the openings follow what the changes then say, as a report that reads the changes would.
TEST_P(history_store_on, an_answer_at_the_moment_of_the_one_before_leaves_the_openings_its_changes_say) {
    struct moment_case {
        const char* what;
        std::optional<double> first, second;  // x at 09:01, as the two answers list it
        int openings;
        std::optional<double> open_seconds;  // of the opening, ended at 09:02
    };
    const std::vector<moment_case> cases{
        {"opened, then none at the same moment", 5, 0, 0, std::nullopt},
        {"none, then opened at the same moment", 0, 5, 1, 60.0},
        {"opened, then gone at the same moment", 5, std::nullopt, 0, std::nullopt},
    };
    for (const moment_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_store h(GetParam());
        h.record(round_of(listed(ist(0, 9, 0), {{"x", 0}})));
        h.record(round_of(listed(ist(0, 9, 1), {{"x", c.first}})));
        h.record(round_of(listed(ist(0, 9, 1), {{"x", c.second}})));
        h.record(round_of(listed(ist(0, 9, 2), {{"x", 0}})));
        const history::report report = h.report(ist(0, 10, 0));
        ASSERT_TRUE(report.ok) << report.failure;
        ASSERT_EQ(report.places.size(), 1u);
        EXPECT_EQ(report.places[0].openings, c.openings);
        EXPECT_EQ(history_files::count(h.file, "openings"), c.openings);
        if (c.openings == 1) {
            ASSERT_EQ(report.places[0].last.size(), 1u);
            EXPECT_EQ(report.places[0].last[0].open_seconds, c.open_seconds);
            EXPECT_EQ(report.places[0].last[0].doses, *c.second);
        }
    }
}

TEST(history_store, unchanged_rounds_store_only_their_requests) {
    fresh_store h;
    const history_rounds::district_week district;
    // Minute 0 of the day: no session has doses yet.
    for (int r = 0; r < 20; ++r) {
        history::request_record request = district.request(0, 0);
        request.started = ist(0, 0, r);
        h.record(round_of(request));
    }
    EXPECT_EQ(size_t(history_files::count(h.file, "doses")), district.sessions());
    EXPECT_EQ(size_t(history_files::count(h.file, "sessions")), district.sessions());
    EXPECT_EQ(history_files::count(h.file, "requests"), 20);
    EXPECT_EQ(history_files::count(h.file, "spans"), 7);  // one per date
}

TEST(history_store, sessions_without_an_id_are_told_apart_by_the_callers_key) {
    fresh_store h;
    auto keyed = [](const char* key, double total) {
        history::listed_session s = session("", "15-12-2026", total);
        s.key = key;
        return s;
    };
    h.record(round_of(answered(ist(0, 9, 0), district_140, week, {keyed("k1", 0), keyed("k2", 0)})));
    h.record(round_of(answered(ist(0, 9, 1), district_140, week, {keyed("k1", 0), keyed("k2", 5)})));
    EXPECT_EQ(history_files::count(h.file, "sessions"), 2);
    EXPECT_EQ(history_files::count(h.file, "doses"), 3);
    // A session listed twice in one answer counts once, as first listed.
    h.record(round_of(answered(ist(0, 9, 2), district_140, week, {keyed("k1", 0), keyed("k1", 9)})));
    EXPECT_EQ(history_files::count(h.file, "doses"), 4);  // k2 gone, k1 unchanged
}

TEST(history_store, one_id_reused_on_two_dates_and_at_two_centres_is_three_sessions) {
    struct centre {
        std::string id, pincode, name;
    };
    struct reuse_case {
        const char* name;
        centre first, second;  // the second lists the id again, on the first date
    } cases[] = {
        {"told by the centre's id", {"5", "110001", "Ward Clinic"}, {"9", "110001", "Ward Clinic"}},
        {"without an id, by the name", {"", "110001", "Ward Clinic"}, {"", "110001", "Camp"}},
        {"without an id, by the pincode", {"", "110001", "Camp"}, {"", "110002", "Camp"}},
    };
    for (const reuse_case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_store h;
        auto reused = [](const centre& at, const std::string& date, double total) {
            history::listed_session s = session("s-1", date, total, at.name);
            s.centre_id = at.id;
            s.pincode = at.pincode;
            return s;
        };
        // A round a minute from 09:00: each opens in a minute of its own, and fills some minutes later.
        for (int r = 0; r < 8; ++r)
            h.record(round_of(answered(ist(0, 9, r), district_140, week,
                                       {reused(c.first, "15-12-2026", r >= 1 && r < 3 ? 5 : 0),
                                        reused(c.first, "16-12-2026", r >= 2 && r < 5 ? 6 : 0),
                                        reused(c.second, "15-12-2026", r >= 3 && r < 7 ? 7 : 0)})));
        EXPECT_EQ(history_files::count(h.file, "sessions"), 3);
        const history::report report = h.report(ist(0, 10, 0));
        ASSERT_TRUE(report.ok) << report.failure;
        const auto json = nlohmann::json::parse(history::report_json_lines(report));
        EXPECT_EQ(json["openings"], 3);
        auto opening = [](const char* opened, const std::string& at, const char* date, int doses,
                          int seconds) {
            return nlohmann::json{{"opened", opened},        {"centre", at},   {"date", date},
                                  {"vaccine", "COVISHIELD"}, {"doses", doses}, {"open_seconds", seconds}};
        };
        EXPECT_EQ(json["last"], nlohmann::json::array(
                                    {opening("14-12-2026 09:01:00", c.first.name, "15-12-2026", 5, 120),
                                     opening("14-12-2026 09:02:00", c.first.name, "16-12-2026", 6, 180),
                                     opening("14-12-2026 09:03:00", c.second.name, "15-12-2026", 7, 240)}));
    }
}

TEST(history_store, a_version_1_file_moves_forward_with_each_date_of_a_reused_id_a_session) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    {
        // As version 1 left it: one row for the id s-1, which the district listed on two dates, and one for
        // a session without an id, whose centre's name holds the key's separator.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("version-1"));
        db.setDatabaseName(QString::fromStdString(file));
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("BEGIN")));
        history::detail::move_schema_forward(db, 1);
        const char* rows[] = {
            "INSERT INTO places VALUES (1, 'district', '140')",
            "INSERT INTO sessions VALUES (1, 's-1', '5', 'Ward Clinic', '110001', '140', '15-12-2026',"
            " 'COVISHIELD', 18, 44, 'Free', %1)",
            "INSERT INTO sessions VALUES (2, '#k', NULL, 'Camp | East', '110002', '140', '15-12-2026',"
            " 'COVISHIELD', 18, NULL, NULL, %1)",
            "INSERT INTO spans VALUES (1, 1, '15-12-2026', %1, %1)",
            "INSERT INTO spans VALUES (2, 1, '16-12-2026', %1, %1)",
            "INSERT INTO current VALUES (1, '15-12-2026', 1, %1, 3, 2, 5)",
            "INSERT INTO current VALUES (1, '16-12-2026', 1, %1, 3, 3, 6)",
            "INSERT INTO current VALUES (1, '15-12-2026', 2, %1, 0, 0, 0)",
            "INSERT INTO doses VALUES (%1, 1, 1, 3, 3, 6, 0, 0)",  // one of the two dates' rows, as version 1
                                                                   // kept
            "INSERT INTO doses VALUES (%1, 1, 2, 0, 0, 0, 0, 0)",
        };
        for (const char* row : rows)
            ASSERT_TRUE(QSqlQuery(db).exec(QString::fromLatin1(row).replace(
                QLatin1String("%1"), QString::number(ist(0, 9, 0).toMSecsSinceEpoch()))))
                << row;
        ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("COMMIT")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("version-1"));

    std::ostringstream err;
    history::store store = history::store::open(QString::fromStdString(file), err, fresh_store::options());
    ASSERT_TRUE(store.is_on()) << err.str();
    EXPECT_EQ(history_files::value(file, QStringLiteral("PRAGMA user_version")).toInt(), 4);
    EXPECT_EQ(history_files::value(file, QStringLiteral("SELECT group_concat(id || ' ' || key || ' ' ||"
                                                        " coalesce(session_id, '-'), char(10))"
                                                        " FROM (SELECT * FROM sessions ORDER BY id)"))
                  .toString()
                  .toStdString(),
              "1 id s-1|15-12-2026|centre 5 s-1\n"
              "2 key k|15-12-2026|named 110002|Camp \\| East -\n"
              "3 id s-1|16-12-2026|centre 5 s-1");
    EXPECT_EQ(
        history_files::value(file, QStringLiteral("SELECT group_concat(date || ' ' || session, ', ')"
                                                  " FROM (SELECT * FROM current ORDER BY date, session)"))
            .toString()
            .toStdString(),
        "15-12-2026 1, 15-12-2026 2, 16-12-2026 3");

    // The next answer carries on from them: nothing changed, so only its request is recorded.
    history::listed_session first = session("s-1", "15-12-2026", 5, "Ward Clinic"),
                            second = session("s-1", "16-12-2026", 6, "Ward Clinic"),
                            without = session("", "15-12-2026", 0, "Camp | East");
    first.centre_id = second.centre_id = "5";
    without.key = "k";
    without.centre_id = "";
    without.pincode = "110002";
    ASSERT_TRUE(store.record_round(round_of(
        answered(ist(0, 9, 1), district_140, {"15-12-2026", "16-12-2026"}, {first, second, without}))));
    EXPECT_EQ(history_files::count(file, "sessions"), 3);
    EXPECT_EQ(history_files::count(file, "doses"), 2);
    EXPECT_EQ(history_files::count(file, "requests"), 1);
    EXPECT_EQ(err.str(), "");
}

TEST(history_store, a_version_2_file_moves_forward_and_its_answers_take_part_in_merges) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    const history::listed_session x = session("x", "15-12-2026", 0, "Centre x");
    std::string key;
    history::detail::session_key(x, key);
    {
        // As version 2 left two answers of district 140, at 09:00 and 09:02, each listing x without doses.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("version-2"));
        db.setDatabaseName(QString::fromStdString(file));
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("BEGIN")));
        history::detail::move_schema_forward(db, 2);
        const QString rows[] = {
            QStringLiteral("INSERT INTO places VALUES (1, 'district', '140')"),
            QStringLiteral("INSERT INTO texts VALUES (1, '15-12-2026'), (2, 'calendarByDistrict')"),
            QStringLiteral(
                "INSERT INTO requests VALUES (1, %1, 1, 1, 2, NULL, 180), (2, %2, 1, 1, 2, NULL, 180)"),
            QStringLiteral("INSERT INTO sessions VALUES (1, '%3', 'x', '%4', 'Centre x', '110001', '140',"
                           " '15-12-2026', 'COVISHIELD', 18, 44, 'Free', %1)"),
            QStringLiteral("INSERT INTO spans VALUES (1, 1, '15-12-2026', %1, %2)"),
            QStringLiteral("INSERT INTO current VALUES (1, '15-12-2026', 1, %1, 0, 0, 0)"),
            QStringLiteral("INSERT INTO doses VALUES (%1, 1, 1, 0, 0, 0, 0, 0)"),
        };
        for (const QString& row : rows)
            ASSERT_TRUE(QSqlQuery(db).exec(
                QString(row)
                    .replace(QLatin1String("%1"), QString::number(ist(0, 9, 0).toMSecsSinceEpoch()))
                    .replace(QLatin1String("%2"), QString::number(ist(0, 9, 2).toMSecsSinceEpoch()))
                    .replace(QLatin1String("%3"), QString::fromStdString(key))
                    .replace(QLatin1String("%4"), QString::fromStdString(x.centre_id))))
                << row.toStdString();
        ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("COMMIT")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("version-2"));

    std::ostringstream err;
    history::store store = history::store::open(QString::fromStdString(file), err, fresh_store::options());
    ASSERT_TRUE(store.is_on()) << err.str();
    EXPECT_EQ(history_files::value(file, QStringLiteral("PRAGMA user_version")).toInt(), 4);
    EXPECT_EQ(
        history_files::value(file, QStringLiteral("SELECT count(*) FROM requests WHERE written IS NULL")), 2);
    // Another watcher's answer of 09:01, written late, finds x open between the two: the later one of
    // version 2 now tells its end.
    ASSERT_TRUE(store.record_round(round_of(listed(ist(0, 9, 1), {{"x", 5}}, {"15-12-2026"})))) << err.str();
    history::report_options o;
    o.now = ist(0, 10, 0);
    const history::report merged = history::read_report(QString::fromStdString(file), o);
    ASSERT_TRUE(merged.ok) << merged.failure;
    ASSERT_EQ(merged.places.size(), 1u);
    EXPECT_EQ(merged.places[0].openings, 1);
    ASSERT_EQ(merged.places[0].last.size(), 1u);
    EXPECT_EQ(merged.places[0].last[0].opened, ist(0, 9, 1));
    EXPECT_EQ(merged.places[0].last[0].open_seconds, 60.0);
    EXPECT_EQ(history_files::count(file, "spans"), 1);
    EXPECT_EQ(err.str(), "");
}

// A file of version 3 moves forward with each opening's end as its report paired them from the changes: the
// first change after it to below 1 or gone, none when it opened again first or the end came after the
// report's time, and a time only for an end that was timed.
TEST(history_store, a_version_3_file_moves_forward_with_the_ends_its_report_gave) {
    struct change {
        int minute;                   // after 09:00 on Monday
        std::optional<double> total;  // none: gone
        bool opened, watched;
    };
    struct ends_case {
        const char* what;
        std::vector<change> changes;
        std::vector<std::optional<double>> open_seconds;  // of each opening the report gives, in order
    };
    const std::vector<ends_case> cases{
        {"filled while watched", {{1, 5, true, true}, {2, 0, false, true}}, {60.0}},
        {"filled during a gap", {{1, 5, true, true}, {2, 0, false, false}}, {std::nullopt}},
        {"fewer doses, then gone",
         {{1, 5, true, true}, {2, 3, false, true}, {4, std::nullopt, false, true}},
         {180.0}},
        {"filled, then gone",
         {{1, 5, true, true}, {2, 0, false, true}, {3, std::nullopt, false, true}},
         {60.0}},
        {"opened again before any end",
         {{1, 5, true, true}, {2, 6, true, true}, {3, 0, false, true}},
         {std::nullopt, 60.0}},
        {"still open", {{1, 5, true, true}}, {std::nullopt}},
        {"ended after the report's time", {{1, 5, true, true}, {90, 0, false, true}}, {std::nullopt}},
    };
    for (const ends_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::temp_dir scratch;
        const std::string file = scratch.path("history.sqlite");
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("version-3"));
            db.setDatabaseName(QString::fromStdString(file));
            ASSERT_TRUE(db.open());
            ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("BEGIN")));
            history::detail::move_schema_forward(db, 3);
            const qint64 nine = ist(0, 9, 0).toMSecsSinceEpoch();
            std::vector<QString> rows{
                QStringLiteral("INSERT INTO places VALUES (1, 'district', '140')"),
                QStringLiteral(
                    "INSERT INTO sessions VALUES (1, 'id x|15-12-2026|centre 5', 'x', '5', 'Centre x',"
                    " '110001', '140', '15-12-2026', 'COVISHIELD', 18, 44, 'Free', %1)")
                    .arg(nine),
                QStringLiteral("INSERT INTO spans VALUES (1, 1, '15-12-2026', %1, %2)")
                    .arg(nine)
                    .arg(nine + 90 * 60000),
                QStringLiteral("INSERT INTO doses VALUES (%1, 1, 1, 0, 0, 0, 0, 0)").arg(nine),
            };
            for (const change& d : c.changes) {
                const QString total = d.total ? QString::number(*d.total) : QStringLiteral("NULL");
                rows.push_back(QStringLiteral("INSERT INTO doses VALUES (%1, 1, 1, %2, 0, %2, %3, %4)")
                                   .arg(nine + d.minute * 60000)
                                   .arg(total)
                                   .arg(int(d.opened))
                                   .arg(int(d.watched)));
            }
            for (const QString& row : rows) ASSERT_TRUE(QSqlQuery(db).exec(row)) << row.toStdString();
            ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("COMMIT")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("version-3"));

        history::report_options o;
        o.now = ist(0, 10, 0);
        auto ends = [&] {
            const history::report report = history::read_report(QString::fromStdString(file), o);
            std::vector<std::optional<double>> seconds;
            if (report.ok && report.places.size() == 1)
                for (const history::opening& each : report.places[0].last)
                    seconds.push_back(each.open_seconds);
            return seconds;
        };
        EXPECT_EQ(ends(), c.open_seconds);
        std::ostringstream err;
        {
            history::store moved =
                history::store::open(QString::fromStdString(file), err, fresh_store::options());
        }
        EXPECT_EQ(history_files::value(file, QStringLiteral("PRAGMA user_version")).toInt(), 4);
        EXPECT_EQ(ends(), c.open_seconds);
        EXPECT_EQ(err.str(), "");
    }
}

TEST_P(history_store_on, hours_not_watched_are_told_apart_from_hours_with_none) {
    fresh_store h(GetParam());
    for (int minute = 0; minute <= 90; ++minute)  // Monday 09:00 to 10:30
        h.record(round_of(listed(ist(0, 9, minute), minute >= 70 ? listing{{"x", 4}} : listing{})));
    for (int minute = 0; minute <= 20; ++minute)  // Tuesday 15:00 to 15:20
        h.record(round_of(listed(ist(1, 15, minute), {})));
    const history::report report = h.report(ist(2, 0, 0));
    ASSERT_TRUE(report.ok) << report.failure;
    const history::place_report& place = report.places[0];
    for (int day = 0; day < 7; ++day)
        for (int hour = 0; hour < 24; ++hour) {
            SCOPED_TRACE(testing::Message() << "day " << day << " hour " << hour);
            const double minutes = day == 0 && hour == 9    ? 60
                                   : day == 0 && hour == 10 ? 30
                                   : day == 1 && hour == 15 ? 20
                                                            : 0;
            EXPECT_NEAR(place.watched_minutes[day][hour], minutes, 1e-9);
            EXPECT_EQ(place.by_hour[day][hour], day == 0 && hour == 10 ? 1 : 0);
        }

    // On the terminal: blank where not watched, dots where watched with none, a shade where one opened.
    const std::string text = history::report_text(report);
    const std::string dots = "\u00B7\u00B7", full = "\u2588\u2588";
    EXPECT_NE(text.find("\n   Mon " + std::string(18, ' ') + dots + full + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n   Tue " + std::string(30, ' ') + dots + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n   Wed\n"), std::string::npos) << text;
}

// Openings of sessions of their own, each listed with no doses a while before it opens, then with its doses,
// and with none again at its end (if any); every answer lists every session seen so far.
struct scripted_opening {
    std::string id;
    QDateTime opened;
    double doses = 5;
    std::optional<int> open_ms = 60'000;
    int seen_before_ms = 30'000;
};

void record_openings(fresh_store& h, const std::vector<scripted_opening>& openings) {
    std::set<qint64> moments;
    for (const scripted_opening& o : openings) {
        const qint64 at = o.opened.toMSecsSinceEpoch();
        moments.insert({at - o.seen_before_ms, at});
        if (o.open_ms) moments.insert(at + *o.open_ms);
    }
    for (const qint64 moment : moments) {
        listing now;
        for (const scripted_opening& o : openings) {
            const qint64 at = o.opened.toMSecsSinceEpoch();
            if (moment < at - o.seen_before_ms) continue;
            now[o.id] = moment < at || (o.open_ms && moment >= at + *o.open_ms) ? 0 : o.doses;
        }
        h.record(round_of(listed(QDateTime::fromMSecsSinceEpoch(moment, QTimeZone::utc()), now)));
    }
}

TEST_P(history_store_on, an_opening_at_the_edge_of_an_IST_hour_counts_in_the_hour_it_begins) {
    const QDateTime monday = ist(0, 0, 0);
    const std::vector<QDateTime> moments{
        monday,                           // Monday 00:00 IST, Sunday 18:30 UTC
        monday.addMSecs(-1),              // Sunday 23:59:59.999 IST
        ist(0, 5, 29, 59).addMSecs(999),  // Monday 05:29:59.999 IST, still Sunday in UTC
        ist(0, 5, 30),                    // Monday 05:30 IST, midnight UTC
        ist(1, 14, 59, 59).addMSecs(999),
        ist(1, 15, 0)  // either side of 15:00 on Tuesday
    };
    fresh_store h(GetParam());
    std::vector<scripted_opening> openings;
    for (size_t i = 0; i < moments.size(); ++i)
        openings.push_back({"edge-" + std::to_string(i), moments[i], 5, 1000});
    record_openings(h, openings);
    const history::report report = h.report(ist(2, 0, 0));
    ASSERT_TRUE(report.ok) << report.failure;
    ASSERT_EQ(report.places.size(), 1u);
    std::array<std::array<int, 24>, 7> expected{};
    for (const QDateTime& moment : moments) {
        const QDateTime local = moment.toTimeZone(QTimeZone(19800));
        ++expected[size_t(local.date().dayOfWeek() - 1)][size_t(local.time().hour())];
    }
    EXPECT_EQ(report.places[0].by_hour, expected);
    EXPECT_EQ(report.places[0].openings, int(moments.size()));
    // The same from a report whose time begins and ends at those edges.
    history::report_options o;
    o.now = ist(0, 5, 30);
    o.since_days = 1;
    const history::report day = history_stores::read_history(h.file, o);
    ASSERT_TRUE(day.ok) << day.failure;
    EXPECT_EQ(day.places[0].openings, 4);  // from Sunday 05:30 IST to Monday 05:30 IST, both ends in
    EXPECT_EQ(day.places[0].by_hour[0][5], 2);
    EXPECT_EQ(day.places[0].by_hour[6][23], 1);
}

TEST_P(history_store_on, medians_and_percentiles_of_few_openings_lie_between_the_two_nearest) {
    struct few_case {
        const char* what;
        std::vector<double> doses;
        std::vector<std::optional<int>> open_ms;  // of each opening, in time order
        std::optional<double> doses_median, open_median, open_p90;
    };
    const std::vector<few_case> cases{
        {"one opening", {7}, {60'000}, 7, 60, 60},
        {"one opening, its end not seen", {7}, {std::nullopt}, 7, std::nullopt, std::nullopt},
        {"two openings", {20, 7}, {120'000, 60'000}, 13.5, 90, 114},
        {"two openings, one end seen", {20, 7}, {std::nullopt, 60'000}, 13.5, 60, 60},
        {"two of each of two totals", {7, 20, 7, 20}, {60'000, 60'000, 60'000, 180'000}, 13.5, 60, 144},
        {"three of one total and one of another", {7, 7, 7, 20}, {1000, 2000, 3000, 4000}, 7, 2.5, 3.7},
    };
    for (const few_case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_store h(GetParam());
        std::vector<scripted_opening> openings;
        for (size_t i = 0; i < c.doses.size(); ++i)
            openings.push_back(
                {"few-" + std::to_string(i), ist(0, 9, int(i) * 10), c.doses[i], c.open_ms[i]});
        record_openings(h, openings);
        const history::report report = h.report(ist(0, 12, 0));
        ASSERT_TRUE(report.ok) << report.failure;
        ASSERT_EQ(report.places.size(), 1u);
        const history::place_report& place = report.places[0];
        EXPECT_EQ(place.openings, int(c.doses.size()));
        EXPECT_EQ(place.doses_median, c.doses_median);
        EXPECT_EQ(place.open_seconds_median, c.open_median);
        ASSERT_EQ(place.open_seconds_p90.has_value(), c.open_p90.has_value());
        if (c.open_p90) {
            EXPECT_NEAR(*place.open_seconds_p90, *c.open_p90, 1e-9);
        }
    }
}

TEST_P(history_store_on, the_last_ten_openings_take_all_that_opened_with_the_first_of_them_by_their_keys) {
    // 12 openings: one at 09:00, five together at 09:10 (seen first in the reverse of their keys' order),
    // and six after. The tenth from the end is one of the five: all five are in, ordered by key, and the
    // first of them drops out of the ten.
    std::vector<scripted_opening> openings{{"a", ist(0, 9, 0)}};
    for (int k = 5; k >= 1; --k)
        openings.push_back({"k" + std::to_string(k), ist(0, 9, 10), 5, 60'000, k * 60'000});
    for (int p = 1; p <= 6; ++p) openings.push_back({"p" + std::to_string(p), ist(0, 9, 20 + 2 * p)});
    fresh_store h(GetParam());
    record_openings(h, openings);
    const history::report report = h.report(ist(0, 12, 0));
    ASSERT_TRUE(report.ok) << report.failure;
    ASSERT_EQ(report.places.size(), 1u);
    EXPECT_EQ(report.places[0].openings, 12);
    std::vector<std::string> centres;
    for (const history::opening& o : report.places[0].last) centres.push_back(o.centre);
    EXPECT_EQ(centres,
              (std::vector<std::string>{"Centre k2", "Centre k3", "Centre k4", "Centre k5", "Centre p1",
                                        "Centre p2", "Centre p3", "Centre p4", "Centre p5", "Centre p6"}));
}

TEST(history_store, a_short_watch_shows_its_minutes_with_their_fraction) {
    fresh_store h;
    h.record(round_of(listed(ist(0, 9, 0), {})));
    h.record(round_of(listed(ist(0, 9, 0, 45), {})));
    const auto json = nlohmann::json::parse(history::report_json_lines(h.report(ist(0, 10, 0))));
    EXPECT_EQ(json["watched_minutes"][0][9], 0.75);
}

TEST(history_store, old_rows_are_removed_at_open) {
    test_support::temp_dir scratch;
    const QString file = QString::fromStdString(scratch.path("history.sqlite"));
    std::ostringstream err;
    {
        history::store_options options = fresh_store::options();
        history::store store = history::store::open(file, err, options);
        // One date a request, and a session that opens in the second of two rounds: each pair of rounds
        // leaves two rows of requests and changes, and one in every other table.
        for (const auto& [day, date] : {std::pair(0, "15-12-2026"), std::pair(190, "23-06-2027")}) {
            const std::string id = day == 0 ? "old" : "new";
            ASSERT_TRUE(store.record_round(round_of(listed(ist(day, 9, 0), {{id, 0}}, {date}, date))));
            ASSERT_TRUE(store.record_round(round_of(listed(ist(day, 9, 1), {{id, 3}}, {date}, date))));
        }
    }
    struct keep {
        int days;
        long long sessions;
    } cases[] = {{365, 2}, {180, 1}};
    for (const keep& c : cases) {
        SCOPED_TRACE(c.days);
        history::store_options options = fresh_store::options();
        options.now = ist(200, 0, 0);
        options.keep_days = c.days;
        { history::store reopened = history::store::open(file, err, options); }
        for (const auto& [table, rows] :
             {std::pair("requests", 2), std::pair("doses", 2), std::pair("spans", 1), std::pair("current", 1),
              std::pair("sessions", 1), std::pair("openings", 1)}) {
            SCOPED_TRACE(table);
            EXPECT_EQ(history_files::count(file.toStdString(), table), c.sessions * rows);
        }
    }
    EXPECT_TRUE(err.str().empty()) << err.str();
}

TEST(history_store,
     a_start_under_a_clock_far_ahead_removes_nothing_newer_than_the_days_kept_before_the_last_request) {
    test_support::temp_dir scratch;
    const QString file = QString::fromStdString(scratch.path("history.sqlite"));
    std::ostringstream err;
    {
        history::store store = history::store::open(file, err, fresh_store::options());
        ASSERT_TRUE(store.record_round(round_of(listed(ist(0, 9, 0), {{"old", 3}}, {"15-12-2026"}))));
        ASSERT_TRUE(
            store.record_round(round_of(listed(ist(100, 9, 0), {{"new", 3}}, {"24-03-2027"}, "24-03-2027"))));
    }
    // The clock says day 300, 200 days after the last request: the rows go by that request's day.
    struct keep {
        int days;
        long long rows;
    } cases[] = {{180, 2}, {50, 1}};
    for (const keep& c : cases) {
        SCOPED_TRACE(c.days);
        history::store_options options = fresh_store::options();
        options.now = ist(300, 0, 0);
        options.keep_days = c.days;
        { history::store reopened = history::store::open(file, err, options); }
        for (const char* table : {"requests", "doses", "spans", "current", "sessions"}) {
            SCOPED_TRACE(table);
            EXPECT_EQ(history_files::count(file.toStdString(), table), c.rows);
        }
    }
    EXPECT_TRUE(err.str().empty()) << err.str();
}

// The second start of a timer's runs under a clock far ahead must not count back from the first run's
// request, stamped by that clock: that took the whole history.
TEST(history_store, timer_runs_under_a_clock_far_ahead_remove_nothing_the_right_clock_recorded) {
    test_support::temp_dir scratch;
    const QString file = QString::fromStdString(scratch.path("history.sqlite"));
    std::ostringstream err;
    {
        history::store store = history::store::open(file, err, fresh_store::options());
        ASSERT_TRUE(store.record_round(round_of(listed(ist(0, 9, 0), {{"old", 3}}, {"15-12-2026"}))));
        ASSERT_TRUE(
            store.record_round(round_of(listed(ist(100, 9, 0), {{"new", 3}}, {"24-03-2027"}, "24-03-2027"))));
    }
    // Two runs of --once ten minutes apart, under a clock 200 days ahead of the last request.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const QDateTime moment = ist(300, 9, 10 * run);
        history::store_options options = fresh_store::options();
        options.now = moment;
        options.clock = [moment] { return moment; };
        options.keep_days = 180;
        history::store store = history::store::open(file, err, options);
        ASSERT_TRUE(
            store.record_round(round_of(listed(moment, {{"ahead", 3}}, {"10-10-2027"}, "10-10-2027"))));
        EXPECT_EQ(history_files::value(file.toStdString(),
                                       QStringLiteral("SELECT count(*) FROM requests WHERE started <= %1")
                                           .arg(ist(100, 9, 0).toMSecsSinceEpoch()))
                      .toLongLong(),
                  2);
    }
    EXPECT_TRUE(err.str().empty()) << err.str();
}

TEST(history_store, a_clock_that_ran_ahead_for_a_while_holds_up_no_change_once_it_is_right) {
    struct step {
        QDateTime asked, written;
        double total;
    };
    struct clock_case {
        const char* name;
        std::vector<step> steps;
        long long spans;  // of the day watched
    };
    const QDateTime day = ist(0, 9, 0);
    auto at = [&](int seconds) { return day.addSecs(seconds); };
    auto ahead = [&](int seconds) { return day.addDays(1).addSecs(seconds); };
    const std::vector<clock_case> cases{
        // For 9 s the clock is a day ahead, when asked and when written; then it is right again.
        {"ahead when asked and when written",
         {{at(0), at(0), 0},
          {ahead(3), ahead(3), 0},
          {ahead(6), ahead(6), 0},
          {ahead(9), ahead(9), 0},
          {at(12), at(12), 5},
          {at(15), at(15), 0},
          {at(18), at(18), 7}},
         2},
        // Asked under a clock a day ahead, written under the right one: kept only as a request.
        {"ahead when asked only",
         {{at(0), at(0), 0},
          {ahead(3), at(4), 0},
          {at(12), at(12), 5},
          {at(15), at(15), 0},
          {at(18), at(18), 7}},
         1},
    };
    for (const clock_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_dir scratch;
        const std::string file = scratch.path("history.sqlite");
        QDateTime moment;
        history::store_options options = fresh_store::options();
        options.clock = [&moment] { return moment; };
        std::ostringstream err;
        history::store store = history::store::open(QString::fromStdString(file), err, options);
        for (const step& each : c.steps) {
            moment = each.written;
            ASSERT_TRUE(store.record_round(round_of(listed(each.asked, {{"x", each.total}}, {"15-12-2026"}))))
                << err.str();
        }
        EXPECT_EQ(history_files::count(file, "requests"), (long long)c.steps.size());
        EXPECT_EQ(history_files::count(file, "spans"), c.spans);
        history::report_options o;
        o.now = ist(0, 10, 0);
        const history::report report = history::read_report(QString::fromStdString(file), o);
        ASSERT_TRUE(report.ok) << report.failure;
        ASSERT_EQ(report.places.size(), 1u);
        EXPECT_EQ(report.places[0].openings, 2);
        ASSERT_EQ(report.places[0].last.size(), 2u);
        EXPECT_EQ(report.places[0].last[0].opened, at(12));
        EXPECT_EQ(report.places[0].last[0].open_seconds, 3.0);
        EXPECT_EQ(report.places[0].last[1].opened, at(18));
    }
}

TEST(history_store, a_new_file_has_the_schema_in_wal_mode_and_is_the_users_alone) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("state/jabtrack/history.sqlite");
    std::ostringstream err;
    history::store store = history::store::open(QString::fromStdString(file), err);
    ASSERT_TRUE(store.is_on()) << err.str();
    EXPECT_EQ(history_files::value(file, QStringLiteral("PRAGMA user_version")).toInt(), 4);
    EXPECT_EQ(history_files::value(file, QStringLiteral("PRAGMA journal_mode")).toString(),
              QStringLiteral("wal"));
    const auto owner_only = QFile::ReadOwner | QFile::WriteOwner;
    EXPECT_EQ(QFileInfo(QString::fromStdString(file)).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              owner_only);
    for (const char* folder : {"state", "state/jabtrack"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(QFileInfo(QString::fromStdString(scratch.path(folder))).permissions() &
                      ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                  owner_only | QFile::ExeOwner);
    }
}

TEST(history_store, the_history_file_follows_the_setting_and_the_state_folder) {
    const QByteArray kept_state = qgetenv("XDG_STATE_HOME");
    struct setting {
        const char* value;
        const char* state_home;
        std::optional<QString> file;
    } cases[] = {
        {"off", "/state", std::nullopt},
        {" OFF ", "/state", std::nullopt},
        {"", "/state", QStringLiteral("/state/jabtrack/history.sqlite")},
        {"", "", QDir::homePath() + QStringLiteral("/.local/state/jabtrack/history.sqlite")},
        {"", "relative/state", QDir::homePath() + QStringLiteral("/.local/state/jabtrack/history.sqlite")},
        {"/elsewhere/h.sqlite", "/state", QStringLiteral("/elsewhere/h.sqlite")},
        {"~/h.sqlite", "/state", QDir::homePath() + QStringLiteral("/h.sqlite")},
    };
    for (const setting& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.value << "\" with XDG_STATE_HOME=" << c.state_home);
        qputenv("XDG_STATE_HOME", c.state_home);
        const history::location where =
            history::history_location(QString::fromUtf8(c.value), history::setting_origin::settings_file);
        EXPECT_EQ(where.is, c.file ? history::location::kind::file : history::location::kind::off);
        if (c.file) {
            EXPECT_EQ(where.file, *c.file);
        }
    }
    qputenv("XDG_STATE_HOME", kept_state);
}

TEST(history_store, a_server_uri_is_read_as_libpq_reads_it_and_anything_else_unsure_is_refused) {
    using kind = history::location::kind;
    using origin = history::setting_origin;
    struct uri_case {
        const char* value;
        origin from;
        kind is;
        std::string shown;  // the line's name of it, or for a refusal the start of why
        const char *host = "", *user = "", *database = "";
        int port = -1;
        std::string options;               // key=value;...
        const char* pghost = nullptr;      // PGHOST, which libpq takes for a URI that names no host
        const char* pghostaddr = nullptr;  // PGHOSTADDR, the address libpq connects to whatever the host
    };
    const std::vector<uri_case> cases{
        {"postgresql:///jabtrack", origin::settings_file, kind::server, "postgresql:///jabtrack", "", "",
         "jabtrack", -1, "sslmode=require", "db.example"},
        {"postgresql:///jabtrack", origin::settings_file, kind::server, "postgresql:///jabtrack", "", "",
         "jabtrack", -1, "", "/run/postgresql"},
        {"postgresql://jab@db.example/jabtrack", origin::settings_file, kind::server,
         "postgresql://jab@db.example/jabtrack", "db.example", "jab", "jabtrack", -1, "sslmode=require"},
        {"postgresql://jab:s3cret@db.example:5433/jabtrack?sslmode=verify-full&sslrootcert=/etc/ca.pem",
         origin::environment, kind::server,
         "postgresql://jab@db.example:5433/jabtrack?sslmode=verify-full&sslrootcert=/etc/ca.pem",
         "db.example", "jab", "jabtrack", 5433, "sslmode=verify-full;sslrootcert=/etc/ca.pem"},
        {"postgresql://jab@127.0.0.1:5432/jabtrack?connect_timeout=3&application_name=laptop",
         origin::command_line, kind::server,
         "postgresql://jab@127.0.0.1:5432/jabtrack?connect_timeout=3&application_name=laptop", "127.0.0.1",
         "jab", "jabtrack", 5432, "connect_timeout=3;application_name=laptop"},
        {"postgresql:///jabtrack?host=/run/postgresql", origin::settings_file, kind::server,
         "postgresql:///jabtrack?host=/run/postgresql", "/run/postgresql", "", "jabtrack", -1, ""},
        {"postgres://[::1]/h", origin::settings_file, kind::server, "postgres://[::1]/h", "::1", "", "h", -1,
         ""},
        {"postgresql://db.example/h?sslmode=disable", origin::settings_file, kind::server,
         "postgresql://db.example/h?sslmode=disable", "db.example", "", "h", -1, "sslmode=disable"},
        // A host list asks for TLS when any of its hosts is over the network.
        {"postgresql://jab@/h?host=/run/postgresql,db.example", origin::settings_file, kind::server,
         "postgresql://jab@/h?host=/run/postgresql,db.example", "/run/postgresql,db.example", "jab", "h", -1,
         "sslmode=require"},
        // TLS is asked of the address connected to, whatever the host's name.
        {"postgresql://jab@localhost:5432/jt", origin::settings_file, kind::server,
         "postgresql://jab@localhost:5432/jt", "localhost", "jab", "jt", 5432, "sslmode=require", nullptr,
         "127.0.0.2"},
        {"postgresql:///jt?host=/run/postgresql", origin::settings_file, kind::server,
         "postgresql:///jt?host=/run/postgresql", "/run/postgresql", "", "jt", -1, "sslmode=require", nullptr,
         "192.0.2.7"},
        {"postgresql:///jt", origin::settings_file, kind::server, "postgresql:///jt", "", "", "jt", -1, "",
         "/run/postgresql,db.example", ",127.0.0.1"},
        {"postgresql://jab@db.example/jt", origin::settings_file, kind::server,
         "postgresql://jab@db.example/jt", "db.example", "jab", "jt", -1, "", nullptr, "127.0.0.1"},
        // Refused, naming no password.
        {"postgresql://jab@localhost/jt?hostaddr=192.0.2.7", origin::settings_file, kind::refused,
         "postgresql://jab@localhost/jt?hostaddr=192.0.2.7: hostaddr is not a query key", "", "", "", -1, ""},
        // Hosts and socket folders that Qt's URIs don't take say where they are taken.
        {"postgresql://jab:s3cret@localhost,127.0.0.2:5432/jt", origin::settings_file, kind::refused,
         "postgresql://jab@localhost,127.0.0.2:5432/jt: a list of hosts is taken in the query, as"
         " ?host=HOST,HOST",
         "", "", "", -1, ""},
        {"postgresql://jab@%2Frun%2Fpostgresql/jt", origin::settings_file, kind::refused,
         "postgresql://jab@%2Frun%2Fpostgresql/jt: a socket folder is taken in the query, as"
         " ?host=/run/postgresql",
         "", "", "", -1, ""},
        {"postgresql://jab:s3cret@db.example/jabtrack", origin::command_line, kind::refused,
         "postgresql://jab@db.example/jabtrack: a password on the command line", "", "", "", -1, ""},
        {"postgresql://jab@db.example/jabtrack?password=s3cret", origin::settings_file, kind::refused,
         "postgresql://jab@db.example/jabtrack: password is not a query key", "", "", "", -1, ""},
        {"postgresql://db.example/h?sslmode=sometimes", origin::settings_file, kind::refused,
         "postgresql://db.example/h?sslmode=sometimes: sslmode takes", "", "", "", -1, ""},
        {"postgresql://db.example:99999/h", origin::settings_file, kind::refused,
         "postgresql://db.example:99999/h", "", "", "", -1, ""},
        // Qt's reason for a URI it can't read quotes the whole URI, password and all.
        {"postgresql://jab:s3cret@db.example/jab track", origin::settings_file, kind::refused,
         "postgresql://jab@db.example/jab track is not a URI", "", "", "", -1, ""},
        {"postgresql://jab:s3cret x@db.example/jabtrack", origin::environment, kind::refused,
         "postgresql://jab@db.example/jabtrack is not a URI", "", "", "", -1, ""},
        {"postgresql:history.sqlite", origin::settings_file, kind::refused,
         "postgresql:history.sqlite is neither", "", "", "", -1, ""},
        {"history.sqlite", origin::settings_file, kind::refused, "history.sqlite is neither", "", "", "", -1,
         ""},
        {"mysql://db/h", origin::environment, kind::refused, "mysql://db/h is neither", "", "", "", -1, ""},
    };
    const QByteArray kept_pghost = qgetenv("PGHOST"), kept_pghostaddr = qgetenv("PGHOSTADDR");
    const bool had_pghost = qEnvironmentVariableIsSet("PGHOST"),
               had_pghostaddr = qEnvironmentVariableIsSet("PGHOSTADDR");
    const auto set = [](const char* name, const char* value) {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    };
    for (const uri_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " with PGHOST=" << (c.pghost ? c.pghost : "(unset)")
                                        << " PGHOSTADDR=" << (c.pghostaddr ? c.pghostaddr : "(unset)"));
        set("PGHOST", c.pghost);
        set("PGHOSTADDR", c.pghostaddr);
        const history::location where = history::history_location(QString::fromUtf8(c.value), c.from);
        EXPECT_EQ(where.is, c.is) << where.shown;
        EXPECT_EQ(where.shown.find("s3cret"), std::string::npos) << where.shown;
        if (c.is == kind::refused) {
            EXPECT_EQ(where.shown.substr(0, c.shown.size()), c.shown);
            EXPECT_EQ(where.shown.find('\n'), std::string::npos);
            continue;
        }
        EXPECT_EQ(where.shown, c.shown);
        EXPECT_EQ(where.server.host.toStdString(), c.host);
        EXPECT_EQ(where.server.user.toStdString(), c.user);
        EXPECT_EQ(where.server.database.toStdString(), c.database);
        EXPECT_EQ(where.server.port, c.port);
        std::string options;
        for (const auto& [key, value] : where.server.options)
            options += (options.empty() ? "" : ";") + (key + u'=' + value).toStdString();
        EXPECT_EQ(options, c.options);
    }
    set("PGHOST", had_pghost ? kept_pghost.constData() : nullptr);
    set("PGHOSTADDR", had_pghostaddr ? kept_pghostaddr.constData() : nullptr);
}

TEST(history_store, places_are_reported_as_asked_or_all_in_the_order_first_watched) {
    fresh_store h;
    const history::place pincode{history::place_kind::pincode, "110001"};
    history::round_record round = round_of(listed(ist(0, 9, 0), {}));
    round.requests.push_back(answered(ist(0, 9, 0, 3), pincode, week, {}));
    h.record(round);
    auto places_of = [](const history::report& report) {
        std::vector<history::place> places;
        for (const auto& place : report.places) places.push_back(place.where);
        return places;
    };
    EXPECT_EQ(places_of(h.report(ist(0, 10, 0))), (std::vector<history::place>{district_140, pincode}));
    // A place never asked is not in the history; one asked but never answered is, and was not watched.
    const history::place never{history::place_kind::pincode, "999999"},
        unanswered{history::place_kind::pincode, "560001"};
    h.record(round_of(failed(ist(0, 9, 1), unanswered, week)));
    EXPECT_EQ(places_of(h.report(ist(0, 10, 0))),
              (std::vector<history::place>{district_140, pincode, unanswered}));
    const history::report asked = h.report(ist(0, 10, 0), {never, unanswered, pincode, never});
    EXPECT_EQ(places_of(asked), (std::vector<history::place>{unanswered, pincode}));
    EXPECT_EQ(asked.missing, std::vector<history::place>{never});
    EXPECT_NE(history::report_text(asked).find(
                  "560001 (pincode), the 28 days to 14-12-2026 10:00 IST: not watched"),
              std::string::npos)
        << history::report_text(asked);
}

}  // namespace
