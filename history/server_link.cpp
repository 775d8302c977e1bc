#include "history/server_link.hpp"

#include "history/sql_dialect.hpp"
#include "history/sql_faults.hpp"

#include <QSqlQuery>
#include <QSqlRecord>

namespace history {

struct server_link::impl {
    std::unique_ptr<detail::server_connect> connecting;
    std::unique_ptr<detail::connection> link;
    std::chrono::milliseconds statement_wait{};

    // A statement ended here, at its bound or at a stop, failed as the server's loss, whatever the driver
    // made of the cut socket.
    server_fault cut_fault() const {
        return server_fault(true, "no answer within " + std::to_string(statement_wait.count()) + " ms");
    }
    // What runs on the connection until `unbound()` is ended here at the statement's bound: a server gone
    // silent answers neither the statement nor a cancel. Each statement of a transaction has a bound of its
    // own, so that a server far away (each statement a round trip or two) still gets through a long one.
    void bound() { link->bound(std::chrono::steady_clock::now() + statement_wait + cut_grace); }
    // A little past the server's own statement_timeout, so that a server that answers says its own fault.
    static constexpr std::chrono::milliseconds cut_grace{250};
};

namespace {

server_fault fault_of(const detail::sql_failure& failure) {
    return server_fault(failure.kind == detail::fault_kind::unreachable, failure.what());
}

}  // namespace

server_link::server_link(const server_address& server, std::chrono::seconds connect_wait,
                         std::chrono::milliseconds statement_wait, const std::atomic<bool>* stop)
    : server_link(server, connect_wait, statement_wait, stop, beside) {
    open(std::chrono::steady_clock::time_point::max());
}

server_link::server_link(const server_address& server, std::chrono::seconds connect_wait,
                         std::chrono::milliseconds statement_wait, const std::atomic<bool>* stop, beside_t)
    : d_(std::make_unique<impl>()) {
    d_->statement_wait = statement_wait;
    try {
        d_->connecting = std::make_unique<detail::server_connect>(server, connect_wait, stop);
    } catch (const detail::sql_failure& failure) {
        throw fault_of(failure);
    }
}

bool server_link::open(std::chrono::steady_clock::time_point until) {
    if (d_->link) return true;
    if (!d_->connecting) throw server_fault(true, "its connect failed");
    try {
        d_->link = d_->connecting->take(until);
        if (!d_->link) return false;
        d_->connecting.reset();
        d_->bound();
        detail::set_up_connection(d_->link->database(), d_->statement_wait, d_->statement_wait);
        d_->link->unbound();
    } catch (const detail::sql_failure& failure) {
        const bool cut = d_->link && d_->link->was_cut();
        if (d_->link) detail::release_quietly([this] { d_->link.reset(); });
        d_->connecting.reset();
        if (cut) throw d_->cut_fault();
        throw fault_of(failure);
    }
    return true;
}

server_link::~server_link() {
    if (d_ && d_->link) detail::release_quietly([this] { d_->link.reset(); });
}

std::vector<row_values> server_link::rows(const QString& sql, const std::vector<QVariant>& values) {
    if (!d_->link) throw server_fault(true, "not connected yet");
    // A connection cut is of no more use, and Qt's driver would warn of every statement tried on it, as on
    // one it closed when the server went away.
    if (d_->link->was_cut()) throw d_->cut_fault();
    if (!d_->link->database().isOpen()) throw server_fault(true, "the server closed the connection");
    d_->bound();
    struct unbind {
        detail::connection& link;
        ~unbind() { link.unbound(); }
    } unbound{*d_->link};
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
        if (d_->link->was_cut()) throw d_->cut_fault();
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
        // The server rolls back a connection cut by itself.
        if (!d_->link || d_->link->was_cut() || !d_->link->database().isOpen()) return;
        d_->link->bound(std::chrono::steady_clock::now() + impl::cut_grace);
        QSqlQuery(d_->link->database()).exec(QStringLiteral("ROLLBACK"));
        d_->link->unbound();
    } catch (...) {
    }
}

}  // namespace history
