// A history file that is damaged, locked, unwritable, full, killed in a round or written by several
// watchers: the watch goes on, with at most one line.
#include "history/report.hpp"
#include "history/store.hpp"
#include "tests/history/history_files.hpp"
#include "tests/history/history_rounds.hpp"
#include "tests/history/history_stores.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/pg_proxy.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/stderr_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using history_rounds::ist;
using history_rounds::round_of;

// Callers give the minute as hours times 60 plus minutes, so 15 * 60 + 2 asks for 15:02 of day 0.
// Apart from the district and the minute, the round keeps the defaults of
// history_rounds::district_week, so rounds of two districts for one minute differ only in their
// place.
history::round_record district_round(const std::string& district, int minute) {
    history_rounds::district_week week;
    week.district = district;
    return round_of(week.request(0, minute));
}

// The crash flag stands apart from the exit code because Qt gives a meaningful exit code only for
// a process that ended by itself. A probe that kills itself is recognised by `crashed`, not by its
// code.
struct process_result {
    int exit_code = -1;
    bool crashed = false;
    std::string out, err;
};

// Blocks until the program ends or `limit_ms` has passed. Both output channels are buffered by
// QProcess during the wait, so a talkative child doesn't stall on a full pipe, and they are read
// once afterwards. A child still running at the limit is killed when `process` is destroyed on
// return.
process_result run_process(const QString& program, const QStringList& args, int limit_ms = 60000) {
    QProcess process;
    process.start(program, args);
    process.waitForFinished(limit_ms);
    return {process.exitCode(), process.exitStatus() == QProcess::CrashExit,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

// For probes that are run to their end. Tests that must act while the probe is running start the
// same binary through a QProcess of their own.
process_result probe(const QStringList& args) {
    return run_process(QStringLiteral(HISTORY_PROBE_BINARY), args);
}

// Another program's write transaction on `file`, held while this lives.
struct write_lock {
    // Runs `begin` on a connection of its own. BEGIN IMMEDIATE takes the write lock at once
    // instead of at the first write, so the file is locked as soon as the constructor returns. A
    // failure to open or to lock only leaves `held` false, which is why each user asserts it
    // before going on.
    explicit write_lock(const std::string& file, const char* begin = "BEGIN IMMEDIATE") {
        static int made = 0;
        // Qt keeps its connections in one table for the whole process, and adding a name already
        // there replaces the older connection. The counter gives each lock its own name; it is a
        // plain int, so locks are to be made by one thread at a time.
        name = QStringLiteral("locker-%1").arg(++made);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QString::fromStdString(file));
        held = db.open() && QSqlQuery(db).exec(QLatin1String(begin));
    }
    ~write_lock() {
        {
            // The handle lives in a scope of its own because removeDatabase warns that a
            // connection is still in use while any QSqlDatabase for it exists. The `false` keeps
            // Qt from opening a connection that the constructor failed to open.
            QSqlDatabase db = QSqlDatabase::database(name, false);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    // A copy would carry the same connection name, and its destructor would roll back and remove
    // the connection while the first object still counts on the lock.
    write_lock(const write_lock&) = delete;
    write_lock& operator=(const write_lock&) = delete;
    QString name;
    bool held = false;
};

// A round of one request of district 140 for 15-12-2026 at 16:MM:SS IST, listing sessions by id and total.
history::round_record listing_round(int minute, const std::vector<std::pair<std::string, double>>& totals,
                                    int second = 0) {
    // Each session gets a centre named after its id, so session "a" is at "Centre a". The record
    // holds one request plus as many sessions as there are pairs in `totals`.
    std::vector<history::listed_session> listed;
    for (const auto& [id, total] : totals)
        listed.push_back(history_rounds::session(id, "15-12-2026", total, "Centre " + id));
    return round_of(history_rounds::answered(ist(0, 16, minute, second),
                                             {history::place_kind::district, "140"}, {"15-12-2026"},
                                             std::move(listed)));
}

// The minutes after 16:00 IST at which the file's requests started, in the order written.
std::string request_minutes(const std::string& file) {
    // `started` is in milliseconds, and the integer division drops the seconds: a request at
    // 16:01:30 is 90000 ms after 16:00 and reads as minute 1. The inner query sorts by id, so a
    // round written late shows up late in the string even if it started earlier.
    return history_files::value(
               file, QStringLiteral("SELECT group_concat(minute, ' ') FROM (SELECT (started - %1) / 60000 AS "
                                    "minute FROM requests ORDER BY id)")
                         .arg(ist(0, 16, 0).toMSecsSinceEpoch()))
        .toString()
        .toStdString();
}

// A real history of a few rounds, to damage.
std::string good_history(const test_support::temp_dir& scratch, const char* name) {
    // Leaves three requests, at 15:00, 15:01 and 15:02, which is the 3 that later counts start
    // from. The store is destroyed on return, so the caller gets a file that this helper no longer
    // has open.
    const std::string file = scratch.path(name);
    std::ostringstream err;
    history::store store =
        history::store::open(QString::fromStdString(file), err, history_rounds::written_late());
    for (int minute = 0; minute < 3; ++minute) store.record_round(district_round("140", 15 * 60 + minute));
    return file;
}

// The lock every writer of a server history takes, held by another connection for `seconds` from its
// return: the thread that holds it, to join.
std::thread writers_lock_held(test_support::pg_server& server, const std::string& database,
                              const char* seconds) {
    // The lock belongs to the transaction, and a lone statement is its own transaction, so the
    // lock lasts until pg_sleep returns and the statement commits. The thread holds `server` by
    // reference and `seconds` as a bare pointer, so both must outlive it; callers pass string
    // literals. The caller must join the thread before it goes out of scope, or the program is
    // terminated.
    std::thread other([&server, database, seconds] {
        server.rows(database,
                    QStringLiteral("SELECT pg_advisory_xact_lock(7303725646174621001), pg_sleep(%1)")
                        .arg(QLatin1String(seconds)));
    });
    // The thread needs time to connect and take the lock. Without this wait the round under test
    // could get the lock first and nothing would be held up. After 20 s the helper returns even if
    // no lock was seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.rows(database, QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"
                                                " AND granted")) != "1\n" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return other;
}

// A new database on the server holding one round of a history: its URI.
std::string server_history_of_a_round(test_support::pg_server& server, const std::string& database) {
    // The store is closed on return, so the database is left with one request and no connection of
    // this helper's. Tests that write two more rounds therefore expect 3.
    const std::string history = server.uri(database);
    std::ostringstream err;
    history::store store = history_stores::open_history(history, err, history_rounds::written_late());
    EXPECT_TRUE(store.record_round(district_round("140", 15 * 60))) << err.str();
    return history;
}

// Overwrites `length` bytes of `file` from `offset` with garbage.
void scribble(const std::string& file, qint64 offset, qint64 length) {
    // ReadWrite matters here: WriteOnly on its own would empty the file first, and the test would
    // then meet a short file instead of a damaged one. The ASSERT leaves only this helper, not the
    // test that called it.
    QFile f(QString::fromStdString(file));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(offset);
    f.write(QByteArray(int(length), '\xA5'));
}

// Every case goes through the same steps: open, then three rounds. The store has to turn itself
// off, take none of the rounds, and say so once, with the file's path in the line.
TEST(history_faults, a_bad_file_turns_the_store_off_with_one_line) {
    test_support::temp_dir scratch;
    const std::string damaged_pages = good_history(scratch, "pages.sqlite");
    {  // its rows moved into the file itself, then all but its first page scribbled over
        std::ostringstream ignored;
        history::store::open(QString::fromStdString(damaged_pages), ignored, history_rounds::written_late());
        // The checkpoint copies the write-ahead log into the main file and cuts the log to
        // nothing. With rows left in the log, SQLite could read good pages from there and never
        // meet the damaged ones.
        history_files::value(damaged_pages, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    // The first 4096 bytes, with SQLite's header, stay whole, so the file still passes for a
    // database and the damage shows only when a later page is read. The "not a database" case
    // covers a file that is wrong from its first byte.
    scribble(damaged_pages, 4096, QFileInfo(QString::fromStdString(damaged_pages)).size() - 4096);
    // This plain file is the parent in the path "file/history.sqlite", so neither that folder nor
    // the history in it can be made.
    scratch.write("file", "a plain file where a folder should be");
    QDir().mkdir(QString::fromStdString(scratch.path("folder.sqlite")));
    struct bad_file {
        const char* name;
        std::string file;
        const char* says;
    } cases[] = {
        {"not a database", scratch.write("garbage.sqlite", std::string(8192, 'x')), "is damaged"},
        {"damaged pages", damaged_pages, "is damaged"},
        {"a folder", scratch.path("folder.sqlite"), "cannot be"},
        {"under a plain file", scratch.path("file/history.sqlite"), "cannot be made"},
    };
    for (const bad_file& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream err;
        history::store store =
            history::store::open(QString::fromStdString(c.file), err, history_rounds::written_late());
        // `recorded` gathers whether any round was taken. The call stands on the left of the `||`,
        // so each round is really tried; the other way round, one success would skip the rest.
        bool recorded = false;
        for (int minute = 0; minute < 3; ++minute)
            recorded = store.record_round(district_round("140", 15 * 60 + 10 + minute)) || recorded;
        EXPECT_FALSE(recorded);
        EXPECT_FALSE(store.is_on());
        // One line for the open and the three rounds together: once off, the store turns rounds
        // away without a word.
        EXPECT_EQ(history_files::lines(err.str()), 1u) << err.str();
        // rfind with position 0 finds the text only at the very start, so this asks that the line
        // begins with the program's name and the path.
        EXPECT_EQ(err.str().rfind("jabtrack-watch: history " + c.file, 0), 0u) << err.str();
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("going on without history"), std::string::npos) << err.str();
    }
}

// Unlike the files that are bad from the start, this one opens well and takes a round before the
// damage is done under the open store.
TEST(history_faults, a_file_damaged_while_watching_turns_the_store_off_with_one_line) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    std::ostringstream err;
    history::store store =
        history::store::open(QString::fromStdString(file), err, history_rounds::written_late());
    ASSERT_TRUE(store.record_round(district_round("140", 15 * 60)));
    // Moves the recorded round out of the write-ahead log into the main file, so that the scribble
    // hits the copy of the data that counts.
    history_files::value(file, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    scribble(file, 0, 100);  // the header
    // The -shm file is the index of the write-ahead log that the file's connections share. With it
    // gone, a connection opened from here on has to build the index anew.
    QFile::remove(QString::fromStdString(file + "-shm"));
    bool recorded = false;
    for (int minute = 1; minute < 4; ++minute)
        recorded = store.record_round(district_round("140", 15 * 60 + minute)) || recorded;
    // Judged after three rounds, so it doesn't matter which of them first meets the damage; the
    // store must be off by then and have said it once.
    EXPECT_FALSE(store.is_on());
    EXPECT_EQ(history_files::lines(err.str()), 1u) << err.str();
}

// The same lock is met at two moments with different outcomes. At open the store can't check or
// make its tables and turns off; during the watch it keeps the rounds in memory and writes them
// later. In both arms the three rounds are refused and one line is printed.
TEST(history_faults, a_file_locked_past_the_timeout_holds_its_rounds_or_at_open_turns_the_store_off) {
    for (const bool at_open : {true, false}) {
        SCOPED_TRACE(at_open ? "locked when opened" : "locked during the watch");
        test_support::temp_dir scratch;
        const std::string file = good_history(scratch, "history.sqlite");
        std::ostringstream err;
        history::store_options options = history_rounds::written_late();
        options.busy_timeout = std::chrono::milliseconds(200);
        // The optional lets the store be made before the lock or under it, and still outlive the
        // lock, so that the watch arm can record again once the file is free.
        std::optional<history::store> store;
        if (!at_open) store.emplace(history::store::open(QString::fromStdString(file), err, options));
        bool recorded = false;
        {
            const write_lock other(file);
            ASSERT_TRUE(other.held);
            const auto started = std::chrono::steady_clock::now();
            if (at_open) store.emplace(history::store::open(QString::fromStdString(file), err, options));
            for (int minute = 0; minute < 3; ++minute)
                recorded = store->record_round(district_round("140", 16 * 60 + minute)) || recorded;
            // Even if the open and all three rounds each waited the full 200 ms, that would be 800
            // ms. The bound of 2 s leaves room for a slow machine but fails if the wait is much
            // longer than the timeout asked for.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        }
        EXPECT_FALSE(recorded);
        EXPECT_EQ(history_files::lines(err.str()), 1u) << err.str();
        EXPECT_NE(err.str().find("stayed locked by another program past 200 ms"), std::string::npos)
            << err.str();
        // Held at open, the store can't start; held during the watch, the next round writes the rounds
        // held up with its own, and nothing more is said.
        EXPECT_EQ(store->is_on(), !at_open);
        if (!at_open) {
            EXPECT_TRUE(store->record_round(district_round("140", 16 * 60 + 5))) << err.str();
            // Three requests from good_history, three held up under the lock and the one just
            // recorded: 7. A store that dropped the held rounds would show 4.
            EXPECT_EQ(history_files::count(file, "requests"), 3 + 3 + 1);
            EXPECT_EQ(history_files::lines(err.str()), 1u) << err.str();
        }
    }
}

// Three rounds a minute apart, the middle one refused by a lock. The end state must be the same as
// if it had been written on time: its request, its changes and its openings all carry 16:01, not
// the 16:02 at which they reached the file.
TEST(history_faults, a_round_held_up_by_another_writer_is_written_with_the_next_at_its_own_times) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    options.busy_timeout = std::chrono::milliseconds(200);
    options.now = ist(0, 0, 0);
    history::store store = history::store::open(QString::fromStdString(file), err, options);
    // Sets the starting point: three sessions seen with nothing to give, so that a later total
    // above 0 counts as an opening.
    ASSERT_TRUE(store.record_round(listing_round(0, {{"a", 0}, {"b", 0}, {"z", 0}}))) << err.str();
    {
        const write_lock other(file);
        ASSERT_TRUE(other.held);
        // a and z open, and n is listed for the first time, open.
        EXPECT_FALSE(store.record_round(listing_round(1, {{"a", 20}, {"b", 0}, {"n", 4}, {"z", 7}})));
    }
    // a and n change, z is filled, b opens.
    EXPECT_TRUE(store.record_round(listing_round(2, {{"a", 15}, {"b", 9}, {"n", 2}, {"z", 0}}))) << err.str();
    EXPECT_EQ(history_files::lines(err.str()), 1u) << err.str();
    EXPECT_NE(err.str().find("stayed locked by another program past 200 ms"), std::string::npos) << err.str();

    // The refused round is there, and before the round that carried it in: held rounds are written
    // first, oldest first.
    EXPECT_EQ(request_minutes(file), "0 1 2");
    // Each change as "session minute total", and whether it was an opening.
    const QString changes =
        QStringLiteral(
            "SELECT group_concat(change, '; ') FROM (SELECT s.session_id || ' ' || ((d.at - %1) / 60000) || "
            "' ' ||"
            " ifnull(d.total, 'gone') || iif(d.opened, ' opened', '') AS change FROM doses d"
            " JOIN sessions s ON s.id = d.session ORDER BY d.at, s.session_id)")
            .arg(ist(0, 16, 0).toMSecsSinceEpoch());
    // A row is written only for a change. Session b stays at 0 in the held round, so it has no row
    // for minute 1; z falls from 7 to 0, which is a row but no opening. The 'opened' mark goes to
    // a, n and z at minute 1 and to b at minute 2, and is not given again when a and n only change
    // their totals.
    EXPECT_EQ(
        history_files::value(file, changes).toString().toStdString(),
        "a 0 0; b 0 0; z 0 0; a 1 20 opened; n 1 4 opened; z 1 7 opened; a 2 15; b 2 9 opened; n 2 2; z 2 0");
    // n was first listed in the round that was held up, so its first sighting has to be that
    // round's 16:01 and not the time of the write.
    EXPECT_EQ(
        history_files::value(file, QStringLiteral("SELECT first_seen FROM sessions WHERE session_id = 'n'"))
            .toLongLong(),
        ist(0, 16, 1).toMSecsSinceEpoch());

    history::report_options report_options;
    report_options.now = ist(0, 17, 0);
    const history::report report = history::read_report(QString::fromStdString(file), report_options);
    ASSERT_TRUE(report.ok) << report.failure;
    ASSERT_EQ(report.places.size(), 1u);
    // The openings are a, n and z at 16:01 and b at 16:02. The report must count them as the file
    // does, with the held round's openings included.
    EXPECT_EQ(report.places[0].openings, 4);
    std::vector<qint64> opened;  // minutes after 16:00 IST
    for (const history::opening& o : report.places[0].last)
        opened.push_back(ist(0, 16, 0).secsTo(o.opened) / 60);
    EXPECT_EQ(opened, (std::vector<qint64>{1, 1, 1, 2}));
    // Only z has both opened and filled, from 16:01 to 16:02, which gives the single length of 60
    // s. The other three are still open in the last round and so have no length yet.
    EXPECT_EQ(report.places[0].open_seconds, std::vector<double>{60});  // z's, filled a minute later
}

// Guards the order of time between two stores on one file. A held round can reach the file after a
// later round of the other store, and its older totals must not be taken for news.
TEST(history_faults, a_round_held_up_while_another_watcher_of_its_place_wrote_later_opens_nothing_twice) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    options.busy_timeout = std::chrono::milliseconds(200);
    options.now = ist(0, 0, 0);
    history::store first = history::store::open(QString::fromStdString(file), err, options);
    history::store second = history::store::open(QString::fromStdString(file), err, options);
    // The two watchers run half a minute apart: the first at 16:00:00, the second at 16:00:30.
    // Both see session a at 0.
    ASSERT_TRUE(first.record_round(listing_round(0, {{"a", 0}})));
    ASSERT_TRUE(second.record_round(listing_round(0, {{"a", 0}}, 30)));
    {
        const write_lock other(file);
        ASSERT_TRUE(other.held);
        EXPECT_FALSE(first.record_round(listing_round(1, {{"a", 0}})));
    }
    // a opens at 16:01:30, as the second watcher sees; the first sees it open at 16:02, after its held
    // round, which is older than what the file holds by then.
    ASSERT_TRUE(second.record_round(listing_round(1, {{"a", 20}}, 30)));
    // This call writes two rounds: the held one of 16:01:00 with a at 0, then 16:02 with a at 15.
    // If the old 0 were laid over the 20 of 16:01:30, a would seem to fill and then open a second
    // time at 16:02.
    ASSERT_TRUE(first.record_round(listing_round(2, {{"a", 15}})));
    // By order of writing these are 16:00:00, 16:00:30, 16:01:30, the held 16:01:00 and 16:02:00.
    // The held request is still recorded; only its outdated totals change nothing.
    EXPECT_EQ(request_minutes(file), "0 0 1 1 2");

    history::report_options report_options;
    report_options.now = ist(0, 17, 0);
    const history::report report = history::read_report(QString::fromStdString(file), report_options);
    ASSERT_TRUE(report.ok) << report.failure;
    ASSERT_EQ(report.places.size(), 1u);
    EXPECT_EQ(report.places[0].openings, 1);
    ASSERT_EQ(report.places[0].last.size(), 1u);
    EXPECT_EQ(report.places[0].last[0].opened, ist(0, 16, 1, 30));
    // An opening keeps the total it was first seen with, so it stays 20 although the latest total
    // is 15.
    EXPECT_EQ(report.places[0].last[0].doses, 20);
    EXPECT_EQ(history_files::count(file, "doses"), 3);  // a first seen, opened, and down to 15
}

// Holds up more rounds than the store may keep and checks which ones survive, and that the loss is
// reported once in each spell of waiting rather than once for each dropped round.
TEST(history_faults, rounds_held_up_past_the_bound_drop_the_oldest_with_one_line) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    options.busy_timeout = std::chrono::milliseconds(200);
    // The bound counts requests and sessions, not rounds. Each round here costs 1 + 2 = 3, so two
    // fit into 6 and the third, which makes 9, pushes the oldest out.
    options.most_held = 6;  // two rounds of one request and two sessions
    options.now = ist(0, 0, 0);
    history::store store = history::store::open(QString::fromStdString(file), err, options);
    ASSERT_TRUE(store.record_round(listing_round(0, {{"a", 0}, {"b", 0}}))) << err.str();
    // Twice: held up for four rounds, then recorded again, which lets the lines be said again.
    for (const int from : {10, 20}) {
        {
            const write_lock other(file);
            ASSERT_TRUE(other.held);
            for (int minute = from + 1; minute <= from + 4; ++minute)
                EXPECT_FALSE(store.record_round(listing_round(minute, {{"a", minute}, {"b", 0}})));
        }
        EXPECT_TRUE(store.record_round(listing_round(from + 5, {{"a", 0}, {"b", 0}}))) << err.str();
    }
    // In the first spell the rounds are 11, 12, 13 and 14. Round 13 pushes out 11 and round 14
    // pushes out 12, so 13 and 14 are written together with 15. The second spell goes the same way
    // and leaves 23, 24 and 25.
    EXPECT_EQ(request_minutes(file), "0 13 14 15 23 24 25");
    // Two lines for each of the two spells: that the file stayed locked, and that the oldest
    // rounds are dropped.
    EXPECT_EQ(history_files::lines(err.str()), 4u) << err.str();
    const std::string dropped =
        "jabtrack-watch: history " + file +
        ": the rounds waiting for its lock pass 6 requests and sessions; the oldest are "
        "dropped\n";
    size_t said = 0;
    // Counts the places where the line occurs. Each err.str() is a new copy, but `at` is an index
    // and not an iterator, so it holds good from one copy to the next.
    for (size_t at = err.str().find(dropped); at != std::string::npos; at = err.str().find(dropped, at + 1))
        ++said;
    EXPECT_EQ(said, 2u) << err.str();
}

