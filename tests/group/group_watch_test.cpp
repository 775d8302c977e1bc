// A group watch from its users' side: real jabtrack-watch members, each with a ledger of its own (each a
// machine) and a service of its own (so that the test knows which member asked what), sharing the places of
// one watch through the test's PostgreSQL server; sessions open and fill on a script.
#include "net/request_ledger.hpp"
#include "search/sessions_request.hpp"
#include "standin/standin_routes.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/pg_proxy.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/watch/watcher_program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDate>
#include <QDir>
#include <QFile>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Two places a round each, at the pace; a lease of 12 s. Two members ask every place, three share them.
constexpr int every_seconds = 6;
const QStringList places{"110001", "110002", "110003", "110004"};

// At each place, session k opens `step` * k after the script's start (each place a second after the one
// before), stays open 40 s, is full for 20 s more, and is then gone.
struct script {
    steady::time_point start = steady::now();
    std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::now();
    std::chrono::seconds step{10}, open_for{40}, full_for{20};
    QStringList where = places;

    steady::time_point opens(int place, int k) const { return start + k * step + place * 1s; }
    std::string id(int place, int k) const { return where[place].toStdString() + "-" + std::to_string(k); }
    // When the session of `id` filled, on the wall clock that the members' lines are timed by.
    std::chrono::system_clock::time_point filled(const std::string& id) const {
        const size_t dash = id.find('-');
        const int place = int(where.indexOf(QString::fromStdString(id.substr(0, dash))));
        return wall_start + (opens(place, std::stoi(id.substr(dash + 1))) - start) + open_for;
    }

    // A day's search (findByPin), which a watch of one day asks, or with `calendar` the week's.
    std::string answer(int place, const std::string& date, bool calendar) const {
        nlohmann::json sessions = nlohmann::json::array();
        const auto now = steady::now();
        for (int k = 0; opens(place, k) <= now; ++k) {
            const auto since = now - opens(place, k);
            if (since >= open_for + full_for) continue;
            const int doses = since < open_for ? 5 : 0;
            sessions.push_back({{"session_id", id(place, k)},
                                {"date", date},
                                {"available_capacity", doses},
                                {"available_capacity_dose1", doses},
                                {"available_capacity_dose2", 0},
                                {"min_age_limit", 18},
                                {"vaccine", "COVISHIELD"},
                                {"slots", nlohmann::json::array()}});
        }
        const nlohmann::json centre{{"center_id", 1000 + place},
                                    {"name", "Centre " + std::to_string(place)},
                                    {"address", "A road"},
                                    {"state_name", "A state"},
                                    {"district_name", "A district"},
                                    {"block_name", "A block"},
                                    {"pincode", where[place].toInt()},
                                    {"lat", 28},
                                    {"long", 77},
                                    {"from", "09:00:00"},
                                    {"to", "17:00:00"},
                                    {"fee_type", "Free"},
                                    {"sessions", sessions}};
        if (calendar) return nlohmann::json{{"centers", {centre}}}.dump();
        nlohmann::json listed = nlohmann::json::array();
        for (nlohmann::json session : sessions) {
            for (const char* member : {"center_id", "name", "address", "pincode", "fee_type", "from", "to"})
                session[member] = centre[member];
            listed.push_back(session);
        }
        return nlohmann::json{{"sessions", listed}}.dump();
    }
};

// One member's service: the script's answers, and which place was asked when.
struct member_service {
    test_support::local_service local;
    std::mutex mutex;
    std::vector<std::pair<int, steady::time_point>> asked;
    std::atomic<bool> failing{false};  // every request fails, as at an address the service refuses

    explicit member_service(const script& answers) {
        for (const bool calendar : {false, true})
            local.server.routes().Get(
                calendar ? standin::pin_calendar_path : search::sessions_path,
                [this, &answers, calendar](const httplib::Request& request, httplib::Response& response) {
                    const int place = int(
                        answers.where.indexOf(QString::fromStdString(request.get_param_value("pincode"))));
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        asked.emplace_back(place, steady::now());
                    }
                    if (failing) {
                        response.status = 503;
                        return;
                    }
                    response.set_content(answers.answer(place, request.get_param_value("date"), calendar),
                                         "application/json");
                });
        local.server.start();
    }
    // The places asked in [from, to).
    std::multiset<int> asked_between(steady::time_point from, steady::time_point to) {
        std::lock_guard<std::mutex> lock(mutex);
        std::multiset<int> found;
        for (const auto& [place, at] : asked)
            if (at >= from && at < to) found.insert(place);
        return found;
    }
    // When `place` was first asked at or after `from`, if it was.
    std::optional<steady::time_point> first_asked(int place, steady::time_point from) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [p, at] : asked)
            if (p == place && at >= from) return at;
        return std::nullopt;
    }
};

// One machine of the group: the real program, its own runtime folder (its ledger), its own service, and a
// command that writes down each session it tells.
struct member_process {
    std::string name;
    const script& answers;
    member_service service;
    test_support::temp_dir scratch;
    QProcess process;

    member_process(std::string member, const script& answers)
        : name(std::move(member)), answers(answers), service(answers) {}

