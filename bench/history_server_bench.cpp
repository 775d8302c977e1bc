// The watcher's history on a PostgreSQL server of the benchmark's own (initdb into a temporary folder, its
// log flushed at every commit as a server set up for use does): recording a round of a district's week over
// the server's Unix socket beside a bare multi-row INSERT of the same rows, and the report over the years of
// ten and of fifty districts that history_bench keeps in history-cache, loaded into the server, each beside
// its floor (the rows it reads, through Qt SQL) and beside the report of the same year's file, in turn.
// Prints Markdown. Run history_bench first: it makes the years. `--beside PROBE COMMIT` also runs the report
// of each year on the server through PROBE, an earlier build's report_probe, in turn with this build's.
#include "bench/history_figures.hpp"
#include "history/location.hpp"
#include "history/report.hpp"
#include "history/sql_faults.hpp"
#include "history/store.hpp"
#include "tests/history/history_rounds.hpp"
#include "tests/support/pg_server.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using history_figures::grouped;
using history_figures::ms_since;
using history_figures::quantile;
using steady = history_figures::steady;
using history_rounds::district_week;

// Under ten milliseconds one decimal is kept, from ten on none: 3.14 gives "3.1 ms", 212.6 gives
// "213 ms". The choice looks at the unrounded value, so 9.96 still takes the first form and prints
// "10.0 ms".
std::string ms_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
    return text;
}

// Wraps a server's URI in the location type that the store and the report take, with the settings
// file given as its origin. The year's file doesn't pass through here: its path goes to
// read_report as it is.
history::location location_of(const std::string& history) {
    return history::history_location(QString::fromStdString(history), history::setting_origin::settings_file);
}

// A connection of the benchmark's own: to the server's database over its socket, or to a file.
class side_connection {
  public:
    // Qt keeps connections in a registry by name, so each object registers under a name of its
    // own. The host is a folder: libpq takes a host that begins with a slash as the directory of a
    // Unix socket, and the port then picks the socket in it.
    side_connection(const test_support::pg_server& server, const std::string& database)
        : name_(QStringLiteral("server-bench-%1").arg(++count_)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
        db.setHostName(QString::fromStdString(server.folder()));
        db.setPort(server.port());
        db.setUserName(QString::fromStdString(server.user()));
        db.setDatabaseName(QString::fromStdString(database));
        open(db);
        // Lets the statements below say `openings` or `spans` without a schema. PostgreSQL accepts
        // a path that names a schema the database doesn't have, so this also works on a fresh
        // database which no store has opened.
        run(QStringLiteral("SET search_path = jabtrack, public"));
    }
    explicit side_connection(const QString& file) : name_(QStringLiteral("server-bench-%1").arg(++count_)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(file);
        open(db);
    }
    // The handle that closes the connection is a temporary, gone before removeDatabase runs, since
    // Qt warns about a connection removed while still in use. For the same reason a QSqlQuery on
    // this connection has to be declared after the side_connection, so that it is destroyed first.
    ~side_connection() {
        QSqlDatabase::database(name_).close();
        QSqlDatabase::removeDatabase(name_);
    }
    QSqlDatabase db() const { return QSqlDatabase::database(name_); }
    // A failure is printed and returned, not thrown. Most callers go on regardless; load_year
    // stops when a COPY fails.
    bool run(const QString& sql) const {
        QSqlQuery query(db());
        if (query.exec(sql)) return true;
        std::cerr << "history_server_bench: " << query.lastError().text().toStdString() << '\n';
        return false;
    }

  private:
    // A failed open leaves a line on stderr and an unusable connection; the object is still
    // constructed, and the statements run on it then report failures of their own.
    static void open(QSqlDatabase& db) {
        if (!db.open()) std::cerr << "history_server_bench: " << db.lastError().text().toStdString() << '\n';
    }
    // Shared by both constructors and only ever counted up, so a server's connection and a file's
    // can be open together without one taking the other's name.
    static inline int count_ = 0;
    QString name_;
};

// The times of one record_rounds call. The first round is in first_round_ms alone;
// changed_round_ms repeats those values of round_ms whose round brought a change. floor_ms and
// commit_ms stay empty when the commits aren't flushed.
struct round_figures {
    std::vector<double> round_ms, changed_round_ms, floor_ms, commit_ms;
    double first_round_ms = 0;
};

