#include "history/store.hpp"

#include "history/schema.hpp"
#include "history/sql_dialect.hpp"
#include "history/sql_faults.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlRecord>

#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace history {

const char* kind_name(place_kind kind) {
    return kind == place_kind::district ? "district" : "pincode";
}

namespace {

using namespace detail;

constexpr std::int64_t day_ms = 24 * 60 * 60 * 1000;

// SQLite's own wait for another writer looks at no stop: it waits this long at most, and the store waits
// again, step by step, until a stop or the busy timeout.
constexpr std::chrono::milliseconds busy_step{100};

// The longest a connect to a server takes, unless its URI says otherwise (connect_timeout).
constexpr std::chrono::seconds server_connect_timeout{5};

// A round's write on a server is cut this long past the round's wait, by which the server's own bounds
// (lock_timeout, statement_timeout) have said why, when it says anything.
constexpr std::chrono::milliseconds cut_grace{300};

// What a server's statements may take at most while the store lets go of them (Qt's driver frees each
// prepared statement on the server).
constexpr std::chrono::milliseconds release_wait{1000};

// How many sessions a round writes between looks at the stop: a few milliseconds of work.
constexpr size_t stop_check_every = 1024;

// Thrown inside a round's transaction once the stop is set.
struct round_stopped {};

double counted(double doses) {
    return std::isfinite(doses) ? doses : 0;
}

// What the service names (a centre, a vaccine) is kept to this many characters: a hostile answer's huge
// names would otherwise cost the disk megabytes a round.
constexpr qsizetype longest_text = 200;

QVariant nullable(const std::string& text) {
    if (text.empty()) return QVariant();
    QString value = QString::fromStdString(text);
    if (value.size() > longest_text) {
        qsizetype cut = longest_text - 1;
        if (value.at(cut - 1).isHighSurrogate()) --cut;
        value = value.left(cut) + QChar(0x2026);
    }
    return value;
}

// What a round costs to hold in memory, as its requests and sessions.
std::size_t size_of(const round_record& round) {
    std::size_t size = round.requests.size();
    for (const request_record& request : round.requests) size += request.sessions.size();
    return size;
}

QVariant nullable(const std::optional<double>& number) {
    return number && std::isfinite(*number) ? QVariant(*number) : QVariant();
}

// A session as its place saw it on one date.
struct known_session {
    std::int64_t id = 0;  // its row in `sessions`
    double dose1 = 0, dose2 = 0, total = 0;
    bool gone = false;
    bool listed = false;  // by the answer being recorded
    std::int64_t at = 0;  // when it last changed, where read from its changes
    bool differs_from(const known_session& other) const {
        return gone != other.gone || dose1 != other.dose1 || dose2 != other.dose2 || total != other.total;
    }
    bool open() const { return !gone && total >= 1; }
};

// What the store knows of one place and date: its latest watched span, whichever watch's answers made it,
// and its sessions, by key, as the last answer in the file left them.
struct watched_date {
    std::int64_t span = 0;             // 0: never answered (or its rows were removed)
    std::int64_t first = 0, last = 0;  // the span's first and last answer: `last` is the latest in the file
    std::unordered_map<std::string, known_session> sessions;
};

// An answer stamped later than this after the moment it is written came from a clock that ran ahead.
constexpr std::int64_t ahead_ms = 5 * 60 * 1000;

// `text` as a LIKE pattern that matches it as one item of a comma-separated list (with a comma before
// and after the list).
QString list_item_pattern(const std::string& text) {
    QString pattern = QStringLiteral("%,");
    for (const QChar c : QString::fromStdString(text)) {
        if (c == u'%' || c == u'_' || c == u'\\') pattern += u'\\';
        pattern += c;
    }
    return pattern + QStringLiteral(",%");
}

// WAL (on a server, the schema), and the tables moved forward to this program's version.
void set_up(const QSqlDatabase& db) {
    set_up_writes(db);
    begin_write(db);
    move_schema_forward(db);
    run(db, QStringLiteral("COMMIT"));
}

}  // namespace

struct store::impl {
    location where;
    dialect sql = dialect::sqlite;
    std::ostream* err = nullptr;
    store_options options;
    std::unique_ptr<connection> link;
    // A connect to a server begun and not yet taken: a round's write takes it once open, and goes on
    // without it meanwhile.
    std::unique_ptr<server_connect> connecting;

    // The statements of a round, prepared once.
    QSqlQuery insert_request, find_text, insert_text, find_place, insert_place, find_span, insert_span,
        set_span, find_sessions, insert_session, find_session, insert_change, set_current, find_spans_near,
        remove_span, find_next_answer, find_state_before, remove_changes_at, find_last_change, set_first_seen,
        insert_opening, end_opening, remove_openings, openings_again, carry_spans_on;

    // What is known of the file, valid while no other connection writes it (data_version unchanged).
    std::int64_t known_version = -1;
    std::map<std::pair<std::string, std::string>, std::int64_t> place_ids;  // by kind and place
    std::unordered_map<std::string, std::int64_t> text_ids;
    std::map<std::pair<std::int64_t, std::string>, watched_date> dates;  // by place id and date
    // Rounds that another writer held up past the busy timeout, oldest first: written before the next round,
    // in its transaction, so that a long round of another watcher costs this one no round.
    std::deque<round_record> held;
    std::size_t held_size = 0;  // their requests and sessions, at most options.most_held
    bool said_locked = false;   // a round held up by another writer was told; told again once one is recorded
    bool said_dropped = false;  // so was a held round dropped past the bound
    // A server that could not be reached, or went away: the rounds wait in memory, and each round connects
    // again. Told once, and once more when it answers.
    bool waiting = false;
    bool said_unreachable = false;
    bool said_slow = false;         // a round that ran past the statement wait was told
    bool old_rows_removed = false;  // at the first connect that got so far
    bool set_up_done = false;       // the link's set-up and statements, which another writer may hold up
    // Held rounds that a stop gave up, and why rounds were last held: told in one line at the watch's end.
    std::size_t given_up = 0;
    fault_kind held_for = fault_kind::unreachable;

