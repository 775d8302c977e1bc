#include "history/sql_faults.hpp"

#include <QUrl>

#include <atomic>

namespace history::detail {
namespace {

// SQLite's primary result codes that mean something to the watch.
constexpr int sqlite_perm = 3, sqlite_busy = 5, sqlite_locked = 6, sqlite_readonly = 8, sqlite_corrupt = 11,
              sqlite_full = 13, sqlite_cantopen = 14, sqlite_notadb = 26;

std::string what_of(const QSqlError& error) {
    const QString text = error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
    return text.toStdString();
}

}  // namespace

fault_kind kind_of(const QSqlError& error) {
    bool number = false;
    // Extended result codes keep the primary code in their low byte.
    const int code = error.nativeErrorCode().toInt(&number) & 0xff;
    if (!number) return fault_kind::other;
    switch (code) {
        case sqlite_full:
            return fault_kind::full;
        case sqlite_busy:
        case sqlite_locked:
            return fault_kind::locked;
        case sqlite_corrupt:
        case sqlite_notadb:
            return fault_kind::damaged;
        case sqlite_perm:
        case sqlite_readonly:
        case sqlite_cantopen:
            return fault_kind::unwritable;
        default:
            return fault_kind::other;
    }
}

void fail(const QSqlQuery& query) {
    throw sql_failure(kind_of(query.lastError()), what_of(query.lastError()));
}

void run(QSqlQuery& query) {
    if (!query.exec()) fail(query);
}

QSqlQuery prepared(const QSqlDatabase& database, const QString& sql) {
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) fail(query);
    return query;
}

void run(const QSqlDatabase& database, const QString& sql) {
    QSqlQuery query(database);
    if (!query.exec(sql)) fail(query);
}

QVariant value_of(const QSqlDatabase& database, const QString& sql) {
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(sql)) fail(query);
    if (!query.next()) {
        if (query.lastError().isValid()) fail(query);
        return {};
    }
    return query.value(0);
}

connection::connection(const QString& file, const QString& options) {
    static std::atomic<unsigned> connections{0};
    name_ = QStringLiteral("jabtrack-history-%1").arg(++connections);
    database_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    if (!database_.isValid())
        throw sql_failure(fault_kind::driver, "Qt's SQLite driver is not installed (libqt6sql6-sqlite)");
    database_.setDatabaseName(file);
    database_.setConnectOptions(options);
    if (!database_.open()) {
        const QSqlError error = database_.lastError();
        fault_kind kind = kind_of(error);
        // Qt reports a file SQLite cannot open without SQLite's code.
        if (kind == fault_kind::other) kind = fault_kind::unwritable;
        const std::string what = what_of(error);
        database_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        throw sql_failure(kind, what);
    }
}

connection::~connection() {
    database_.close();
    database_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

QString file_uri(const QString& path, const char* mode, bool immutable) {
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=") +
           QLatin1String(mode) + (immutable ? QStringLiteral("&immutable=1") : QString());
}

}  // namespace history::detail
