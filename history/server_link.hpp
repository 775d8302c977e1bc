#pragma once

// A connection of its own to the history's PostgreSQL server, for what shares the server with the history
// (a group's members and leases): bound statements only, each bounded in time, their faults as one kind.
#include "history/location.hpp"

#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace history {

// A statement failed, or the server can't be had; `unreachable` when it can't be reached or went away (a
// fault that may pass), otherwise the statement's own.
struct server_fault : std::runtime_error {
    server_fault(bool unreachable, const std::string& what)
        : std::runtime_error(what), unreachable(unreachable) {}
    bool unreachable;
};

using row_values = std::vector<QVariant>;

class server_link {
  public:
    // Connects within `connect_wait` (unless the URI says another connect_timeout); each statement, in a
    // transaction or not, then runs at most `statement_wait`, ended here past it however
    // the server answers (a server frozen answers nothing). A `stop` (true) ends the connect within about
    // 50 ms and the statement running within about 20 ms; may be null. A statement so ended fails as
    // unreachable, and the link is of no more use. On the schema jabtrack. Throws server_fault.
    server_link(const server_address& server, std::chrono::seconds connect_wait,
                std::chrono::milliseconds statement_wait, const std::atomic<bool>* stop);
    // The same, its connect begun on a thread of its own and taken by open(): a caller that can go on
    // without the server need not wait for one that doesn't answer. Throws server_fault.
    struct beside_t {};
    static constexpr beside_t beside{};
    server_link(const server_address& server, std::chrono::seconds connect_wait,
                std::chrono::milliseconds statement_wait, const std::atomic<bool>* stop, beside_t);
    ~server_link();
    server_link(const server_link&) = delete;
    server_link& operator=(const server_link&) = delete;

    // Whether it is connected, waiting for a connect begun beside until `until` at most. Throws server_fault
    // when the connect failed, or ran past its wait.
    bool open(std::chrono::steady_clock::time_point until);

    // Runs one statement with `values` bound in order; its rows. Throws server_fault.
    std::vector<row_values> rows(const QString& sql, const std::vector<QVariant>& values = {});
    void run(const QString& sql, const std::vector<QVariant>& values = {}) { rows(sql, values); }
    // A transaction of the statements between: begin(), then commit(), or roll_back() after a fault.
    void begin();
    void commit();
    void roll_back() noexcept;

  private:
    struct impl;
    std::unique_ptr<impl> d_;
};

}  // namespace history
