#pragma once

#include "watch/watcher.hpp"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <atomic>
#include <chrono>
#include <vector>

namespace watch_test {

// Time moves only when the watcher sleeps; every request's time and every sleep are kept.
class test_clock : public watch::watch_clock {
  public:
    explicit test_clock(QDateTime start = QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC))
        : start_utc_(start) {}

    std::chrono::steady_clock::time_point now() override { return at_; }
    QDateTime utc_now() override {
        return start_utc_.addMSecs(
            std::chrono::duration_cast<std::chrono::milliseconds>(at_ - origin_).count());
    }
    void sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>&) override {
        if (deadline > at_) {
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - at_));
            at_ = deadline;
        }
        if (++sleeps == stop_after_sleeps) stop_flag = true;
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at_ - origin_);
    }
    void advance(std::chrono::milliseconds by) { at_ += by; }

    std::vector<std::chrono::milliseconds> waits;
    int sleeps = 0;
    int stop_after_sleeps = -1;
    std::atomic<bool> stop_flag{false};

  private:
    QDateTime start_utc_;
    std::chrono::steady_clock::time_point origin_{std::chrono::hours(1000)};
    std::chrono::steady_clock::time_point at_ = origin_;
};

}  // namespace watch_test
