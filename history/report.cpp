#include "history/report.hpp"

#include "history/schema.hpp"
#include "history/sql_dialect.hpp"
#include "history/sql_faults.hpp"

#include <QFileInfo>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace history {
namespace {

using namespace detail;

constexpr std::int64_t hour_ms = 60 * 60 * 1000, day_ms = 24 * hour_ms;

// The offsets from UTC of a zone over a stretch of time, read once: a zone such as Asia/Kolkata has the
// same all along, and asking QTimeZone for each of a million instants would cost most of the report.
class offsets {
  public:
    offsets(const QTimeZone& zone, const QDateTime& from, const QDateTime& to) {
        changes_.emplace_back(std::numeric_limits<std::int64_t>::min(),
                              std::int64_t(zone.offsetFromUtc(from)) * 1000);
        for (const QTimeZone::OffsetData& change : zone.transitions(from, to))
            changes_.emplace_back(change.atUtc.toMSecsSinceEpoch(),
                                  std::int64_t(change.offsetFromUtc) * 1000);
    }
    // The local time of `utc` as milliseconds since 1970 on the local calendar.
    std::int64_t local(std::int64_t utc) const {
        auto after = std::upper_bound(changes_.begin(), changes_.end(), utc,
                                      [](std::int64_t at, const auto& change) { return at < change.first; });
        return utc + std::prev(after)->second;
    }
    // The next instant after `utc` at which the local offset changes.
    std::int64_t next_change(std::int64_t utc) const {
        auto after = std::upper_bound(changes_.begin(), changes_.end(), utc,
                                      [](std::int64_t at, const auto& change) { return at < change.first; });
        return after == changes_.end() ? std::numeric_limits<std::int64_t>::max() : after->first;
    }
    // [from, to] cut where the offset changes: each stretch's first and last millisecond, and its offset.
    // IST has one.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> stretches(std::int64_t from,
                                                                                std::int64_t to) const {
        std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cut;
        while (from <= to) {
            const std::int64_t next = next_change(from), last = next <= to ? next - 1 : to;
            cut.emplace_back(from, last, local(from) - from);
            if (last == to) break;
            from = next;
        }
        return cut;
    }

  private:
    std::vector<std::pair<std::int64_t, std::int64_t>> changes_;  // from when (UTC), the offset
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Weekday, Monday first, and hour of a local time. 1 January 1970 was a Thursday.
std::pair<int, int> weekday_and_hour(std::int64_t local) {
    const std::int64_t day = floor_div(local, day_ms);
    return {int(((day + 3) % 7 + 7) % 7), int(floor_div(local - day * day_ms, hour_ms))};
}

// Adds the minutes of [from, to) to the weekday and hour cells they fall in.
void add_watched(std::int64_t from, std::int64_t to, const offsets& zone,
                 std::array<std::array<double, 24>, 7>& minutes) {
    while (from < to) {
        const std::int64_t local = zone.local(from);
        const std::int64_t hour_end = from + (hour_ms - (local - floor_div(local, hour_ms) * hour_ms));
        const std::int64_t end = std::min({to, hour_end, zone.next_change(from)});
        const auto [weekday, hour] = weekday_and_hour(local);
        minutes[weekday][hour] += double(end - from) / 60000.0;
        from = end;
    }
}

// Reads the report's rows from `db` into `result`, in one read transaction; a failure that is no fault of
// SQLite's (no history, a newer version) goes to result.failure, after the file's name.
void read_tables(const QSqlDatabase& db, const report_options& options, report& result);

struct found_opening {
    std::int64_t at = 0, session = 0;
    double doses = 0;
    std::optional<double> open_seconds;
};

// percentile() of values in any order, which it reorders: the two ranks are found without sorting a year's
// openings.
std::optional<double> percentile_of(std::vector<double>& values, double fraction) {
    if (values.empty()) return std::nullopt;
    const double position = fraction * double(values.size() - 1);
    const auto below = size_t(std::floor(position));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(below), values.end());
    const double low = values[below];
    const double high = below + 1 < values.size()
                            ? *std::min_element(values.begin() + std::ptrdiff_t(below) + 1, values.end())
                            : low;
    return low + (high - low) * (position - double(below));
}