    void prepare();
    void roll_back() const { QSqlQuery(link->database()).exec(QStringLiteral("ROLLBACK")); }
    // What a round put in memory, dropped when it is rolled back: the store reads the file afresh.
    void forget() {
        known_version = -1;
        place_ids.clear();
        text_ids.clear();
        dates.clear();
    }
    // The connection and its statements, gone with a server that went away; the rounds held stay.
    void drop_link() {
        forget();
        release_quietly([this] { release_statements(); });
    }
    void release_statements() {
        if (link) link->bound(std::chrono::steady_clock::now() + release_wait);
        for (QSqlQuery* query :
             {&insert_request,   &find_text,         &insert_text,       &find_place,       &insert_place,
              &find_span,        &insert_span,       &set_span,          &find_sessions,    &insert_session,
              &find_session,     &insert_change,     &set_current,       &find_spans_near,  &remove_span,
              &find_next_answer, &find_state_before, &remove_changes_at, &find_last_change, &set_first_seen,
              &insert_opening,   &end_opening,       &remove_openings,   &openings_again,   &carry_spans_on})
            *query = QSqlQuery();
        link.reset();
    }
    void turn_off() {
        connecting.reset();
        drop_link();
        waiting = false;
        held.clear();
        held_size = 0;
    }
    void say(const std::string& line) const {
        *err << options.line_prefix << "history " << where.shown << line << '\n' << std::flush;
    }
    void say_off(const sql_failure& failure) const;
    void say_unreachable(const sql_failure& failure) {
        if (!said_unreachable && !options.server_loss_said_elsewhere)
            say(": can't be reached (" + std::string(failure.what()) + ")" +
                (options.one_round ? "" : "; rounds are kept until it answers"));
        said_unreachable = true;
    }
    // Connects (a server within `until`, false while its connect still goes on), moves the tables
    // forward and prepares the statements; throws sql_failure or newer_schema.
    bool connect(std::chrono::steady_clock::time_point until);
    void set_up_link();
    ~impl() {
        release_quietly([this] { release_statements(); });
    }

