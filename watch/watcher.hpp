#pragma once

#include "watch/places.hpp"
#include "watch/watch_options.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace history {
class store;
}

namespace watch {

class command_runner;
class status_report;

// The time, injected so that tests can run hours of rounds without sleeping.
class watch_clock {
  public:
    virtual ~watch_clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual QDateTime utc_now() = 0;  // from any thread: lines from commands are timed too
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

// Where a click on an alert leads: the window, with its two fields filled in.
struct window_fields {
    std::string pincode, date;
};

// Desktop alerts; a test records them.
class alerts {
  public:
    virtual ~alerts() = default;
    virtual void notify(const std::string& summary, const std::string& body,
                        const std::optional<window_fields>& open = std::nullopt) = 0;
};

// The dates a round asks for at `utc_now`: those given, or today and the next days in IST.
std::vector<std::string> round_dates(const watch_options& options, const QDateTime& utc_now,
                                     const QTimeZone& IST);

inline constexpr std::chrono::seconds request_spacing{3};
inline constexpr std::chrono::seconds longest_wait{15 * 60};

// One GET of an address a redirect of the sessions service pointed to, as it comes; throws
// net::transport_error and its kinds.
using follow_fn = std::function<net::http_response(const std::string& address)>;

// The sessions service's GETs over `service`, leaving its redirects to the watch's pace: neither follows
// one. The endpoint is copied, its kept connection shared.
struct service_gets {
    ask_fn ask;
    follow_fn follow;
};
service_gets unfollowed_gets(net::service_endpoint service);

// The most redirects one request follows, each a request of its own.
inline constexpr int most_redirects = 5;

struct watch_world {
    ask_fn ask;  // one GET of the sessions service, as it comes
    watch_clock& clock;
    QTimeZone IST;
    alerts* notifications = nullptr;  // none: no notifications
    const std::atomic<bool>& stop;
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;  // a bell only on a terminal
    // When the last request ended, for the pace.
    std::optional<std::chrono::steady_clock::time_point> last_request_end{};
    command_runner* commands = nullptr;  // none: no --exec
    // Where `ask` leaves redirects to the pace: the next hop's GET. None: `ask` answers after any redirects.
    follow_fn follow{};
    // Where the lines on `err` go, and the status line. None: lines on `err` with their time, no status line.
    status_report* report = nullptr;
    history::store* history = nullptr;  // none: no history; each round is recorded once, as asked
    // When the last request sent its first exchange, on both clocks: the history's time of a request.
    std::chrono::steady_clock::time_point last_request_sent{};
    QDateTime last_request_sent_utc{};
};

// `world.ask` at the service's pace: each request starts at least 3 s after the last one ended. With
// `world.follow`, each redirect is followed as a request of its own at the same pace, to https only and
// at most 5 in a row; past that the request fails (net::transport_error, its message one line). Throws
// net::cancelled_error when the watch stops while it waits.
ask_fn paced_ask(watch_world& world);

// Watches the places round after round until `stop` is set (or after one round with --once); returns the
// exit status.
int run_watch(const watch_options& options, const std::vector<place>& places, watch_world& world);

}  // namespace watch