    std::string told_file() const { return scratch.path("told"); }
    std::string err() const { return read(scratch.path("err")); }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // `then` runs in each command after it wrote its session down; `extra` go before the places.
    void start(const std::string& uri, int every = every_seconds, const QString& then = {},
               const QStringList& extra = {}) {
        QProcessEnvironment environment =
            watch_program::own_folders(watch_program::pointed_at(service.local), scratch);
        environment.insert(QStringLiteral("JABTRACK_HISTORY"), QString::fromStdString(uri));
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(QString::fromStdString(scratch.path("out")));
        process.setStandardErrorFile(QString::fromStdString(scratch.path("err")));
        QStringList args{QStringLiteral("--group"),
                         QStringLiteral("state-33"),
                         QStringLiteral("--member"),
                         QString::fromStdString(name),
                         QStringLiteral("--every"),
                         QString::number(every),
                         QStringLiteral("--no-notify"),
                         QStringLiteral("--json"),
                         QStringLiteral("--exec"),
                         QStringLiteral("echo \"$JABTRACK_CHANGE $JABTRACK_SESSION_ID\" >> '") +
                             QString::fromStdString(told_file()) + u'\'' + then};
        args << extra << answers.where;
        process.start(QStringLiteral(WATCH_BINARY), args);
        ASSERT_TRUE(process.waitForStarted());
    }
    // Each session its lines said was gone, by id, with the time of the answer that told it.
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> gone() const {
        std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> found;
        std::istringstream in(read(scratch.path("out")));
        for (std::string line; std::getline(in, line);) {
            const nlohmann::json said = nlohmann::json::parse(line);
            if (said.at("change") != "gone") continue;
            const QDateTime at = QDateTime::fromString(QString::fromStdString(said.at("time")), Qt::ISODate);
            found.emplace_back(said.at("session_id"), std::chrono::system_clock::time_point(
                                                          std::chrono::milliseconds(at.toMSecsSinceEpoch())));
        }
        return found;
    }
    // Each change it told, in order: its kind and the session's id.
    std::vector<std::pair<std::string, std::string>> tells() const {
        std::vector<std::pair<std::string, std::string>> found;
        std::istringstream in(read(told_file()));
        for (std::string change, id; in >> change >> id;) found.emplace_back(change, id);
        return found;
    }
    // Each session it told, by id.
    std::multiset<std::string> told() const {
        std::multiset<std::string> ids;
        std::istringstream in(read(told_file()));
        for (std::string change, id; in >> change >> id;) ids.insert(id);
        return ids;
    }
};

test_support::pg_server& server_or_fail() {
    test_support::pg_server& server = test_support::pg_server::shared();
    EXPECT_TRUE(server.ok()) << server.failure();
    return server;
}

// How many of the group's members are alive, by the server's clock.
bool members_alive(test_support::pg_server& server, const std::string& database, int members) {
    return server.rows(database,
                       QStringLiteral("SELECT count(*) FROM jabtrack.group_members WHERE heartbeat +"
                                      " lease_ms * interval '1 millisecond' > now()")) ==
           std::to_string(members) + "\n";
}

size_t lines_with(const std::string& text, const std::string& wanted) {
    size_t count = 0;
    for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) ++count;
    return count;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = steady::now() + limit;
    while (!done() && steady::now() < deadline) std::this_thread::sleep_for(100ms);
    return done();
}

// Every session told by the members together: every one that stayed open 40 s between `from` and `to` (at
// least `at_least` of them) at least once, and with `once`, each at most once.
void expect_each_opening_told(const script& answers, const std::vector<const member_process*>& members,
                              steady::time_point from, steady::time_point to, size_t at_least,
                              bool once = true) {
    std::multiset<std::string> told;
    for (const member_process* m : members) {
        const std::multiset<std::string> theirs = m->told();
        told.insert(theirs.begin(), theirs.end());
    }
    for (const std::string& id : std::set<std::string>(told.begin(), told.end())) {
        if (!once) break;
        EXPECT_EQ(told.count(id), 1u) << id << " told more than once";
    }
    size_t due = 0;
    for (int place = 0; place < int(answers.where.size()); ++place)
        for (int k = 0; answers.opens(place, k) + answers.open_for <= to; ++k) {
            if (answers.opens(place, k) < from) continue;
            ++due;
            EXPECT_GE(told.count(answers.id(place, k)), 1u) << answers.id(place, k) << " was never told";
        }
    EXPECT_GE(due, at_least);
}

