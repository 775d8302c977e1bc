#pragma once

// Inside the history library: one Qt SQL connection, the statements run on it, and what their failures mean.
#include "history/location.hpp"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace history::detail {

// What a failure of the database means to the watch.
enum class fault_kind {
    full,         // the disk (or the file's limit) is full: this round only
    locked,       // another program held the file past the busy timeout
    damaged,      // not a database, or a damaged one
    unwritable,   // read-only, or the file or its folder cannot be opened or made
    driver,       // Qt's driver for the database is missing
    unreachable,  // the server can't be reached, refused the login, or went away
    slow,         // a statement ran past the longest it may take
    other,
};

// A statement that failed, with what the database said.
struct sql_failure : std::runtime_error {
    // `what` is kept printable and short: a server's text is chosen by whoever runs it.
    sql_failure(fault_kind kind, const std::string& what);
    fault_kind kind;
};

// Throws sql_failure for the query's error.
[[noreturn]] void fail(const QSqlQuery& query);

// Runs a prepared query, throwing sql_failure when it fails.
void run(QSqlQuery& query);

// Prepares `sql` on `database`, throwing sql_failure when it does not prepare.
QSqlQuery prepared(const QSqlDatabase& database, const QString& sql);

// Runs one statement that takes no values, throwing sql_failure when it fails.
void run(const QSqlDatabase& database, const QString& sql);

// The one value that a statement such as a PRAGMA answers.
QVariant value_of(const QSqlDatabase& database, const QString& sql);

struct server_opening;

// A connection of its own name to one file or server, closed and removed with it. Qt keeps connections by
// name, and one must be used from one thread: each store and each report has its own.
class connection {
  public:
    // `options` are Qt's connect options ("QSQLITE_OPEN_URI;..."); throws sql_failure when it cannot open.
    connection(const QString& file, const QString& options);
    // A PostgreSQL server, reached within `timeout` (unless the URI says another connect_timeout). A stop
    // (true) ends the connect within about 50 ms, and once connected cuts the connection (see bound()):
    // either then fails as a sql_failure. Throws sql_failure when it cannot connect. `stop` may be null. A
    // connect given up (a stop, or past the timeout) ends on a thread of its own, which lets go of what it
    // made.
    connection(const server_address& server, std::chrono::seconds timeout, const std::atomic<bool>* stop);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    const QSqlDatabase& database() const { return database_; }

    // On a server: a statement still running at `until` is ended here, within about 20 ms and without
    // waiting on the server (which may have gone silent): the connection is cut, and what runs on it fails
    // as unreachable. A stop cuts it too, bounded or not. Nothing on a file, whose statements are bounded
    // by its busy wait.
    void bound(std::chrono::steady_clock::time_point until);
    void unbound();
    // Whether it was cut, by a stop or a bound: it is of no more use.
    bool was_cut() const;

  private:
    friend class server_connect;
    connection() = default;
    struct watcher;
    QString name_;
    QSqlDatabase database_;
    std::unique_ptr<watcher> watcher_;
};

// A connect to a PostgreSQL server, begun at once on a thread of its own, taken when it is open: a server
// that answers slowly holds up nobody who can go on without it.
class server_connect {
  public:
    // Begins the connect, as the connection's own constructor does. Throws sql_failure when it can't begin
    // (no driver, a stop).
    server_connect(const server_address& server, std::chrono::seconds timeout, const std::atomic<bool>* stop);
    // A connect still going is left to end on its own; one that opened and was not taken is closed.
    ~server_connect();
    server_connect(const server_connect&) = delete;
    server_connect& operator=(const server_connect&) = delete;

    // The connection, waiting for it until `until` at most; null when it still goes on then. Throws
    // sql_failure when it failed, ran past its timeout or met a stop: this one is then over.
    std::unique_ptr<connection> take(std::chrono::steady_clock::time_point until);

  private:
    QString name_;
    const std::atomic<bool>* stop_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<server_opening> shared_;
    bool over_ = false;
};

// The URI SQLite opens `path` by, in `mode` ("rw", "rwc" or "ro"): every character a path may hold is kept.
// `immutable`: the file is taken not to change while open, so SQLite neither locks it nor looks for its
// write-ahead log, which lets it read a file on a read-only disk.
QString file_uri(const QString& path, const char* mode, bool immutable = false);

// Opens the history file at `path` without writing it, and hands the connection to `read`: SQLite's
// read-only open, or where that can't open it (a read-only disk, another user's file), its immutable open,
// of a copy of the file and its write-ahead log when it has one. Throws sql_failure.
void read_file(const QString& path, const std::function<void(const QSqlDatabase&)>& read);

// The history file at `path`, made 0600 when missing (and its missing folders 0700), so that SQLite's own
// files beside it take its mode. False, with why, when it can't be made. `made`, when given, gets the
// folders it made (outermost first), even when the file then can't be made.
bool make_file(const QString& path, QString& failure, QStringList* made = nullptr);

}  // namespace history::detail
