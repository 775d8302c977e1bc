#include "history/sql_faults.hpp"

#include "history/plain_text.hpp"
#include "history/sql_dialect.hpp"

#include <QSqlDriver>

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

}  // namespace history::detail