// A stop must cut short the wait on a lock, both at open and during a round. It is not a fault, so
// nothing is printed, and the round that was waiting is given up and not kept for later.
TEST(history_faults, a_stop_ends_the_wait_for_a_locked_file_at_once_and_quietly) {
    // At once: well within the half second in which a stop ends the watcher, with every core busy.
    const test_support::busy_cores load;
    for (const bool at_open : {true, false}) {
        SCOPED_TRACE(at_open ? "locked when opened" : "locked during the watch");
        test_support::temp_dir scratch;
        const std::string file = good_history(scratch, "history.sqlite");
        std::ostringstream err;
        // The store is given a pointer to this flag, so the flag is declared before the store and
        // is destroyed after it.
        std::atomic<bool> stop{false};
        history::store_options options = history_rounds::written_late();  // the busy timeout of 5 s
        options.stop = &stop;
        std::optional<history::store> store;
        if (!at_open) store.emplace(history::store::open(QString::fromStdString(file), err, options));
        // Starts as true, so that the check for false below can pass only if record_round itself
        // returned false.
        bool recorded = true;
        std::chrono::steady_clock::time_point stopped_at, returned_at;
        {
            const write_lock other(file, "BEGIN EXCLUSIVE");
            ASSERT_TRUE(other.held);
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // The time is taken before the flag is set, so the measured span covers the whole
                // reaction to the stop and can't come out too short.
                stopped_at = std::chrono::steady_clock::now();
                stop = true;
            });
            if (at_open) store.emplace(history::store::open(QString::fromStdString(file), err, options));
            recorded = store->record_round(district_round("140", 16 * 60));
            returned_at = std::chrono::steady_clock::now();
            // The join also makes it right to read `stopped_at` in this thread: the other thread
            // wrote it, and the variable is not atomic.
            stopper.join();
        }
        EXPECT_FALSE(recorded);
        EXPECT_LT(returned_at - stopped_at, test_support::promised_stop);
        EXPECT_EQ(err.str(), "");
        // Opened, the store stays on: only the round it waited for is not recorded, and not held either.
        EXPECT_EQ(store->is_on(), !at_open);
        EXPECT_EQ(history_files::count(file, "requests"), 3);  // good_history's
        EXPECT_EQ(history_files::integrity(file), "ok");
        if (!at_open) {
            // The flag is still set here. The test expects a round that finds the file free to be
            // written all the same: the stop ends waiting, not every later write. The count of 3 +
            // 1 also shows that the given-up round did not come in with this one.
            EXPECT_TRUE(store->record_round(district_round("140", 16 * 60 + 1)));
            EXPECT_EQ(history_files::count(file, "requests"), 3 + 1);
        }
    }
}

