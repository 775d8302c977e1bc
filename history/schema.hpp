#pragma once

// Inside the history library: the file's tables, version by version (docs/history.md describes them).
#include <QSqlDatabase>

namespace history::detail {

// The version of the tables this program writes, kept in PRAGMA user_version.
inline constexpr int schema_version = 1;

// A file written by a newer program, which this one leaves alone.
struct newer_schema {
    int version;
};

// Moves the tables of the file forward to schema_version, inside the caller's write transaction: a new
// file gets them all. Returns the version the file had; throws newer_schema when it is newer than ours,
// and sql_failure when a statement fails.
int move_schema_forward(const QSqlDatabase& database);

}  // namespace history::detail
