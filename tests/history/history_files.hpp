#pragma once

// Reading a history as any SQLite program (or, for a postgresql:// URI, the server's own client) would,
// beside the store: what the tests check it holds.
#include "tests/support/pg_server.hpp"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

#include <atomic>
#include <string>

namespace history_files {

inline bool on_server(const std::string& history) {
    return history.rfind("postgresql://", 0) == 0;
}

// The database of a URI of the test's server, as pg_server::uri() makes it.
inline std::string database_of(const std::string& uri) {
    return uri.substr(uri.rfind('/') + 1);
}

// The first value of the first row `sql` gives on `file`, or an invalid QVariant.
inline QVariant value(const std::string& file, const QString& sql) {
    if (on_server(file)) {
        const std::string rows = test_support::pg_server::shared().rows(database_of(file), sql);
        const size_t end = rows.find('\n');
        if (end == std::string::npos) return {};
        return QString::fromStdString(rows.substr(0, end));
    }
    static std::atomic<int> connections{0};
    const QString name = QStringLiteral("history-test-%1").arg(++connections);
    QVariant result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QString::fromStdString(file));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql) && query.next()) result = query.value(0);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

inline long long count(const std::string& file, const char* table) {
    return value(file, QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table))).toLongLong();
}

// Every row of `sql` on `file`, each as its columns joined by spaces, one a line, in the order given.
inline std::string rows(const std::string& file, const QString& sql) {
    if (on_server(file)) return test_support::pg_server::shared().rows(database_of(file), sql);
    static std::atomic<int> connections{0};
    const QString name = QStringLiteral("history-rows-%1").arg(++connections);
    std::string text;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QString::fromStdString(file));
        if (db.open()) {
            QSqlQuery query(db);
            text = query.exec(sql) ? test_support::rows_text(query) : query.lastError().text().toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return text;
}

// What the file holds of each place's timeline, told by what the rows mean rather than by their ids (which
// depend on the order in which writers first met a place or a session): the changes, the watched spans,
// what each place's sessions were last seen at, and the openings with their ends.
inline std::string timeline(const std::string& file) {
    return "doses\n" +
           rows(file, QStringLiteral(
                          "SELECT p.kind, p.place, s.key, d.at, d.dose1, d.dose2, d.total, d.opened,"
                          " d.watched FROM doses d JOIN places p ON p.id = d.place"
                          " JOIN sessions s ON s.id = d.session ORDER BY p.kind, p.place, s.key, d.at")) +
           "spans\n" +
           rows(file, QStringLiteral(
                          "SELECT p.kind, p.place, t.date, t.first, t.last FROM spans t"
                          " JOIN places p ON p.id = t.place ORDER BY p.kind, p.place, t.date, t.first")) +
           "current\n" +
           rows(file, QStringLiteral(
                          "SELECT p.kind, p.place, c.date, s.key, c.at, c.dose1, c.dose2, c.total"
                          " FROM current c JOIN places p ON p.id = c.place"
                          " JOIN sessions s ON s.id = c.session ORDER BY p.kind, p.place, c.date, s.key")) +
           "openings\n" +
           rows(file, QStringLiteral(
                          "SELECT p.kind, p.place, s.key, o.opened, o.doses, o.ended, o.end_watched"
                          " FROM openings o JOIN places p ON p.id = o.place"
                          " JOIN sessions s ON s.id = o.session ORDER BY p.kind, p.place, s.key, o.opened"));
}

// "ok" when the history is sound: SQLite's own check of a file; on a server, that no round is half written
// (every change and current state of a session it holds, every current state and opening the change it
// came from).
inline std::string integrity(const std::string& file) {
    if (on_server(file))
        return value(file, QStringLiteral(
                               "SELECT CASE WHEN"
                               " (SELECT count(*) FROM doses d LEFT JOIN sessions s ON s.id = d.session"
                               " WHERE s.id IS NULL) = 0 AND"
                               " (SELECT count(*) FROM openings o LEFT JOIN doses d ON d.place = o.place"
                               " AND d.session = o.session AND d.at = o.opened WHERE d.at IS NULL) = 0 AND"
                               " (SELECT count(*) FROM current c LEFT JOIN doses d ON d.place = c.place"
                               " AND d.session = c.session AND d.at = c.at WHERE d.at IS NULL) = 0 AND"
                               " (SELECT count(*) FROM requests r LEFT JOIN places p ON p.id = r.place"
                               " WHERE p.id IS NULL) = 0 THEN 'ok' ELSE 'half written' END"))
            .toString()
            .toStdString();
    return value(file, QStringLiteral("PRAGMA integrity_check")).toString().toStdString();
}

// How many lines `text` holds.
inline size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace history_files