    bool stopped() const { return options.stop && options.stop->load(); }
    // A failure that a stop explains (a wait for another writer, a statement cancelled, a connect given
    // up): the program is ending, and there is nothing to say.
    bool quiet_at_stop(const sql_failure& failure) const {
        return stopped() && (failure.kind == fault_kind::locked || failure.kind == fault_kind::slow ||
                             failure.kind == fault_kind::unreachable);
    }
    // After another writer held up a write that failed with `failure`: whether to try it again, before
    // `deadline` and without a stop. A short pause first, since SQLite answers some waits "busy" at once.
    bool wait_again(const sql_failure& failure, std::chrono::steady_clock::time_point deadline) const {
        if (failure.kind != fault_kind::locked || stopped()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !stopped();
    }

    std::int64_t text_id(const std::string& text);
    std::int64_t place_id(const place& where);
    watched_date& date_state(std::int64_t place, const std::string& date);
    std::int64_t session_id(const std::string& key, const listed_session& s, std::int64_t at);
    void write_change(std::int64_t at, std::int64_t place, std::int64_t session, const known_session& now,
                      bool opened, bool watched);
    void set_current_state(std::int64_t place, const std::string& date, std::int64_t session,
                           const known_session& now);
    void record_change(std::int64_t at, std::int64_t place, const std::string& date, std::int64_t session,
                       const known_session& now, bool opened, bool watched, bool same_moment);
    void count_opening(std::int64_t at, std::int64_t place, std::int64_t session, const known_session& now,
                       bool opened, bool watched);
    void count_openings_again(std::int64_t place, std::int64_t session);
    void record_request(const request_record& request, std::set<std::pair<std::int64_t, std::string>>& asked,
                        std::int64_t written);
    std::unordered_map<std::string, known_session> state_before(std::int64_t place, const std::string& date,
                                                                std::int64_t at);
    void merge_answer(std::int64_t place, const std::string& date, std::int64_t at,
                      const std::vector<const listed_session*>& listed);
    QDateTime moment() const {
        return options.clock ? options.clock().toUTC() : QDateTime::currentDateTimeUtc();
    }
    bool record(const round_record& round, round_record* movable);
    void hold(const round_record& round, round_record* movable);
    void remove_old_rows();
};

void store::impl::prepare() {
    const QSqlDatabase& db = link->database();
    auto make = [&](QSqlQuery& query, const char* statement) {
        query = prepared(db, QLatin1String(statement));
    };
    auto make_inserting = [&](QSqlQuery& query, const char* statement) {
        query = prepared(db, inserting_id(sql, statement));
    };
    make(insert_request,
         "INSERT INTO requests (started, place, dates, request, failure, milliseconds, written)"
         " VALUES (?, ?, ?, ?, ?, ?, ?)");
    make(find_text, "SELECT id FROM texts WHERE text = ?");
    make_inserting(insert_text, "INSERT INTO texts (text) VALUES (?) ON CONFLICT DO NOTHING");
    make(find_place, "SELECT id FROM places WHERE kind = ? AND place = ?");
    make_inserting(insert_place, "INSERT INTO places (kind, place) VALUES (?, ?) ON CONFLICT DO NOTHING");
    make(find_span,
         "SELECT id, first, last FROM spans WHERE place = ? AND date = ? ORDER BY last DESC LIMIT 1");
    make_inserting(insert_span, "INSERT INTO spans (place, date, first, last) VALUES (?, ?, ?, ?)");
    make(set_span, "UPDATE spans SET first = ?, last = ? WHERE id = ?");
    carry_spans_on = prepared(
        db, QStringLiteral("UPDATE spans SET last = ? WHERE ") + one_of_ids(sql, QStringLiteral("id")));
    make(find_sessions,
         "SELECT s.key, c.session, c.dose1, c.dose2, c.total FROM current c"
         " JOIN sessions s ON s.id = c.session WHERE c.place = ? AND c.date = ?");
    make_inserting(
        insert_session,
        "INSERT INTO sessions (key, session_id, centre_id, centre, pincode, district, date, vaccine, min_age,"
        " max_age, fee_type, first_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
    make(find_session, "SELECT id FROM sessions WHERE key = ?");
    make(insert_change,
         "INSERT INTO doses (at, place, session, dose1, dose2, total, opened, watched)"
         " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (at, place, session) DO UPDATE SET"
         " dose1 = excluded.dose1, dose2 = excluded.dose2, total = excluded.total, opened = excluded.opened,"
         " watched = excluded.watched");
    make(set_current,
         "INSERT INTO current (place, date, session, at, dose1, dose2, total) VALUES (?, ?, ?, ?, ?, ?, ?)"
         " ON CONFLICT (place, date, session) DO UPDATE SET at = excluded.at, dose1 = excluded.dose1,"
         " dose2 = excluded.dose2, total = excluded.total");

    // An answer older than the latest of its place and date, merged in at its own time.
    make(find_spans_near,
         "SELECT id, first, last FROM spans WHERE place = ? AND date = ? AND last >= ? AND first <= ?"
         " ORDER BY first");
    make(remove_span, "DELETE FROM spans WHERE id = ?");
    // The next answer of a place that covered a date: an answered request in the timeline that asked it.
    make(find_next_answer,
         "SELECT r.started FROM requests r JOIN texts t ON t.id = r.dates WHERE r.place = ? AND r.started > ?"
         " AND r.failure IS NULL AND r.written IS NULL AND (',' || t.text || ',') LIKE ? ESCAPE '\\'"
         " ORDER BY r.started LIMIT 1");
    // Each session of a place and date as its last change before a moment left it.
    make(find_state_before,
         "SELECT s.key, c.session, d.at, d.dose1, d.dose2, d.total FROM current c"
         " JOIN sessions s ON s.id = c.session"
         " JOIN doses d ON d.place = c.place AND d.session = c.session AND d.at ="
         " (SELECT max(e.at) FROM doses e WHERE e.place = c.place AND e.session = c.session AND e.at < ?)"
         " WHERE c.place = ? AND c.date = ?");
    make(remove_changes_at,
         "DELETE FROM doses WHERE at = ? AND place = ?"
         " AND session IN (SELECT session FROM current WHERE place = ? AND date = ?)");
    make(
        find_last_change,
        "SELECT at, dose1, dose2, total FROM doses WHERE place = ? AND session = ? ORDER BY at DESC LIMIT 1");
    make(set_first_seen, "UPDATE sessions SET first_seen = ? WHERE id = ? AND first_seen > ?");

    // The openings, kept beside the changes they come from.
    make(insert_opening,
         "INSERT INTO openings (place, opened, session, doses, ended, end_watched)"
         " VALUES (?, ?, ?, ?, NULL, 0) ON CONFLICT (place, opened, session)"
         " DO UPDATE SET doses = excluded.doses, ended = NULL, end_watched = 0");
    // A change to below 1 or gone ends the session's latest opening, unless that one ended already.
    make(end_opening,
         "UPDATE openings SET ended = ?, end_watched = ? WHERE place = ? AND session = ? AND ended IS NULL"
         " AND opened = (SELECT max(opened) FROM openings WHERE place = ? AND session = ?)");
    make(remove_openings, "DELETE FROM openings WHERE place = ? AND session = ?");
    openings_again = prepared(db, openings_from_changes(true));
}

void store::impl::say_off(const sql_failure& failure) const {
    std::string why;
    switch (failure.kind) {
        case fault_kind::damaged:
            why = " is damaged (" + std::string(failure.what()) + ")";
            break;
        case fault_kind::locked:
            why = " stayed locked by another program past " + std::to_string(options.busy_timeout.count()) +
                  " ms (" + failure.what() + ")";
            break;
        case fault_kind::unwritable:
            why = " cannot be written (" + std::string(failure.what()) + ")";
            break;
        case fault_kind::full:
            why = ": the disk is full (" + std::string(failure.what()) + ")";
            break;
        case fault_kind::driver:
            why = ": " + std::string(failure.what());
            break;
        case fault_kind::unreachable:
            why = ": can't be reached (" + std::string(failure.what()) + ")";
            break;
        case fault_kind::slow:
            why = " took longer than " + std::to_string(options.busy_timeout.count()) + " ms to answer (" +
                  failure.what() + ")";
            break;
        case fault_kind::other:
            why = " failed (" + std::string(failure.what()) + ")";
            break;
    }
    say(why + "; going on without history");
}

std::int64_t store::impl::text_id(const std::string& text) {
    const auto known = text_ids.find(text);
    if (known != text_ids.end()) return known->second;
    const QString value = QString::fromStdString(text);
    insert_text.bindValue(0, value);
    run(insert_text);
    std::int64_t id = 0;
    if (const auto inserted = inserted_id(insert_text, sql)) {
        id = *inserted;
    } else {
        find_text.bindValue(0, value);
        run(find_text);
        if (!find_text.next()) fail(find_text);
        id = find_text.value(0).toLongLong();
        find_text.finish();
    }
    text_ids.emplace(text, id);
    return id;
}

std::int64_t store::impl::place_id(const place& where) {
    const std::pair<std::string, std::string> name{kind_name(where.kind), where.id};
    const auto known = place_ids.find(name);
    if (known != place_ids.end()) return known->second;
    const QString kind = QLatin1String(kind_name(where.kind)), id_text = QString::fromStdString(where.id);
    insert_place.bindValue(0, kind);
    insert_place.bindValue(1, id_text);
    run(insert_place);
    std::int64_t id = 0;
    if (const auto inserted = inserted_id(insert_place, sql)) {
        id = *inserted;
    } else {
        find_place.bindValue(0, kind);
        find_place.bindValue(1, id_text);
        run(find_place);
        if (!find_place.next()) fail(find_place);
        id = find_place.value(0).toLongLong();
        find_place.finish();
    }
    place_ids.emplace(name, id);
    return id;
}

watched_date& store::impl::date_state(std::int64_t place, const std::string& date) {
    const auto key = std::make_pair(place, date);
    const auto known = dates.find(key);
    if (known != dates.end()) return known->second;
    watched_date state;
    const QString date_text = QString::fromStdString(date);
    find_span.bindValue(0, QVariant::fromValue<qlonglong>(place));
    find_span.bindValue(1, date_text);
    run(find_span);
    if (find_span.next()) {
        state.span = find_span.value(0).toLongLong();
        state.first = find_span.value(1).toLongLong();
        state.last = find_span.value(2).toLongLong();
    }
    find_span.finish();
    find_sessions.bindValue(0, QVariant::fromValue<qlonglong>(place));
    find_sessions.bindValue(1, date_text);
    run(find_sessions);
    while (find_sessions.next()) {
        known_session session;
        session.id = find_sessions.value(1).toLongLong();
        session.dose1 = find_sessions.value(2).toDouble();
        session.dose2 = find_sessions.value(3).toDouble();
        session.gone = find_sessions.value(4).isNull();
        session.total = find_sessions.value(4).toDouble();
        state.sessions.emplace(find_sessions.value(0).toString().toStdString(), session);
    }
    if (find_sessions.lastError().isValid()) fail(find_sessions);
    find_sessions.finish();
    return dates.emplace(key, std::move(state)).first->second;
}

std::int64_t store::impl::session_id(const std::string& key, const listed_session& s, std::int64_t at) {
    const QString key_text = QString::fromStdString(key);
    insert_session.bindValue(0, key_text);
    insert_session.bindValue(1, nullable(s.session_id));
    insert_session.bindValue(2, nullable(s.centre_id));
    insert_session.bindValue(3, nullable(s.centre));
    insert_session.bindValue(4, nullable(s.pincode));
    insert_session.bindValue(5, nullable(s.district));
    insert_session.bindValue(6, QString::fromStdString(s.date));
    insert_session.bindValue(7, nullable(s.vaccine));
    insert_session.bindValue(8, nullable(s.min_age));
    insert_session.bindValue(9, nullable(s.max_age));
    insert_session.bindValue(10, nullable(s.fee_type));
    insert_session.bindValue(11, QVariant::fromValue<qlonglong>(at));
    run(insert_session);
    if (const auto inserted = inserted_id(insert_session, sql)) return *inserted;
    // Known already, from another place: a pincode and its district both list it.
    find_session.bindValue(0, key_text);
    run(find_session);
    if (!find_session.next()) fail(find_session);
    const std::int64_t id = find_session.value(0).toLongLong();
    find_session.finish();
    return id;
}

void store::impl::write_change(std::int64_t at, std::int64_t place, std::int64_t session,
                               const known_session& now, bool opened, bool watched) {
    insert_change.bindValue(0, QVariant::fromValue<qlonglong>(at));
    insert_change.bindValue(1, QVariant::fromValue<qlonglong>(place));
    insert_change.bindValue(2, QVariant::fromValue<qlonglong>(session));
    insert_change.bindValue(3, now.gone ? QVariant() : QVariant(now.dose1));
    insert_change.bindValue(4, now.gone ? QVariant() : QVariant(now.dose2));
    insert_change.bindValue(5, now.gone ? QVariant() : QVariant(now.total));
    insert_change.bindValue(6, opened ? 1 : 0);
    insert_change.bindValue(7, watched ? 1 : 0);
    run(insert_change);
}

void store::impl::set_current_state(std::int64_t place, const std::string& date, std::int64_t session,
                                    const known_session& now) {
    set_current.bindValue(0, QVariant::fromValue<qlonglong>(place));
    set_current.bindValue(1, QString::fromStdString(date));
    set_current.bindValue(2, QVariant::fromValue<qlonglong>(session));
    set_current.bindValue(3, QVariant::fromValue<qlonglong>(now.at));
    set_current.bindValue(4, now.gone ? QVariant() : QVariant(now.dose1));
    set_current.bindValue(5, now.gone ? QVariant() : QVariant(now.dose2));
    set_current.bindValue(6, now.gone ? QVariant() : QVariant(now.total));
    run(set_current);
}

void store::impl::record_change(std::int64_t at, std::int64_t place, const std::string& date,
                                std::int64_t session, const known_session& now, bool opened, bool watched,
                                bool same_moment) {
    write_change(at, place, session, now, opened, watched);
    // An answer at the very moment of the one before may have written over its change: its openings are
    // told again from the changes.
    if (same_moment)
        count_openings_again(place, session);
    else
        count_opening(at, place, session, now, opened, watched);
    known_session changed = now;
    changed.at = at;
    set_current_state(place, date, session, changed);
}

// The openings of a change that carries on from the latest of its place and date.
void store::impl::count_opening(std::int64_t at, std::int64_t place, std::int64_t session,
                                const known_session& now, bool opened, bool watched) {
    if (opened) {
        insert_opening.bindValue(0, QVariant::fromValue<qlonglong>(place));
        insert_opening.bindValue(1, QVariant::fromValue<qlonglong>(at));
        insert_opening.bindValue(2, QVariant::fromValue<qlonglong>(session));
        insert_opening.bindValue(3, now.total);
        run(insert_opening);
        return;
    }
    if (now.open()) return;
    end_opening.bindValue(0, QVariant::fromValue<qlonglong>(at));
    end_opening.bindValue(1, watched ? 1 : 0);
    end_opening.bindValue(2, QVariant::fromValue<qlonglong>(place));
    end_opening.bindValue(3, QVariant::fromValue<qlonglong>(session));
    end_opening.bindValue(4, QVariant::fromValue<qlonglong>(place));
    end_opening.bindValue(5, QVariant::fromValue<qlonglong>(session));
    run(end_opening);
}

// The openings of a session at a place, told again from its changes: after an answer merged in before
// later ones, which may start, end or split an opening.
void store::impl::count_openings_again(std::int64_t place, std::int64_t session) {
    remove_openings.bindValue(0, QVariant::fromValue<qlonglong>(place));
    remove_openings.bindValue(1, QVariant::fromValue<qlonglong>(session));
    run(remove_openings);
    openings_again.bindValue(0, QVariant::fromValue<qlonglong>(place));
    openings_again.bindValue(1, QVariant::fromValue<qlonglong>(session));
    run(openings_again);
}

void store::impl::record_request(const request_record& request,
                                 std::set<std::pair<std::int64_t, std::string>>& asked,
                                 std::int64_t written) {
    const std::int64_t place = place_id(request.where);
    const std::int64_t at = request.started.toMSecsSinceEpoch();
    std::string date_list;
    for (const std::string& date : request.dates) date_list += (date_list.empty() ? "" : ",") + date;
    insert_request.bindValue(0, QVariant::fromValue<qlonglong>(at));
    insert_request.bindValue(1, QVariant::fromValue<qlonglong>(place));
    insert_request.bindValue(2, QVariant::fromValue<qlonglong>(text_id(date_list)));
    insert_request.bindValue(3, QVariant::fromValue<qlonglong>(text_id(request.request)));
    insert_request.bindValue(
        4, request.answered ? QVariant() : QVariant::fromValue<qlonglong>(text_id(request.failure)));
    insert_request.bindValue(5, QVariant::fromValue<qlonglong>(request.milliseconds));
    // Stamped well after the moment it is written, by a clock that ran ahead: kept as a request with that
    // moment, but no part of any timeline, so that no later answer is compared with it.
    const bool ahead = at > written + ahead_ms;
    insert_request.bindValue(6, ahead ? QVariant::fromValue<qlonglong>(written) : QVariant());
    run(insert_request);
    for (const std::string& date : request.dates) asked.emplace(place, date);
    if (!request.answered || ahead) return;

    // Each date the answer covers: whether it was watched up to now, and its span carried on to now; or, for
    // an answer older than the latest of its place and date (another watcher wrote a later one first), its
    // sessions, to be merged in at its own time.
    const std::int64_t gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.watched_gap).count();
    struct covering {
        watched_date* state;  // null when merged
        bool watched;
        bool same_moment;  // at the moment of the latest answer of its place and date
        std::vector<const listed_session*> merged;
    };
    std::map<std::string, covering> covered;
    // The spans carried on to now, in one statement: a server waits on each.
    std::vector<std::int64_t> carried_on;
    for (const std::string& date : request.dates) {
        if (covered.count(date)) continue;
        watched_date& state = date_state(place, date);
        if (state.span != 0 && at < state.last) {
            covered.emplace(date, covering{nullptr, false, false, {}});
            continue;
        }
        // Whichever watch made the answer before: answers at most the gap apart join one span.
        const bool watched = state.span != 0 && at - state.last <= gap;
        const bool same_moment = state.span != 0 && at == state.last;
        if (watched) {
            carried_on.push_back(state.span);
            state.last = at;
        } else {
            insert_span.bindValue(0, QVariant::fromValue<qlonglong>(place));
            insert_span.bindValue(1, QString::fromStdString(date));
            insert_span.bindValue(2, QVariant::fromValue<qlonglong>(at));
            insert_span.bindValue(3, QVariant::fromValue<qlonglong>(at));
            run(insert_span);
            state.span = inserted_id(insert_span, sql).value_or(0);
            state.first = state.last = at;
        }
        for (auto& [key, session] : state.sessions) session.listed = false;
        covered.emplace(date, covering{&state, watched, same_moment, {}});
    }
    if (!carried_on.empty()) {
        carry_spans_on.bindValue(0, QVariant::fromValue<qlonglong>(at));
        carry_spans_on.bindValue(1, id_list(sql, carried_on));
        run(carry_spans_on);
    }

    std::string key;
    size_t written_sessions = 0;
    for (const listed_session& s : request.sessions) {
        // A large round takes seconds to write: a stop is not kept waiting for it.
        if (++written_sessions % stop_check_every == 0 && stopped()) throw round_stopped();
        const auto date = covered.find(s.date);
        if (date == covered.end()) continue;
        auto& [state, watched, same_moment, merged] = date->second;
        if (!state) {
            merged.push_back(&s);
            continue;
        }
        session_key(s, key);
        known_session now;
        now.dose1 = counted(s.dose1);
        now.dose2 = counted(s.dose2);
        now.total = counted(s.total);
        now.listed = true;
        const auto known = state->sessions.find(key);
        if (known == state->sessions.end()) {
            now.id = session_id(key, s, at);
            record_change(at, place, s.date, now.id, now, watched && now.total >= 1, watched, same_moment);
            state->sessions.emplace(key, now);
            continue;
        }
        known_session& was = known->second;
        if (was.listed) continue;
        was.listed = true;
        if (!was.differs_from(now)) continue;
        now.id = was.id;
        record_change(at, place, s.date, now.id, now, watched && now.open() && !was.open(), watched,
                      same_moment);
        was = now;
    }

    // Sessions that a successful answer no longer lists: filled, or taken away.
    for (auto& [date, answered] : covered) {
        auto& [state, watched, same_moment, merged] = answered;
        if (!state) {
            merge_answer(place, date, at, merged);
            continue;
        }
        for (auto& [key, session] : state->sessions) {
            if (session.listed || session.gone) continue;
            session.gone = true;
            record_change(at, place, date, session.id, session, false, watched, same_moment);
        }
    }
}

std::unordered_map<std::string, known_session> store::impl::state_before(std::int64_t place,
                                                                         const std::string& date,
                                                                         std::int64_t at) {
    std::unordered_map<std::string, known_session> state;
    find_state_before.bindValue(0, QVariant::fromValue<qlonglong>(at));
    find_state_before.bindValue(1, QVariant::fromValue<qlonglong>(place));
    find_state_before.bindValue(2, QString::fromStdString(date));
    run(find_state_before);
    while (find_state_before.next()) {
        known_session session;
        session.id = find_state_before.value(1).toLongLong();
        session.at = find_state_before.value(2).toLongLong();
        session.dose1 = find_state_before.value(3).toDouble();
        session.dose2 = find_state_before.value(4).toDouble();
        session.gone = find_state_before.value(5).isNull();
        session.total = find_state_before.value(5).toDouble();
        state.emplace(find_state_before.value(0).toString().toStdString(), session);
    }
    if (find_state_before.lastError().isValid()) fail(find_state_before);
    find_state_before.finish();
    return state;
}

// An answer of `place` and `date` at `at`, older than the latest the file holds, put into their timeline at
// its own time: its span joins those within the gap; its changes are told against the state before it, and
// the next answer's against it instead. What the answers after that one recorded stays true.
void store::impl::merge_answer(std::int64_t place, const std::string& date, std::int64_t at,
                               const std::vector<const listed_session*>& listed) {
    const std::int64_t gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.watched_gap).count();
    const QString date_text = QString::fromStdString(date);