// Here no lock is in the way; the time goes into the writing itself. The stop has to be noticed in
// the middle of the work, and what was already written has to be rolled back so that no part of
// the round stays.
TEST(history_faults, a_stop_while_a_large_round_is_written_gives_it_up_at_once_and_quietly) {
    // The most sessions a round of the watcher holds: seconds to write, longer than a stop may take.
    test_support::temp_dir scratch;
    const test_support::busy_cores load;
    const std::string file = good_history(scratch, "history.sqlite");
    std::ostringstream err;
    std::atomic<bool> stop{false};
    history::store_options options = history_rounds::written_late();
    options.stop = &stop;
    history::store store = history::store::open(QString::fromStdString(file), err, options);
    // Sessions take their date by i % 7, so the list needs at least seven dates; the 100,000
    // sessions are spread evenly over them.
    const std::vector<std::string> dates = history_rounds::week_from(QDate(2026, 12, 16));
    std::vector<history::listed_session> sessions;
    // The totals run from 1 to 9 and are never 0, so each session is new and has something to
    // give.
    for (int i = 0; i < 100'000; ++i)
        sessions.push_back(history_rounds::session("s" + std::to_string(i), dates[size_t(i % 7)], 1 + i % 9));
    // The round is built before the stopper starts, so the 100 ms run while the store is writing
    // and not while the test prepares its data.
    const history::round_record large = history_rounds::round_of(history_rounds::answered(
        ist(2, 16, 0), {history::place_kind::district, "140"}, dates, std::move(sessions)));
    std::chrono::steady_clock::time_point stopped_at, returned_at;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopped_at = std::chrono::steady_clock::now();
        stop = true;
    });
    const bool recorded = store.record_round(large);
    returned_at = std::chrono::steady_clock::now();
    stopper.join();
    // Prints the measured time into the test log even when the test passes, so that a slow drift
    // towards the limit can be seen.
    std::cout << "[ figures  ] returned "
              << std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - stopped_at).count()
              << " ms after the stop\n";
    EXPECT_LT(returned_at - stopped_at, test_support::promised_stop);
    EXPECT_FALSE(recorded);
    EXPECT_EQ(err.str(), "");
    // One request more would mean that the round, or its first part, had been committed. The
    // integrity check covers the pages the rollback had to undo.
    EXPECT_EQ(history_files::count(file, "requests"), 3);  // good_history's
    EXPECT_EQ(history_files::integrity(file), "ok");
}