// Two days are 2 × 1440 = 2880 rounds: one first round and 2879 in round_ms. The floor takes day
// days_watched - 1, the last, so it has 1440.
constexpr int days_watched = 2;

// A district watched a round a minute for two days over the server's socket, as history_bench does on a
// file; the floor writes the last day's rounds, every session of each, with one multi-row INSERT a round.
// `flushed` false: the same rounds into a database whose commits don't wait for the disk
// (synchronous_commit off), to show what the flush costs; without the floor.
round_figures record_rounds(test_support::pg_server& server, bool flushed) {
    round_figures figures;
    const district_week district;
    const std::string database = server.fresh_database();
    // A setting made with ALTER DATABASE reaches only sessions that begin afterwards, so it has to
    // come before the store connects. It is sent from the `postgres` database.
    if (!flushed) {
        const std::string said = server.rows(
            "postgres",
            QString::fromStdString("ALTER DATABASE " + database + " SET synchronous_commit = off"));
        if (!said.empty()) std::cerr << "history_server_bench: " << said << '\n';
    }
    // Declared before the store that is given it, so it outlives the store; it is read again below
    // when a round fails.
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    options.now = history_rounds::ist(0, 0, 0);
    history::store store = history::store::open(location_of(server.socket_uri(database)), err, options);
    if (!store.is_on()) std::cerr << "history_server_bench: " << err.str();
    // The last total seen of each session, by its id. It is the benchmark's own measure of a
    // changed round, independent of what the store decides to write.
    std::map<std::string, double> totals;
    size_t rounds = 0;
    for (int day = 0; day < days_watched; ++day)
        for (int minute = 0; minute < 24 * 60; ++minute) {
            // Built before the clock starts, as is the count of changes, so that the time below is
            // record_round's alone.
            const history::round_record round = history_rounds::round_of(district.request(day, minute));
            size_t changed = 0;
            for (const history::listed_session& s : round.requests[0].sessions) {
                const auto was = totals.find(s.session_id);
                // A session counts as changed when it is new or its total differs from the last
                // one seen. Doses that move between dose1 and dose2 with the same total don't
                // count, nor does a session that drops out of the list.
                changed += was == totals.end() || was->second != s.total;
                totals[s.session_id] = s.total;
            }
            const auto start = steady::now();
            if (!store.record_round(round)) std::cerr << "history_server_bench: " << err.str();
            const double took = ms_since(start);
            // The first round writes each session as new, far more work than a later one, so it is
            // kept out of both lists: the `continue` skips changed_round_ms too.
            if (rounds++ == 0) {
                figures.first_round_ms = took;
                continue;
            }
            figures.round_ms.push_back(took);
            if (changed > 0) figures.changed_round_ms.push_back(took);
        }
    if (!flushed) return figures;

    // The floor writes to the same database while the store is still open, but into a table of its
    // own in `public`. The schema is spelled out because the connection's search path puts
    // jabtrack first.
    side_connection floor(server, database);
    floor.run(
        QStringLiteral("CREATE TABLE public.seen (at bigint, place text, session text, date text,"
                       " dose1 double precision, dose2 double precision, total double precision)"));
    for (int minute = 0; minute < 24 * 60; ++minute) {
        const history::request_record request = district.request(days_watched - 1, minute);
        // The clock starts before the statement's text is put together, so the floor includes
        // building the SQL as well as sending it. Making the request itself stays outside.
        const auto start = steady::now();
        QString insert = QStringLiteral("INSERT INTO public.seen VALUES ");
        const QString at = QString::number(request.started.toMSecsSinceEpoch()),
                      place = QString::fromStdString(request.where.id);
        for (size_t i = 0; i < request.sessions.size(); ++i) {
            const history::listed_session& s = request.sessions[i];
            // The first arg call fills %1 to %5 in a single pass, so a percent sign in one of
            // those texts isn't taken for a marker of another. Each later call then fills the
            // lowest marker left: %6, %7, %8. A quote in a session's id is doubled, so a'b is
            // written 'a''b'.
            insert += QStringLiteral("%1(%2, '%3', '%4', '%5', %6, %7, %8)")
                          .arg(i ? QStringLiteral(", ") : QString(), at, place,
                               QString::fromStdString(s.session_id).replace(u'\'', QLatin1String("''")),
                               QString::fromStdString(s.date))
                          .arg(s.dose1)
                          .arg(s.dose2)
                          .arg(s.total);
        }
        // One explicit transaction a round: three waits on the server, and one flush, at the
        // COMMIT.
        floor.run(QStringLiteral("BEGIN"));
        floor.run(insert);
        floor.run(QStringLiteral("COMMIT"));
        figures.floor_ms.push_back(ms_since(start));
        // What the disk's flush at a commit costs alone.
        const auto flush = steady::now();
        // The same three waits as the floor above with a single row, so what remains between the
        // two figures is the cost of the other rows and of their text.
        floor.run(QStringLiteral("BEGIN"));
        floor.run(QStringLiteral("INSERT INTO public.seen (at) VALUES (%1)").arg(at));
        floor.run(QStringLiteral("COMMIT"));
        figures.commit_ms.push_back(ms_since(flush));
    }
    return figures;
}