    // The spans within the gap of it become one. It was watched when an answer came before it in that span.
    std::vector<std::int64_t> near;
    std::int64_t first = at, last = at;
    find_spans_near.bindValue(0, QVariant::fromValue<qlonglong>(place));
    find_spans_near.bindValue(1, date_text);
    find_spans_near.bindValue(2, QVariant::fromValue<qlonglong>(at - gap));
    find_spans_near.bindValue(3, QVariant::fromValue<qlonglong>(at + gap));
    run(find_spans_near);
    while (find_spans_near.next()) {
        near.push_back(find_spans_near.value(0).toLongLong());
        first = std::min<std::int64_t>(first, find_spans_near.value(1).toLongLong());
        last = std::max<std::int64_t>(last, find_spans_near.value(2).toLongLong());
    }
    if (find_spans_near.lastError().isValid()) fail(find_spans_near);
    find_spans_near.finish();
    if (near.empty()) {
        insert_span.bindValue(0, QVariant::fromValue<qlonglong>(place));
        insert_span.bindValue(1, date_text);
        insert_span.bindValue(2, QVariant::fromValue<qlonglong>(at));
        insert_span.bindValue(3, QVariant::fromValue<qlonglong>(at));
        run(insert_span);
        inserted_id(insert_span, sql);
    } else {
        set_span.bindValue(0, QVariant::fromValue<qlonglong>(first));
        set_span.bindValue(1, QVariant::fromValue<qlonglong>(last));
        set_span.bindValue(2, QVariant::fromValue<qlonglong>(near.front()));
        run(set_span);
        for (size_t i = 1; i < near.size(); ++i) {
            remove_span.bindValue(0, QVariant::fromValue<qlonglong>(near[i]));
            run(remove_span);
        }
    }
    const bool watched = first < at;