// A file whose version number is above the program's own must not be written to: the store turns
// off and leaves the number as it found it.
TEST(history_faults, a_newer_schema_is_left_alone_with_one_line) {
    test_support::temp_dir scratch;
    const std::string file = good_history(scratch, "history.sqlite");
    // user_version is a number in SQLite's file header that is free for programs to use; the
    // history keeps the version of its tables there. The tables themselves are unchanged, so the
    // number alone has to be enough to turn the store off.
    history_files::value(file, QStringLiteral("PRAGMA user_version = 7"));
    std::ostringstream err;
    history::store store =
        history::store::open(QString::fromStdString(file), err, history_rounds::written_late());
    EXPECT_FALSE(store.is_on());
    EXPECT_EQ(err.str(),
              "jabtrack-watch: history " + file +
                  " holds tables of version 7, newer than this program's 4; going on without history\n");
    EXPECT_EQ(history_files::value(file, QStringLiteral("PRAGMA user_version")).toInt(), 7);
}

// PostgreSQL checks the right to create schemas before it looks whether the schema of an IF NOT
// EXISTS is already there. A store that sent that statement regardless would be refused here,
// although the schema it needs exists and belongs to the user.
TEST(history_faults, a_user_whose_schema_an_owner_made_first_needs_no_right_to_make_schemas) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    const std::string database = server.fresh_database();
    // Roles belong to the whole server and not to one database, so the role takes the database's
    // name to keep it apart from those of other runs on the shared server.
    const std::string writer = "writer_" + database;
    // The order matters: the role must exist before it can own the schema. As the owner, the
    // writer may make tables in `jabtrack`, while nobody gets the right to make new schemas
    // through PUBLIC.
    for (const std::string& statement : {"CREATE ROLE " + writer + " LOGIN PASSWORD 'writer-pw'",
                                         "REVOKE CREATE ON DATABASE " + database + " FROM PUBLIC",
                                         "CREATE SCHEMA jabtrack AUTHORIZATION " + writer})
        ASSERT_EQ(server.rows(database, QString::fromStdString(statement)), "") << statement;
    const std::string uri =
        "postgresql://" + writer + ":writer-pw@127.0.0.1:" + std::to_string(server.port()) + "/" + database;
    std::ostringstream err;
    history::store store = history_stores::open_history(uri, err, history_rounds::written_late());
    EXPECT_TRUE(store.is_on());
    EXPECT_TRUE(err.str().empty()) << err.str();
    EXPECT_TRUE(store.record_round(district_round("140", 15 * 60)));
}