// What a round spends beside its statements' work: a wait on the server for one statement that does
// nothing, and the bound that each round arms on its connection and takes off.
struct per_round_costs {
    // One value for each execution, so that a median can be taken; bound_us is a mean over a loop,
    // since a single pass is too short to time.
    std::vector<double> statement_ms;
    double bound_us = 0;
};

// Takes both figures on one fresh database: first a trivial statement through Qt SQL, then the
// store's own connection class, used directly, for arming and disarming the bound.
per_round_costs costs_beside(test_support::pg_server& server) {
    per_round_costs costs;
    const std::string database = server.fresh_database();
    side_connection side(server, database);
    QSqlQuery nothing(side.db());
    nothing.setForwardOnly(true);
    // Prepared once, outside the loop, so that each timed pass only binds, executes and reads the
    // one row.
    nothing.prepare(QStringLiteral("SELECT ?"));
    for (int i = 0; i < 5000; ++i) {
        const auto start = steady::now();
        nothing.bindValue(0, i);
        if (!nothing.exec())
            std::cerr << "history_server_bench: " << nothing.lastError().text().toStdString();
        // Reads the result to its end within the timed part; a forward-only result is still
        // arriving from the server while it is read.
        while (nothing.next()) {
        }
        costs.statement_ms.push_back(ms_since(start));
    }
    // The connection is given a pointer to this flag, so the flag is declared first and outlives
    // it. It stays false here.
    const std::atomic<bool> stop{false};
    history::detail::connection link(location_of(server.socket_uri(database)).server, std::chrono::seconds(5),
                                     &stop);
    constexpr int times = 100000;
    const auto start = steady::now();
    for (int i = 0; i < times; ++i) {
        // The deadline is taken anew on each pass, so the figure includes reading the clock once.
        // A loop of 50 ms would give 50 × 1000 / 100000 = 0.5 µs a pair.
        link.bound(steady::now() + std::chrono::seconds(10));
        link.unbound();
    }
    costs.bound_us = ms_since(start) * 1000 / times;
    return costs;
}

// A year of history_bench's cache, and the same loaded into a database of the server.
struct year_on_server {
    // Filled in stages: main sets the districts, the file and the database before load_year, which
    // reads them and sets the changes, openings and bytes; main adds load_s once it returns.
    int districts = 0;
    QString file;
    std::string database;
    double load_s = 0;
    qint64 changes = 0, openings = 0, bytes = 0;
};

// A value as CSV gives it to COPY: NULL unquoted and empty, text quoted.
void append_csv(QByteArray& line, const QVariant& value) {
    // Appending nothing leaves an empty field between the commas, which COPY's CSV format reads as
    // NULL. An empty text isn't null and comes out as "", so the two stay apart.
    if (value.isNull()) return;
    if (value.typeId() == QMetaType::QString) {
        QByteArray text = value.toString().toUtf8();
        // CSV escapes a quote by doubling it: a"b becomes "a""b". Commas and line breaks need
        // nothing more, since they stand inside the quotes.
        text.replace('"', "\"\"");
        line += '"' + text + '"';
        return;
    }
    line += value.toString().toUtf8();
}