// The first of a place's last openings (the last 10, with those at the moment of the first of them) in
// `openings`, in time order.
size_t first_of_last(const std::vector<found_opening>& openings) {
    size_t first = openings.size() > 10 ? openings.size() - 10 : 0;
    while (first > 0 && openings[first - 1].at == openings[first].at) --first;
    return first;
}

// A place's openings of [from, to] from the table of openings, in one statement of the three values the
// report counts: the hour of the week each opened in (IST, as the database reckons it from the UTC time and
// the stretch's fixed offset), its doses, and how long it stayed open; then its last openings with their
// sessions in another. The database groups no further: SQLite groups by sorting every row, which took twice
// as long as reading them, on PostgreSQL each more statement is one more scan of the place's openings, and
// the picture's histogram needs every duration anyway. On PostgreSQL the values come joined into three
// texts, since Qt's driver spends more on each value of a row than the server on the statement.
class counted_openings {
  public:
    explicit counted_openings(const QSqlDatabase& db)
        : joined_(!joined_text(dialect_of(db), QStringLiteral("1")).isEmpty()),
          openings_(prepared_read(db, openings_statement(dialect_of(db)))),
          // The last 10 in time order, with those that opened at the same moment as the first of them.
          last_(prepared_read(
              db,
              QStringLiteral("SELECT o.opened, o.doses, CASE WHEN o.end_watched = 1 AND o.ended <= ?"
                             " THEN o.ended - o.opened END, s.key, s.centre, s.date, s.vaccine"
                             " FROM openings o LEFT JOIN sessions s ON s.id = o.session"
                             " WHERE o.place = ? AND o.opened <= ? AND o.opened >= coalesce((SELECT f.opened"
                             " FROM openings f WHERE f.place = ? AND f.opened >= ? AND f.opened <= ?"
                             " ORDER BY f.opened DESC LIMIT 1 OFFSET 9), ?) ORDER BY o.opened, o.session"))) {
    }

    void count(std::int64_t place, std::int64_t from, std::int64_t to, const offsets& zone, place_report& out,
               std::vector<std::pair<std::string, opening>>& last);

  private:
    // The hour of the week, Monday 00:00 first: hours since 1970 (a Thursday, 72 hours after a Monday), moved
    // by a whole number of weeks so that the division never meets a time before 1970; the doses; and how long
    // it stayed open, told only for an end seen within the gap of the answer before it, and come by `to`.
    // A row each, or where the dialect joins them, one row of three texts.
    static QString openings_statement(dialect sql) {
        const QString hour = QStringLiteral("(opened + ?) / 3600000 % 168"), doses = QStringLiteral("doses"),
                      open_ms =
                          QStringLiteral("CASE WHEN end_watched = 1 AND ended <= ? THEN ended - opened END"),
                      where =
                          QStringLiteral(" FROM openings WHERE place = ? AND opened >= ? AND opened <= ?");
        if (joined_text(sql, hour).isEmpty())
            return QStringLiteral("SELECT %1, %2, %3%4 ORDER BY opened, session")
                .arg(hour, doses, open_ms, where);
        return QStringLiteral("SELECT %1, %2, %3%4")
            .arg(joined_text(sql, hour), joined_text(sql, doses), joined_text(sql, open_ms), where);
    }
    void add_row(place_report& out, std::vector<double>& doses);
    void add_joined(place_report& out, std::vector<double>& doses);