TEST(group_watch, places_shared_out_taken_over_and_each_opening_told_once) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    const script answers;
    member_process a("a", answers), b("b", answers), c("c", answers);
    a.start(uri);
    const auto started = steady::now();
    const auto alive = [&](int members) { return members_alive(server, database, members); };
    ASSERT_TRUE(wait_until([&] { return alive(1); }, 20s)) << a.err();
    b.start(uri);
    ASSERT_TRUE(wait_until([&] { return alive(2); }, 20s)) << b.err();
    c.start(uri);
    ASSERT_TRUE(wait_until([&] { return alive(3); }, 20s)) << c.err();
    // Its plan, said once it has joined.
    EXPECT_TRUE(wait_until(
        [&] {
            return c.err().find(
                       "group \"state-33\": 3 members, 4 places, 1 day: 2 requests a round each (at least 6 s"
                       " at the pace), every 6 s, 100 % of this member's budget") != std::string::npos;
        },
        20s))
        << c.err();

    // Settled, each place is asked by exactly one member, round after round.
    std::this_thread::sleep_for(2s * every_seconds);
    const auto window_start = steady::now();
    std::this_thread::sleep_for(4s * every_seconds);
    const auto window_end = steady::now();
    std::map<int, std::set<std::string>> askers;
    std::map<int, size_t> times;
    for (member_process* m : {&a, &b, &c})
        for (const int place : m->service.asked_between(window_start, window_end)) {
            askers[place].insert(m->name);
            ++times[place];
        }
    for (int place = 0; place < int(places.size()); ++place) {
        SCOPED_TRACE(places[place].toStdString());
        EXPECT_EQ(askers[place].size(), 1u);
        EXPECT_GE(times[place], 3u);
    }
    // b paused past its lease, then woken: its places were taken, and it tells nothing of them.
    const std::multiset<std::string> b_before = b.told();
    const auto paused = steady::now();
    const std::multiset<int> of_b = b.service.asked_between(window_start, window_end);
    kill(pid_t(b.process.processId()), SIGSTOP);
    std::this_thread::sleep_for(4s * every_seconds);
    const std::multiset<std::string> told_meanwhile = a.told(), c_told = c.told();
    kill(pid_t(b.process.processId()), SIGCONT);
    const auto asked_by_others = [&](int place, steady::time_point since,
                                     const std::vector<member_process*>& others) {
        std::optional<steady::time_point> first;
        for (member_process* m : others)
            if (const auto at = m->service.first_asked(place, since); at && (!first || *at < *first))
                first = at;
        return first;
    };
    // Within one lease and a round (its start, and its requests at the pace).
    const auto take_over = 4s * every_seconds;
    for (const int place : std::set<int>(of_b.begin(), of_b.end())) {
        SCOPED_TRACE(places[place].toStdString());
        const auto again = asked_by_others(place, paused, {&a, &c});
        ASSERT_TRUE(again);
        EXPECT_LE(*again - paused, take_over);
    }
    std::this_thread::sleep_for(2s * every_seconds);
    for (const std::string& id : b.told()) {
        if (b_before.count(id)) continue;
        EXPECT_EQ(told_meanwhile.count(id) + c_told.count(id), 0u) << id << " told by b and another";
    }

    // kill -9 of c: its places are asked again within one lease and a round.
    const auto killing = steady::now();
    const std::multiset<int> of_c = c.service.asked_between(killing - 2s * every_seconds, killing);
    c.process.kill();
    ASSERT_TRUE(c.process.waitForFinished(5000));
    std::this_thread::sleep_for(take_over + 2s);
    for (const int place : std::set<int>(of_c.begin(), of_c.end())) {
        SCOPED_TRACE(places[place].toStdString());
        const auto again = asked_by_others(place, killing, {&a, &b});
        ASSERT_TRUE(again);
        EXPECT_LE(*again - killing, take_over);
    }

    // A fourth member with other settings is refused, in one line.
    member_process d("d", answers);
    d.start(uri, 9);
    ASSERT_TRUE(d.process.waitForFinished(20000));
    EXPECT_EQ(d.process.exitCode(), 2);
    EXPECT_NE(d.err().find(
                  "jabtrack-watch: group \"state-33\" runs another watch: this member's --every differs from"
                  " that of member \""),
              std::string::npos)
        << d.err();

    // A clean stop releases every lease at once, and ends within the half second on a busy machine.
    {
        const test_support::busy_cores load;
        const auto asked_to_stop = steady::now();
        a.process.terminate();
        ASSERT_TRUE(a.process.waitForFinished(5000));
        EXPECT_LE(steady::now() - asked_to_stop, test_support::promised_stop);
    }
    EXPECT_EQ(a.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(a.process.exitCode(), 0) << a.err();
    EXPECT_EQ(server.rows(database,
                          QStringLiteral("SELECT count(*) FROM jabtrack.group_places WHERE holder = 'a'")),
              "0\n");
    const auto a_stopped = steady::now();
    b.process.terminate();
    ASSERT_TRUE(b.process.waitForFinished(5000));

    // Nothing told twice, and nothing lost: every session that stayed open while the group watched.
    expect_each_opening_told(answers, {&a, &b, &c}, started + 2s, a_stopped, 15);
    // No false gone on a hand-over: each gone was told by an answer once the session had filled (to the
    // second).
    size_t gone = 0;
    for (const member_process* m : {&a, &b, &c})
        for (const auto& [id, at] : m->gone()) {
            ++gone;
            EXPECT_GE(std::chrono::floor<std::chrono::seconds>(at),
                      std::chrono::floor<std::chrono::seconds>(answers.filled(id)) - 1s)
                << m->name << " said " << id << " was gone while it was open";
        }
    EXPECT_GE(gone, 5u);
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

TEST(group_watch, a_group_on_a_file_history_or_none_is_refused_in_one_line) {
    const test_support::local_service service;
    struct refusal {
        QString history;
        QStringList args;
        int status;
        std::string said;
    };
    test_support::temp_dir scratch;
    const std::vector<refusal> cases{
        {QString::fromStdString(scratch.path("h.sqlite")),
         {QStringLiteral("--group"), QStringLiteral("g"), QStringLiteral("110001")},
         2,
         "jabtrack-watch: group \"g\" needs the history on a PostgreSQL server (history = "
         "postgresql://USER@HOST/DB), not " +
             scratch.path("h.sqlite") + "\n"},
        {QStringLiteral("off"),
         {QStringLiteral("--group"), QStringLiteral("g"), QStringLiteral("110001")},
         2,
         "jabtrack-watch: group \"g\" needs the history on a PostgreSQL server (history = "
         "postgresql://USER@HOST/DB), not off\n"},
        {QStringLiteral("off"),
         {QStringLiteral("--group"), QStringLiteral("g"), QStringLiteral("--member"),
          QStringLiteral("a\x1b]0;owned\x07") + QString(300, u'b'), QStringLiteral("110001")},
         2,
         "jabtrack-watch: --member takes a name of 1 to 64 printable characters, not \"a\xEF\xBF\xBD]0;owned"
         "\xEF\xBF\xBD"
         "bbb"},
        // A name of any printable characters, an emoji too, shown at most 80 columns wide.
        {QStringLiteral("off"),
         {QStringLiteral("--group"), QString::fromUtf8("state-\xF0\x9F\x9A\x80"), QStringLiteral("110001")},
         2,
         "jabtrack-watch: group \"state-\xF0\x9F\x9A\x80\" needs the history on a PostgreSQL server"},
        {QStringLiteral("off"),
         {QStringLiteral("--group"), QString(64, QChar(0x6F22)), QStringLiteral("110001")},
         2,
         "jabtrack-watch: group \"" + repeated("\xE6\xBC\xA2", 39) +
             "\xE2\x80\xA6\" needs the history on a PostgreSQL server"},
        {QStringLiteral("off"),
         {QStringLiteral("--status")},
         2,
         "jabtrack-watch: --status is of a group: name it with --group NAME, or group in [watch]\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.history.toStdString());
        QProcessEnvironment environment = watch_program::pointed_at(service);
        environment.insert(QStringLiteral("JABTRACK_HISTORY"), c.history);
        const watch_program::finished run = watch_program::run_watcher(c.args, environment);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.substr(0, c.said.size()), c.said);
        EXPECT_EQ(run.out, "");
        // Its line short, and shown on a terminal as it is (a usage refusal adds the usage).
        EXPECT_LT(run.err.find('\n'), 300u) << run.err;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    }
}

}  // namespace