    // The next answer, and the sessions as they were before this one and as the next one left them.
    std::optional<std::int64_t> next;
    find_next_answer.bindValue(0, QVariant::fromValue<qlonglong>(place));
    find_next_answer.bindValue(1, QVariant::fromValue<qlonglong>(at));
    find_next_answer.bindValue(2, list_item_pattern(date));
    run(find_next_answer);
    if (find_next_answer.next()) next = find_next_answer.value(0).toLongLong();
    if (find_next_answer.lastError().isValid()) fail(find_next_answer);
    find_next_answer.finish();
    const std::unordered_map<std::string, known_session> before = state_before(place, date, at);
    const std::unordered_map<std::string, known_session> after =
        next ? state_before(place, date, *next + 1) : std::unordered_map<std::string, known_session>{};

    // What this answer lists, each session once, as first listed.
    std::unordered_map<std::string, known_session> now;
    std::string key;
    size_t written = 0;
    for (const listed_session* s : listed) {
        if (++written % stop_check_every == 0 && stopped()) throw round_stopped();
        session_key(*s, key);
        if (now.count(key)) continue;
        known_session listing;
        listing.dose1 = counted(s->dose1);
        listing.dose2 = counted(s->dose2);
        listing.total = counted(s->total);
        listing.listed = true;
        if (const auto known = before.find(key); known != before.end()) {
            listing.id = known->second.id;
        } else {
            const auto later = after.find(key);
            listing.id = later != after.end() ? later->second.id : session_id(key, *s, at);
            // First seen here now, earlier than the file knew.
            set_first_seen.bindValue(0, QVariant::fromValue<qlonglong>(at));
            set_first_seen.bindValue(1, QVariant::fromValue<qlonglong>(listing.id));
            set_first_seen.bindValue(2, QVariant::fromValue<qlonglong>(at));
            run(set_first_seen);
        }
        now.emplace(key, listing);
    }

