#include "history/schema.hpp"

#include "history/sql_dialect.hpp"
#include "history/sql_faults.hpp"

#include <QByteArray>
#include <QCryptographicHash>

#include <array>
#include <cstring>
#include <vector>

namespace history::detail {
namespace {

// Version 1. Times are UTC milliseconds since 1970. Requests and what changed are kept apart: a request
// row for every request, but a row in `doses` only when a session's doses changed at a place.
constexpr std::array version_1{
    // The places watched, each once.
    "CREATE TABLE places (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, place TEXT NOT NULL,"
    " UNIQUE (kind, place))",
    // Texts that recur from request to request (kinds of request, lists of dates, failures), each once.
    "CREATE TABLE texts (id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE)",
    // Every request: NULL `failure` when answered.
    "CREATE TABLE requests (id INTEGER PRIMARY KEY, started INTEGER NOT NULL,"
    " place INTEGER NOT NULL REFERENCES places, dates INTEGER NOT NULL REFERENCES texts,"
    " request INTEGER NOT NULL REFERENCES texts, failure INTEGER REFERENCES texts,"
    " milliseconds INTEGER NOT NULL)",
    "CREATE INDEX requests_by_time ON requests (started)",
    // When a place and date were watched: from the first to the last answer of a run of answers close
    // enough to each other.
    "CREATE TABLE spans (id INTEGER PRIMARY KEY, place INTEGER NOT NULL REFERENCES places,"
    " date TEXT NOT NULL, first INTEGER NOT NULL, last INTEGER NOT NULL)",
    "CREATE INDEX spans_by_place ON spans (place, date, last)",
    // Each session as first seen. `key` is its session_id, or '#' and the watcher's key for one without.
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, centre_id TEXT, centre TEXT,"
    " pincode TEXT, district TEXT, date TEXT NOT NULL, vaccine TEXT, min_age NUMERIC, max_age NUMERIC,"
    " fee_type TEXT, first_seen INTEGER NOT NULL)",
    // Each session's doses as its place last saw them (NULL total: gone), to tell the next change.
    "CREATE TABLE current (place INTEGER NOT NULL, date TEXT NOT NULL, session INTEGER NOT NULL,"
    " at INTEGER NOT NULL, dose1 NUMERIC, dose2 NUMERIC, total NUMERIC,"
    " PRIMARY KEY (place, date, session)) WITHOUT ROWID",
    // Each change of a session's doses at a place, in time order. NULL doses: gone from its place's
    // answer (filled or taken away). `opened`: the total went from none to at least 1 (or the session
    // appeared with doses) while watched; `watched`: the change happened since an answer of its place and
    // date at most the watched gap before, so its time is known.
    "CREATE TABLE doses (at INTEGER NOT NULL, place INTEGER NOT NULL, session INTEGER NOT NULL,"
    " dose1 NUMERIC, dose2 NUMERIC, total NUMERIC, opened INTEGER NOT NULL, watched INTEGER NOT NULL,"
    " PRIMARY KEY (at, place, session)) WITHOUT ROWID",
};

// Appends a text as one field of a session's key: its separator and escape escaped. Each round keys
// every session it lists, so a text without either is copied as it is.
void append_escaped(std::string& key, const std::string& text) {
    if (std::memchr(text.data(), '|', text.size()) == nullptr &&
        std::memchr(text.data(), '\\', text.size()) == nullptr) {
        key += text;
        return;
    }
    for (const char c : text) {
        if (c == '\\' || c == '|') key += '\\';
        key += c;
    }
}

// The same in SQL, of the text `value`.
QString escaped_sql(const QString& value) {
    return QStringLiteral("replace(replace(%1, '\\', '\\\\'), '|', '\\|')").arg(value);
}

// session_key in SQL, of a version 1 row of `sessions` named s (whose `key` is the session_id, or '#' and
// the caller's key), on the date `date`.
QString session_key_sql(const QString& date) {
    return QStringLiteral(
               "(CASE WHEN substr(s.key, 1, 1) = '#' THEN 'key ' || %1 ELSE 'id ' || %2 END"
               " || '|' || %3 || '|' || CASE WHEN coalesce(s.centre_id, '') = ''"
               " THEN 'named ' || %4 || '|' || %5 ELSE 'centre ' || %6 END)")
        .arg(escaped_sql(QStringLiteral("substr(s.key, 2)")), escaped_sql(QStringLiteral("s.key")),
             escaped_sql(date), escaped_sql(QStringLiteral("coalesce(s.pincode, '')")),
             escaped_sql(QStringLiteral("coalesce(s.centre, '')")),
             escaped_sql(QStringLiteral("s.centre_id")));
}

// Version 2: a session is its session_id, its date and its centre together, not its session_id alone, which
// the service has reused on other dates and at other centres. `key` becomes session_key, and the
// session_id gets a column of its own. Version 1 kept one row for an id on every date a place listed it:
// each other date that a place's last answer holds it on gets a row of its own, so that the next answer
// carries on from it; the changes recorded before stay with the first.
std::vector<QString> version_2() {
    const QString columns = QStringLiteral(
        "session_id, centre_id, centre, pincode, district, date, vaccine, min_age, max_age, fee_type, "
        "first_seen");
    const QString session_id = QStringLiteral("CASE WHEN substr(s.key, 1, 1) = '#' THEN NULL ELSE s.key END");
    return {
        QStringLiteral("CREATE TABLE sessions_v2 (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE,"
                       " session_id TEXT, centre_id TEXT, centre TEXT, pincode TEXT, district TEXT,"
                       " date TEXT NOT NULL, vaccine TEXT, min_age NUMERIC, max_age NUMERIC, fee_type TEXT,"
                       " first_seen INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO sessions_v2 (id, key, %1) SELECT s.id, %2, %3, s.centre_id, s.centre,"
                       " s.pincode, s.district, s.date, s.vaccine, s.min_age, s.max_age, s.fee_type,"
                       " s.first_seen FROM sessions s")
            .arg(columns, session_key_sql(QStringLiteral("s.date")), session_id),
        QStringLiteral(
            "INSERT INTO sessions_v2 (key, %1) SELECT DISTINCT %2, %3, s.centre_id, s.centre,"
            " s.pincode, s.district, c.date, s.vaccine, s.min_age, s.max_age, s.fee_type,"
            " s.first_seen FROM current c JOIN sessions s ON s.id = c.session WHERE c.date <> s.date")
            .arg(columns, session_key_sql(QStringLiteral("c.date")), session_id),
        QStringLiteral(
            "UPDATE current SET session = (SELECT n.id FROM sessions s JOIN sessions_v2 n ON n.key = %1"
            " WHERE s.id = current.session)"
            " WHERE date <> (SELECT s.date FROM sessions s WHERE s.id = current.session)")
            .arg(session_key_sql(QStringLiteral("current.date"))),
        QStringLiteral("DROP TABLE sessions"),
        QStringLiteral("ALTER TABLE sessions_v2 RENAME TO sessions"),
    };
}

// Version 3: a request stamped well after the moment it was written (a clock that ran ahead) keeps that
// moment in `written` (NULL for every other), and stays out of every timeline; and each session's changes
// at a place can be found in time order, so that an answer older than the latest is merged in at its own
// time.
constexpr std::array version_3{
    "ALTER TABLE requests ADD COLUMN written INTEGER",
    "CREATE INDEX doses_by_session ON doses (place, session, at)",
};

// Version 4: each opening a row of its own, with its doses and its end, so that a report reads the
// openings rather than every change; filled from the changes recorded before.
std::vector<QString> version_4() {
    return {
        // Each place's in time order: a report reads the places it covers, one after another.
        QStringLiteral("CREATE TABLE openings (place INTEGER NOT NULL, opened INTEGER NOT NULL,"
                       " session INTEGER NOT NULL, doses NUMERIC NOT NULL, ended INTEGER,"
                       " end_watched INTEGER NOT NULL, PRIMARY KEY (place, opened, session)) WITHOUT ROWID"),
        QStringLiteral("CREATE INDEX openings_by_session ON openings (place, session)"),
        openings_from_changes(false),
    };
}

}  // namespace

QString openings_from_changes(bool one_session) {
    // The end is the first row after the opening that closes or opens: a report that read the changes in
    // time order paired them so, and one that opens again before any end leaves the first without one.
    return QStringLiteral(
               "INSERT INTO openings (place, opened, session, doses, ended, end_watched)"
               " SELECT o.place, o.at, o.session, o.total, e.at, coalesce(e.watched, 0) FROM doses o"
               " LEFT JOIN doses e ON e.place = o.place AND e.session = o.session AND e.opened = 0 AND e.at ="
               " (SELECT min(f.at) FROM doses f WHERE f.place = o.place AND f.session = o.session"
               " AND f.at > o.at AND (f.opened = 1 OR f.total IS NULL OR f.total < 1))"
               " WHERE o.opened = 1%1")
        .arg(one_session ? QStringLiteral(" AND o.place = ? AND o.session = ?") : QString());
}

const std::string& session_key(const listed_session& session, std::string& key) {
    key.clear();
    if (session.session_id.empty()) {
        key += "key ";
        append_escaped(key, session.key);
    } else {
        key += "id ";
        append_escaped(key, session.session_id);
    }
    key += '|';
    append_escaped(key, session.date);
    key += '|';
    if (session.centre_id.empty()) {
        key += "named ";
        append_escaped(key, session.pincode);
        key += '|';
        append_escaped(key, session.centre);
    } else {
        key += "centre ";
        append_escaped(key, session.centre_id);
    }
    // A key is kept in memory and in the file for every session: one made long by what the service sends
    // (a huge name) is held to its start and a digest of the whole.
    if (key.size() > longest_key) {
        const QByteArray digest = QCryptographicHash::hash(QByteArrayView(key.data(), qsizetype(key.size())),
                                                           QCryptographicHash::Sha256)
                                      .toHex();
        size_t cut = longest_key / 2;
        while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80)
            --cut;  // not inside a character
        key.resize(cut);
        key += "|sha256 ";
        key.append(digest.constData(), size_t(digest.size()));
    }
    return key;
}

int move_schema_forward(const QSqlDatabase& database, int to) {
    const int version = stored_version(database);
    if (version > schema_version) throw newer_schema{version};
    const dialect sql = dialect_of(database);
    const auto step = [&](const auto& statements) {
        for (const auto& statement : statements) run(database, schema_statement(sql, QString(statement)));
    };
    if (version < 1 && to >= 1) step(version_1);
    if (version < 2 && to >= 2) step(version_2());
    if (version < 3 && to >= 3) step(version_3);
    if (version < 4 && to >= 4) step(version_4());
    // Later versions go here, each step from the one before.
    if (version < to) set_stored_version(database, to);
    return version;
}

}  // namespace history::detail