namespace {

TEST(group_watch, a_watch_without_a_group_is_the_watch_it_was) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    const script answers;
    member_service service(answers);
    QProcessEnvironment environment = watch_program::pointed_at(service.local);
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QString::fromStdString(uri));
    const watch_program::finished run =
        watch_program::run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"),
                                    QStringLiteral("110001"), QStringLiteral("110002")},
                                   environment);
    EXPECT_EQ(run.status, 0) << run.err;
    // Its plan, every place asked, and not a table of a group's.
    EXPECT_NE(
        run.err.find(" 2 places, 1 day, 1 profile: 2 requests (at least 3 s at the pace), once, 2 % of the"
                     " service's 100 requests in 5 minutes\n"),
        std::string::npos)
        << run.err;
    EXPECT_EQ(service.asked_between(steady::time_point::min(), steady::time_point::max()).size(), 2u);
    EXPECT_EQ(
        server.rows(database, QStringLiteral("SELECT count(*) FROM information_schema.tables WHERE"
                                             " table_schema = 'jabtrack' AND table_name LIKE 'group%'")),
        "0\n");
}

}  // namespace

namespace {

TEST(group_watch, the_database_gone_for_30_seconds_stops_no_member_and_loses_no_opening) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    const script answers;
    member_process a("a", answers), b("b", answers);
    a.start(uri);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 1); }, 20s)) << a.err();
    const auto started = steady::now();
    b.start(uri);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 2); }, 20s)) << b.err();
    std::this_thread::sleep_for(2s * every_seconds);

    // --status, with the group's settings: its members, what each holds, and its last round.
    QProcessEnvironment environment = watch_program::without_settings();
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QString::fromStdString(uri));
    const watch_program::finished status = watch_program::run_watcher(
        {QStringLiteral("--group"), QStringLiteral("state-33"), QStringLiteral("--status")}, environment);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(
        status.out.rfind("group \"state-33\": 2 members alive, 4 places\nmember \"a\": alive, started ", 0),
        0u)
        << status.out;
    EXPECT_EQ(lines_with(status.out, " s ago, holds 2 places: "), 2u) << status.out;

    // What each told before, and the sessions told by then.
    std::map<std::string, size_t> told_before;
    std::set<std::string> known_before;
    for (member_process* m : {&a, &b}) {
        const auto tells = m->tells();
        told_before[m->name] = tells.size();
        for (const auto& [change, id] : tells) known_before.insert(id);
    }
    ASSERT_EQ(server.stop_immediately(), "");
    const auto gone = steady::now();
    std::this_thread::sleep_for(30s);
    const auto back = steady::now();
    ASSERT_EQ(server.start(), "");
    const std::string again = "group \"state-33\": the database answers again";
    EXPECT_TRUE(wait_until([&] { return lines_with(a.err() + b.err(), again) == 2; }, 60s))
        << a.err() << b.err();
    std::this_thread::sleep_for(2s * every_seconds);
    for (member_process* m : {&a, &b}) {
        m->process.terminate();
        ASSERT_TRUE(m->process.waitForFinished(5000));
    }
    const auto ended = steady::now();

    size_t asked = 0;
    for (member_process* m : {&a, &b}) {
        SCOPED_TRACE(m->name);
        EXPECT_EQ(m->process.exitCode(), 0) << m->err();
        // It went on all along: its places while its leases held, then every place alone.
        const std::multiset<int> while_gone = m->service.asked_between(gone, back);
        EXPECT_GE(while_gone.size(), 6u);
        EXPECT_EQ(std::set<int>(while_gone.begin(), while_gone.end()).size(), places.size());
        // Each says so once, and once that the database answers again.
        EXPECT_EQ(lines_with(m->err(), "group \"state-33\": the database " + uri + " can't be reached ("), 1u)
            << m->err();
        EXPECT_EQ(lines_with(m->err(), again), 1u) << m->err();
        // The one fault said once, for the group and its history, and Qt's own complaints never.
        EXPECT_EQ(lines_with(m->err(), "can't be reached"), 1u) << m->err();
        EXPECT_EQ(lines_with(m->err(), "answers again"), 1u) << m->err();
        EXPECT_EQ(lines_with(m->err(), "QSqlQuery"), 0u) << m->err();
        // Alone, a member that starts a place tells nothing of its first answer, which the place's holder
        // told: no session told before is told again, none is listed, and none told twice by one member.
        const auto tells = m->tells();
        std::set<std::string> seen;
        for (size_t i = 0; i < tells.size(); ++i) {
            const auto& [change, id] = tells[i];
            EXPECT_TRUE(seen.insert(id).second) << id << " told twice";
            if (i < told_before[m->name]) continue;
            EXPECT_NE(change, "listed") << id;
            EXPECT_EQ(known_before.count(id), 0u) << id << " told again once the database was gone";
        }
        asked += m->service.asked_between(steady::time_point::min(), steady::time_point::max()).size();
    }
    // Alone, both tell what they see: none lost, though some told twice.
    expect_each_opening_told(answers, {&a, &b}, started, ended, 5, false);
    // Every round is in the history, those held while it was gone too (a stop may give up the last one).
    const long long recorded =
        std::stoll(server.rows(database, QStringLiteral("SELECT count(*) FROM jabtrack.requests")));
    EXPECT_GE(recorded + 4, (long long)asked);
    EXPECT_LE(recorded, (long long)asked);
}

}  // namespace

