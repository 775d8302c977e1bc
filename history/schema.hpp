#pragma once

// Inside the history library: the history's tables, version by version (docs/history.md describes them),
// written once for both databases.
#include "history/store.hpp"

#include <QSqlDatabase>

#include <cstddef>
#include <string>

namespace history::detail {

// The version of the tables this program writes, kept in PRAGMA user_version (on a server, in
// jabtrack.version).
inline constexpr int schema_version = 4;

// A file written by a newer program, which this one leaves alone.
struct newer_schema {
    int version;
};

// Moves the tables forward to version `to` (an older one only for tests), inside the caller's write
// transaction, one version at a time: a new history gets them all. Returns the version it had; throws
// newer_schema when it is newer than ours, and sql_failure when a statement fails.
int move_schema_forward(const QSqlDatabase& database, int to = schema_version);

// The statement that writes the openings of `doses` into `openings`: every opening's row, with its end (the
// first change after it to a total below 1 or gone, unless another opening comes first). With
// `one_session`, only those of the place and session bound to its two values.
QString openings_from_changes(bool one_session);

// What tells a session apart in `sessions.key`: its session_id (or, without one, the caller's key), its
// date and its centre (the centre's id, or without one its pincode and name). The service has reused an id
// on other dates and at other centres. Written into `key`, whose room a round reuses from session to
// session, and returned.
const std::string& session_key(const listed_session& session, std::string& key);

// The longest key session_key gives, in bytes; past it, its start and a digest of the whole.
inline constexpr std::size_t longest_key = 512;

}  // namespace history::detail