    // Its changes, against the state before it. `touched`: sessions whose last change may have moved.
    std::set<std::int64_t> touched;
    for (const auto& [session_key_text, listing] : now) {
        const auto was = before.find(session_key_text);
        if (was != before.end() && !was->second.differs_from(listing)) continue;
        const bool was_open = was != before.end() && was->second.open();
        write_change(at, place, listing.id, listing, watched && listing.open() && !was_open, watched);
        touched.insert(listing.id);
    }
    for (const auto& [session_key_text, was] : before)
        if (!now.count(session_key_text) && !was.gone) {
            known_session gone = was;
            gone.gone = true;
            write_change(at, place, was.id, gone, false, watched);
            touched.insert(was.id);
        }

    // The next answer's changes, told again against this one.
    if (next) {
        remove_changes_at.bindValue(0, QVariant::fromValue<qlonglong>(*next));
        remove_changes_at.bindValue(1, QVariant::fromValue<qlonglong>(place));
        remove_changes_at.bindValue(2, QVariant::fromValue<qlonglong>(place));
        remove_changes_at.bindValue(3, date_text);
        run(remove_changes_at);
        const bool next_watched = *next - at <= gap;
        for (const auto& [session_key_text, then] : after) {
            if (then.at == *next) touched.insert(then.id);
            const auto listing = now.find(session_key_text);
            const bool listed_now = listing != now.end();
            if (then.gone) {
                // Not listed by the next answer: gone there if this one listed it.
                if (!listed_now) continue;
                write_change(*next, place, then.id, then, false, next_watched);
            } else {
                if (listed_now && !listing->second.differs_from(then)) continue;
                const bool was_open = listed_now && listing->second.open();
                write_change(*next, place, then.id, then, next_watched && then.open() && !was_open,
                             next_watched);
            }
            touched.insert(then.id);
        }
        for (const auto& [session_key_text, listing] : now)
            if (!after.count(session_key_text)) {
                // Listed by this answer alone: gone by the next.
                known_session gone = listing;
                gone.gone = true;
                write_change(*next, place, listing.id, gone, false, next_watched);
                touched.insert(listing.id);
            }
    }

    // What each touched session was last seen at, from its last change; and its openings told again.
    for (const std::int64_t session : touched) {
        count_openings_again(place, session);
        find_last_change.bindValue(0, QVariant::fromValue<qlonglong>(place));
        find_last_change.bindValue(1, QVariant::fromValue<qlonglong>(session));
        run(find_last_change);
        if (find_last_change.next()) {
            known_session latest;
            latest.at = find_last_change.value(0).toLongLong();
            latest.dose1 = find_last_change.value(1).toDouble();
            latest.dose2 = find_last_change.value(2).toDouble();
            latest.gone = find_last_change.value(3).isNull();
            latest.total = find_last_change.value(3).toDouble();
            find_last_change.finish();
            set_current_state(place, date, session, latest);
        } else {
            if (find_last_change.lastError().isValid()) fail(find_last_change);
            find_last_change.finish();
        }
    }
    // The next answer of the place and date reads them afresh.
    dates.erase({place, date});
}

void store::impl::remove_old_rows() {
    if (options.keep_days <= 0) return;
    const QDateTime now = options.now.isValid() ? options.now : moment();
    const QSqlDatabase& db = link->database();
    const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
    for (;;) {
        try {
            begin_write(db);
            data_version(db);  // told to other writers, as any commit is on the file
            // Days are counted back from the newest request made a day or more before now: a clock far
            // ahead must not take the history with it, nor the requests that runs under it stamped
            // minutes before (a timer's --once runs). Without such a request, nothing is old enough.
            QSqlQuery last = prepared(db, QStringLiteral("SELECT started FROM requests WHERE written IS NULL"
                                                         " AND started <= ? ORDER BY started DESC LIMIT 1"));
            last.bindValue(0, qlonglong(now.toMSecsSinceEpoch() - day_ms));
            run(last);
            const bool found = last.next();
            if (last.lastError().isValid()) fail(last);
            const std::int64_t newest = found ? last.value(0).toLongLong() : 0;
            last = QSqlQuery();
            if (!found) {
                run(db, QStringLiteral("COMMIT"));
                return;
            }
            const qlonglong cutoff = newest - std::int64_t(options.keep_days) * day_ms;
            for (const char* sql :
                 {"DELETE FROM requests WHERE started < ?", "DELETE FROM spans WHERE last < ?",
                  "DELETE FROM doses WHERE at < ?", "DELETE FROM openings WHERE opened < ?",
                  "DELETE FROM current WHERE at < ?",
                  "DELETE FROM sessions WHERE first_seen < ? AND id NOT IN (SELECT session FROM current)"}) {
                QSqlQuery query = prepared(db, QLatin1String(sql));
                query.bindValue(0, cutoff);
                run(query);
            }
            run(db, QStringLiteral("COMMIT"));
            return;
        } catch (const sql_failure& failure) {
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            if (!wait_again(failure, deadline)) throw;
        }
    }
}