namespace {

// Commands still queued when a member stops never ran: what they were to tell is left untold, and the member
// that takes the place next tells it.
TEST(group_watch, an_opening_whose_command_never_started_is_told_by_the_next_holder) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    // A session opens every second at each place and stays open: more at once than the four commands that
    // a member runs side by side.
    script answers;
    answers.step = 1s;
    answers.open_for = 600s;
    member_process a("a", answers), b("b", answers);
    std::this_thread::sleep_for(6s);
    // a's commands take long: most of what it tells waits in its queue.
    a.start(uri, every_seconds, QStringLiteral("; sleep 60"));
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 1); }, 20s)) << a.err();
    ASSERT_TRUE(wait_until([&] { return a.told().size() >= 4; }, 20s)) << a.err();
    b.start(uri);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 2); }, 20s)) << b.err();
    std::this_thread::sleep_for(2s * every_seconds);

    // Stopped, a drops what its queue holds, and gives its places back.
    const auto stopping = steady::now();
    std::set<int> of_a;
    for (const int place : a.service.asked_between(stopping - 2s * every_seconds, stopping))
        of_a.insert(place);
    ASSERT_FALSE(of_a.empty());
    a.process.terminate();
    ASSERT_TRUE(a.process.waitForFinished(5000));
    EXPECT_NE(a.err().find(" commands not run, as the watch stopped"), std::string::npos) << a.err();
    std::this_thread::sleep_for(3s * every_seconds);
    b.process.terminate();
    ASSERT_TRUE(b.process.waitForFinished(5000));

    // Every session open at a's places before it stopped was told by one of them.
    const std::multiset<std::string> by_a = a.told(), by_b = b.told();
    size_t left_to_b = 0;
    for (const int place : of_a)
        for (int k = 0; answers.opens(place, k) < stopping - 2s; ++k) {
            const std::string id = answers.id(place, k);
            SCOPED_TRACE(id);
            left_to_b += by_a.count(id) == 0;
            EXPECT_GE(by_a.count(id) + by_b.count(id), 1u) << id << " was never told";
        }
    EXPECT_GT(left_to_b, 0u);
}

