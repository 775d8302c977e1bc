// --history-copy from the user's side: the real program copies histories between files and a database on the
// test's own PostgreSQL server, and its --report reads what each holds.
#include "tests/history/history_files.hpp"
#include "tests/history/history_rounds.hpp"
#include "tests/history/history_stores.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/watch/watcher_program.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimeZone>

#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using history_stores::store_kind;
using watch_program::run_watcher;

// An hour of afternoon rounds a minute apart, in which the districts' sessions open and fill, on each of the
// two days before today in IST: within the report's last 28 days whatever the day.
void watch_districts(const std::string& history, const std::vector<std::string>& districts) {
    const QTimeZone IST("Asia/Kolkata");
    const QDate first = QDateTime::currentDateTimeUtc().toTimeZone(IST).date().addDays(-2);
    history::store_options options;
    options.keep_days = 0;
    std::ostringstream err;
    history::store store = history_stores::open_history(history, err, options);
    ASSERT_TRUE(store.is_on()) << err.str();
    for (int day = 0; day < 2; ++day)
        for (int minute = 15 * 60; minute < 16 * 60; ++minute) {
            history::round_record round;
            for (const std::string& district : districts) {
                history_rounds::district_week week;
                week.district = district;
                week.first_day = first;
                history::request_record request = week.request(day, minute);
                request.started =
                    QDateTime(first.addDays(day), QTime(0, 0), IST).toUTC().addSecs(minute * 60);
                round.requests.push_back(std::move(request));
            }
            ASSERT_TRUE(store.record_round(std::move(round))) << err.str();
        }
}

QProcessEnvironment reading(const std::string& history) {
    QProcessEnvironment environment = watch_program::without_settings();
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QString::fromStdString(history));
    return environment;
}

// What --report --json says of a history, or its failure.
std::string report_of(const std::string& history) {
    const auto report = run_watcher({QStringLiteral("--report"), QStringLiteral("--json")}, reading(history));
    return report.status == 0 ? report.out : "status " + std::to_string(report.status) + ": " + report.err;
}

watch_program::finished copy(const std::string& from, const std::string& to, bool append = false) {
    QStringList args{QStringLiteral("--history-copy"), QString::fromStdString(from),
                     QString::fromStdString(to)};
    if (append) args << QStringLiteral("--append");
    return run_watcher(args, watch_program::without_settings(), 120s);
}

QByteArray bytes_of(const std::string& file) {
    QFile opened(QString::fromStdString(file));
    return opened.open(QIODevice::ReadOnly) ? opened.readAll() : QByteArray("(none)");
}

// Another program holding `file` locked, readers too shut out, while this lives.
struct exclusive_lock {
    explicit exclusive_lock(const std::string& file) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QString::fromStdString(file));
        QSqlQuery query(db);
        held = db.open() && query.exec(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE")) &&
               query.exec(QStringLiteral("BEGIN EXCLUSIVE")) &&
               query.exec(QStringLiteral("INSERT INTO texts (text) VALUES ('held')"));
    }
    ~exclusive_lock() {
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    exclusive_lock(const exclusive_lock&) = delete;
    exclusive_lock& operator=(const exclusive_lock&) = delete;
    const QString name = QStringLiteral("exclusive-lock");
    bool held = false;
};

// What a history holds, told by what its rows mean, and its report.
std::string contents_of(const std::string& history) {
    return history_files::timeline(history) + "requests " +
           std::to_string(history_files::count(history, "requests")) + "\n" + report_of(history);
}

