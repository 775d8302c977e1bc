#include "history/server_link.hpp"

#include "history/sql_dialect.hpp"
#include "history/sql_faults.hpp"

#include <QSqlQuery>
#include <QSqlRecord>

namespace history {

struct server_link::impl {
    std::unique_ptr<detail::connection> link;
};

namespace {

server_fault fault_of(const detail::sql_failure& failure) {
    return server_fault(failure.kind == detail::fault_kind::unreachable, failure.what());
}

}  // namespace

server_link::server_link(const server_address& server, std::chrono::seconds connect_wait,
                         std::chrono::milliseconds statement_wait, const std::atomic<bool>* stop)
    : d_(std::make_unique<impl>()) {
    try {
        d_->link = std::make_unique<detail::connection>(server, connect_wait, stop);
        detail::set_up_connection(d_->link->database(), statement_wait, statement_wait);
    } catch (const detail::sql_failure& failure) {
        d_->link.reset();
        throw fault_of(failure);
    }
}

server_link::~server_link() {
    if (d_ && d_->link) detail::release_quietly([this] { d_->link.reset(); });
}

std::vector<row_values> server_link::rows(const QString& sql, const std::vector<QVariant>& values) {
    try {
        QSqlQuery query(d_->link->database());
        if (values.empty()) {
            // BEGIN and COMMIT can't be prepared, and a statement without values needs no preparing.
            if (!query.exec(sql)) detail::fail(query);
        } else {
            query = detail::prepared(d_->link->database(), sql);
            for (size_t i = 0; i < values.size(); ++i) query.bindValue(int(i), values[i]);
            detail::run(query);
        }
        std::vector<row_values> found;
        while (query.next()) {
            row_values& row = found.emplace_back();
            for (int c = 0; c < query.record().count(); ++c) row.push_back(query.value(c));
        }
        if (query.lastError().isValid()) detail::fail(query);
        return found;
    } catch (const detail::sql_failure& failure) {
        throw fault_of(failure);
    }
}

void server_link::begin() {
    run(QStringLiteral("BEGIN"));
}

void server_link::commit() {
    run(QStringLiteral("COMMIT"));
}

void server_link::roll_back() noexcept {
    try {
        QSqlQuery(d_->link->database()).exec(QStringLiteral("ROLLBACK"));
    } catch (...) {
    }
}

}  // namespace history