    static void bind(QSqlQuery& query, std::initializer_list<std::int64_t> values) {
        int at = 0;
        for (const std::int64_t value : values) query.bindValue(at++, QVariant::fromValue<qlonglong>(value));
        run(query);
    }
    static void done(QSqlQuery& query) {
        if (query.lastError().isValid()) fail(query);
        query.finish();
    }
    bool joined_;
    QSqlQuery openings_, last_;
};

// Counts an opening in its hour of the week; none outside the week comes from the statement, but a value
// from the database never reaches outside the table.
void add_hour(place_report& out, std::int64_t hour_of_week) {
    if (hour_of_week >= 0 && hour_of_week < 168)
        ++out.by_hour[size_t(hour_of_week / 24)][size_t(hour_of_week % 24)];
}

void counted_openings::add_row(place_report& out, std::vector<double>& doses) {
    add_hour(out, openings_.value(0).toLongLong());
    doses.push_back(openings_.value(1).toDouble());
    const QVariant open_ms = openings_.value(2);
    if (!open_ms.isNull()) out.open_seconds.push_back(double(open_ms.toLongLong()) / 1000.0);
}

// Calls `each` with every number of a text of numbers joined by commas; throws at anything else.
template <typename number, typename function>
void each_number(const QVariant& text, function each) {
    const QByteArray bytes = text.toString().toLatin1();
    const char *at = bytes.constData(), *end = at + bytes.size();
    while (at < end) {
        number value{};
        const auto [next, failed] = std::from_chars(at, end, value);
        if (failed != std::errc() || (next != end && *next != ','))
            throw sql_failure(fault_kind::other, "a joined number the report can't read");
        each(value);
        at = next == end ? end : next + 1;
    }
}

void counted_openings::add_joined(place_report& out, std::vector<double>& doses) {
    each_number<std::int64_t>(openings_.value(0),
                              [&](std::int64_t hour_of_week) { add_hour(out, hour_of_week); });
    each_number<double>(openings_.value(1), [&](double value) { doses.push_back(value); });
    each_number<std::int64_t>(openings_.value(2),
                              [&](std::int64_t ms) { out.open_seconds.push_back(double(ms) / 1000.0); });
}

constexpr std::int64_t week_ms = 7 * day_ms, weeks_before_1970 = 100000;

void counted_openings::count(std::int64_t place, std::int64_t from, std::int64_t to, const offsets& zone,
                             place_report& out, std::vector<std::pair<std::string, opening>>& last) {
    std::vector<double> doses;
    for (const auto& [first, final, offset] : zone.stretches(from, to)) {
        bind(openings_, {offset + 3 * day_ms + weeks_before_1970 * week_ms, to, place, first, final});
        while (openings_.next()) joined_ ? add_joined(out, doses) : add_row(out, doses);
        done(openings_);
    }
    out.openings = int(doses.size());
    if (out.openings == 0) return;
    out.doses_median = percentile_of(doses, 0.5);
    std::vector<double> durations = out.open_seconds;
    out.open_seconds_median = percentile_of(durations, 0.5);
    out.open_seconds_p90 = percentile_of(durations, 0.9);

    bind(last_, {to, place, to, place, from, to, from});
    while (last_.next()) {
        opening shown;
        shown.opened = QDateTime::fromMSecsSinceEpoch(last_.value(0).toLongLong(), QTimeZone::utc());
        shown.doses = last_.value(1).toDouble();
        const QVariant open_ms = last_.value(2);
        if (!open_ms.isNull()) shown.open_seconds = double(open_ms.toLongLong()) / 1000.0;
        shown.centre = last_.value(4).toString().toStdString();
        shown.date = last_.value(5).toString().toStdString();
        shown.vaccine = last_.value(6).toString().toStdString();
        last.emplace_back(last_.value(3).toString().toStdString(), std::move(shown));
    }
    done(last_);
}

