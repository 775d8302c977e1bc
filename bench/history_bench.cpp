// What the watcher's history costs: recording a round of a district's week beside a bare INSERT of the same
// rows, the size of a day of watching a district, and a report over a year of ten and of fifty districts,
// each beside its floor and beside the report of the same year as version 3 of the tables left it. Prints
// Markdown. `history_bench --plot FILE` also draws the report of the watched district's days; `--rounds`
// measures the rounds alone. The years are kept in history-cache beside the program.
#include "bench/history_figures.hpp"
#include "history/plot.hpp"
#include "history/report.hpp"
#include "history/schema.hpp"
#include "history/store.hpp"
#include "tests/history/history_rounds.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using history_figures::grouped;
using history_figures::ms_since;
using history_figures::quantile;
using steady = history_figures::steady;
using history_rounds::district_week;

// A connection of the benchmark's own, beside the store's.
class side_connection {
  public:
    explicit side_connection(const QString& file) : name_(QStringLiteral("bench-%1").arg(++count_)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(file);
        if (!db.open()) std::cerr << "history_bench: " << db.lastError().text().toStdString() << '\n';
    }
    ~side_connection() {
        QSqlDatabase::database(name_).close();
        QSqlDatabase::removeDatabase(name_);
    }
    QSqlDatabase db() const { return QSqlDatabase::database(name_); }
    void run(const QString& sql) const {
        QSqlQuery query(db());
        if (!query.exec(sql))
            std::cerr << "history_bench: " << query.lastError().text().toStdString() << '\n';
    }

  private:
    static inline int count_ = 0;
    QString name_;
};