// A clean stop ends the commands that run: what they were to tell goes back to untold, and the member that
// takes the place next tells it. What the stopped member's commands told in full is told once still.
TEST(group_watch, an_opening_whose_command_a_stop_ended_is_told_by_the_next_holder) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    // Each place's first session opens once the members have shared the places out, its second a few rounds
    // later, and its third only once a has been stopped; each stays open.
    script answers;
    answers.start = steady::now() + 20s;
    answers.step = 5s * every_seconds;
    answers.open_for = 600s;
    member_process a("a", answers), b("b", answers);
    // a's commands for the second sessions still run when it is stopped.
    a.start(uri, every_seconds, QStringLiteral("; case \"$JABTRACK_SESSION_ID\" in *-1) sleep 600;; esac"));
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 1); }, 20s)) << a.err();
    b.start(uri);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 2); }, 20s)) << b.err();
    const auto second_of = [](const std::string& id) {
        return id.size() > 2 && id.substr(id.size() - 2) == "-1";
    };
    const auto told_by_a = [&](bool second) {
        std::set<std::string> ids;
        for (const std::string& id : a.told())
            if (second_of(id) == second) ids.insert(id);
        return ids;
    };
    ASSERT_TRUE(wait_until([&] { return !told_by_a(true).empty(); }, 90s)) << a.err();
    // Its marks written once the commands started, and every second session it holds told.
    std::this_thread::sleep_until(answers.opens(int(places.size()) - 1, 1) + 2s * every_seconds);
    const std::set<std::string> first = told_by_a(false), second = told_by_a(true);
    ASSERT_FALSE(first.empty());
    const size_t b_before = b.tells().size();

    a.process.terminate();
    ASSERT_TRUE(a.process.waitForFinished(5000));
    EXPECT_EQ(a.process.exitCode(), 0) << a.err();
    EXPECT_EQ(lines_with(a.err(), "ended, as the watch stopped"), second.size()) << a.err();
    const auto b_told_after = [&] {
        const std::vector<std::pair<std::string, std::string>> all = b.tells();
        std::multiset<std::string> ids;
        for (size_t i = b_before; i < all.size(); ++i) ids.insert(all[i].second);
        return ids;
    };
    wait_until(
        [&] {
            const std::multiset<std::string> after = b_told_after();
            return std::all_of(second.begin(), second.end(),
                               [&](const std::string& id) { return after.count(id); });
        },
        4s * every_seconds);
    b.process.terminate();
    ASSERT_TRUE(b.process.waitForFinished(5000));

    const std::multiset<std::string> after = b_told_after(), by_b = b.told();
    for (const std::string& id : second) {
        SCOPED_TRACE(id);
        EXPECT_EQ(after.count(id), 1u) << "its command was ended by a's stop, and b never told it\n"
                                       << b.err();
    }
    for (const std::string& id : first) {
        SCOPED_TRACE(id);
        EXPECT_EQ(by_b.count(id), 0u) << "told in full by a, and again by b";
    }
}

}  // namespace