TEST(history_copy, a_copy_from_store_to_store_gives_the_same_report_byte_for_byte) {
    struct chain_case {
        const char* name;
        // The history is watched into the first; each next is a copy of the one before.
        std::vector<store_kind> stores;
    };
    const std::vector<chain_case> cases{
        {"a file to the server and back to a file", {store_kind::file, store_kind::server, store_kind::file}},
        {"the server to a file, and that file to another",
         {store_kind::server, store_kind::file, store_kind::file}},
    };
    for (const chain_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_dir scratch;
        std::vector<std::string> histories;
        for (size_t i = 0; i < c.stores.size(); ++i)
            histories.push_back(history_stores::fresh_history(c.stores[i], scratch, "h" + std::to_string(i)));
        watch_districts(histories[0], {"140", "141"});
        const std::string first = report_of(histories[0]);
        ASSERT_NE(first.find("\"openings\":"), std::string::npos) << first;
        ASSERT_EQ(first.find("\"openings\":0,"), std::string::npos) << "both places have openings: " << first;
        for (size_t i = 1; i < histories.size(); ++i) {
            SCOPED_TRACE(histories[i]);
            const auto copied = copy(histories[i - 1], histories[i]);
            EXPECT_EQ(copied.status, 0) << copied.err;
            EXPECT_EQ(copied.err, "");
            EXPECT_EQ(copied.out.rfind("copied history " + histories[i - 1] + " to history " + histories[i] +
                                           ": places 2, texts ",
                                       0),
                      0u)
                << copied.out;
            EXPECT_EQ(history_files::lines(copied.out), 1u) << copied.out;
            EXPECT_EQ(report_of(histories[i]), first);
            EXPECT_EQ(history_files::timeline(histories[i]), history_files::timeline(histories[0]));
        }
        // A watch goes on writing each copy: what it adds gets ids of its own.
        for (size_t i = 1; i < histories.size(); ++i) {
            SCOPED_TRACE(histories[i]);
            watch_districts(histories[i], {"142"});
            EXPECT_EQ(history_files::lines(report_of(histories[i])), 3u);
        }
    }
}

TEST(history_copy, a_target_that_holds_rows_and_a_fault_leave_the_target_as_it_was) {
    test_support::temp_dir scratch;
    const std::string source = scratch.path("source.sqlite");
    watch_districts(source, {"140"});
    const std::string damaged = scratch.write("damaged.sqlite", std::string(8192, 'x'));
    for (const store_kind kind : {store_kind::file, store_kind::server}) {
        SCOPED_TRACE(history_stores::name_of(kind));
        const std::string target = history_stores::fresh_history(kind, scratch, "target.sqlite");
        watch_districts(target, {"141"});
        const std::string before = contents_of(target);
        // The target by another name: a hard link to its file, or its database over the server's socket.
        std::string other_name;
        if (kind == store_kind::file) {
            other_name = scratch.path("linked.sqlite");
            std::filesystem::create_hard_link(target, other_name);
        } else {
            other_name = test_support::pg_server::shared().socket_uri(history_files::database_of(target));
        }
        struct refused_case {
            const char* name;
            std::string from;
            bool append;
            int status;
            std::string err;  // its start; the rest of its one line names no password
        };
        const std::vector<refused_case> cases{
            {"a target that holds rows", source, false, 2,
             "jabtrack-watch: history " + target + " already holds a history; --append adds history " +
                 source + " to it\n"},
            {"a source that is damaged", damaged, true, 3,
             "jabtrack-watch: history " + damaged + " is damaged ("},
            {"a source that is missing", scratch.path("missing.sqlite"), true, 3,
             "jabtrack-watch: history " + scratch.path("missing.sqlite") + " does not exist\n"},
            {"the target itself", target, true, 2,
             "jabtrack-watch: history " + target + " is the history it would be copied to\n"},
            {"the target by another name", other_name, true, 2,
             "jabtrack-watch: history " + history_stores::location_of(other_name).shown +
                 " is the history it would be copied to\n"},
            {"a password on the command line", "postgresql://jab:secret@127.0.0.1:9/jabtrack", true, 2,
             "jabtrack-watch: history postgresql://jab@127.0.0.1:9/jabtrack: a password on the command line"},
        };
        for (const refused_case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto run = copy(c.from, target, c.append);
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
            EXPECT_EQ(history_files::lines(run.err), 1u) << run.err;
            EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(contents_of(target), before);
        }
    }
    // A file the copy would have made is not left behind by a fault.
    const std::string made = scratch.path("folder/made.sqlite");
    const auto run = copy(damaged, made);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(made)));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(made + "-wal")));
    // Another program's file is refused as it is, down to its journal.
    const std::string foreign = scratch.path("bookmarks.sqlite");
    ASSERT_EQ(history_files::rows(foreign, QStringLiteral("CREATE TABLE bookmarks (url TEXT)")), "");
    const QByteArray foreign_bytes = bytes_of(foreign);
    const auto refused = copy(source, foreign);
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_EQ(refused.err,
              "jabtrack-watch: history " + foreign +
                  " holds a table bookmarks that this program does not copy; nothing was copied\n");
    EXPECT_EQ(bytes_of(foreign), foreign_bytes)
        << "journal mode "
        << history_files::value(foreign, QStringLiteral("PRAGMA journal_mode")).toString().toStdString();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(foreign + "-wal")));
}