// Makes the server refuse an insert with an error text full of terminal control codes and 100,000
// characters long, then checks that the store's line stays a single line, is free of those codes
// and is cut short.
TEST(history_faults, what_a_server_says_reaches_the_line_printable_and_short) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    const std::string uri = server.uri(server.fresh_database());
    std::ostringstream err;
    history::store store = history_stores::open_history(uri, err, history_rounds::written_late());
    ASSERT_TRUE(store.is_on()) << err.str();
    // Another user of a shared database, or the server itself, chooses the text of an error.
    ASSERT_EQ(server.rows(
                  uri.substr(uri.rfind('/') + 1),
                  QStringLiteral("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                                 " RAISE EXCEPTION '%', E'\\x1b]0;title\\x07\\x1b[2J' || repeat('x', 100000);"
                                 " END $$; CREATE TRIGGER refuse BEFORE INSERT ON requests FOR EACH ROW"
                                 " EXECUTE FUNCTION refuse()")),
              "");
    // The trigger raises its error before the row of the request goes in, so the round fails
    // through an ordinary server error while the connection stays up.
    EXPECT_FALSE(store.record_round(district_round("140", 15 * 60)));
    const std::string said = err.str();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // 0x1b begins the sequences that set a title or clear the screen, and 0x07 ends the title.
    // Without them, what is left of the text prints as plain characters.
    EXPECT_EQ(said.find('\x1b'), std::string::npos);
    EXPECT_EQ(said.find('\x07'), std::string::npos);
    // The message alone is over 100,000 characters, so a length below 1000 shows that it was cut
    // and not just cleared of control codes.
    EXPECT_LT(said.size(), 1000u);
}

// A connect can't always be broken off at once, so the store may return while the attempt is still
// going on. This test follows that attempt to its end and asks that neither Qt's table of
// connections nor the server keeps anything of it.
TEST(history_faults, a_connect_given_up_lets_go_of_its_connection_however_it_ends) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    // Picks out the store's connections by their name prefix, so that other Qt connections in the
    // process don't disturb the count.
    const auto ours = [] {
        QStringList names = QSqlDatabase::connectionNames();
        names.removeIf(
            [](const QString& name) { return !name.startsWith(QLatin1String("jabtrack-history")); });
        return names;
    };
    enum class then { answered, closed, left };
    struct end_case {
        const char* name;
        const char* connect_timeout;
        bool stopped;  // a stop while the connect is held; else it is given up at its timeout
        then held;     // what the proxy does with the held connect afterwards
    };
    for (const end_case& c : {end_case{"a stop, then an answer", "30", true, then::answered},
                              end_case{"a stop, then the connection closed", "30", true, then::closed},
                              end_case{"a timeout of 0, libpq's none", "0", false, then::left}}) {
        SCOPED_TRACE(c.name);
        const std::string database = server.fresh_database();
        // Counts the server's sessions in this database other than the one asking. "0" therefore
        // means that no connection of the store's is left on the server's side.
        const auto sessions = [&] {
            return server.rows(database,
                               QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname ="
                                              " current_database() AND pid <> pg_backend_pid()"));
        };
        // Qt prints its warnings about misused connections to stderr. The capture starts before
        // the store is made, so it catches those from the whole life of its connections.
        test_support::stderr_capture said;
        test_support::pg_proxy proxy(server.port());
        const std::string uri = "postgresql://" + server.user() +
                                "@127.0.0.1:" + std::to_string(proxy.port()) + "/" + database +
                                "?connect_timeout=" + c.connect_timeout;
        std::atomic<bool> stop{false};
        history::store_options options = history_rounds::written_late();
        options.stop = &stop;
        std::ostringstream err;
        {
            history::store store = history_stores::open_history(uri, err, options);
            ASSERT_TRUE(store.record_round(district_round("140", 15 * 60))) << err.str();
            // The connection is the thread's that asked for it, as Qt wants of a connection it names.
            for (const QString& name : ours()) EXPECT_TRUE(QSqlDatabase::database(name, false).isValid());
            // The server goes away; the round after asks it again, and that connect is held.
            proxy.cut();
            // This round is the one that finds the connection cut. It is refused and brings the
            // single line that is counted at the end.
            EXPECT_FALSE(store.record_round(district_round("140", 16 * 60)));
            // In the stop cases the thread waits until the proxy really holds a connect, and then
            // 200 ms more. A stop set earlier would end the round before it had begun to connect.
            // In the timeout case it only sleeps and leaves the flag false.
            std::thread stopper([&] {
                while (c.stopped && proxy.holding() == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stop = c.stopped;
            });
            EXPECT_FALSE(store.record_round(district_round("140", 17 * 60)));
            stopper.join();
        }
        if (c.stopped) {
            // The store is already destroyed here, so the one connection still listed belongs to
            // the abandoned connect alone.
            EXPECT_EQ(ours().size(), 1);  // the connect left behind, still at it
        }
        if (c.held == then::answered) proxy.let_held_through();
        if (c.held == then::closed) proxy.close_held();
        // The attempt cleans up after itself at its own pace, so both counts are polled for up to
        // 20 s and only then judged.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!ours().empty() || sessions() != "0\n") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ours().size(), 0);
        EXPECT_EQ(sessions(), "0\n");
        EXPECT_EQ(said.text(), "");  // no word of Qt's about a connection on another thread, or still in use
        const std::string told = err.str();
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;  // the server gone, once
    }
}

// A server that hangs keeps its socket open and reports no error, so only the report's own time
// limit can end the wait. The test brings this about by stopping the server process that serves
// the report in the middle of a statement.
TEST(history_faults, a_report_of_a_server_gone_silent_in_a_statement_ends_past_its_wait_with_one_line) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    const std::string database = server.fresh_database(),
                      history = server_history_of_a_round(server, database);
    // The report's first read waits behind another connection's lock; its server process is then frozen
    // there (as a server whose machine hangs), and the lock let go.
    std::thread locker([&] {
        server.rows(database,
                    QStringLiteral("DO $$ BEGIN LOCK TABLE jabtrack.version IN ACCESS EXCLUSIVE MODE;"
                                   " PERFORM pg_sleep(1.5); END $$"));
    });
    const auto locked_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.rows(database, QStringLiteral("SELECT count(*) FROM pg_locks WHERE relation ="
                                                " 'jabtrack.version'::regclass AND granted")) != "1\n" &&
           std::chrono::steady_clock::now() < locked_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    history::report_options options;
    options.longest_wait = std::chrono::seconds(3);
    std::atomic<bool> done{false};
    history::report report;
    std::thread reader([&] {
        report = history_stores::read_history(history, options);
        // `report` is a plain object written by this thread. The main thread uses `done` only to
        // see that the read is over, and looks into `report` after the join.
        done = true;
    });
    std::string frozen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Looks for the session in this database that waits for a lock, which is the report's. The
    // loop also ends if the report finishes early, or after 10 s.
    while (frozen.empty() && !done && std::chrono::steady_clock::now() < deadline) {
        frozen =
            server.rows(database, QStringLiteral("SELECT pid FROM pg_stat_activity WHERE wait_event_type ="
                                                 " 'Lock' AND datname = current_database()"));
        if (frozen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty answer becomes 0, and kill with pid 0 would signal the test's whole process group.
    // That is why both signals are sent only for a pid above 0. The signals also need the server
    // to run on this machine.
    const pid_t pid = std::atoi(frozen.c_str());
    EXPECT_GT(pid, 0) << frozen;
    if (pid > 0) ::kill(pid, SIGSTOP);
    // Once the locker is done the table is free again, so from here on only the frozen process
    // keeps the report waiting.
    locker.join();
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < given_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read before the process is woken: once awake, the server could answer, and the report would
    // end without its time limit having worked.
    const bool ended = done;
    // The process is woken whatever the outcome, since the server is shared with other tests and a
    // reader still waiting could otherwise never be joined.
    if (pid > 0) ::kill(pid, SIGCONT);
    reader.join();
    EXPECT_TRUE(ended) << "the report waited on the silent server";
    EXPECT_FALSE(report.ok);
    EXPECT_NE(report.failure.find(": can't be reached (no answer within 3 s)"), std::string::npos)
        << report.failure;
}

// The report only reads, so a bad file is told in `failure` as one line without a line end, for
// the caller to print. The line starts with "history" and the path, without the program's name
// that the store puts in front.
TEST(history_faults, a_report_on_a_missing_or_damaged_file_says_so_in_one_line) {
    test_support::temp_dir scratch;
    QDir().mkdir(QString::fromStdString(scratch.path("folder")));
    struct bad_file {
        const char* name;
        std::string file;
        const char* says;
    } cases[] = {
        {"missing", scratch.path("missing.sqlite"), "does not exist"},
        {"not a database", scratch.write("garbage.sqlite", std::string(8192, 'x')), "is damaged"},
        {"a folder", scratch.path("folder"), "is not a file"},
        {"an empty file", scratch.write("empty.sqlite", ""), "holds no history"},
    };
    for (const bad_file& c : cases) {
        SCOPED_TRACE(c.name);
        const history::report report = history::read_report(QString::fromStdString(c.file));
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.failure.rfind("history " + c.file + ' ', 0), 0u) << report.failure;
        EXPECT_NE(report.failure.find(c.says), std::string::npos) << report.failure;
        EXPECT_EQ(report.failure.find('\n'), std::string::npos) << report.failure;
        // SQLite creates a missing file on opening unless told not to. A report must leave no file
        // behind where none was.
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(scratch.path("missing.sqlite"))));
    }
}