// The same from the changes of a file older than the table of openings (version 3 or before), which a
// report reads without moving it forward: only the rows that open or close are read, in time order.
void read_openings_from_changes(const QSqlDatabase& db, std::int64_t from, std::int64_t to,
                                const std::unordered_map<std::int64_t, size_t>& report_of,
                                std::vector<std::vector<found_opening>>& found) {
    std::unordered_map<std::uint64_t, size_t> open_now;  // place and session: index in found
    // Four columns, since reading each value through Qt SQL is most of the report's time: an
    // opening's total, or 0 for an end in sight and -1 for one seen only after a gap in the watch.
    QSqlQuery query = prepared_read(
        db, QStringLiteral("SELECT at, place, session,"
                           " CASE WHEN opened = 1 THEN total WHEN watched = 1 THEN 0 ELSE -1 END"
                           " FROM doses WHERE at >= ? AND at <= ?"
                           " AND (opened = 1 OR total IS NULL OR total < 1) ORDER BY at"));
    query.bindValue(0, QVariant::fromValue<qlonglong>(from));
    query.bindValue(1, QVariant::fromValue<qlonglong>(to));
    run(query);
    while (query.next()) {
        const std::int64_t place_id = query.value(1).toLongLong();
        const auto report = report_of.find(place_id);
        if (report == report_of.end()) continue;
        const std::int64_t at = query.value(0).toLongLong(), session = query.value(2).toLongLong();
        const double what = query.value(3).toDouble();
        const std::uint64_t key = (std::uint64_t(place_id) << 40) ^ std::uint64_t(session);
        std::vector<found_opening>& openings = found[report->second];
        if (what > 0) {
            open_now[key] = openings.size();
            openings.push_back(found_opening{at, session, what, std::nullopt});
            continue;
        }
        const auto open = open_now.find(key);
        if (open == open_now.end()) continue;
        if (what == 0) openings[open->second].open_seconds = double(at - openings[open->second].at) / 1000.0;
        open_now.erase(open);
    }
    if (query.lastError().isValid()) fail(query);
}

}  // namespace

std::optional<double> percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return std::nullopt;
    const double position = fraction * double(sorted.size() - 1);
    const auto below = size_t(std::floor(position));
    const auto above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (position - double(below));
}

namespace {

// The report's figures, before any row is read.
report empty_report(const report_options& options) {
    report result;
    result.IST = options.IST.isValid() ? options.IST : QTimeZone("Asia/Kolkata");
    if (!result.IST.isValid()) result.IST = QTimeZone(5 * 3600 + 30 * 60);
    result.since_days = options.since_days;
    result.to = (options.now.isValid() ? options.now : QDateTime::currentDateTimeUtc()).toUTC();
    result.from = result.to.addMSecs(-std::int64_t(options.since_days) * day_ms);
    return result;
}

// A failure of the database, or one told in result.failure after the history's name, as the report's line.
void finish_report(report& result, const std::string& named, const sql_failure* failure) {
    if (failure) {
        result.failure = named;
        switch (failure->kind) {
            case fault_kind::damaged:
                result.failure += " is damaged (";
                break;
            case fault_kind::unreachable:
                result.failure += ": can't be reached (";
                break;
            default:
                result.failure += " cannot be read (";
        }
        result.failure += std::string(failure->what()) + ")";
    } else if (!result.failure.empty()) {
        result.failure = named + result.failure;
    }
    if (!result.failure.empty()) {
        result.places.clear();
        result.missing.clear();
        return;
    }
    result.ok = true;
}

}  // namespace

report read_report(const location& where, const report_options& options) {
    if (where.is == location::kind::file) return read_report(where.file, options);
    report result = empty_report(options);
    const std::string named = "history " + where.shown;
    if (where.is != location::kind::server) {
        result.failure = named + " is not a history";
        return result;
    }
    std::optional<connection> link;
    try {
        link.emplace(where.server, std::chrono::seconds(5), nullptr);
        link->bound(std::chrono::steady_clock::now() + options.longest_wait);
        read_tables(link->database(), options, result);
    } catch (const sql_failure& failure) {
        // Cut past its wait: whatever the driver made of the cut, the server never answered.
        const sql_failure told =
            link && link->was_cut()
                ? sql_failure(
                      fault_kind::unreachable,
                      "no answer within " + std::to_string(options.longest_wait.count() / 1000) + " s")
                : failure;
        finish_report(result, named, &told);
        return result;
    }
    finish_report(result, named, nullptr);
    return result;
}