TEST(history_copy, a_file_name_with_control_characters_is_named_printably) {
    test_support::temp_dir scratch;
    const std::string from = scratch.path("from\nfile.sqlite"), to = scratch.path("to\x1b[2J\tfile.sqlite");
    watch_districts(from, {"140"});
    const auto copied = copy(from, to);
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.err, "");
    EXPECT_EQ(history_files::lines(copied.out), 1u) << copied.out;
    EXPECT_EQ(copied.out.rfind("copied history " + scratch.path("from file.sqlite") + " to history " +
                                   scratch.path("to\xef\xbf\xbd[2J file.sqlite") + ": places 1, ",
                               0),
              0u)
        << copied.out;
}

TEST(history_copy, appending_two_histories_gives_the_report_of_both) {
    test_support::temp_dir scratch;
    const std::string first = scratch.path("first.sqlite"), second = scratch.path("second.sqlite");
    watch_districts(first, {"140"});
    watch_districts(second, {"141"});
    const std::string first_report = report_of(first), second_report = report_of(second);
    ASSERT_EQ(history_files::lines(first_report), 1u) << first_report;
    ASSERT_EQ(history_files::lines(second_report), 1u) << second_report;
    struct append_case {
        const char* name;
        std::string added;
        std::string report;
        const char* says;  // in the line of the append
    };
    const std::vector<append_case> cases{
        // Places watched from the same moment come in the order the target first held them.
        {"another history's places", second, first_report + second_report, ": places 1, texts 0 ("},
        // Every place, text, session and change matched; its requests and spans added, which the report's
        // union of spans counts once.
        {"the same history again", first, first_report, ": places 0 (1 there already), texts 0 ("},
    };
    int made = 0;
    for (const store_kind kind : {store_kind::file, store_kind::server}) {
        for (const append_case& c : cases) {
            SCOPED_TRACE(testing::Message() << history_stores::name_of(kind) << ": " << c.name);
            const std::string target =
                history_stores::fresh_history(kind, scratch, "target-" + std::to_string(++made));
            ASSERT_EQ(copy(first, target).status, 0);
            const auto appended = copy(c.added, target, true);
            EXPECT_EQ(appended.status, 0) << appended.err;
            EXPECT_EQ(appended.err, "");
            EXPECT_EQ(appended.out.rfind("added history " + c.added + " to history " + target + ": ", 0), 0u)
                << appended.out;
            EXPECT_NE(appended.out.find(c.says), std::string::npos) << appended.out;
            EXPECT_EQ(report_of(target), c.report);
            EXPECT_EQ(history_files::count(target, "requests"), 2 * history_files::count(first, "requests"));
        }
    }
}

// A history of a million changes, written straight into its tables: a copy that takes seconds.
void fill_large_history(const std::string& history) {
    {
        std::ostringstream err;
        history_stores::open_history(history, err);  // the tables
    }
    const char* statements[] = {
        "INSERT INTO places (id, kind, place) VALUES (1, 'district', '140')",
        "INSERT INTO texts (id, text) VALUES (1, 'calendarByDistrict'), (2, '14-12-2026')",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
        " INSERT INTO sessions (id, key, session_id, centre_id, centre, pincode, district, date, vaccine,"
        " min_age, max_age, fee_type, first_seen) SELECT i, 'id s-' || i || '|14-12-2026|centre 1', 's-' || "
        "i,"
        " '1', 'Primary Health Centre', '110001', '140', '14-12-2026', 'COVISHIELD', 18, 44, 'Free', i FROM "
        "n",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
        " INSERT INTO doses (at, place, session, dose1, dose2, total, opened, watched)"
        " SELECT i, 1, 1 + i % 20000, i % 7, 0, i % 7, 0, 1 FROM n",
    };
    for (const char* sql : statements) {
        const std::string said = history_files::rows(history, QString::fromLatin1(sql));
        ASSERT_EQ(said, "") << sql;
    }
    ASSERT_EQ(history_files::count(history, "doses"), 1000000);
}

