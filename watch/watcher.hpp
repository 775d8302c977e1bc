#pragma once

#include "watch/places.hpp"
#include "watch/profiles.hpp"
#include "watch/watch_options.hpp"

#include "net/request_ledger.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace history {
class store;
}
namespace group {
class member;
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
    // The same, for a request waiting its turn at the request ledger; a test's clock tells the two apart.
    virtual void wait_for_turn(std::chrono::steady_clock::time_point deadline,
                               const std::atomic<bool>& stop) {
        sleep_until(deadline, stop);
    }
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

// The ledger's rules, as the watch tells them.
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

// How a watch on `clock` takes its turns at the request ledger at `ledger_path`: the ledger reads the time
// from clock.utc_now() and its waits pass through clock.wait_for_turn(), so that a test's clock drives
// both; a 403 pause is told once to `say` (a line without the program's name), its end in IST. Set it on
// the sessions service's endpoint. `budget`: the requests in 5 minutes this watch takes at most.
std::shared_ptr<net::ledger_use> watch_turns(const std::string& ledger_path, watch_clock& clock,
                                             const std::atomic<bool>& stop,
                                             std::function<void(const std::string&)> say,
                                             const QTimeZone& IST, std::size_t budget = 100);

struct watch_world {
    ask_fn ask;  // one GET of the sessions service, as it comes
    watch_clock& clock;
    QTimeZone IST;
    alerts* notifications = nullptr;  // none: no notifications
    const std::atomic<bool>& stop;
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;  // a bell only on a terminal
    // When this watch's last request ended: the status line's guess at when the next round's first goes.
    std::optional<std::chrono::steady_clock::time_point> last_request_end{};
    QDateTime last_request_end_utc{};    // the same in UTC: when its answer came, the time its lines show
    command_runner* commands = nullptr;  // none: no --exec
    // Where `ask` leaves redirects to the pace: the next hop's GET. None: `ask` answers after any redirects.
    follow_fn follow{};
    // Where the lines on `err` go, and the status line. None: lines on `err` with their time, no status line.
    status_report* report = nullptr;
    history::store* history = nullptr;  // none: no history; each round is recorded once, as asked
    // The machine's request ledger, whose other programs the plan and a slow round name. None: not named.
    net::request_ledger* ledger = nullptr;
    // When the last request sent its first exchange, on both clocks: the history's time of a request.
    std::chrono::steady_clock::time_point last_request_sent{};
    QDateTime last_request_sent_utc{};
    // This machine's part in a group watch. None: the watch asks every place itself.
    group::member* group_member = nullptr;
};

// Notes in `world` when each request of `turns` gets its turn, as the time it was sent: the history's time
// of a request is not that of its wait.
void note_turns(net::ledger_use& turns, watch_world& world);

// What the profiles' watch costs a round at `utc_now`: its places, days, profiles and requests.
watch_plan plan_watch(const std::vector<watched_profile>& profiles, const QDateTime& utc_now,
                      const QTimeZone& IST);

// `world.ask`, and with `world.follow` each redirect followed as a request of its own, to https only and at
// most 5 in a row; past that the request fails (net::transport_error, its message one line). Each request,
// each hop too, takes its turn at the request ledger of the endpoint the GETs use, which keeps the
// service's pace for every program of the machine; net::cancelled_error when the watch stops while it
// waits.
ask_fn paced_ask(watch_world& world);

// Watches the profiles' places round after round until `stop` is set (or after one round with --once);
// returns the exit status. Each round asks each place once, for every date any profile wants there; each
// profile matches the answers by its own filters, and has its own changes, lines, commands and
// notifications, which name it when there are several. The plan is said once at start on stderr.
int run_watch(const std::vector<watched_profile>& profiles, watch_world& world);

// The watch of one profile: these options and places, its commands `world.commands`.
int run_watch(const watch_options& options, const std::vector<place>& places, watch_world& world);

}  // namespace watch