namespace {

// A member whose machine's ledger holds an earlier run's requests can ask less than the others for a while:
// the others ask what it can't, so that no place waits while the group has budget to spare, and it takes its
// share again once the ledger lets it.
TEST(group_watch, places_a_member_cannot_ask_are_asked_by_the_others_and_its_share_follows_its_ledger) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    // At --every 9 each member can ask 3 places a round, and the one whose budget is spent 1: 7 in all.
    constexpr int every = 9;
    script answers;
    answers.where = {"110001", "110002", "110003", "110004", "110005", "110006"};
    member_process a("a", answers), b("b", answers), c("c", answers);
    // c's machine spent 90 of its 100 requests a while ago, which leave the ledger's five minutes about 75 s
    // from now: until then it can ask one place a round.
    {
        const QString runtime = QString::fromStdString(c.scratch.path("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const std::string path =
            net::default_ledger_path([&](const char* name) -> std::optional<std::string> {
                if (std::string(name) == "XDG_RUNTIME_DIR") return runtime.toStdString();
                return std::nullopt;
            });
        net::request_ledger earlier(path);
        const auto then = std::chrono::system_clock::now() - 230s;
        std::vector<net::ended_request> spent;
        for (int i = 0; i < 90; ++i) spent.push_back({then + i * 10ms, then + i * 10ms + 5ms, false});
        earlier.record_done(spent);
    }
    const auto ledger_clear = steady::now() + 75s;
    const auto alive = [&](int members) { return members_alive(server, database, members); };
    a.start(uri, every);
    ASSERT_TRUE(wait_until([&] { return alive(1); }, 20s)) << a.err();
    b.start(uri, every);
    ASSERT_TRUE(wait_until([&] { return alive(2); }, 20s)) << b.err();
    c.start(uri, every);
    ASSERT_TRUE(wait_until([&] { return alive(3); }, 20s)) << c.err();
    const auto started = steady::now();

    const auto asked_by = [&](const std::vector<member_process*>& members, steady::time_point from,
                              steady::time_point to) {
        std::multiset<int> asked;
        for (member_process* m : members)
            for (const int place : m->service.asked_between(from, to)) asked.insert(place);
        return asked;
    };
    // After a round or two, every place is asked every round.
    std::this_thread::sleep_for(2s * every);
    const auto window_start = steady::now();
    std::this_thread::sleep_for(3s * every);
    const auto window_end = steady::now();
    ASSERT_LT(window_end, ledger_clear);
    const std::multiset<int> asked = asked_by({&a, &b, &c}, window_start, window_end);
    for (int place = 0; place < int(answers.where.size()); ++place) {
        SCOPED_TRACE(answers.where[place].toStdString());
        EXPECT_GE(asked.count(place), 2u);
    }
    EXPECT_LE(c.service.asked_between(window_start, window_end).size(), 3u);

    // Once the earlier run has left c's ledger, c asks its fair share: two places a round.
    std::this_thread::sleep_until(ledger_clear + 3s * every);
    const auto later = steady::now();
    std::this_thread::sleep_for(2s * every);
    EXPECT_GE(c.service.asked_between(later, steady::now()).size(), 3u) << c.err();
    const auto ended = steady::now();
    for (member_process* m : {&a, &b, &c}) {
        m->process.terminate();
        ASSERT_TRUE(m->process.waitForFinished(5000));
    }
    // None lost while the group watched.
    expect_each_opening_told(answers, {&a, &b, &c}, started, ended, 10, false);
}

// The places held by each member now, by the server's clock: "a 4\n".
std::string holders(test_support::pg_server& server, const std::string& database) {
    return server.rows(database, QStringLiteral("SELECT holder, count(*) FROM jabtrack.group_places WHERE"
                                                " lease_until > now() GROUP BY holder ORDER BY holder"));
}

TEST(group_watch, a_second_process_under_a_live_members_name_is_refused_and_changes_nothing) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    const script answers;
    const auto group_state = [&] {
        return server.rows(database, QStringLiteral("SELECT kind, id, holder, lease_until, told_through FROM"
                                                    " jabtrack.group_places ORDER BY kind, id"));
    };
    member_process a("a", answers);
    a.start(uri);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 1); }, 20s)) << a.err();
    ASSERT_TRUE(wait_until(
        [&] {
            return server.rows(database, QStringLiteral("SELECT count(*) FROM jabtrack.group_places WHERE"
                                                        " told_through IS NULL")) == "0\n";
        },
        4s * every_seconds))
        << a.err();
    const std::string a_started =
        server.rows(database, QStringLiteral("SELECT started FROM jabtrack.group_members"));

    // Started under a's name while a is alive, and with other filters under another's: each refused in
    // one line, naming what is wrong, and the group's leases and told marks are as they were.
    struct refusal {
        std::string member;
        QStringList args;
        std::string said;
    };
    const std::vector<refusal> cases{
        {"a",
         {},
         "jabtrack-watch: group \"state-33\": member \"a\" is already alive in another process; give "
         "this one another name (--member), or start it once that one has ended\n"},
        {"e",
         {QStringLiteral("--age"), QStringLiteral("45")},
         "jabtrack-watch: group \"state-33\" runs another watch: this member's filter --age differs from "
         "that of"
         " member \"a\", alive; start it with the group's settings\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.member);
        const std::string before = group_state();
        member_process second(c.member, answers);
        second.start(uri, every_seconds, {}, c.args);
        ASSERT_TRUE(second.process.waitForFinished(20000));
        EXPECT_EQ(second.process.exitCode(), 2);
        EXPECT_EQ(second.err(), c.said);
        EXPECT_EQ(group_state(), before);
        EXPECT_TRUE(second.told().empty());
    }
    EXPECT_EQ(server.rows(database, QStringLiteral("SELECT started FROM jabtrack.group_members")), a_started);
    EXPECT_TRUE(members_alive(server, database, 1));

    // Stopped cleanly, a can be started again at once under its name.
    a.process.terminate();
    ASSERT_TRUE(a.process.waitForFinished(5000));
    member_process again("a", answers);
    again.start(uri);
    ASSERT_TRUE(wait_until([&] { return holders(server, database) == "a 2\n"; }, 4s * every_seconds))
        << again.err();
    // Killed, it is refused under its name until its lease has run out, then accepted.
    again.process.kill();
    ASSERT_TRUE(again.process.waitForFinished(5000));
    member_process early("a", answers);
    early.start(uri);
    ASSERT_TRUE(early.process.waitForFinished(20000));
    EXPECT_EQ(early.process.exitCode(), 2) << early.err();
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 0); }, 4s * every_seconds));
    member_process late("a", answers);
    late.start(uri);
    EXPECT_TRUE(wait_until([&] { return holders(server, database) == "a 2\n"; }, 4s * every_seconds))
        << late.err();
    late.process.terminate();
    ASSERT_TRUE(late.process.waitForFinished(5000));
    EXPECT_EQ(late.process.exitCode(), 0) << late.err();
}

