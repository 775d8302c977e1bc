#include "history/schema.hpp"

#include "history/sql_faults.hpp"

#include <array>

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

}  // namespace

int move_schema_forward(const QSqlDatabase& database) {
    const int version = value_of(database, QStringLiteral("PRAGMA user_version")).toInt();
    if (version > schema_version) throw newer_schema{version};
    if (version < 1)
        for (const char* statement : version_1) run(database, QLatin1String(statement));
    // Later versions go here, each step from the one before.
    if (version < schema_version)
        run(database, QStringLiteral("PRAGMA user_version = %1").arg(schema_version));
    return version;
}

}  // namespace history::detail
