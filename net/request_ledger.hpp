#pragma once

#include "net/settings.hpp"

#include <QTimeZone>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace net {

namespace ledger_detail {
struct ledger_state;
}

// The ledger's times are the system's wall clock: the one clock every process on every platform reads alike,
// and the one a "wait until 14:05:09" is told in. It can be set back; times the ledger finds later than now
// count as now, so a step back costs at most one pause, never a wait as long as the step.
using wall_time = std::chrono::system_clock::time_point;
using wall_clock_fn = std::function<wall_time()>;

// Returns at `deadline`, or sooner. The ledger waits in steps of at most a tenth of a second and looks at
// its stop flag between them, so a wait that turns an event loop keeps the program alive while it waits.
using wait_fn = std::function<void(wall_time deadline)>;

// Told, once for each refusal, that every watcher waits until `until`.
using pause_fn = std::function<void(wall_time until)>;

// What the sessions service allows one address, as its users report it.
struct ledger_rules {
    std::chrono::milliseconds spacing{3'000};  // from the end of one request to the start of the next
    std::size_t most_in_span = 100;            // requests started in any span
    std::chrono::milliseconds span{5 * 60'000};
    std::chrono::milliseconds refusal_pause{5 * 60'000};  // after a 403
    // A request started and never ended (its program died) counts as ended this long after it started: the
    // most a request is let take.
    std::chrono::milliseconds longest_request{20'000};
    // A program waiting for a turn writes itself in again every fifth of this; one not seen for this long
    // has gone (its program died) and holds no place in the queue.
    std::chrono::milliseconds waiter_lost{5'000};
};

// A request that has ended, as the window writes it once answered: when it started and ended, and whether
// the service refused it (403).
struct ended_request {
    wall_time start, end;
    bool refused = false;
};

// The ledger can't be had: its folder is refused, or its file can't be written. One line.
struct ledger_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where every Jabtrack program of this user keeps the ledger: $XDG_RUNTIME_DIR/jabtrack/requests, else
// jabtrack-UID/requests in the temporary folder (`temp_folder`, or QDir::tempPath() when empty). Makes the
// folder 0700 and checks it; throws ledger_error in one line when it is a link, not a folder, another
// user's or open to others.
std::string default_ledger_path(const lookup_fn& environment = environment_lookup,
                                const std::string& temp_folder = {});

// The machine's request budget, shared by every Jabtrack program of the user through one small file. The
// file holds times, not a held lock: its lock (QLockFile, `path` + ".lock") is held only while the file is
// read and written again, so a program that dies holds nobody up. Those waiting for a turn are written in
// it too, and the turn goes to the one that has waited longest. A file that can't be read is started
// afresh. Use one object from one thread; several objects, in any processes, may share a file.
class request_ledger {
  public:
    // One request's place in the ledger. Ended when ended() is called or the turn is destroyed.
    class turn {
      public:
        turn(turn&& other) noexcept;
        turn& operator=(turn&& other) noexcept;
        turn(const turn&) = delete;
        turn& operator=(const turn&) = delete;
        ~turn();

        // Writes the request's end, from which the next request's spacing counts; once.
        void ended();
        wall_time start() const { return start_; }
        std::optional<wall_time> end() const { return end_; }

      private:
        friend class request_ledger;
        turn(request_ledger* ledger, std::uint64_t token, wall_time start,
             const std::atomic<bool>* stop = nullptr)
            : ledger_(ledger), stop_(stop), token_(token), start_(start) {}
        request_ledger* ledger_;         // null once ended or moved from
        const std::atomic<bool>* stop_;  // once set, its end waits for the lock only a moment
        std::uint64_t token_;
        wall_time start_;
        std::optional<wall_time> end_;
    };

    explicit request_ledger(
        std::string path, ledger_rules rules = {},
        wall_clock_fn now = [] { return std::chrono::system_clock::now(); });
    request_ledger(const request_ledger&) = delete;
    request_ledger& operator=(const request_ledger&) = delete;
    ~request_ledger();

    // Told once, in one line, the first time the file is found damaged or gone: from then on, each time it
    // is, every request waits as after one that ended then, so that a fault never lets a request go sooner.
    // Told too, once in each wait for a turn, when another program holds the lock for seconds (it was
    // stopped while it held it, or is stuck): the wait goes on, but not in silence.
    void on_fault(std::function<void(const std::string& line)> say) { on_fault_ = std::move(say); }

    // Waits until the rules let a request start and every program that began to wait before this one has
    // had its turn, writes its start and returns its turn. `wait` is called for each step (by default the
    // thread sleeps); `on_pause` once for each 403 pause met. Throws cancelled_error once `stop` is set,
    // within a step; ledger_error when the file can't be written.
    turn take_turn(const std::atomic<bool>* stop, const wait_fn& wait = {}, const pause_fn& on_pause = {});

    // For the window, whose search goes at once: writes a start now, whatever the rules, so that the
    // watchers hold back. Never waits on the rules; if the ledger can't be had within a second, the request
    // goes unwritten.
    turn record_now();

    // Writes a request that has already ended, its start and end together: for the window, which records its
    // search after the answer, off the way to its columns. Throws ledger_error when it can't be written.
    void record_done(wall_time start, wall_time end);
    // The same for several at once, and the 403 pause if one of them was refused, under one take of the lock.
    void record_done(const std::vector<ended_request>& requests);

    // The time as this ledger's clock tells it.
    wall_time now() const { return now_(); }

    // The service refused this address (status 403): every program waits `refusal_pause` from now. Returns
    // the time the pause ends. A stop (true) ends a wait for the lock at once, with cancelled_error: the
    // pause is then kept by this program alone.
    wall_time record_refusal(const std::atomic<bool>* stop = nullptr);

    // The end of the 403 pause in force, if one is.
    std::optional<wall_time> paused_until();

    // How many other programs share the budget now: those with a request started in the last span (whose
    // requests count against the same 100 in 5 minutes), under way or ended, and those waiting for a turn.
    // Each process once, by the id its tokens carry; this one never. Reads without waiting for the lock.
    std::size_t other_programs();

    // What the other programs take of the budget now: the requests they started in the last span, and how
    // many of them are waiting for a turn or have a request under way (and so share the pace with this one).
    // A program that has ended takes only its requests of the span. `programs` as other_programs() counts
    // them. Reads without waiting for the lock.
    struct others_share {
        std::size_t requests = 0, contending = 0, programs = 0;
    };
    others_share others();

    // Reads the ledger and writes it again, so that a program finds out at start that it can't have it
    // (a folder in the file's place, a folder closed to writing). Throws ledger_error in one line; the lock
    // held by another program meanwhile is no fault. A stop (true) ends the wait for it at once, with
    // cancelled_error.
    void check(const std::atomic<bool>* stop = nullptr);

    const std::string& path() const { return path_; }
    const ledger_rules& rules() const { return rules_; }

  private:
    struct memory;
    void end_turn(std::uint64_t token, wall_time start, wall_time end, const std::atomic<bool>* stop);
    // The file as the rules read it, with what this ledger itself knows of the requests merged in.
    ledger_detail::ledger_state read(std::int64_t now);
    // Read, and times set back written as now.
    ledger_detail::ledger_state look(std::int64_t now, const std::atomic<bool>* stop = nullptr);
    void write(const ledger_detail::ledger_state& state);

    std::string path_;
    ledger_rules rules_;
    wall_clock_fn now_;
    std::optional<wall_time> announced_pause_;
    std::function<void(const std::string&)> on_fault_;
    std::unique_ptr<memory> memory_;
};

// A request of the window's, ended: when it started and ended, and whether the service refused it (403).
using record_fn = std::function<void(wall_time start, wall_time end, bool refused)>;

// How one program's requests take their turns at a ledger: a watcher waits for its turn; the window's
// search, which a person clicked and is waiting for, goes at once and is only written down once it has
// ended, so that the watchers hold back.
struct ledger_use {
    enum class mode { wait_turn, record_only };
    std::shared_ptr<request_ledger> ledger;
    // For record_only: how an ended request is written. Empty: into `ledger` at once, on this thread.
    record_fn record;
    mode how = mode::wait_turn;
    wait_fn wait;                   // how a wait for a turn passes; empty: the thread sleeps
    pause_fn on_pause;              // told once for each 403 pause met
    std::function<void()> on_turn;  // told as each request's turn starts, before it is sent
};

// The user's ledger (default_ledger_path()), used as `how` on the system's clock, and checked. Throws
// ledger_error.
std::shared_ptr<ledger_use> machine_ledger(ledger_use::mode how,
                                           const lookup_fn& environment = environment_lookup);

// What a watcher says once when a refusal holds it back, at `now`, the time told in `zone`: "the service
// refused this address (status 403); every Jabtrack program waits 5 minutes, until 14:05:09". The wait is
// what is left of the pause, which another program may have met earlier: in minutes from a minute and a
// half, else in seconds.
std::string refusal_text(wall_time until, const QTimeZone& zone, wall_time now);

}  // namespace net