// The probe is asked for 10 rounds of district 140 and dies inside the fifth. What it had recorded
// up to then must be there, and nothing of the fifth.
TEST(history_faults, a_kill_inside_a_round_loses_only_that_round) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    const process_result killed = probe({QStringLiteral("rounds"), QString::fromStdString(file),
                                         QStringLiteral("10"), QStringLiteral("140"), QStringLiteral("5")});
    EXPECT_TRUE(killed.crashed) << killed.out << killed.err;
    // The four lines are the rounds the probe had confirmed before it died; the file must hold
    // just as many requests.
    EXPECT_EQ(killed.out, "recorded 1\nrecorded 2\nrecorded 3\nrecorded 4\n");
    EXPECT_EQ(history_files::integrity(file), "ok");
    EXPECT_EQ(history_files::count(file, "requests"), 4);
    // The next watcher goes on from there.
    std::ostringstream err;
    history::store store =
        history::store::open(QString::fromStdString(file), err, history_rounds::written_late());
    // The killed process had no chance to close the file or roll back. A new store has to open it,
    // take a round, and print nothing about what it found.
    EXPECT_TRUE(store.record_round(district_round("140", 15 * 60 + 5)));
    EXPECT_TRUE(err.str().empty()) << err.str();
}

// The faults that hold on either store, run on both.
class history_faults_on : public testing::TestWithParam<history_stores::store_kind> {};
INSTANTIATE_TEST_SUITE_P(both, history_faults_on,
                         testing::Values(history_stores::store_kind::file,
                                         history_stores::store_kind::server),
                         history_stores::case_name);

TEST_P(history_faults_on, a_kill_at_any_moment_leaves_a_sound_history_of_whole_rounds) {
    test_support::temp_dir scratch;
    const std::string file = history_stores::fresh_history(GetParam(), scratch, "history.sqlite");
    // The seed is fixed, so the delays before each kill are the same in every run, although where
    // they fall within a round still depends on the machine.
    std::mt19937 random(20261214);
    for (int kill = 0; kill < 4; ++kill) {
        SCOPED_TRACE(kill);
        // Before the first kill the history may have no tables to count, so the count is taken as
        // 0 without asking. Later rounds are added to what the earlier watchers left.
        const long long before = kill == 0 ? 0 : history_files::count(file, "requests");
        QProcess watcher;
        // 100,000 rounds are far more than are written before the kill, so the watcher is still at
        // work when it comes. Each pass uses a district of its own.
        watcher.start(QStringLiteral(HISTORY_PROBE_BINARY),
                      {QStringLiteral("rounds"), QString::fromStdString(file), QStringLiteral("100000"),
                       QStringLiteral("district-%1").arg(kill)});
        std::string out;
        // Output may arrive in pieces that split a line, so it is gathered and the whole text
        // searched. Three confirmed rounds make sure the kill meets a watcher in full swing and
        // not one still starting up.
        while (out.find("recorded 3\n") == std::string::npos && watcher.waitForReadyRead(10000))
            out += watcher.readAllStandardOutput().toStdString();
        ASSERT_NE(out.find("recorded 3\n"), std::string::npos)
            << watcher.readAllStandardError().toStdString();
        // Waits between 0 and 19,999 microseconds, so the four kills fall at different points of a
        // round.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        watcher.kill();  // SIGKILL
        watcher.waitForFinished(10000);
        // Lines printed between the last read and the kill are still in the pipe. Without this
        // read `said` would be too low, and the upper bound below could fail wrongly.
        out += watcher.readAllStandardOutput().toStdString();
        const auto said = static_cast<long long>(std::count(out.begin(), out.end(), '\n'));
        EXPECT_EQ(history_files::integrity(file), "ok");
        // Each round is one request: every round it said it recorded is there, and at most the one it was in
        // when killed, if that had committed.
        const long long kept = history_files::count(file, "requests") - before;
        // A round is committed before its line is printed. With 7 lines read, the history holds 7
        // new requests, or 8 if the kill fell between a commit and its line.
        EXPECT_GE(kept, said);
        EXPECT_LE(kept, said + 1);
    }
}

// The version was right when the store opened, so a check at open alone would miss this change.
// The next round has to notice it, turn the store off and write nothing.
TEST_P(history_faults_on, tables_a_newer_program_moved_forward_under_a_running_store_get_no_more_rounds) {
    test_support::temp_dir scratch;
    const std::string history = history_stores::fresh_history(GetParam(), scratch, "history.sqlite");
    std::ostringstream err;
    history::store store = history_stores::open_history(history, err, history_rounds::written_late());
    ASSERT_TRUE(store.record_round(district_round("140", 15 * 60)));
    // Another machine's watch, upgraded first, moves the tables on while this one runs.
    history_files::value(history, history_files::on_server(history)
                                      ? QStringLiteral("UPDATE jabtrack.version SET number = 5")
                                      : QStringLiteral("PRAGMA user_version = 5"));
    EXPECT_FALSE(store.record_round(district_round("140", 15 * 60 + 1)));
    EXPECT_FALSE(store.is_on());
    // The round after is refused as well, and without a second line: the exact comparison below
    // would show any more text.
    EXPECT_FALSE(store.record_round(district_round("140", 15 * 60 + 2)));
    EXPECT_EQ(err.str(),
              "jabtrack-watch: history " + history_stores::location_of(history).shown +
                  " holds tables of version 5, newer than this program's 4; going on without history\n");
    // Only the round from before the version moved is there; neither refused round left a request.
    EXPECT_EQ(history_files::count(history, "requests"), 1);
}

