#pragma once

// Reading a history file as any SQLite program would, beside the store: what the tests check it holds.
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <atomic>
#include <string>

namespace history_files {

// The first value of the first row `sql` gives on `file`, or an invalid QVariant.
inline QVariant value(const std::string& file, const QString& sql) {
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

inline std::string integrity(const std::string& file) {
    return value(file, QStringLiteral("PRAGMA integrity_check")).toString().toStdString();
}

// How many lines `text` holds.
inline size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace history_files