// Copies every row of the file's tables into the database's, which the store has made: each table written
// as CSV into the server's folder and read there by COPY, in one transaction. Then VACUUM ANALYZE, as the
// server's autovacuum would soon after.
bool load_year(test_support::pg_server& server, year_on_server& year) {
    {
        // Opening a store is what creates the tables. It lives in a block of its own, so it is
        // gone before the rows are loaded behind its back.
        std::ostringstream err;
        const history::store made = history::store::open(location_of(server.socket_uri(year.database)), err);
        if (!made.is_on()) {
            std::cerr << "history_server_bench: " << err.str();
            return false;
        }
    }
    side_connection file(year.file), target(server, year.database);
    // COPY ... FROM a path is carried out by the server's process, not by this connection, so the
    // file must lie where that process can reach it. The one path is used again for each table.
    const QString csv = QString::fromStdString(server.folder()) + QStringLiteral("/table.csv");
    // A return before the COMMIT closes the connection with the transaction open, and the server
    // then rolls back the tables copied so far.
    target.run(QStringLiteral("BEGIN"));
    for (const char* table :
         {"places", "texts", "requests", "spans", "sessions", "current", "doses", "openings"}) {
        QSqlQuery rows(file.db());
        rows.setForwardOnly(true);
        rows.exec(QStringLiteral("SELECT * FROM %1").arg(QLatin1String(table)));
        // The names come from the file's own result and are listed in the COPY, so the columns are
        // matched by name and may stand in another order on the server.
        QStringList columns;
        for (int column = 0; column < rows.record().count(); ++column)
            columns << rows.record().fieldName(column);
        QFile out(csv);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        QByteArray line;
        while (rows.next()) {
            line.clear();
            for (int column = 0; column < columns.size(); ++column) {
                if (column) line += ',';
                append_csv(line, rows.value(column));
            }
            line += '\n';
            out.write(line);
        }
        // Closing writes out what QFile still holds in its buffer. Without it the server could
        // read a table cut short.
        out.close();
        // The server's user reads it.
        QFile::setPermissions(csv,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
        if (!target.run(QStringLiteral("COPY jabtrack.%1 (%2) FROM '%3' WITH (FORMAT csv)")
                            .arg(QLatin1String(table), columns.join(u','), csv)))
            return false;
    }
    // COPY brings its own ids and doesn't move the sequences behind them, so a later insert would
    // be handed an id already taken. Each sequence is set to the highest id, and the next one is
    // one more. For an empty table max is NULL, which `greatest` ignores, leaving 1.
    for (const char* table : {"places", "texts", "requests", "spans", "sessions"})
        target.run(QStringLiteral("SELECT setval(pg_get_serial_sequence('jabtrack.%1', 'id'),"
                                  " greatest(1, (SELECT max(id) FROM jabtrack.%1)))")
                       .arg(QLatin1String(table)));
    target.run(QStringLiteral("COMMIT"));
    QFile::remove(csv);
    // Has to follow the COMMIT: PostgreSQL refuses VACUUM inside a transaction block. It also
    // brings the planner's statistics up to date for the reports to come.
    target.run(QStringLiteral("VACUUM ANALYZE"));
    QSqlQuery count(target.db());
    count.exec(
        QStringLiteral("SELECT (SELECT count(*) FROM doses), (SELECT count(*) FROM openings),"
                       " pg_database_size(current_database())"));
    count.next();
    // A change is a row of `doses`. These counts are taken on the server after the load, not from
    // the file.
    year.changes = count.value(0).toLongLong();
    year.openings = count.value(1).toLongLong();
    year.bytes = count.value(2).toLongLong();
    return true;
}

// Each vector gets one value a run, in the order of the runs. executing_ms is measured once and
// summed over the places; openings holds the last run's count; same_report turns false at the
// first run that differs and stays so.
struct year_figures {
    std::vector<double> year_ms, month_ms, floor_ms, row_by_row_floor_ms, file_year_ms, file_month_ms;
    double executing_ms = 0;  // the server's own time for the openings statements, by EXPLAIN ANALYZE
    int openings = 0;
    bool same_report = true;
};

// Forward-only is set before the prepare because Qt's driver looks at it when it runs the
// statement. A failed prepare is printed and the query handed back all the same.
QSqlQuery prepared(const QSqlDatabase& db, const QString& sql, bool forward_only) {
    QSqlQuery query(db);
    query.setForwardOnly(forward_only);
    if (!query.prepare(sql))
        std::cerr << "history_server_bench: " << query.lastError().text().toStdString() << '\n';
    return query;
}

// The report over the whole year and its last 28 days on the server, its floor (the same statements the
// report reads openings and spans with, on a connection of its own over the same socket), and the report of
// the same year's file, in turn.
year_figures report_a_year(test_support::pg_server& server, const year_on_server& files, int runs) {
    year_figures figures;
    history::report_options year, month;
    // Both reports end at the same moment, day 365 of the cached year; `month` keeps the default
    // for since_days.
    year.now = month.now = history_rounds::ist(365, 0, 0);
    year.since_days = 365;
    // The year's window in milliseconds, for the floor and the EXPLAIN, so that they cover the
    // stretch the whole-year report is asked for.
    const qint64 from = history_rounds::ist(0, 0, 0).toMSecsSinceEpoch(), to = year.now.toMSecsSinceEpoch();
    const history::location where = location_of(server.socket_uri(files.database));
    {
        // Where the time goes: the server's execution of each place's openings statement, without sending
        // rows.
        side_connection side(server, files.database);
        // Takes the places' ids to be 1 up to the number of districts, with no gaps. The floor's
        // loop below counts on the same.
        for (int place = 1; place <= files.districts; ++place) {
            QSqlQuery plan(side.db());
            // Each arg call fills the lowest marker left, wherever it occurs: `to` goes into both
            // %1, then the place into %2 and `from` into %3.
            plan.exec(QStringLiteral(
                          "EXPLAIN (ANALYZE, FORMAT JSON) SELECT opened, doses, CASE WHEN end_watched = 1"
                          " AND ended <= %1 THEN ended - opened END FROM openings WHERE place = %2"
                          " AND opened >= %3 AND opened <= %1 ORDER BY opened, session")
                          .arg(to)
                          .arg(place)
                          .arg(from));
            if (plan.next()) {
                const QString json = plan.value(0).toString();
                const qsizetype at = json.indexOf(QLatin1String("\"Execution Time\": "));
                if (at >= 0)
                    figures.executing_ms +=
                        QStringView(json).mid(at + 18).toString().section(u'\n', 0, 0).toDouble();
                if (place == 1)
                    std::cerr << "history_server_bench: the plan of one place's openings\n"
                              << json.toStdString() << '\n';
            }
        }
    }
    // All the variants run once in each pass, rather than one after another in blocks, so that a
    // slow spell of the machine falls on all of them and the medians stay comparable.
    for (int run = 0; run < runs; ++run) {
        auto start = steady::now();
        const history::report whole = history::read_report(where, year);
        figures.year_ms.push_back(ms_since(start));
        if (!whole.ok) std::cerr << "history_server_bench: " << whole.failure << '\n';
        // Set back to zero for each run, or the sum would grow with the number of runs.
        figures.openings = 0;
        for (const auto& place : whole.places) figures.openings += place.openings;
        start = steady::now();
        history::read_report(where, month);
        figures.month_ms.push_back(ms_since(start));

        // Read as the report reads them on the server, each whole result at once; and forward-only, which
        // Qt's driver reads a row at a time.
        for (const bool forward_only : {false, true}) {
            // The clock starts before the connection is opened, since read_report is given only a
            // location and no open connection. Closing it falls outside, after the time has been
            // taken.
            start = steady::now();
            side_connection side(server, files.database);
            // Under repeatable read the statements that follow all see one snapshot, though there
            // is one for each place and another for the spans.
            side.run(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
            // The markers are bound by position: the end of the window, the place, its start, its
            // end again, which is the order of the values given to read_rows. The query is
            // prepared once and executed for each place; read_rows finishes it after each.
            QSqlQuery openings = prepared(
                side.db(),
                QStringLiteral(
                    "SELECT opened, doses, CASE WHEN end_watched = 1 AND ended <= ? THEN ended - opened END"
                    " FROM openings WHERE place = ? AND opened >= ? AND opened <= ? ORDER BY opened, "
                    "session"),
                forward_only);
            for (int place = 1; place <= files.districts; ++place)
                history_figures::read_rows(openings, {to, place, from, to}, "history_server_bench");
            // Assigning an empty query gives up the prepared statement here, within the timed part
            // and before the next one is prepared, instead of at the end of the scope.
            openings = QSqlQuery();
            // Finds the spans that overlap the window, not just those inside it: one that began
            // before `from` and ended after it still counts.
            QSqlQuery spans = prepared(
                side.db(),
                QStringLiteral("SELECT place, first, last FROM spans WHERE last >= ? AND first <= ?"),
                forward_only);
            history_figures::read_rows(spans, {from, to}, "history_server_bench");
            spans = QSqlQuery();
            side.run(QStringLiteral("COMMIT"));
            (forward_only ? figures.row_by_row_floor_ms : figures.floor_ms).push_back(ms_since(start));
        }

        start = steady::now();
        const history::report on_file = history::read_report(files.file, year);
        figures.file_year_ms.push_back(ms_since(start));
        start = steady::now();
        history::read_report(files.file, month);
        figures.file_month_ms.push_back(ms_since(start));
        // Compares the two whole-year reports as JSON text, outside the timed parts, so a faster
        // report on the server can't pass unnoticed with other figures in it.
        if (history::report_json_lines(on_file) != history::report_json_lines(whole))
            figures.same_report = false;
    }
    return figures;
}

// The milliseconds of each of `runs` reports of `history` by the report_probe at `probe`, which prints them
// one a line; none when it fails.
std::vector<double> probe_reports(const QString& probe, const std::string& history, int runs) {
    // The probe's stderr goes straight through to this program's, so its own message appears; only
    // its stdout is kept, for the numbers.
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(probe, {QString::fromStdString(history), QString::number(runs)});
    std::vector<double> ms;
    // Waits up to ten minutes. The wait is also false when the program couldn't be started; a
    // crash and an exit code other than zero are caught by the two tests after it.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        std::cerr << "history_server_bench: " << probe.toStdString() << " failed\n";
        return ms;
    }
    // Output that ends in a newline splits into a last, empty piece, which would otherwise be
    // counted as a report of 0 ms.
    for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) ms.push_back(line.toDouble());
    return ms;
}