// Two processes, each with 150 rounds of its own district, compete for the file's write lock.
// Neither may lose a round or complain of the lock, so the file ends with 300 requests.
TEST(history_faults, two_watcher_processes_write_one_file) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    QProcess first, second;
    first.start(QStringLiteral(HISTORY_PROBE_BINARY), {QStringLiteral("rounds"), QString::fromStdString(file),
                                                       QStringLiteral("150"), QStringLiteral("140")});
    second.start(QStringLiteral(HISTORY_PROBE_BINARY),
                 {QStringLiteral("rounds"), QString::fromStdString(file), QStringLiteral("150"),
                  QStringLiteral("141")});
    for (QProcess* watcher : {&first, &second}) {
        ASSERT_TRUE(watcher->waitForFinished(120000));
        EXPECT_EQ(watcher->exitCode(), 0) << watcher->readAllStandardError().toStdString();
        // The text after `<<` in the check above is evaluated only if that check fails, so on
        // success the error output is still unread here and must be empty.
        EXPECT_TRUE(watcher->readAllStandardError().isEmpty());
    }
    EXPECT_EQ(history_files::count(file, "requests"), 300);
    EXPECT_EQ(history_files::integrity(file), "ok");
}

TEST(history_faults, two_connections_in_threads_write_one_file) {
    test_support::temp_dir scratch;
    const std::string file = scratch.path("history.sqlite");
    std::ostringstream first_err, second_err;
    // Each thread opens a store of its own, since Qt lets a database connection be used only by
    // the thread that made it.
    auto watch = [&](const std::string& district, std::ostringstream& err) {
        history::store store =
            history::store::open(QString::fromStdString(file), err, history_rounds::written_late());
        for (int minute = 0; minute < 150; ++minute)
            store.record_round(district_round(district, 15 * 60 + minute));
    };
    // std::thread copies its arguments, so the streams go in through std::ref. Each store has its
    // own stream, and they are read only after both joins, so no two threads use one stream at a
    // time.
    std::thread first(watch, "140", std::ref(first_err)), second(watch, "141", std::ref(second_err));
    first.join();
    second.join();
    EXPECT_TRUE(first_err.str().empty()) << first_err.str();
    EXPECT_TRUE(second_err.str().empty()) << second_err.str();
    EXPECT_EQ(history_files::count(file, "requests"), 300);
    EXPECT_EQ(history_files::integrity(file), "ok");
}

// The same 120 rounds go into one history through a single store, and into another by turns
// through two. The tables must end up alike, which fails if a store trusts only what it wrote
// itself.
TEST_P(history_faults_on, two_watchers_of_one_place_record_each_change_once) {
    test_support::temp_dir scratch;
    const std::string alone = history_stores::fresh_history(GetParam(), scratch, "alone.sqlite"),
                      shared = history_stores::fresh_history(GetParam(), scratch, "shared.sqlite");
    std::ostringstream err;
    history::store one = history_stores::open_history(alone, err, history_rounds::written_late());
    history::store first = history_stores::open_history(shared, err, history_rounds::written_late());
    history::store second = history_stores::open_history(shared, err, history_rounds::written_late());
    for (int minute = 0; minute < 120; ++minute) {
        const history::round_record round = district_round("140", 15 * 60 + minute);
        ASSERT_TRUE(one.record_round(round));
        // Minutes 0, 3, 6 and so on go to the first store, 40 in all, and the other 80 to the
        // second. Each store thus meets changes that the other has already written and must not
        // record them again.
        ASSERT_TRUE((minute % 3 == 0 ? first : second).record_round(round));
    }
    EXPECT_TRUE(err.str().empty()) << err.str();
    for (const char* table : {"doses", "sessions", "current", "requests"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(history_files::count(shared, table), history_files::count(alone, table));
    }
    // Their answers join one span, as one watcher's would.
    EXPECT_EQ(history_files::timeline(shared), history_files::timeline(alone));
    // Equal row counts could hide a change marked as an opening in one history but not in the
    // other, so the openings are also compared on their own.
    const QString same_changes = QStringLiteral(
        "SELECT count(*) FROM doses d JOIN sessions s ON s.id = d.session"
        " WHERE opened = 1");
    EXPECT_EQ(history_files::value(shared, same_changes), history_files::value(alone, same_changes));
}

// Another watcher's round that holds the server's writers' lock longer than one step of the wait: this
// round waits its turn and is written, as on the file.
TEST(history_faults, a_round_waits_out_another_writer_on_the_server_and_is_written) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    const std::string database = server.fresh_database(), history = server.uri(database);
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    // Far longer than the 0.6 s for which the lock is held, so a refused round here would mean
    // that the wait ended too early.
    options.busy_timeout = std::chrono::seconds(20);
    history::store store = history_stores::open_history(history, err, options);
    ASSERT_TRUE(store.record_round(district_round("140", 15 * 60))) << err.str();

    // The lock every round takes, held by another connection for well over one step.
    std::thread other = writers_lock_held(server, database, "0.6");
    const bool written = store.record_round(district_round("140", 15 * 60 + 1));
    // The result is kept and the thread joined before anything is judged. Leaving the test with
    // the thread unjoined would terminate the program, so no ASSERT may stand between the two.
    other.join();
    EXPECT_TRUE(written) << err.str();
    EXPECT_TRUE(err.str().empty()) << err.str();
    EXPECT_TRUE(store.record_round(district_round("140", 15 * 60 + 2))) << err.str();
    EXPECT_EQ(history_files::count(history, "requests"), 3);
}

TEST(history_faults, a_connect_that_meets_another_writers_lock_past_the_wait_writes_its_rounds_once_let_go) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    const std::string database = server.fresh_database(),
                      history = server_history_of_a_round(server, database);
    // The lock every writer takes, held by another connection (a copy, a long round) over the connect.
    std::thread other = writers_lock_held(server, database, "3");
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    // The lock is held for 3 s, so a wait of 1 s runs out while the other connection still has it.
    options.busy_timeout = std::chrono::seconds(1);
    options.connect_beside = true;  // as the watch opens it
    history::store store = history_stores::open_history(history, err, options);
    // False means not written yet: the round stays with the store, and the count of 3 below, 1 + 1
    // + 1, includes it.
    EXPECT_FALSE(store.record_round(district_round("140", 15 * 60 + 1)));
    other.join();
    // Let go: the held round and the next are written, and the history stays on.
    EXPECT_TRUE(store.record_round(district_round("140", 15 * 60 + 2))) << err.str();
    EXPECT_TRUE(store.is_on());
    EXPECT_EQ(history_files::count(history, "requests"), 3) << err.str();
    // A line about the lock is allowed here, so the text is not required to be empty; only turning
    // the history off is ruled out.
    EXPECT_EQ(err.str().find("going on without history"), std::string::npos) << err.str();
}

// A lock function called from a query over a table runs once for each row it yields, so over an
// empty table it would not run at all. This test makes the version table empty to show that the
// round's lock doesn't hang on it.
TEST(history_faults, a_round_takes_the_writers_lock_whatever_the_version_table_holds) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    const std::string database = server.fresh_database(), history = server.uri(database);
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    options.busy_timeout = std::chrono::milliseconds(500);
    history::store store = history_stores::open_history(history, err, options);
    ASSERT_TRUE(store.record_round(district_round("140", 15 * 60))) << err.str();
    // Its version row gone (another program's doing), and the server's planner told the table is empty.
    ASSERT_EQ(server.rows(database, QStringLiteral("DELETE FROM jabtrack.version")), "");
    ASSERT_EQ(server.rows(database, QStringLiteral("ANALYZE jabtrack.version")), "");
    // Held for 2 s against the store's wait of 0.5 s, so a round that asks for the lock must run
    // out of time. One that skipped the lock would not report it as locked.
    std::thread other = writers_lock_held(server, database, "2");
    // Another writer holds the lock: the round waits for it, and is held past its wait.
    EXPECT_FALSE(store.record_round(district_round("140", 15 * 60 + 1)));
    other.join();
    EXPECT_NE(err.str().find("stayed locked by another program"), std::string::npos) << err.str();
}