store::store(std::unique_ptr<impl> d) : d_(std::move(d)) {}
store::store(store&&) noexcept = default;
store& store::operator=(store&&) noexcept = default;
store::~store() = default;

store store::off() {
    return store(nullptr);
}

store store::open(const QString& path, std::ostream& err, const store_options& options) {
    location where;
    where.is = location::kind::file;
    where.file = path;
    where.shown = path.toStdString();
    return open(where, err, options);
}

bool store::impl::connect(std::chrono::steady_clock::time_point until) {
    const std::chrono::milliseconds step = std::min(busy_step, options.busy_timeout);
    if (where.is == location::kind::server) {
        if (!connecting)
            connecting = std::make_unique<server_connect>(where.server, server_connect_timeout, options.stop);
        std::unique_ptr<connection> made;
        try {
            made = connecting->take(until);
        } catch (const sql_failure&) {
            connecting.reset();
            throw;
        }
        if (!made) return false;
        connecting.reset();
        link = std::move(made);
        // What runs on it is ended here at `until`, whatever the server does.
        link->bound(until);
        // A statement may take as long as a round waits for another writer: past it, it is given up.
        set_up_connection(link->database(), step, options.busy_timeout);
    } else {
        // mode=rw: the file is ours, made above with its mode; SQLite must not make it with another.
        link = std::make_unique<connection>(file_uri(QFileInfo(where.file).absoluteFilePath(), "rw"),
                                            QStringLiteral("QSQLITE_OPEN_URI"));
        set_up_connection(link->database(), step, options.busy_timeout);
    }
    sql = dialect_of(link->database());
    set_up_link();
    return true;
}

void store::impl::set_up_link() {
    const QSqlDatabase& db = link->database();
    // Two watchers starting on a new file both turn it to WAL, and SQLite answers one of them "busy" at
    // once rather than have them wait on each other: that one tries again, within the busy timeout.
    const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
    // On a server, preparing a statement waits for a lock another connection holds on its table too.
    // Given up (another writer held the lock past the wait), the connection is kept and set up again by the
    // next round.
    set_up_done = false;
    for (;;) {
        try {
            set_up(db);
            prepare();
            set_up_done = true;
            return;
        } catch (const sql_failure& failure) {
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            if (!wait_again(failure, deadline)) throw;
        }
    }
}

store store::open(const location& where, std::ostream& err, const store_options& options) {
    if (where.is != location::kind::file && where.is != location::kind::server) return off();
    auto d = std::make_unique<impl>();
    d->where = where;
    d->err = &err;
    d->options = options;
    if (where.is == location::kind::file) {
        QString failure;
        if (!make_file(QFileInfo(where.file).absoluteFilePath(), failure)) {
            d->say(" cannot be made (" + failure.toStdString() + "); going on without history");
            return off();
        }
    }
    try {
        // A server is connected to while the round's requests are asked: the first write takes it.
        if (where.is == location::kind::server && options.connect_beside) {
            d->connecting =
                std::make_unique<server_connect>(where.server, server_connect_timeout, options.stop);
            return store(std::move(d));
        }
        d->connect(std::chrono::steady_clock::time_point::max());
    } catch (const sql_failure& failure) {
        // A server that doesn't answer now may later: the rounds wait for it.
        if (failure.kind == fault_kind::unreachable) {
            d->drop_link();
            d->waiting = true;
            if (!d->stopped()) d->say_unreachable(failure);
            return store(std::move(d));
        }
        // A stop while another writer held the file: the program is ending, and there is nothing to say.
        if (!d->quiet_at_stop(failure)) d->say_off(failure);
        d->turn_off();
        return off();
    } catch (const newer_schema& newer) {
        d->roll_back();
        d->say(" holds tables of version " + std::to_string(newer.version) + ", newer than this program's " +
               std::to_string(schema_version) + "; going on without history");
        d->turn_off();
        return off();
    }
    try {
        d->remove_old_rows();
        d->old_rows_removed = true;
    } catch (const sql_failure& failure) {
        if (failure.kind == fault_kind::unreachable) {
            d->drop_link();
            d->waiting = true;
            if (!d->stopped()) d->say_unreachable(failure);
            return store(std::move(d));
        }
        if (failure.kind != fault_kind::full) {
            if (!d->quiet_at_stop(failure)) d->say_off(failure);
            d->turn_off();
            return off();
        }
        d->say(": the disk is full; old rows are kept for now");
    }
    return store(std::move(d));
}

bool store::is_on() const {
    return d_ && (d_->link || d_->waiting || d_->connecting);
}

bool store::record_round(const round_record& round) {
    return is_on() && d_->record(round, nullptr);
}

bool store::record_round(round_record&& round) {
    return is_on() && d_->record(round, &round);
}