TEST(group_watch, once_members_leave_the_group_as_they_end_so_a_timers_runs_are_not_counted) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    // The timer's machine is far from the database, 50 ms each way: each statement of its join and its leave
    // a round trip or two.
    test_support::pg_proxy far(server.port());
    ASSERT_NE(far.port(), 0);
    far.let_held_through();
    far.delay_each(50ms);
    const std::string far_uri =
        "postgresql://" + server.user() + "@127.0.0.1:" + std::to_string(far.port()) + "/" + database;
    const script answers;
    member_process b("b", answers);
    b.start(uri);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 1); }, 20s)) << b.err();
    // A timer's runs, one after the other: each counts b and itself, and leaves as it ends.
    for (const char* name : {"t1", "t2"}) {
        SCOPED_TRACE(name);
        member_process once(name, answers);
        once.start(far_uri, every_seconds, {}, {QStringLiteral("--once")});
        ASSERT_TRUE(once.process.waitForFinished(30000));
        EXPECT_EQ(once.process.exitCode(), 0) << once.err();
        EXPECT_NE(once.err().find("group \"state-33\": 2 members, 4 places, 1 day: 2 requests a round each"),
                  std::string::npos)
            << once.err();
        EXPECT_FALSE(
            once.service.asked_between(steady::time_point::min(), steady::time_point::max()).empty());
        EXPECT_EQ(server.rows(database, QStringLiteral("SELECT count(*) FROM jabtrack.group_members WHERE"
                                                       " member <> 'b'")),
                  "0\n");
        EXPECT_EQ(server.rows(database, QStringLiteral("SELECT count(*) FROM jabtrack.group_places WHERE"
                                                       " holder <> 'b' AND lease_until > now()")),
                  "0\n");
    }
    // b, alone again, asks every place: none is left to a member that has gone.
    const auto since = steady::now();
    std::this_thread::sleep_for(3s * every_seconds);
    const std::multiset<int> asked = b.service.asked_between(since, steady::now());
    EXPECT_EQ(std::set<int>(asked.begin(), asked.end()).size(), places.size());
    b.process.terminate();
    ASSERT_TRUE(b.process.waitForFinished(5000));
}

}  // namespace

namespace {

TEST(group_watch, a_frozen_database_halts_no_round_and_no_stop) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database();
    // The members reach the server through a proxy of the test's, which then goes silent: a server frozen,
    // or a link that drops every packet.
    test_support::pg_proxy proxy(server.port());
    ASSERT_NE(proxy.port(), 0);
    proxy.let_held_through();
    std::string uri = server.uri(database);
    const std::string port = ":" + std::to_string(server.port()) + "/";
    uri.replace(uri.find(port), port.size(), ":" + std::to_string(proxy.port()) + "/");
    const script answers;
    member_process a("a", answers), b("b", answers);
    a.start(uri);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 1); }, 20s)) << a.err();
    b.start(uri);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 2); }, 20s)) << b.err();
    std::this_thread::sleep_for(2s * every_seconds);

    proxy.go_silent();
    const auto frozen = steady::now();
    std::this_thread::sleep_for(48s);
    const auto checked = steady::now();
    for (member_process* m : {&a, &b}) {
        SCOPED_TRACE(m->name);
        // Its rounds went on: its places while its leases held (two leases of --every), then every place
        // alone, four a round at the pace of one request every 3 s, and the history's wait for its write.
        const std::multiset<int> alone = m->service.asked_between(frozen + 4s * every_seconds, checked);
        EXPECT_GE(alone.size(), 4u) << m->err();
        EXPECT_EQ(std::set<int>(alone.begin(), alone.end()).size(), places.size()) << m->err();
    }
    // And a stop ends each within the half second on a busy machine, whatever its statements wait for.
    {
        const test_support::busy_cores load;
        for (member_process* m : {&a, &b}) {
            SCOPED_TRACE(m->name);
            const auto asked_to_stop = steady::now();
            m->process.terminate();
            ASSERT_TRUE(m->process.waitForFinished(5000)) << m->err();
            EXPECT_LE(steady::now() - asked_to_stop, test_support::promised_stop);
        }
    }
    for (member_process* m : {&a, &b}) {
        SCOPED_TRACE(m->name);
        EXPECT_EQ(m->process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m->process.exitCode(), 0) << m->err();
        EXPECT_EQ(lines_with(m->err(), "QSqlQuery"), 0u) << m->err();
        EXPECT_EQ(lines_with(m->err(), "group \"state-33\": the database " + uri + " can't be reached ("), 1u)
            << m->err();
    }
}

}  // namespace

namespace {

// A member whose every request fails keeps one place to find out when they get through again, and leaves
// the rest to the members whose requests do.
TEST(group_watch, a_member_whose_requests_all_fail_leaves_its_places_to_the_others) {
    test_support::pg_server& server = server_or_fail();
    ASSERT_TRUE(server.ok());
    const std::string database = server.fresh_database(), uri = server.uri(database);
    // At --every 9 each member can ask 3 places a round: two share the four places, two each.
    constexpr int every = 9;
    const script answers;
    member_process a("a", answers), b("b", answers);
    a.start(uri, every);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 1); }, 20s)) << a.err();
    b.start(uri, every);
    ASSERT_TRUE(wait_until([&] { return members_alive(server, database, 2); }, 20s)) << b.err();
    std::this_thread::sleep_for(3s * every);
    b.service.failing = true;
    // A round to fail, and one to give its places up.
    std::this_thread::sleep_for(3s * every);
    const auto from = steady::now();
    std::this_thread::sleep_for(3s * every);
    const std::multiset<int> by_a = a.service.asked_between(from, steady::now());
    EXPECT_EQ(std::set<int>(by_a.begin(), by_a.end()).size(), 3u) << a.err() << b.err();
    EXPECT_GE(by_a.size(), 8u) << a.err();
    for (member_process* m : {&a, &b}) {
        m->process.terminate();
        ASSERT_TRUE(m->process.waitForFinished(5000));
    }
}

}  // namespace
