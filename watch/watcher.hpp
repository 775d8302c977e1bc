#pragma once

#include "net/https_get.hpp"
#include "search/answer_decoding.hpp"
#include "watch/matching.hpp"
#include "watch/watch_options.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace watch {

// The time, injected so that tests can run hours of rounds without sleeping.
class watch_clock {
  public:
    virtual ~watch_clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual QDateTime utc_now() = 0;
    // Returns at `deadline`, or sooner once `stop` is set.
    virtual void sleep_until(std::chrono::steady_clock::time_point deadline,
                             const std::atomic<bool>& stop) = 0;
};

class system_clock : public watch_clock {
  public:
    std::chrono::steady_clock::time_point now() override;
    QDateTime utc_now() override;
    void sleep_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop) override;
};

// Desktop alerts; a test records them.
class alerts {
  public:
    virtual ~alerts() = default;
    virtual void notify(const std::string& summary, const std::string& body) = 0;
};

// One request's outcome: the answer, or why there is none ("the service answered 403", ...).
struct fetch_outcome {
    bool answered = false;
    search::sessions_answer answer;
    std::string failure;
};
using fetch_fn = std::function<fetch_outcome(const std::string& pincode, const std::string& date)>;

// Asks the sessions service, and turns every way a request can fail into its one-line cause.
fetch_outcome fetch_from_service(const std::string& pincode, const std::string& date,
                                 const net::service_endpoint& service);

// The dates a round asks for at `utc_now`: those given, or today and the next days in IST.
std::vector<std::string> round_dates(const watch_options& options, const QDateTime& utc_now,
                                     const QTimeZone& IST);

inline constexpr std::chrono::seconds request_spacing{3};
inline constexpr std::chrono::seconds longest_wait{15 * 60};

struct watch_world {
    fetch_fn fetch;
    watch_clock& clock;
    QTimeZone IST;
    alerts* notifications = nullptr;  // none: no notifications
    const std::atomic<bool>& stop;
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;  // a bell only on a terminal
};

// Watches round after round until `stop` is set (or after one round with --once); returns the exit status.
int run_watch(const watch_options& options, watch_world& world);

}  // namespace watch