report read_report(const QString& path, const report_options& options) {
    report result = empty_report(options);
    const std::string named = "history " + path.toStdString();

    const QFileInfo file(path);
    if (!file.exists()) {
        result.failure = named + " does not exist";
        return result;
    }
    if (!file.isFile()) {
        result.failure = named + " is not a file";
        return result;
    }
    try {
        read_file(file.absoluteFilePath(), [&](const QSqlDatabase& db) { read_tables(db, options, result); });
    } catch (const sql_failure& failure) {
        finish_report(result, named, &failure);
        return result;
    }
    finish_report(result, named, nullptr);
    return result;
}

namespace {

void read_tables(const QSqlDatabase& db, const report_options& options, report& result) {
    const std::int64_t from = result.from.toMSecsSinceEpoch(), to = result.to.toMSecsSinceEpoch();
    set_up_connection(db, std::chrono::milliseconds(5000), std::chrono::milliseconds(0));
    // One read transaction: every table as of one moment, while watchers go on writing.
    begin_read(db);
    const int version = stored_version(db);
    if (version == 0) {
        result.failure = " holds no history";
        return;
    }
    if (version > schema_version) {
        result.failure = " holds tables of version " + std::to_string(version) +
                         ", newer than this program's " + std::to_string(schema_version);
        return;
    }

    // The places, and which report each place's rows go to.
    std::vector<std::pair<std::int64_t, place>> known;
    {
        // In the order first watched, which is the same whichever watcher met a place first; those never
        // answered last.
        QSqlQuery query =
            prepared(db, QStringLiteral("SELECT p.id, p.kind, p.place FROM places p LEFT JOIN"
                                        " (SELECT place, min(first) AS first FROM spans GROUP BY place) w"
                                        " ON w.place = p.id ORDER BY w.first IS NULL, w.first, p.id"));
        run(query);
        while (query.next())
            known.emplace_back(
                query.value(0).toLongLong(),
                place{query.value(1).toString() == QLatin1String("district") ? place_kind::district
                                                                             : place_kind::pincode,
                      query.value(2).toString().toStdString()});
        if (query.lastError().isValid()) fail(query);
    }
    std::unordered_map<std::int64_t, size_t> report_of;  // place id: index in result.places
    if (options.places.empty()) {
        for (const auto& [id, where] : known) {
            report_of.emplace(id, result.places.size());
            result.places.push_back(place_report{where, {}, {}, {}, {}, {}, {}, {}, {}});
        }
    } else {
        for (const place& where : options.places) {
            const auto same = std::find_if(known.begin(), known.end(),
                                           [&](const auto& entry) { return entry.second == where; });
            if (same == known.end()) {
                if (std::find(result.missing.begin(), result.missing.end(), where) == result.missing.end())
                    result.missing.push_back(where);
                continue;
            }
            if (!report_of.count(same->first)) report_of.emplace(same->first, result.places.size());
            result.places.push_back(place_report{where, {}, {}, {}, {}, {}, {}, {}, {}});
        }
    }
    const offsets zone(result.IST, result.from, result.to);

    // The minutes watched: each place's spans, joined where they overlap, within the report's time.
    {
        std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> spans(result.places.size());
        QSqlQuery query = prepared_read(db, QStringLiteral("SELECT place, first, last FROM spans"
                                                           " WHERE last >= ? AND first <= ?"));
        query.bindValue(0, QVariant::fromValue<qlonglong>(from));
        query.bindValue(1, QVariant::fromValue<qlonglong>(to));
        run(query);
        while (query.next()) {
            const auto report = report_of.find(query.value(0).toLongLong());
            if (report == report_of.end()) continue;
            spans[report->second].emplace_back(std::max<std::int64_t>(from, query.value(1).toLongLong()),
                                               std::min<std::int64_t>(to, query.value(2).toLongLong()));
        }
        if (query.lastError().isValid()) fail(query);
        for (size_t p = 0; p < spans.size(); ++p) {
            std::sort(spans[p].begin(), spans[p].end());
            std::int64_t start = 0, end = 0;
            bool any = false;
            for (const auto& [first, last] : spans[p]) {
                if (any && first <= end) {
                    end = std::max(end, last);
                    continue;
                }
                if (any) add_watched(start, end, zone, result.places[p].watched_minutes);
                start = first, end = last, any = true;
            }
            if (any) add_watched(start, end, zone, result.places[p].watched_minutes);
        }
    }

    // Each place's last openings, with the key of each one's session.
    std::vector<std::vector<std::pair<std::string, opening>>> last(result.places.size());
    if (version >= 4) {
        counted_openings counted(db);
        for (const auto& [place, index] : report_of)
            counted.count(place, from, to, zone, result.places[index], last[index]);
    } else {
        // Openings and their ends, in time order, counted here.
        std::vector<std::vector<found_opening>> found(result.places.size());
        read_openings_from_changes(db, from, to, report_of, found);
        QSqlQuery session_query =
            prepared(db, QStringLiteral("SELECT key, centre, date, vaccine FROM sessions WHERE id = ?"));
        for (size_t p = 0; p < result.places.size(); ++p) {
            place_report& out = result.places[p];
            const std::vector<found_opening>& openings = found[p];
            out.openings = int(openings.size());
            std::vector<double> doses;
            doses.reserve(openings.size());
            for (const found_opening& o : openings) {
                const auto [weekday, hour] = weekday_and_hour(zone.local(o.at));
                ++out.by_hour[weekday][hour];
                doses.push_back(o.doses);
                if (o.open_seconds) out.open_seconds.push_back(*o.open_seconds);
            }
            std::vector<double> durations = out.open_seconds;
            out.doses_median = percentile_of(doses, 0.5);
            out.open_seconds_median = percentile_of(durations, 0.5);
            out.open_seconds_p90 = percentile_of(durations, 0.9);
            for (size_t i = first_of_last(openings); i < openings.size(); ++i) {
                opening shown;
                shown.opened = QDateTime::fromMSecsSinceEpoch(openings[i].at, QTimeZone::utc());
                shown.doses = openings[i].doses;
                shown.open_seconds = openings[i].open_seconds;
                std::string key;
                session_query.bindValue(0, QVariant::fromValue<qlonglong>(openings[i].session));
                run(session_query);
                if (session_query.next()) {
                    key = session_query.value(0).toString().toStdString();
                    shown.centre = session_query.value(1).toString().toStdString();
                    shown.date = session_query.value(2).toString().toStdString();
                    shown.vaccine = session_query.value(3).toString().toStdString();
                }
                session_query.finish();
                last[p].emplace_back(std::move(key), std::move(shown));
            }
        }
    }
    // The last 10, with those that opened at the same moment as the first of them: sessions that open
    // together are listed by their keys, not by the order watchers first met them.
    for (size_t p = 0; p < result.places.size(); ++p) {
        std::stable_sort(last[p].begin(), last[p].end(), [](const auto& a, const auto& b) {
            return std::tie(a.second.opened, a.first) < std::tie(b.second.opened, b.first);
        });
        for (size_t i = last[p].size() > 10 ? last[p].size() - 10 : 0; i < last[p].size(); ++i)
            result.places[p].last.push_back(std::move(last[p][i].second));
    }
    run(db, QStringLiteral("COMMIT"));
}

}  // namespace

}  // namespace history
