// What the watcher's history costs: recording a round of a district's week beside a bare INSERT of the same
// rows, the size of a day of watching a district, and a report over a year of ten districts. Prints
// Markdown. `history_bench --plot FILE` also draws the report of the watched district's days.
#include "history/plot.hpp"
#include "history/report.hpp"
#include "history/store.hpp"
#include "tests/history/history_rounds.hpp"

#include <QFileInfo>
#include <QGuiApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
using history_rounds::district_week;

double ms_since(steady::time_point start) {
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

double quantile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return history::percentile(values, fraction).value_or(0);
}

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

// 1085038 as "1,085,038".
std::string grouped(long long number) {
    std::string digits = std::to_string(number), text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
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

struct year_figures {
    qint64 changes = 0, sessions = 0, bytes = 0;
    double make_s = 0;
    std::vector<double> year_ms, month_ms, scan_ms, forms_ms;
    int openings = 0;
};

constexpr int districts_in_year = 10, days_in_year = 365;

// A year of ten districts, written straight into the store's tables as a watcher running all year would
// have left them: each session first seen when its date entered the week, each opening with its doses
// going down round by round, and its end. The requests are left out: the report does not read them.
void write_a_year(const QString& file) {
    std::ostringstream err;
    history::store_options options;
    options.keep_days = 0;
    { history::store made = history::store::open(file, err, options); }
    side_connection side(file);
    const QSqlDatabase db = side.db();
    side.run(QStringLiteral("PRAGMA synchronous = OFF"));
    side.run(QStringLiteral("BEGIN"));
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
    for (int p = 1; p <= districts_in_year; ++p) {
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
                        const district_week::opening o = district_week::opening_on(number, day);
                        if (!o.opens) continue;
                        double was = 0;
                        for (int minute = o.minute; minute <= o.minute + o.lasts && minute < 24 * 60;
                             ++minute) {
                            const double now = district_week::doses_at(number, day, minute);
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

year_figures report_a_year(const QString& file) {
    year_figures figures;
    const auto made = steady::now();
    write_a_year(file);
    figures.make_s = ms_since(made) / 1000;
    figures.bytes = folded_size(file);
    {
        side_connection side(file);
        QSqlQuery count(side.db());
        count.exec(QStringLiteral("SELECT (SELECT count(*) FROM doses), (SELECT count(*) FROM sessions)"));
        count.next();
        figures.changes = count.value(0).toLongLong();
        figures.sessions = count.value(1).toLongLong();
    }
    history::report_options year, month;
    year.now = month.now = history_rounds::ist(days_in_year, 0, 0);
    year.since_days = days_in_year;
    for (int run = 0; run < 7; ++run) {
        auto start = steady::now();
        const history::report whole = history::read_report(file, year);
        figures.year_ms.push_back(ms_since(start));
        if (!whole.ok) std::cerr << "history_bench: " << whole.failure << '\n';
        figures.openings = 0;
        for (const auto& place : whole.places) figures.openings += place.openings;
        start = steady::now();
        const std::string text = history::report_text(whole) + history::report_json_lines(whole);
        figures.forms_ms.push_back(ms_since(start));
        start = steady::now();
        history::read_report(file, month);
        figures.month_ms.push_back(ms_since(start));

        // The floor: the rows the report reads, four values each, read through Qt SQL and nothing done with
        // them.
        start = steady::now();
        {
            side_connection side(file);
            QSqlQuery scan(side.db());
            scan.setForwardOnly(true);
            scan.exec(
                QStringLiteral("SELECT at, place, session, total FROM doses"
                               " WHERE opened = 1 OR total IS NULL OR total < 1"));
            qint64 sum = 0;
            while (scan.next())
                for (int column = 0; column < 4; ++column) sum += scan.value(column).toLongLong();
            if (sum == 42) std::cerr << ' ';
        }
        figures.scan_ms.push_back(ms_since(start));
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
    const year_figures year = report_a_year(scratch.filePath(QStringLiteral("year.sqlite")));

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
    std::printf(
        "\nA report over a year of %d districts, written as such a watch leaves it: %s change rows, %s "
        "sessions, %s (made in %.1f s; the year's requests left out, since the report does not read "
        "them). Median of 7 runs; %s openings in the year.\n\n",
        districts_in_year, grouped(year.changes).c_str(), grouped(year.sessions).c_str(),
        size_text(year.bytes).c_str(), year.make_s, grouped(year.openings).c_str());
    std::printf("| report | median |\n|---|---|\n");
    std::printf("| `read_report`, the whole year | %.0f ms |\n", quantile(year.year_ms, 0.5));
    std::printf("| `read_report`, the last 28 days (the default) | %.0f ms |\n",
                quantile(year.month_ms, 0.5));
    std::printf("| its text and JSON Lines | %.1f ms |\n", quantile(year.forms_ms, 0.5));
    std::printf("| floor: the rows it reads, read through Qt SQL | %.0f ms |\n", quantile(year.scan_ms, 0.5));
    std::printf("\nAim: the year within 1 s; ratio to the floor %.2f.\n",
                quantile(year.year_ms, 0.5) / quantile(year.scan_ms, 0.5));
    return 0;
}