TEST(history_faults, a_full_disk_fails_only_that_round_with_one_line) {
    const QStringList unshare = test_support::private_mounts();
    // An empty list means that this machine doesn't let the test make mounts of its own, so the
    // test is skipped instead of failing.
    if (unshare.isEmpty()) GTEST_SKIP() << "no private mount namespace can be made here";
    test_support::temp_dir scratch;
    const QString disk = QString::fromStdString(scratch.path("disk"));
    QDir().mkdir(disk);
    // The shell takes the words after the script as $0, the mount point, and $1, the probe. The
    // mount exists only inside the private namespace and goes away with it, so the integrity check
    // has to run in the same shell.
    const process_result result = run_process(
        QStringLiteral("unshare"),
        unshare +
            QStringList{
                QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("mount -t tmpfs -o size=2m tmpfs \"$0\" && \"$1\" full \"$0/history.sqlite\" "
                               "\"$0/filler\" && sqlite3 \"$0/history.sqlite\" 'PRAGMA integrity_check'"),
                disk, QStringLiteral(HISTORY_PROBE_BINARY)});
    // The steps are joined by &&, so exit code 0 means that the mount, the probe and the check all
    // succeeded.
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    // The store stays on: the round that met the full disk is lost, and the one after the space is
    // back is recorded. The last "ok" comes from sqlite3's integrity check.
    EXPECT_EQ(result.out, "when full: not recorded; after: recorded; store: on\nok\n");
    EXPECT_EQ(history_files::lines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(": the disk is full; this round is not recorded\n"), std::string::npos)
        << result.err;
}

// Compares the probe's timeline with that of a history built here without the refused round. They
// agree only if the rollback cleared the round both from the file and from what the store
// remembers.
TEST(history_faults, a_round_rolled_back_by_a_full_disk_leaves_nothing_behind) {
    const QStringList unshare = test_support::private_mounts();
    if (unshare.isEmpty()) GTEST_SKIP() << "no private mount namespace can be made here";
    test_support::temp_dir scratch;
    const QString disk = QString::fromStdString(scratch.path("disk"));
    QDir().mkdir(disk);
    // One watch's round, then a later watch whose first round meets a full disk, and its next rounds.
    const process_result result = run_process(
        QStringLiteral("unshare"),
        unshare + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mount -t tmpfs -o size=2m tmpfs \"$0\" && \"$1\" rolled-back "
                                             "\"$0/history.sqlite\" \"$0/filler\""),
                              disk, QStringLiteral(HISTORY_PROBE_BINARY)});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    ASSERT_EQ(result.out.rfind("when full: not recorded\n", 0), 0u) << result.out << result.err;

    // The same rounds, without the one the disk refused.
    const std::string file = scratch.path("history.sqlite");
    {
        std::ostringstream err;
        // The earlier store lives in a scope of its own, so it is closed before the later one
        // opens, just as one watch ends before the next begins.
        history::store earlier =
            history::store::open(QString::fromStdString(file), err, history_rounds::written_late());
        ASSERT_TRUE(earlier.record_round(listing_round(0, {{"a", 0}})));
    }
    std::ostringstream err;
    history::store later =
        history::store::open(QString::fromStdString(file), err, history_rounds::written_late());
    ASSERT_TRUE(later.record_round(listing_round(2, {{"a", 5}})));
    ASSERT_TRUE(later.record_round(listing_round(3, {{"a", 0}})));
    // The round of 16:01 is the gap: only 16:00, 16:02 and 16:03 are written here. If the store
    // had taken the refused round for written, the later changes would be judged against totals
    // the file never got, and the timelines would differ.
    EXPECT_EQ(result.out, "when full: not recorded\n" + history_files::timeline(file));
}

TEST(history_faults, a_file_on_a_read_only_disk_turns_the_store_off_with_one_line) {
    const QStringList unshare = test_support::private_mounts();
    if (unshare.isEmpty()) GTEST_SKIP() << "no private mount namespace can be made here";
    test_support::temp_dir scratch;
    const QString disk = QString::fromStdString(scratch.path("disk"));
    QDir().mkdir(disk);
    // The history is made with two rounds while the disk is writable, and only then is the disk
    // remounted read-only. The store thus meets a sound file that it can read but not write, and
    // must turn off at open.
    const process_result result = run_process(
        QStringLiteral("unshare"),
        unshare +
            QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral(
                            "mount -t tmpfs tmpfs \"$0\" && \"$1\" rounds \"$0/history.sqlite\" 2 140 "
                            ">/dev/null && mount -o remount,ro \"$0\" && \"$1\" open \"$0/history.sqlite\""),
                        disk, QStringLiteral(HISTORY_PROBE_BINARY)});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "off\n");
    EXPECT_EQ(history_files::lines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("going on without history"), std::string::npos) << result.err;
}

}  // namespace

// SQLite normally needs the shared-memory file to read a database with a write-ahead log, and
// can't make one on a read-only disk. The report must still show the rounds in the log, the same
// as where the file can be made.
TEST(history_faults, a_report_on_a_read_only_disk_reads_the_rounds_still_in_the_write_ahead_log) {
    const QStringList unshare = test_support::private_mounts();
    if (unshare.isEmpty()) GTEST_SKIP() << "no private mount namespace can be made here";
    test_support::temp_dir scratch;
    const QString disk = QString::fromStdString(scratch.path("disk")),
                  copy = QString::fromStdString(scratch.path("copy"));
    QDir().mkdir(disk);
    QDir().mkdir(copy);
    // A watch killed inside its fourth round leaves three in the log; a copy of the file and its log,
    // without the shared-memory file (as a backup takes them), is then read on a read-only disk, and
    // on a writable one.
    const process_result result = run_process(
        QStringLiteral("unshare"),
        unshare +
            QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral("mount -t tmpfs tmpfs \"$0\" && mkdir \"$0/w\" && { \"$1\" rounds "
                                       "\"$0/w/history.sqlite\" 4 140 4 >/dev/null; "
                                       "cp \"$0/w/history.sqlite\" \"$0/w/history.sqlite-wal\" \"$0/\" && "
                                       "cp \"$0/history.sqlite\" \"$0/history.sqlite-wal\" \"$2/\" && "
                                       "mount -o remount,ro \"$0\" && \"$1\" report \"$0/history.sqlite\" "
                                       "&& echo --- && \"$1\" report \"$2/history.sqlite\"; }"),
                        disk, QStringLiteral(HISTORY_PROBE_BINARY), copy});
    // The killed probe ends with a failure code, so the script goes on after it with a semicolon.
    // The copies, the remount and both reports are joined by &&, so 0 vouches for each of them.
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const auto middle = result.out.find("---\n");
    ASSERT_NE(middle, std::string::npos) << result.out;
    // The 4 skips the marker "---" and its line end, leaving just the second report.
    const std::string read_only = result.out.substr(0, middle), writable = result.out.substr(middle + 4);
    // Makes sure that the district's rounds were really read; without it, two equally empty
    // reports would pass the comparison below.
    EXPECT_NE(writable.find("\"place\":\"140\""), std::string::npos) << writable;
    EXPECT_EQ(read_only, writable);
}