// The held rounds, then `round`, in one transaction; `movable`, when given, is `round` and may be taken.
bool store::impl::record(const round_record& round, round_record* movable) {
    const auto deadline = std::chrono::steady_clock::now() + options.busy_timeout;
    // Past it, what runs on a server is ended here: a server gone silent holds up the watch no longer.
    const auto cut_at = deadline + cut_grace;
    const std::string past_wait = "no answer within " + std::to_string(options.busy_timeout.count()) + " ms";
    // A connection the server closed since it was made (an administrator, a restart, an idle session's
    // timeout) is found closed by this round's first statement: connected again once, quietly, the round is
    // written as any other.
    bool connected_again = false;
    // However this write ends, what runs later on the connection is bounded by whoever runs it.
    struct bounded {
        const impl& store;
        ~bounded() {
            if (store.link) store.link->unbound();
        }
    } unbind{*this};
    for (;;) {
        bool in_transaction = false;
        try {
            // A server that went away: each round asks it again, and waits in memory while it doesn't answer.
            if (!link) {
                if (!connect(cut_at)) throw sql_failure(fault_kind::unreachable, past_wait);
            } else if (!set_up_done) {
                link->bound(cut_at);
                set_up_link();
            }
            if (!old_rows_removed) {
                remove_old_rows();
                old_rows_removed = true;
            }
            link->bound(cut_at);
            const auto [version, tables] = begin_round(link->database());
            in_transaction = true;
            // Another program moved the tables forward while this one ran: their layout is no longer ours.
            if (tables > schema_version) throw newer_schema{tables};
            // Another connection wrote since our last round: what we knew may be old.
            if (version != known_version) dates.clear();
            known_version = data_version_after_commit(sql, version);

            // Each request at its own start, so a held round keeps its times; the rounds in the order asked,
            // so each is compared with the one before it, as if written in its turn.
            std::set<std::pair<std::int64_t, std::string>> asked;
            const std::int64_t written = moment().toMSecsSinceEpoch();
            std::vector<const request_record*> requests;
            for (const round_record& earlier : held)
                for (const request_record& request : earlier.requests) requests.push_back(&request);
            for (const request_record& request : round.requests) requests.push_back(&request);
            std::vector<bool> whole(requests.size(), true);
            if (options.written_whole && sql == dialect::postgresql) {
                const QSqlDatabase& db = link->database();
                whole = options.written_whole(
                    [&db](const QString& statement, const std::vector<QVariant>& values) {
                        QSqlQuery query = prepared(db, statement);
                        for (size_t i = 0; i < values.size(); ++i) query.bindValue(int(i), values[i]);
                        run(query);
                        std::vector<std::vector<QVariant>> rows;
                        while (query.next()) {
                            std::vector<QVariant>& row = rows.emplace_back();
                            for (int c = 0; c < query.record().count(); ++c) row.push_back(query.value(c));
                        }
                        if (query.lastError().isValid()) fail(query);
                        return rows;
                    },
                    requests);
                whole.resize(requests.size(), false);
            }
            for (size_t r = 0; r < requests.size(); ++r) {
                if (whole[r]) {
                    record_request(*requests[r], asked, written);
                    continue;
                }
                // Another member holds the place now: its answer is that member's to write and tell.
                request_record only = *requests[r];
                only.answered = false;
                only.failure = answered_by_another_member;
                only.sessions.clear();
                record_request(only, asked, written);
            }
            if (options.before_commit) options.before_commit();
            run(link->database(), QStringLiteral("COMMIT"));
            in_transaction = false;
            // Keep only what the next round may need: the places and dates asked now.
            for (auto known = dates.begin(); known != dates.end();)
                known = asked.count(known->first) ? std::next(known) : dates.erase(known);
            if (waiting && !options.server_loss_said_elsewhere)
                say(" answers again; " + std::to_string(held.size() + 1) +
                    (held.empty() ? " round written" : " rounds written"));
            held.clear();
            held_size = 0;
            said_locked = said_dropped = said_unreachable = said_slow = waiting = false;
            return true;
        } catch (const round_stopped&) {
            // The watch is ending: the round, and those held, are given up with it, quietly.
            if (link) roll_back();
            forget();
            given_up += held.size();
            held.clear();
            held_size = 0;
            return false;
        } catch (const sql_failure& thrown) {
            // A statement ended here (past the round's wait, or at a stop) failed as the connection's loss.
            const bool cut = link && link->was_cut();
            const sql_failure failure = cut ? sql_failure(fault_kind::unreachable, past_wait) : thrown;
            if (in_transaction && link && !cut) roll_back();
            // What this round put in memory was not written.
            forget();
            if (wait_again(failure, deadline)) continue;
            // A failure on a connection made (not of a connect) is that connection's: closed by the server.
            if (failure.kind == fault_kind::unreachable && link && !cut && !connected_again && !stopped()) {
                drop_link();
                connected_again = true;
                continue;
            }
            // A stop while another writer held the history, or while a server was asked: the rounds are given
            // up with the watch, quietly.
            if (quiet_at_stop(failure)) {
                given_up += held.size();
                held.clear();
                held_size = 0;
                return false;
            }
            // The held rounds stay held: they are another writer's cost, not the disk's.
            if (failure.kind == fault_kind::full) {
                say(": the disk is full; this round is not recorded");
                return false;
            }
            held_for = failure.kind;  // why the round is held, if it is
            // Another writer's long round costs this round only a wait: it is written with the next.
            if (failure.kind == fault_kind::locked) {
                if (!said_locked)
                    say(" stayed locked by another program past " +
                        std::to_string(options.busy_timeout.count()) +
                        " ms; rounds wait in memory until it lets go");
                said_locked = true;
                hold(round, movable);
                return false;
            }
            // A server that went away, or answers too slowly: the round waits for the next.
            if (failure.kind == fault_kind::unreachable) {
                drop_link();
                waiting = true;
                say_unreachable(failure);
                hold(round, movable);
                return false;
            }
            if (failure.kind == fault_kind::slow) {
                if (!said_slow)
                    say(" took longer than " + std::to_string(options.busy_timeout.count()) +
                        " ms to write a round; it is kept for the next");
                said_slow = true;
                hold(round, movable);
                return false;
            }
            say_off(failure);
            turn_off();
            return false;
        } catch (const newer_schema& newer) {
            // A newer program moved the tables forward, while this one waited for the server or ran.
            if (link) roll_back();
            say(" holds tables of version " + std::to_string(newer.version) + ", newer than this program's " +
                std::to_string(schema_version) + "; going on without history");
            turn_off();
            return false;
        }
    }
}

void store::end_watch() {
    if (!d_) return;
    const std::size_t lost = d_->held.size() + d_->given_up;
    if (lost == 0) return;
    const char* why = d_->held_for == fault_kind::locked ? "another program held it locked"
                      : d_->held_for == fault_kind::slow ? "the server took too long to write them"
                                                         : "the server could not be reached";
    d_->say(": " + std::to_string(lost) + (lost == 1 ? " round" : " rounds") + " not recorded, as " + why);
    d_->held.clear();
    d_->held_size = 0;
    d_->given_up = 0;
}

// Keeps `round` to be written with the next round, dropping the oldest held rounds past the bound.
void store::impl::hold(const round_record& round, round_record* movable) {
    const std::size_t size = size_of(round);
    bool dropped = size > options.most_held;
    while (!held.empty() && held_size + size > options.most_held) {
        held_size -= size_of(held.front());
        held.pop_front();
        dropped = true;
    }
    if (size <= options.most_held) {
        if (movable)
            held.push_back(std::move(*movable));
        else
            held.push_back(round);
        held_size += size;
    }
    if (dropped && !said_dropped) {
        say(": the rounds waiting for its lock pass " + std::to_string(options.most_held) +
            " requests and sessions; the oldest are dropped");
        said_dropped = true;
    }
}

}  // namespace history
