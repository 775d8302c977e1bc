#pragma once

#include "tests/support/temp_dir.hpp"
#include "watch/watcher.hpp"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <atomic>
#include <chrono>
#include <sstream>
#include <vector>

namespace watch_test {

// Time moves only when the watcher sleeps or waits its turn at the request ledger (or a test's service says
// a request took time); the watch's own sleeps are counted and kept, the turns' waits apart from them.
class test_clock : public watch::watch_clock {
  public:
    explicit test_clock(QDateTime start = QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC))
        : start_utc_(start) {}

    std::chrono::steady_clock::time_point now() override { return at_; }
    QDateTime utc_now() override { return start_utc_.addMSecs(elapsed().count()); }
    void sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>&) override {
        if (deadline > at_.load()) {
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - at_.load()));
            at_ = deadline;
        }
        if (++sleeps == stop_after_sleeps) stop_flag = true;
    }
    void wait_for_turn(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>&) override {
        if (deadline > at_.load()) at_ = deadline;
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at_.load() - origin_);
    }
    // Also from a service's thread, while the watcher waits for its answer.
    void advance(std::chrono::milliseconds by) { at_ = at_.load() + by; }

    // `service` with its requests taking their turns at a ledger of this clock's own.
    net::service_endpoint paced(net::service_endpoint service) {
        service.ledger = watch::watch_turns(
            ledger_folder.path("requests"), *this, stop_flag,
            [this](const std::string& line) { turn_lines << line << '\n'; }, QTimeZone("Asia/Kolkata"));
        return service;
    }

    std::vector<std::chrono::milliseconds> waits;
    int sleeps = 0;
    int stop_after_sleeps = -1;
    std::atomic<bool> stop_flag{false};
    test_support::temp_dir ledger_folder;
    std::ostringstream turn_lines;  // what the ledger's pauses say, a line each

  private:
    QDateTime start_utc_;
    std::chrono::steady_clock::time_point origin_{std::chrono::hours(1000)};
    std::atomic<std::chrono::steady_clock::time_point> at_{origin_};
};

}  // namespace watch_test