// Starts `--history-copy FROM TO` without settings, and lets it run for a second.
void start_copy_and_let_it_run(QProcess& copying, const std::string& from, const std::string& to) {
    copying.setProcessEnvironment(watch_program::without_settings());
    copying.start(QStringLiteral(WATCH_BINARY), {QStringLiteral("--history-copy"),
                                                 QString::fromStdString(from), QString::fromStdString(to)});
    ASSERT_TRUE(copying.waitForStarted());
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(history_copy, a_stop_during_a_copy_ends_it_within_half_a_second_and_leaves_the_target_empty) {
    test_support::temp_dir scratch;
    const std::string large_file = scratch.path("large.sqlite");
    const std::string large_server = history_stores::fresh_history(store_kind::server, scratch, "");
    fill_large_history(large_file);
    fill_large_history(large_server);
    // The target's folder is there; the copy makes those below it that a case names.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(scratch.path("kept"))));
    struct stop_case {
        const char* name;
        std::string from;
        store_kind to;
        const char* file = "kept/target.sqlite";  // a file target, in scratch
        bool empty_target = false;                // the file target is there, and empty
        bool from_locked = false;                 // another program holds FROM locked
    };
    const std::vector<stop_case> cases{
        {"a file to the server", large_file, store_kind::server},
        {"the server to a file", large_server, store_kind::file},
        {"a file to a file", large_file, store_kind::file},
        {"a file to a file in folders the copy makes", large_file, store_kind::file,
         "kept/made/new/target.sqlite"},
        {"a file to an empty file", large_file, store_kind::file, "kept/target.sqlite", true},
        {"a file locked by another program to a file", large_file, store_kind::file, "kept/target.sqlite",
         false, true},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = history_stores::fresh_history(c.to, scratch, c.file);
        if (c.empty_target) scratch.write(c.file, "");
        std::optional<exclusive_lock> lock;
        if (c.from_locked) {
            ASSERT_TRUE(lock.emplace(c.from).held);
        }
        const test_support::busy_cores load;
        QProcess copying;
        start_copy_and_let_it_run(copying, c.from, target);
        ASSERT_EQ(copying.state(), QProcess::Running)
            << "the copy ended before the stop: " << copying.readAllStandardError().toStdString();
        const auto stopped = std::chrono::steady_clock::now();
        copying.terminate();  // SIGTERM
        const bool ended = copying.waitForFinished(10000);
        const auto ending = std::chrono::steady_clock::now() - stopped;
        ASSERT_TRUE(ended);
        EXPECT_LT(ending, test_support::promised_stop);
        EXPECT_EQ(copying.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(copying.exitCode(), 3);
        EXPECT_EQ(copying.readAllStandardError().toStdString(),
                  "jabtrack-watch: the copy to history " + target + " was stopped; it is left as it was\n");
        EXPECT_EQ(copying.readAllStandardOutput().toStdString(), "");
        if (c.to == store_kind::file) {
            if (c.empty_target) {
                EXPECT_EQ(QFileInfo(QString::fromStdString(target)).size(), 0);
            } else {
                EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target)));
            }
            EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target + "-wal")));
            EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(scratch.path("kept/made"))));
            EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(scratch.path("kept"))));
        } else {
            EXPECT_EQ(
                history_files::value(target, QStringLiteral("SELECT count(*) FROM information_schema.tables"
                                                            " WHERE table_schema = 'jabtrack'"))
                    .toString(),
                "0")
                << "not even the schema";
        }
        QFile::remove(QString::fromStdString(target));
    }
}

TEST(history_copy, a_server_that_dies_in_a_copy_gets_the_copys_one_line_only) {
    test_support::temp_dir scratch;
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    const std::string large_file = scratch.path("large.sqlite");
    const std::string large_server = history_stores::fresh_history(store_kind::server, scratch, "");
    fill_large_history(large_file);
    fill_large_history(large_server);
    struct dying_case {
        const char* name;
        std::string from;
        store_kind to;
    };
    const std::vector<dying_case> cases{
        {"a file to the server", large_file, store_kind::server},
        {"the server to a file", large_server, store_kind::file},
    };
    for (const dying_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = history_stores::fresh_history(c.to, scratch, "target.sqlite");
        QProcess copying;
        start_copy_and_let_it_run(copying, c.from, target);
        ASSERT_EQ(copying.state(), QProcess::Running)
            << "the copy ended before the server did: " << copying.readAllStandardError().toStdString();
        ASSERT_EQ(server.stop_immediately(), "");
        ASSERT_TRUE(copying.waitForFinished(30000));
        ASSERT_EQ(server.start(), "");
        EXPECT_EQ(copying.exitCode(), 3);
        const std::string err = copying.readAllStandardError().toStdString();
        EXPECT_EQ(history_files::lines(err), 1u) << err;
        EXPECT_EQ(err.rfind("jabtrack-watch: history ", 0), 0u) << err;
        EXPECT_NE(err.find("; nothing was copied\n"), std::string::npos) << err;
        QFile::remove(QString::fromStdString(target));
    }
}

}  // namespace
