#pragma once

// Inside the history library: where SQLite and PostgreSQL differ, and nowhere else. The statements of the
// store and the report are written once, in the SQL both read; what one of them says otherwise is here.
#include "history/sql_faults.hpp"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace history::detail {

enum class dialect { sqlite, postgresql };

dialect dialect_of(const QSqlDatabase& database);

// The kind of a failure, from SQLite's result code or PostgreSQL's SQLSTATE.
fault_kind kind_of(const QSqlError& error, dialect sql);

// A table's definition, written in SQLite's types, in the database's: on PostgreSQL an INTEGER PRIMARY KEY
// is an identity column, INTEGER bigint, NUMERIC double precision, and WITHOUT ROWID goes.
QString schema_statement(dialect sql, const QString& statement);

// The version of the tables (PRAGMA user_version; on PostgreSQL the one row of jabtrack.version), 0 for
// none, and setting it, inside the caller's write transaction.
int stored_version(const QSqlDatabase& database);
void set_stored_version(const QSqlDatabase& database, int version);

// What a new connection needs: on SQLite its busy wait; on PostgreSQL the schema jabtrack on the search
// path, the wait for a lock and the longest a statement may take. `lock_wait` is the step a wait for another
// writer takes at most before looking at the stop; `statement_wait` the longest any statement runs.
void set_up_connection(const QSqlDatabase& database, std::chrono::milliseconds lock_wait,
                       std::chrono::milliseconds statement_wait);

// What writing needs before the tables are moved forward: on SQLite WAL (throws when the file stays in
// another journal); on PostgreSQL the schema jabtrack and the one row of its version, made in a transaction
// of their own.
void set_up_writes(const QSqlDatabase& database);
// Its first part, outside any transaction: on SQLite WAL (throws when the file stays in another journal);
// nothing on PostgreSQL, whose schema and version make_version makes inside one.
void set_up_journal(const QSqlDatabase& database);

// Inside the caller's write transaction, what the tables' version needs before move_schema_forward: on
// PostgreSQL the schema jabtrack and the one row of its version; nothing on SQLite.
void make_version(const QSqlDatabase& database);

// After rows were inserted with ids of their own into `table`: on PostgreSQL its identity column goes on
// from the largest, so that the next row a store inserts gets a new one.
void follow_given_ids(const QSqlDatabase& database, const QString& table, const QString& id);

// The history's tables the database holds, by name (on PostgreSQL those of jabtrack, but its version and a
// group's tables, group_*).
QStringList table_names(const QSqlDatabase& database);

// Begins a write transaction, waiting at most the lock wait for other writers, who are then held off until
// it ends: on SQLite BEGIN IMMEDIATE, on PostgreSQL a lock of the history's own, so that writers take turns,
// each reading what those before it wrote, as on the file.
void begin_write(const QSqlDatabase& database);

// Begins a read of every table as of one moment.
void begin_read(const QSqlDatabase& database);

// A number that changes when another connection has written since, read inside a write transaction: PRAGMA
// data_version, or on PostgreSQL a count of writes kept beside the version and raised by this one.
std::int64_t data_version(const QSqlDatabase& database);
// data_version, and the version of the tables as this write transaction finds them: another program may
// have moved them forward since the connection was made. On PostgreSQL one statement, the same row.
struct write_versions {
    std::int64_t data = 0;
    int tables = 0;
};
write_versions data_and_tables_version(const QSqlDatabase& database);
// What data_version reads next when nobody else writes, after a commit that read `read`.
std::int64_t data_version_after_commit(dialect sql, std::int64_t read);

// begin_write, then data_and_tables_version: a round's start. On PostgreSQL the three statements go to the
// server in one message, one wait for its answer rather than three. Throws with no transaction left open.
write_versions begin_round(const QSqlDatabase& database);

// A condition that `column` is one of the ids of one bound value, and that value: an array on PostgreSQL, a
// JSON array read by json_each on SQLite. One statement for any number of rows, each a wait on a server.
QString one_of_ids(dialect sql, const QString& column);
QVariant id_list(dialect sql, const std::vector<std::int64_t>& ids);

// A statement that reads many rows, prepared: forward-only on SQLite, which spares Qt a copy of every row; on
// PostgreSQL its whole result at once, since Qt's driver reads a forward-only query in libpq's single-row
// mode, a result of its own for every row, which made a year's report twice as slow.
QSqlQuery prepared_read(const QSqlDatabase& database, const QString& sql);

// The text of `value` over the rows of a group, joined by commas and without NULLs, where reading one such
// text is cheaper than reading a row apiece: on PostgreSQL, whose Qt driver spends more on each value of a
// row than the server spends on the whole statement, string_agg. Empty on SQLite, whose rows cost Qt less to
// read than group_concat costs SQLite to write, and whose text of a real number is not always exact.
QString joined_text(dialect sql, const QString& value);

// An INSERT of a table with an `id` that tells the new row's id: on PostgreSQL with RETURNING id.
QString inserting_id(dialect sql, const char* insert);
// The id of the row a query of inserting_id() inserted; none when it inserted none (ON CONFLICT DO NOTHING).
std::optional<std::int64_t> inserted_id(QSqlQuery& query, dialect sql);

// Runs `release` (which lets go of a connection's statements) without Qt's warnings for statements it
// can't free on a connection that is gone, or in a transaction that failed (a cancel at a stop).
void release_quietly(const std::function<void()>& release);

}  // namespace history::detail
