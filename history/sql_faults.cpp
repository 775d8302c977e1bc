#include "history/sql_faults.hpp"

#include "history/plain_text.hpp"
#include "history/sql_dialect.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QTemporaryDir>
#include <QUrl>

#include <atomic>

namespace history::detail {
namespace {

// One line, as every line the store says is: libpq's messages run over several.
std::string what_of(const QSqlError& error) {
    QString text = (error.databaseText().isEmpty() ? error.driverText() : error.databaseText()).simplified();
    if (text.endsWith(QLatin1String("()"))) text = text.chopped(2).trimmed();  // the driver's empty SQLSTATE
    return text.toStdString();
}

// At most this many bytes of what the database said, cut at a character.
constexpr std::size_t most_said = 400;

std::string shown_of(const std::string& what) {
    std::string text = printable(what);
    if (text.size() <= most_said) return text;
    std::size_t end = most_said;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

}  // namespace

sql_failure::sql_failure(fault_kind kind, const std::string& what)
    : std::runtime_error(shown_of(what)), kind(kind) {}

void fail(const QSqlQuery& query) {
    const dialect sql = query.driver() && query.driver()->dbmsType() == QSqlDriver::PostgreSQL
                            ? dialect::postgresql
                            : dialect::sqlite;
    throw sql_failure(kind_of(query.lastError(), sql), what_of(query.lastError()));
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

QString file_uri(const QString& path, const char* mode, bool immutable) {
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=") +
           QLatin1String(mode) + (immutable ? QStringLiteral("&immutable=1") : QString());
}

void read_file(const QString& path, const std::function<void(const QSqlDatabase&)>& read) {
    // A file that can't be written (a read-only disk, or another user's file without its shared-memory
    // file beside it) can't be opened for reading as usual in WAL mode: it is then read as immutable,
    // which nobody can be writing. Immutable reads no write-ahead log, and a watch that was killed left
    // its last rounds there: a file with a log is then read from a copy of the two, which can be.
    const QString file = QFileInfo(path).absoluteFilePath();
    const QString log = file + QStringLiteral("-wal");
    QTemporaryDir copies;
    for (const bool immutable : {false, true}) {
        QString opened = file;
        if (immutable && QFileInfo(log).size() > 0 && copies.isValid()) {
            opened = copies.filePath(QStringLiteral("history.sqlite"));
            if (!QFile::copy(file, opened) || !QFile::copy(log, opened + QStringLiteral("-wal")))
                throw sql_failure(fault_kind::unwritable, "its write-ahead log cannot be copied to be read");
        }
        const bool copied = opened != file;
        try {
            connection link(file_uri(opened, "ro", immutable && !copied),
                            QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_OPEN_READONLY"));
            read(link.database());
            return;
        } catch (const sql_failure& failure) {
            if (immutable || failure.kind != fault_kind::unwritable) throw;
        }
    }
}

namespace {

// Missing folders of `folder`, each made 0700 (and listed in `made`).
bool make_folders(const QString& folder, QString& failure, QStringList* made) {
    QStringList missing;
    QString level = QDir::cleanPath(folder);
    while (!QFileInfo::exists(level)) {
        missing.prepend(level);
        const QString parent = QFileInfo(level).path();
        if (parent == level) break;
        level = parent;
    }
    for (const QString& each : missing)
        if (QDir().mkdir(each, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            if (made) *made << each;
        } else {
            failure = QStringLiteral("the folder %1 cannot be made").arg(each);
            return false;
        }
    return true;
}

}  // namespace

bool make_file(const QString& path, QString& failure, QStringList* made) {
    if (QFileInfo::exists(path)) return true;
    if (!make_folders(QFileInfo(path).path(), failure, made)) return false;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
        return true;
    if (QFileInfo::exists(path)) return true;  // another watcher made it first
    failure = file.errorString();
    return false;
}

}  // namespace history::detail