// The file's size once its write-ahead log is folded in.
qint64 folded_size(const QString& file) {
    side_connection(file).run(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    return QFileInfo(file).size();
}

// Bytes of each table and index, from SQLite's dbstat.
std::map<std::string, qint64> table_bytes(const QString& file) {
    std::map<std::string, qint64> bytes;
    side_connection side(file);
    QSqlQuery query(side.db());
    query.exec(QStringLiteral("SELECT name, sum(pgsize) FROM dbstat GROUP BY name"));
    while (query.next()) bytes[query.value(0).toString().toStdString()] = query.value(1).toLongLong();
    return bytes;
}

std::string size_text(qint64 bytes) {
    char text[32];
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.0f KiB", double(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024 * 1024));
    return text;
}

struct day_figures {
    std::vector<double> round_ms, changed_round_ms, floor_ms;
    double first_round_ms = 0;
    size_t rounds = 0, changes = 0, last_day_changes = 0;
    qint64 day_bytes = 0, floor_day_bytes = 0;
    std::map<std::string, qint64> day_table_bytes;
};

constexpr int days_watched = 8;

// A district watched a round a minute for eight days, its week moving on at each IST midnight; the last day
// is the one measured, as a watch that has been running sees it. The floor stores the same rows of the
// last day, every session of every round, with a bare INSERT into a table of its own.
day_figures watch_a_district(const QString& file, const QString& floor_file) {
    day_figures figures;
    const district_week district;
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    options.now = history_rounds::ist(0, 0, 0);
    history::store store = history::store::open(file, err, options);
    std::map<std::string, double> totals;
    qint64 size_before_last_day = 0;
    std::map<std::string, qint64> tables_before_last_day;
    for (int day = 0; day < days_watched; ++day) {
        if (day == days_watched - 1) {
            size_before_last_day = folded_size(file);
            tables_before_last_day = table_bytes(file);
        }
        for (int minute = 0; minute < 24 * 60; ++minute) {
            const history::round_record round = history_rounds::round_of(district.request(day, minute));
            size_t changed = 0;
            for (const history::listed_session& s : round.requests[0].sessions) {
                const auto was = totals.find(s.session_id);
                changed += was == totals.end() || was->second != s.total;
                totals[s.session_id] = s.total;
            }
            const auto start = steady::now();
            if (!store.record_round(round)) std::cerr << "history_bench: " << err.str();
            const double took = ms_since(start);
            if (figures.rounds++ == 0) {
                figures.first_round_ms = took;
                continue;
            }
            figures.round_ms.push_back(took);
            if (changed > 0) figures.changed_round_ms.push_back(took);
            figures.changes += changed;
            if (day == days_watched - 1) figures.last_day_changes += changed;
        }
    }
    figures.day_bytes = folded_size(file) - size_before_last_day;
    for (const auto& [table, bytes] : table_bytes(file))
        figures.day_table_bytes[table] = bytes - tables_before_last_day[table];

    side_connection floor(floor_file);
    floor.run(QStringLiteral("PRAGMA journal_mode = WAL"));
    floor.run(QStringLiteral("PRAGMA synchronous = NORMAL"));
    floor.run(
        QStringLiteral("CREATE TABLE seen (at INTEGER, place TEXT, session TEXT, date TEXT, dose1 NUMERIC,"
                       " dose2 NUMERIC, total NUMERIC)"));
    QSqlQuery insert(floor.db());
    insert.prepare(QStringLiteral("INSERT INTO seen VALUES (?, ?, ?, ?, ?, ?, ?)"));
    QSqlQuery begin(floor.db()), commit(floor.db());
    begin.prepare(QStringLiteral("BEGIN IMMEDIATE"));
    commit.prepare(QStringLiteral("COMMIT"));
    const qint64 floor_before = folded_size(floor_file);
    for (int minute = 0; minute < 24 * 60; ++minute) {
        const history::request_record request = district.request(days_watched - 1, minute);
        const auto start = steady::now();
        begin.exec();
        for (const history::listed_session& s : request.sessions) {
            insert.bindValue(0, QVariant::fromValue<qlonglong>(request.started.toMSecsSinceEpoch()));
            insert.bindValue(1, QString::fromStdString(request.where.id));
            insert.bindValue(2, QString::fromStdString(s.session_id));
            insert.bindValue(3, QString::fromStdString(s.date));
            insert.bindValue(4, s.dose1);
            insert.bindValue(5, s.dose2);
            insert.bindValue(6, s.total);
            insert.exec();
        }
        commit.exec();
        figures.floor_ms.push_back(ms_since(start));
    }
    begin = QSqlQuery(), commit = QSqlQuery(), insert = QSqlQuery();
    figures.floor_day_bytes = folded_size(floor_file) - floor_before;
    return figures;
}

struct merged_figures {
    std::vector<double> merged_ms, later_ms;
};

// Two watchers of the district over an afternoon, the second's answer of each minute 30 s after the
// first's but written before it, as when the first's round still asks its other places: each round of the
// first is older than the file's latest answer, and is merged in at its own time. The second's rounds
// carry on the file's latest, read afresh each round since the first wrote.
merged_figures merge_rounds(const QString& file) {
    merged_figures figures;
    const district_week district;
    std::ostringstream err;
    history::store_options options = history_rounds::written_late();
    options.now = history_rounds::ist(0, 0, 0);
    history::store first = history::store::open(file, err, options),
                   second = history::store::open(file, err, options);
    for (int minute = 15 * 60; minute < 19 * 60; ++minute) {
        history::round_record later = history_rounds::round_of(district.request(0, minute));
        later.requests[0].started = later.requests[0].started.addSecs(30);
        auto start = steady::now();
        if (!second.record_round(later)) std::cerr << "history_bench: " << err.str();
        if (minute > 15 * 60) figures.later_ms.push_back(ms_since(start));
        const history::round_record round = history_rounds::round_of(district.request(0, minute));
        start = steady::now();
        if (!first.record_round(round)) std::cerr << "history_bench: " << err.str();
        if (minute > 15 * 60) figures.merged_ms.push_back(ms_since(start));
    }
    return figures;
}

constexpr int days_in_year = 365;

// How a year's sessions open: on about one day in 28 of the seven a session is listed, for 8 to 22 minutes,
// its doses going down minute by minute to none, most in the afternoon and some late at night (ending by
// midnight). A year of 50 districts is then about 250,000 openings and 5 million change rows, a state's
// year as people who watched the service saw it; district_week's sessions, which open far more often, make
// the rounds of a day busy instead.
struct year_openings {
    static district_week::opening opening_on(std::uint32_t number, int day) {
        const std::uint32_t h =
            district_week::mixed(number * 2654435761U ^ district_week::mixed(std::uint32_t(day) + 1));
        district_week::opening o;
        o.opens = h % 28 == 0;
        o.lasts = 8 + int(h / 28 % 15);
        o.minute = h / 420 % 10 < 7 ? 15 * 60 + int(h / 4200 % 180)
                                    : 23 * 60 + int(h / 4200 % std::uint32_t(60 - o.lasts));
        o.doses = 10 + double(h / 756000 % 90);
        return o;
    }
    static double doses_at(std::uint32_t number, int day, int minute) {
        const district_week::opening o = opening_on(number, day);
        if (!o.opens || minute < o.minute || minute >= o.minute + o.lasts) return 0;
        return std::floor(o.doses * double(o.minute + o.lasts - minute) / double(o.lasts));
    }
};

// A year of `districts` districts, written straight into the tables of version 3 (no openings of their own)
// as a watcher running all year would have left them: each session first seen when its date entered the
// week, each opening with its doses going down round by round, and its end. The requests are left out: the
// report does not read them. One transaction of plain INSERTs, with no journal: the file is the
// benchmark's own, made once.
void write_a_year(const QString& file, int districts) {
    side_connection side(file);
    const QSqlDatabase db = side.db();
    side.run(QStringLiteral("PRAGMA journal_mode = OFF"));
    side.run(QStringLiteral("PRAGMA synchronous = OFF"));
    side.run(QStringLiteral("BEGIN"));
    history::detail::move_schema_forward(db, 3);
    QSqlQuery place(db), session(db), current(db), change(db), span(db);
    place.prepare(QStringLiteral("INSERT INTO places (id, kind, place) VALUES (?, 'district', ?)"));
    session.prepare(
        QStringLiteral("INSERT INTO sessions (id, key, centre_id, centre, pincode, district, date, vaccine, "
                       "min_age, max_age,"
                       " fee_type, first_seen) VALUES (?, ?, ?, ?, '700001', ?, ?, ?, 18, 44, 'Free', ?)"));
    current.prepare(QStringLiteral("INSERT INTO current VALUES (?, ?, ?, ?, 0, 0, 0)"));
    change.prepare(QStringLiteral("INSERT OR REPLACE INTO doses VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    span.prepare(QStringLiteral("INSERT INTO spans (place, date, first, last) VALUES (?, ?, ?, ?)"));
    auto minute_at = [](int day, int minute) {
        return history_rounds::ist(day, 0, 0).toMSecsSinceEpoch() + qint64(minute) * 60000;
    };
    auto add_change = [&](qint64 at, int place_id, qint64 session_id, double total, bool opened,
                          bool watched) {
        change.bindValue(0, at);
        change.bindValue(1, place_id);
        change.bindValue(2, session_id);
        change.bindValue(3, total - std::floor(total / 2));
        change.bindValue(4, std::floor(total / 2));
        change.bindValue(5, total);
        change.bindValue(6, opened ? 1 : 0);
        change.bindValue(7, watched ? 1 : 0);
        change.exec();
    };
    qint64 session_id = 0;
    for (int p = 1; p <= districts; ++p) {
        district_week district;
        district.district = std::to_string(100 + p);
        place.bindValue(0, p);
        place.bindValue(1, QString::fromStdString(district.district));
        place.exec();
        for (int date = 0; date < days_in_year + 6; ++date) {
            const QString date_text =
                QString::fromStdString(history_rounds::date_text(district.first_day.addDays(date)));
            const int first_day = std::max(0, date - 6), last_day = std::min(date, days_in_year - 1);
            span.bindValue(0, p);
            span.bindValue(1, date_text);
            span.bindValue(2, minute_at(first_day, 0));
            span.bindValue(3, minute_at(last_day, 24 * 60 - 1));
            span.exec();
            for (int centre = 0; centre < district.centres; ++centre)
                for (int vaccine = 0; vaccine < (centre % 3 == 0 ? 2 : 1); ++vaccine) {
                    ++session_id;
                    const std::uint32_t number = district.number_of(centre, date, vaccine);
                    session.bindValue(0, session_id);
                    session.bindValue(1, QStringLiteral("%1-%2-%3-%4")
                                             .arg(QString::fromStdString(district.district))
                                             .arg(centre)
                                             .arg(date)
                                             .arg(vaccine));
                    session.bindValue(2, centre);
                    session.bindValue(3, QStringLiteral("Primary Health Centre %1").arg(centre));
                    session.bindValue(4, QString::fromStdString(district.district));
                    session.bindValue(5, date_text);
                    session.bindValue(6, vaccine ? QStringLiteral("COVAXIN") : QStringLiteral("COVISHIELD"));
                    session.bindValue(7, minute_at(first_day, 0));
                    session.exec();
                    add_change(minute_at(first_day, 0), p, session_id, 0, false, false);
                    qint64 last = minute_at(first_day, 0);
                    for (int day = first_day; day <= last_day; ++day) {
                        const district_week::opening o = year_openings::opening_on(number, day);
                        if (!o.opens) continue;
                        double was = 0;
                        for (int minute = o.minute; minute <= o.minute + o.lasts && minute < 24 * 60;
                             ++minute) {
                            const double now = year_openings::doses_at(number, day, minute);
                            if (now == was) continue;
                            last = minute_at(day, minute);
                            add_change(last, p, session_id, now, was < 1 && now >= 1, true);
                            was = now;
                        }
                    }
                    current.bindValue(0, p);
                    current.bindValue(1, date_text);
                    current.bindValue(2, session_id);
                    current.bindValue(3, last);
                    current.exec();
                }
        }
    }
    place = QSqlQuery(), session = QSqlQuery(), current = QSqlQuery(), change = QSqlQuery(),
    span = QSqlQuery();
    side.run(QStringLiteral("COMMIT"));
}

// A year's history, kept under the build folder from one run to the next: as version 3 left it, and moved
// forward by the store to this program's version.
struct year_files {
    int districts = 0;
    QString old_file, file;
    double make_s = -1, move_s = -1;  // how long it took to make, and to move forward, when it was done
    qint64 changes = 0, sessions = 0, openings = 0, bytes = 0;
};

// How long a file of the cache took to make, kept beside it: `seconds` when given, else as kept (-1: not).
double kept_seconds(const QString& file, double seconds = -1) {
    QFile kept(file + QStringLiteral(".seconds"));
    if (seconds >= 0) {
        if (kept.open(QIODevice::WriteOnly)) kept.write(QByteArray::number(seconds));
        return seconds;
    }
    return kept.open(QIODevice::ReadOnly) ? kept.readAll().toDouble() : -1;
}

// The file a year's history is kept in; its name says what made it, so that a change of the way it is
// written makes it anew.
year_files cached_year(int districts) {
    year_files year;
    year.districts = districts;
    const QString cache = QCoreApplication::applicationDirPath() + QStringLiteral("/history-cache");
    QDir().mkpath(cache);
    const QString name = QStringLiteral("%1/year-of-%2-districts-w2").arg(cache).arg(districts);
    year.old_file = name + QStringLiteral("-version-3.sqlite");
    year.file = name + QStringLiteral(".sqlite");
    if (!QFileInfo::exists(year.old_file)) {
        std::cerr << "history_bench: writing a year of " << districts << " districts into "
                  << year.old_file.toStdString() << '\n';
        QFile::remove(year.file);
        const QString part = year.old_file + QStringLiteral(".part");
        QFile::remove(part);
        const auto made = steady::now();
        write_a_year(part, districts);
        year.make_s = ms_since(made) / 1000;
        kept_seconds(year.old_file, year.make_s);
        QFile::rename(part, year.old_file);
    }
    // The tables as this build makes them, to tell a file moved forward by another build.
    auto tables = [](const QString& file) {
        side_connection side(file);
        QSqlQuery query(side.db());
        query.exec(QStringLiteral("SELECT name, sql FROM sqlite_master ORDER BY name"));
        std::string text;
        while (query.next())
            text += (query.value(0).toString() + query.value(1).toString()).toStdString() + '\n';
        return text;
    };
    QTemporaryDir fresh;
    {
        std::ostringstream err;
        const history::store made = history::store::open(fresh.filePath(QStringLiteral("fresh.sqlite")), err);
    }
    if (!QFileInfo::exists(year.file) ||
        tables(year.file) != tables(fresh.filePath(QStringLiteral("fresh.sqlite")))) {
        QFile::remove(year.file);
        const QString part = year.file + QStringLiteral(".part");
        QFile::remove(part);
        QFile::copy(year.old_file, part);
        std::ostringstream err;
        history::store_options options;
        options.keep_days = 0;
        const auto moved = steady::now();
        {
            const history::store store = history::store::open(part, err, options);
            if (!store.is_on()) std::cerr << "history_bench: " << err.str();
        }
        year.move_s = ms_since(moved) / 1000;
        kept_seconds(year.file, year.move_s);
        folded_size(part);
        QFile::rename(part, year.file);
    }
    year.make_s = kept_seconds(year.old_file);
    year.move_s = kept_seconds(year.file);
    year.bytes = QFileInfo(year.file).size();
    side_connection side(year.file);
    QSqlQuery count(side.db());
    count.exec(
        QStringLiteral("SELECT (SELECT count(*) FROM doses), (SELECT count(*) FROM sessions),"
                       " (SELECT count(*) FROM openings)"));
    count.next();
    year.changes = count.value(0).toLongLong();
    year.sessions = count.value(1).toLongLong();
    year.openings = count.value(2).toLongLong();
    return year;
}

struct year_figures {
    std::vector<double> year_ms, old_year_ms, month_ms, forms_ms, floor_ms, old_floor_ms;
    int openings = 0, old_openings = 0;
};

QSqlQuery prepared(const QSqlDatabase& db, const QString& sql) {
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) std::cerr << "history_bench: " << query.lastError().text().toStdString() << '\n';
    return query;
}

// The report over a whole year and over its last 28 days, in turn with its floor and with the report of the
// same year as version 3 left it, whose openings are read from its changes (as before version 4).
year_figures report_a_year(const year_files& files, int runs) {
    year_figures figures;
    history::report_options year, month;
    year.now = month.now = history_rounds::ist(days_in_year, 0, 0);
    year.since_days = days_in_year;
    const qint64 from = history_rounds::ist(0, 0, 0).toMSecsSinceEpoch(), to = year.now.toMSecsSinceEpoch();
    auto openings_of = [](const history::report& report) {
        int openings = 0;
        for (const auto& place : report.places) openings += place.openings;
        return openings;
    };
    for (int run = 0; run < runs; ++run) {
        auto start = steady::now();
        const history::report whole = history::read_report(files.file, year);
        figures.year_ms.push_back(ms_since(start));
        if (!whole.ok) std::cerr << "history_bench: " << whole.failure << '\n';
        figures.openings = openings_of(whole);
        start = steady::now();
        const std::string text = history::report_text(whole) + history::report_json_lines(whole);
        figures.forms_ms.push_back(ms_since(start));
        start = steady::now();
        history::read_report(files.file, month);
        figures.month_ms.push_back(ms_since(start));

        // The floor: the rows the report reads, each value read through Qt SQL and nothing done with it.
        start = steady::now();
        {
            side_connection side(files.file);
            QSqlQuery openings = prepared(
                side.db(),
                QStringLiteral(
                    "SELECT opened, doses, CASE WHEN end_watched = 1 AND ended <= ? THEN ended - opened END"
                    " FROM openings WHERE place = ? AND opened >= ? AND opened <= ?"
                    " ORDER BY opened, session"));
            for (int place = 1; place <= files.districts; ++place)
                history_figures::read_rows(openings, {to, place, from, to}, "history_bench");
            openings = QSqlQuery();
            QSqlQuery spans = prepared(
                side.db(),
                QStringLiteral("SELECT place, first, last FROM spans WHERE last >= ? AND first <= ?"));
            history_figures::read_rows(spans, {from, to}, "history_bench");
        }
        figures.floor_ms.push_back(ms_since(start));

        // As before version 4: the report of the file of version 3, and the rows it reads.
        start = steady::now();
        const history::report old = history::read_report(files.old_file, year);
        figures.old_year_ms.push_back(ms_since(start));
        if (!old.ok) std::cerr << "history_bench: " << old.failure << '\n';
        figures.old_openings = openings_of(old);
        if (history::report_json_lines(old) != history::report_json_lines(whole))
            std::cerr << "history_bench: the year's report differs between versions 3 and 4\n";
        start = steady::now();
        {
            side_connection side(files.old_file);
            QSqlQuery changes =
                prepared(side.db(),
                         QStringLiteral("SELECT at, place, session,"
                                        " CASE WHEN opened = 1 THEN total WHEN watched = 1 THEN 0 ELSE -1 END"
                                        " FROM doses WHERE at >= ? AND at <= ?"
                                        " AND (opened = 1 OR total IS NULL OR total < 1) ORDER BY at"));
            history_figures::read_rows(changes, {from, to}, "history_bench");
            changes = QSqlQuery();
            QSqlQuery spans = prepared(
                side.db(),
                QStringLiteral("SELECT place, first, last FROM spans WHERE last >= ? AND first <= ?"));
            history_figures::read_rows(spans, {from, to}, "history_bench");
        }
        figures.old_floor_ms.push_back(ms_since(start));
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QStringList args = application.arguments();
    const qsizetype plot_at = args.indexOf(QStringLiteral("--plot"));
    QTemporaryDir scratch;
    const QString watched = scratch.filePath(QStringLiteral("watched.sqlite"));

    const day_figures day = watch_a_district(watched, scratch.filePath(QStringLiteral("floor.sqlite")));
    if (plot_at > 0 && plot_at + 1 < args.size()) {
        history::report_options options;
        options.now = history_rounds::ist(days_watched, 0, 0);
        std::string failure;
        if (!history::plot(history::read_report(watched, options), args[plot_at + 1], failure, 1))
            std::cerr << "history_bench: " << failure << '\n';
    }
    const merged_figures merged = merge_rounds(scratch.filePath(QStringLiteral("merged.sqlite")));
    std::vector<std::pair<year_files, year_figures>> years;
    // --rounds: the rounds alone, for a run in turn with an earlier build.
    if (!args.contains(QStringLiteral("--rounds")))
        for (const int districts : {10, 50}) {
            const year_files files = cached_year(districts);
            years.emplace_back(files, report_a_year(files, districts == 10 ? 7 : 5));
        }

    const district_week district;
    std::printf(
        "A district's week is %zu sessions (40 centres, 7 days, a second vaccine at every third centre), "
        "watched a round a minute for %d days; each session opens on about one day in seven, for one to "
        "six minutes (`tests/history/history_rounds.hpp`). Times are of `store::record_round` alone, the "
        "round's values made beforehand.\n\n",
        district.sessions(), days_watched);
    std::printf("| recording a round of a district's week | median | 90th percentile |\n|---|---|---|\n");
    std::printf("| every round but the first (%s) | %.3f ms | %.3f ms |\n",
                grouped(day.round_ms.size()).c_str(), quantile(day.round_ms, 0.5),
                quantile(day.round_ms, 0.9));
    std::printf("| rounds in which some session changed (%zu) | %.3f ms | %.3f ms |\n",
                day.changed_round_ms.size(), quantile(day.changed_round_ms, 0.5),
                quantile(day.changed_round_ms, 0.9));
    std::printf("| floor: a bare INSERT of the round's %zu rows, one transaction | %.3f ms | %.3f ms |\n",
                district.sessions(), quantile(day.floor_ms, 0.5), quantile(day.floor_ms, 0.9));
    std::printf(
        "\nThe first round, which finds all %zu sessions new, took %.1f ms. Aim: at most 2 ms at the median; "
        "ratio to the floor %.2f.\n\n",
        district.sessions(), day.first_round_ms, quantile(day.round_ms, 0.5) / quantile(day.floor_ms, 0.5));
    std::printf(
        "Two watchers of the district over an afternoon, the second's answer of each minute 30 s after the "
        "first's but written before it: each round of the first is older than the file's latest answer and "
        "is merged in at its own time, its seven dates' changes and the next answer's told again.\n\n");
    std::printf(
        "| two watchers of one district, a round each a minute | median | 90th percentile |\n"
        "|---|---|---|\n");
    std::printf("| the first's round, merged in (%zu) | %.3f ms | %.3f ms |\n", merged.merged_ms.size(),
                quantile(merged.merged_ms, 0.5), quantile(merged.merged_ms, 0.9));
    std::printf("| the second's round, after the first's was written (%zu) | %.3f ms | %.3f ms |\n\n",
                merged.later_ms.size(), quantile(merged.later_ms, 0.5), quantile(merged.later_ms, 0.9));
    std::printf(
        "The last day of the watch, %d changes in 1,440 rounds, grew the file by %s (requests, "
        "sessions first seen, changes and spans, with their indexes); the floor's bare rows of the same "
        "day take %s.\n\n",
        int(day.last_day_changes), size_text(day.day_bytes).c_str(), size_text(day.floor_day_bytes).c_str());
    std::printf("| table or index | a day |\n|---|---|\n");
    for (const auto& [table, bytes] : day.day_table_bytes)
        if (bytes != 0) std::printf("| %s | %s |\n", table.c_str(), size_text(bytes).c_str());
    if (years.empty()) return 0;
    std::printf(
        "\nA report over a year of districts, written as such a watch leaves it (the year's requests left "
        "out, since the report does not read them), and kept under the build folder from run to run. Each "
        "opening is a row of its own since version 4 of the tables; the same year as version 3 left it, "
        "whose report reads its openings from the changes (the report before version 4), is measured in "
        "the same run, in turn with it, and gives the same report. Medians of the runs.\n\n");
    std::printf("| a year of | %d districts | %d districts |\n|---|---|---|\n", years[0].first.districts,
                years[1].first.districts);
    auto row = [&](const char* what, auto&& cell) {
        std::printf("| %s | %s | %s |\n", what, cell(years[0]).c_str(), cell(years[1]).c_str());
    };
    auto ms_text = [](double ms) {
        char text[32];
        std::snprintf(text, sizeof text, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
        return std::string(text);
    };
    row("change rows", [](const auto& y) { return grouped(y.first.changes); });
    row("sessions", [](const auto& y) { return grouped(y.first.sessions); });
    row("openings (rows of `openings`)", [](const auto& y) { return grouped(y.first.openings); });
    row("the file", [](const auto& y) { return size_text(y.first.bytes); });
    row("runs", [](const auto& y) { return std::to_string(y.second.year_ms.size()); });
    row("`read_report`, the whole year",
        [&](const auto& y) { return ms_text(quantile(y.second.year_ms, 0.5)); });
    row("floor: the year's openings (three values each) and spans, through Qt SQL",
        [&](const auto& y) { return ms_text(quantile(y.second.floor_ms, 0.5)); });
    row("ratio to the floor", [&](const auto& y) {
        char text[16];
        std::snprintf(text, sizeof text, "%.2f",
                      quantile(y.second.year_ms, 0.5) / quantile(y.second.floor_ms, 0.5));
        return std::string(text);
    });
    row("`read_report`, the last 28 days (the default)",
        [&](const auto& y) { return ms_text(quantile(y.second.month_ms, 0.5)); });
    row("its text and JSON Lines", [&](const auto& y) { return ms_text(quantile(y.second.forms_ms, 0.5)); });
    row("version 3: `read_report`, the whole year, from the changes",
        [&](const auto& y) { return ms_text(quantile(y.second.old_year_ms, 0.5)); });
    row("version 3: its floor, the changes that open or close and the spans, through Qt SQL",
        [&](const auto& y) { return ms_text(quantile(y.second.old_floor_ms, 0.5)); });
    row("openings reported in the year, version 4 and 3",
        [](const auto& y) { return grouped(y.second.openings) + ", " + grouped(y.second.old_openings); });
    auto seconds_text = [](double seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        return seconds < 0 ? std::string("not known") : std::string(text);
    };
    row("writing the year as version 3 (once, then kept)",
        [&](const auto& y) { return seconds_text(y.first.make_s); });
    row("moving it to version 4, as the store does on open (once, then kept)",
        [&](const auto& y) { return seconds_text(y.first.move_s); });
    std::printf(
        "\nAim: a year of 50 districts (some 5 million change rows and 250,000 openings) within 1 s. This "
        "benchmark's year of 50 districts holds %s change rows and %s openings: its sessions open on about one "
        "day in 28 of the seven each is listed, for 8 to 22 minutes, their doses going down minute by minute "
        "(`year_openings` in `bench/history_bench.cpp`).\n",
        grouped(years[1].first.changes).c_str(), grouped(years[1].first.openings).c_str());
    return 0;
}