// With 3 rounds of 3 reports each side gets up to 9 values. A probe that fails adds none for that
// round, so the two lists can differ in length, or be empty.
struct beside_figures {
    std::vector<double> before_ms, now_ms;
};

// The report of the year on the server by an earlier build's probe and this build's, in turn.
beside_figures report_beside(test_support::pg_server& server, const year_on_server& year,
                             const QString& before, int rounds) {
    beside_figures figures;
    // This build's probe is looked for beside this program's own binary; the earlier one's path
    // comes from the command line.
    const QString now = QCoreApplication::applicationDirPath() + QStringLiteral("/report_probe");
    const std::string uri = server.socket_uri(year.database);
    for (int round = 0; round < rounds; ++round) {
        for (double ms : probe_reports(before, uri, 3)) figures.before_ms.push_back(ms);
        for (double ms : probe_reports(now, uri, 3)) figures.now_ms.push_back(ms);
    }
    return figures;
}

}  // namespace

// Runs the recording first, whatever the arguments, then loads and reports each year in turn.
// Markdown goes to stdout and progress and errors to stderr, so stdout can be redirected into a
// document.
int main(int argc, char** argv) {
    // Has to exist before the first connection: Qt finds its SQL drivers as plugins through the
    // application object, and applicationDirPath needs it too.
    QCoreApplication application(argc, argv);
    test_support::pg_server server(true);
    if (!server.ok()) {
        std::cerr << "history_server_bench: " << server.failure() << '\n';
        return 1;
    }
    // `history_server_bench --rounds` measures the recording alone.
    const bool rounds_only = argc > 1 && std::string(argv[1]) == "--rounds";
    const round_figures rounds = record_rounds(server, true);
    const round_figures unflushed = record_rounds(server, false);
    const per_round_costs beside = costs_beside(server);
    const district_week district;
    std::printf("\n### On a PostgreSQL server\n\n");
    std::printf(
        "On a PostgreSQL 15 server of the benchmark's own (`bench/history_server_bench.cpp`: initdb into a "
        "temporary folder on this machine's disk, Debian's settings but for a larger `shared_buffers`, every "
        "commit flushed), through Qt SQL's PostgreSQL driver over the server's Unix socket. The district's "
        "week watched a round a minute for %d days:\n\n",
        days_watched);
    std::printf(
        "| recording a round of a district's week, on the server | median | 90th percentile |\n"
        "|---|---|---|\n");
    std::printf("| every round but the first (%s) | %.3f ms | %.3f ms |\n",
                grouped(rounds.round_ms.size()).c_str(), quantile(rounds.round_ms, 0.5),
                quantile(rounds.round_ms, 0.9));
    std::printf("| rounds in which some session changed (%zu) | %.3f ms | %.3f ms |\n",
                rounds.changed_round_ms.size(), quantile(rounds.changed_round_ms, 0.5),
                quantile(rounds.changed_round_ms, 0.9));
    std::printf(
        "| floor: the round's %zu rows in one multi-row INSERT, one transaction | %.3f ms | %.3f ms |\n",
        district.sessions(), quantile(rounds.floor_ms, 0.5), quantile(rounds.floor_ms, 0.9));
    std::printf("| a transaction of a one-row INSERT: the flush at a commit | %.3f ms | %.3f ms |\n",
                quantile(rounds.commit_ms, 0.5), quantile(rounds.commit_ms, 0.9));
    std::printf(
        "| beside: every round but the first, commits not waiting for the disk (synchronous_commit off, "
        "not the default) | %.3f ms | %.3f ms |\n",
        quantile(unflushed.round_ms, 0.5), quantile(unflushed.round_ms, 0.9));
    std::printf(
        "| beside: one statement that does nothing, a wait on the server (a prepared `SELECT ?`) | %.3f ms |"
        " %.3f ms |\n",
        quantile(beside.statement_ms, 0.5), quantile(beside.statement_ms, 0.9));
    std::printf(
        "\nThe first round, which finds all %zu sessions new, took %.1f ms. Aim: at most 5 ms at the "
        "median. Arming a round's bound on its connection and taking it off again costs %.2f µs.\n\n",
        district.sessions(), rounds.first_round_ms, beside.bound_us);
    // Ends before the arguments are read as numbers of districts, so measuring the recording alone
    // doesn't need the cached years.
    if (rounds_only) return 0;

    // `besides` is either empty or runs parallel to `years`: both grow in the same pass of the
    // loop below, and the last table pairs them by index.
    std::vector<std::pair<year_on_server, year_figures>> years;
    std::vector<beside_figures> besides;
    // `history_server_bench 10` reports the year of 10 districts alone.
    std::vector<int> sizes;
    QString before_probe, before_commit;
    for (int i = 1; i < argc; ++i) {
        // Takes its two values along: i moves on by two here and by one in the loop, so `10
        // --beside PROBE COMMIT 50` leaves 10 and 50 as the sizes.
        if (std::string(argv[i]) == "--beside" && i + 2 < argc) {
            before_probe = QString::fromLocal8Bit(argv[i + 1]);
            before_commit = QString::fromLocal8Bit(argv[i + 2]);
            i += 2;
            continue;
        }
        sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {10, 50};
    for (const int districts : sizes) {
        year_on_server year;
        year.districts = districts;
        year.file = QCoreApplication::applicationDirPath() +
                    QStringLiteral("/history-cache/year-of-%1-districts-w2.sqlite").arg(districts);
        // Checked before anything opens the file, because SQLite would create a missing one,
        // empty, and the failure would show up later as missing tables.
        if (!QFileInfo::exists(year.file)) {
            std::cerr << "history_server_bench: no " << year.file.toStdString()
                      << "; run history_bench first\n";
            return 1;
        }
        year.database = server.fresh_database();
        std::cerr << "history_server_bench: loading a year of " << districts << " districts\n";
        // load_s covers all of load_year: making the tables, writing and copying the CSV, the
        // VACUUM ANALYZE and the counts.
        const auto start = steady::now();
        if (!load_year(server, year)) return 1;
        year.load_s = ms_since(start) / 1000;
        // Seven runs for the year of 10 districts, five for one of another size; odd numbers, so
        // the median is a run that took place.
        years.emplace_back(year, report_a_year(server, year, districts == 10 ? 7 : 5));
        if (!before_probe.isEmpty()) besides.push_back(report_beside(server, year, before_probe, 3));
    }
    std::printf(
        "The years of history_bench's cache (above), each loaded into a database of the server (COPY, then "
        "VACUUM ANALYZE), reported there and from the file in turn. Medians of the runs.\n\n");
    std::printf("| a year of |");
    for (const auto& year : years) std::printf(" %d districts |", year.first.districts);
    std::printf("\n|---|");
    for (size_t i = 0; i < years.size(); ++i) std::printf("---|");
    std::printf("\n");
    // Prints one line of the table, with a column for each year. `cell` gets the pair, the loaded
    // year as `first` and its figures as `second`, and returns a std::string, which lives until
    // the printf that uses its c_str() is done.
    auto row = [&](const char* what, auto&& cell) {
        std::printf("| %s |", what);
        for (const auto& year : years) std::printf(" %s |", cell(year).c_str());
        std::printf("\n");
    };
    row("change rows", [](const auto& y) { return grouped(y.first.changes); });
    row("openings (rows of `openings`)", [](const auto& y) { return grouped(y.first.openings); });
    row("the database", [](const auto& y) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f MiB", double(y.first.bytes) / (1024 * 1024));
        return std::string(text);
    });
    row("runs", [](const auto& y) { return std::to_string(y.second.year_ms.size()); });
    row("server: `read_report`, the whole year",
        [](const auto& y) { return ms_text(quantile(y.second.year_ms, 0.5)); });
    row("server: floor, the year's openings (three values each) and spans, through Qt SQL",
        [](const auto& y) { return ms_text(quantile(y.second.floor_ms, 0.5)); });
    row("server: the same floor, forward-only (Qt's driver then reads a row at a time)",
        [](const auto& y) { return ms_text(quantile(y.second.row_by_row_floor_ms, 0.5)); });
    // A single measurement summed over the places, not a median of runs like the rows around it.
    row("server: executing the openings statements alone (EXPLAIN ANALYZE)",
        [](const auto& y) { return ms_text(y.second.executing_ms); });
    // Median over median: 180 ms against a floor of 240 ms prints 0.75. Below 1 the report is
    // quicker than fetching its openings row by row through Qt SQL.
    row("server: ratio to the floor", [](const auto& y) {
        char text[16];
        std::snprintf(text, sizeof text, "%.2f",
                      quantile(y.second.year_ms, 0.5) / quantile(y.second.floor_ms, 0.5));
        return std::string(text);
    });
    row("server: `read_report`, the last 28 days",
        [](const auto& y) { return ms_text(quantile(y.second.month_ms, 0.5)); });
    row("file: `read_report`, the whole year, same run",
        [](const auto& y) { return ms_text(quantile(y.second.file_year_ms, 0.5)); });
    row("file: `read_report`, the last 28 days, same run",
        [](const auto& y) { return ms_text(quantile(y.second.file_month_ms, 0.5)); });
    row("openings reported in the year; the same report as the file's",
        [](const auto& y) { return grouped(y.second.openings) + (y.second.same_report ? "; yes" : "; NO"); });
    row("loading the year into the server (once a run)", [](const auto& y) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", y.first.load_s);
        return std::string(text);
    });
    std::printf(
        "\nAim: a year of 50 districts within 1 s on the server too. The report has the server join each "
        "place's openings into three texts (`string_agg`: their hours of the week, doses and durations), one "
        "row a place, so it goes below this floor, which reads them a row apiece.\n");
    if (besides.empty()) return 0;
    std::printf(
        "\nOn the server, beside the build of %s, in one run of both: each build's `report_probe` reports "
        "the "
        "year on the server 3 times, in turn, 3 rounds (the median of all runs, the lowest and highest "
        "beside "
        "it).\n\n",
        before_commit.toStdString().c_str());
    std::printf("| `read_report` on the server, same run | build of %s | this build |\n|---|---|---|\n",
                before_commit.toStdString().c_str());
    auto spread = [](const std::vector<double>& ms) {
        // Comes first because min_element and max_element of an empty list give its end, which
        // must not be read. The list is empty when each call of that probe failed.
        if (ms.empty()) return std::string("failed");
        char text[64];
        std::snprintf(text, sizeof text, "%.0f ms (%.0f–%.0f)", quantile(ms, 0.5),
                      *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
        return std::string(text);
    };
    for (size_t i = 0; i < besides.size(); ++i)
        std::printf("| a year of %d districts | %s | %s |\n", years[i].first.districts,
                    spread(besides[i].before_ms).c_str(), spread(besides[i].now_ms).c_str());
    return 0;
}
