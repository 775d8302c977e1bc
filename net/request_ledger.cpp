#include "net/request_ledger.hpp"

#include "net/file_lock.hpp"
#include "net/https_get.hpp"
#include "net/private_files.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtGlobal>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <thread>
#include <vector>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace net {
namespace ledger_detail {

using ms_count = std::int64_t;  // milliseconds since 1970, as the file holds them

struct entry {
    ms_count start = 0;
    std::optional<ms_count> end;  // none while the request is under way
    std::uint64_t token = 0;      // which turn wrote it, so that its end finds it
};

// A program waiting for a turn. It writes itself in when it begins to wait and again every so often while it
// waits; one not seen again for a while has gone (its program died) and holds no place.
struct waiter {
    ms_count since = 0;  // when it began to wait: the queue's order
    ms_count seen = 0;   // when it last wrote itself in
    std::uint64_t token = 0;
};

struct ledger_state {
    ms_count pause_until = 0;
    std::vector<entry> entries;   // in the order of their starts
    std::vector<waiter> waiters;  // the queue for the next turn, longest waiting first
    bool set_back = false;        // it held times later than now, counted as now: write it so
    enum class file { sound, missing, damaged } found = file::sound;  // what was at the path
};

}  // namespace ledger_detail

namespace {

using std::chrono::milliseconds;
using namespace ledger_detail;

// The file, a line each, times in milliseconds since 1970 and tokens in hex:
//   jabtrack request ledger 2
//   pause UNTIL                 the end of the last 403 pause (0: none yet)
//   turn START END|- TOKEN      a request, "-" while under way
//   wait SINCE SEEN TOKEN       a program waiting for a turn: since when, and when it last wrote itself in
constexpr std::string_view header = "jabtrack request ledger 2";
constexpr std::string_view header_without_queue = "jabtrack request ledger 1";  // still read, as it was
constexpr std::size_t largest_file = 1 << 20;          // some thousand lines more than a busy ledger holds
constexpr ms_count latest_time = 100'000'000'000'000;  // year 5138: past it a time is damage, not a time
constexpr milliseconds step{100};                      // a stop is seen within one step
constexpr milliseconds lock_step{20};                  // the longest pause between two tries of the lock
constexpr milliseconds give_up_lock{1'000};   // for what must not hold the program up: the window, an end
constexpr milliseconds give_up_leaving{250};  // a stop is quick; a waiter's line not taken out is lost soon
constexpr milliseconds held_too_long{2'000};  // a lock held this long is not a read and a write: say so

ms_count to_count(wall_time time) {
    return std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count();
}
wall_time to_time(ms_count count) {
    return wall_time(milliseconds(count));
}

std::optional<ms_count> parse_time(std::string_view text) {
    ms_count value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size() || value < 0 || value > latest_time)
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_token(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    while (!line.empty()) {
        const size_t space = line.find(' ');
        found.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return found;
}

// The file's state, or nothing when any line of it is not as we write them.
std::optional<ledger_state> parse(std::string_view text) {
    ledger_state state;
    bool header_seen = false, pause_seen = false;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        if (newline == std::string_view::npos) return std::nullopt;  // cut short
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        const std::vector<std::string_view> parts = words(line);
        if (!header_seen) {
            if (line != header && line != header_without_queue) return std::nullopt;
            header_seen = true;
        } else if (!pause_seen) {
            if (parts.size() != 2 || parts[0] != "pause") return std::nullopt;
            const auto until = parse_time(parts[1]);
            if (!until) return std::nullopt;
            state.pause_until = *until;
            pause_seen = true;
        } else if (parts.size() == 4 && parts[0] == "turn") {
            entry found;
            const auto start = parse_time(parts[1]);
            if (!start) return std::nullopt;
            found.start = *start;
            if (parts[2] != "-") {
                found.end = parse_time(parts[2]);
                if (!found.end) return std::nullopt;
            }
            const auto token = parse_token(parts[3]);
            if (!token) return std::nullopt;
            found.token = *token;
            state.entries.push_back(found);
        } else if (parts.size() == 4 && parts[0] == "wait") {
            const auto since = parse_time(parts[1]), seen = parse_time(parts[2]);
            const auto token = parse_token(parts[3]);
            if (!since || !seen || !token) return std::nullopt;
            state.waiters.push_back({*since, *seen, *token});
        } else {
            return std::nullopt;
        }
    }
    if (!pause_seen) return std::nullopt;
    return state;
}

std::string format(const ledger_state& state) {
    std::ostringstream text;
    text << header << '\n' << "pause " << state.pause_until << '\n';
    for (const entry& e : state.entries) {
        text << "turn " << e.start << ' ';
        if (e.end)
            text << *e.end;
        else
            text << '-';
        text << ' ' << std::hex << e.token << std::dec << '\n';
    }
    for (const waiter& w : state.waiters)
        text << "wait " << w.since << ' ' << w.seen << ' ' << std::hex << w.token << std::dec << '\n';
    return text.str();
}

// The ledger as the rules read it at `now`: times past now (the clock was set back) count as now, a start
// with no end counts as ended once the longest request is over, a waiter not seen for `waiter_lost` has
// gone, and what no rule looks at any more is left out. A file that can't be read is an empty ledger.
// What the rules still look at of `entries` (sorted by start) at `now`: the latest starts, as many as the
// span rule allows, and ends not long past for the spacing.
std::vector<entry> what_counts(const std::vector<entry>& entries, ms_count now, const ledger_rules& rules) {
    const size_t counted = std::max<size_t>(rules.most_in_span, 1);
    const size_t first_counted = entries.size() > counted ? entries.size() - counted : 0;
    std::vector<entry> kept;
    for (size_t i = 0; i < entries.size(); ++i) {
        const entry& e = entries[i];
        const bool in_span = i >= first_counted && e.start > now - rules.span.count();
        const bool holds_back = !e.end || *e.end + rules.spacing.count() > now;
        if (in_span || holds_back) kept.push_back(e);
    }
    return kept;
}

void sort_by_start(std::vector<entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const entry& a, const entry& b) { return a.start < b.start; });
}

ledger_state read_state(const std::string& path, ms_count now, const ledger_rules& rules) {
    const std::optional<std::string> text = read_small_file(path, largest_file);
    std::optional<ledger_state> parsed = text ? parse(*text) : std::nullopt;
    ledger_state state = parsed.value_or(ledger_state{});
    if (!parsed)
        state.found = text || QFileInfo(QString::fromStdString(path)).exists() ||
                              QFileInfo(QString::fromStdString(path)).isSymLink()
                          ? ledger_state::file::damaged
                          : ledger_state::file::missing;
    state.set_back = state.pause_until > now + rules.refusal_pause.count();
    state.pause_until = std::min(state.pause_until, now + rules.refusal_pause.count());
    for (entry& e : state.entries) {
        state.set_back = state.set_back || e.start > now || e.end.value_or(0) > now;
        e.start = std::min(e.start, now);
        if (!e.end && e.start + rules.longest_request.count() <= now)
            e.end = e.start + rules.longest_request.count();
        if (e.end) e.end = std::clamp(*e.end, e.start, now);
    }
    sort_by_start(state.entries);
    state.entries = what_counts(state.entries, now, rules);
    std::vector<waiter> waiting;
    for (waiter w : state.waiters) {
        state.set_back = state.set_back || w.since > now || w.seen > now;
        w.since = std::min(w.since, now);
        w.seen = std::clamp(w.seen, w.since, now);
        if (w.seen + rules.waiter_lost.count() > now) waiting.push_back(w);
    }
    // Written in that order; sorted all the same, since a waiter that was left out writes itself back in.
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const waiter& a, const waiter& b) { return a.since < b.since; });
    state.waiters = std::move(waiting);
    return state;
}

struct free_time {
    ms_count at = 0;
    bool under_way = false;  // a request under way may end sooner than counted: look again each step
};

// The earliest a request may start, by every rule.
free_time earliest_start(const ledger_state& state, ms_count now, const ledger_rules& rules) {
    free_time free{std::max(now, state.pause_until), false};
    for (const entry& e : state.entries) {
        const ms_count end = e.end.value_or(e.start + rules.longest_request.count());
        free.at = std::max(free.at, end + rules.spacing.count());
        if (!e.end) free.under_way = true;
    }
    const size_t most = std::max<size_t>(rules.most_in_span, 1);
    if (state.entries.size() >= most)
        free.at = std::max(free.at, state.entries[state.entries.size() - most].start + rules.span.count());
    return free;
}

bool stopped(const std::atomic<bool>* stop) {
    return stop && stop->load();
}

// The lock was held by another program for all of the time given: the ledger itself may be sound.
struct lock_busy : ledger_error {
    using ledger_error::ledger_error;
};

// What a stop does to a wait for the lock: ends it at once (a turn not yet taken), or leaves it a last short
// try (a turn's end, from which the others count), so that the stop is quick either way.
enum class at_stop { cancel, last_try };

// The ledger's lock, held for one read and write: an operating-system lock on `path` + ".lock", so that
// taking it costs no write and no flush, and a program that dies gives it back. Tries until `stop` is set,
// or for `give_up` when given; anything but another program holding it is a ledger_error at once.
class held_lock {
  public:
    held_lock(const std::string& ledger_path, const std::atomic<bool>* stop,
              std::optional<milliseconds> give_up = std::nullopt, at_stop when_stopped = at_stop::cancel,
              const std::function<void()>& on_held_too_long = {}) {
        try {
            lock_.emplace(ledger_path + ".lock");
            const auto started = std::chrono::steady_clock::now();
            milliseconds pause{1};  // it is held for a read and a write: microseconds, seldom more
            bool stop_seen = false, held_long_told = false;
            while (!lock_->try_lock()) {
                if (stopped(stop) && when_stopped == at_stop::cancel)
                    throw cancelled_error("the request was stopped");
                if (stopped(stop) && !stop_seen) {
                    stop_seen = true;
                    const auto left =
                        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started) +
                        give_up_leaving;
                    give_up = give_up ? std::min(*give_up, left) : left;
                }
                if (give_up && std::chrono::steady_clock::now() - started > *give_up)
                    throw lock_busy("the request ledger " + ledger_path + " is locked by another program");
                if (on_held_too_long && !held_long_told &&
                    std::chrono::steady_clock::now() - started > held_too_long) {
                    held_long_told = true;
                    on_held_too_long();
                }
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, lock_step);
            }
        } catch (const file_lock_error& failure) {
            throw ledger_error(std::string("the request ledger's lock ") + failure.what());
        }
    }

  private:
    std::optional<file_lock> lock_;
};

void write_state(const std::string& path, const ledger_state& state) {
    try {
        write_private_file(path, format(state));
    } catch (const private_file_error& failure) {
        throw ledger_error(std::string("the request ledger: ") + failure.what());
    }
}

// Unique among the programs at one ledger: the process's id, and a count of this process's own that
// starts anywhere, so that a later process given the same id is unlikely to meet its tokens.
// Marks the turn that stands for a fault found in the file: what the fault may have hidden ended then.
constexpr std::uint64_t fault_mark = std::uint64_t(1) << 63;  // above any process id a token holds

std::uint64_t new_token() {
    static std::atomic<std::uint32_t> counter = QRandomGenerator::global()->generate();
    return (std::uint64_t(QCoreApplication::applicationPid()) << 32) | counter++;
}

}  // namespace

std::string default_ledger_path(const lookup_fn& environment, const std::string& temp_folder) {
    std::string folder;
    const std::optional<std::string> runtime = environment("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty() && QDir::isAbsolutePath(QString::fromStdString(*runtime))) {
        folder = *runtime + "/jabtrack";
    } else {
        const std::string temp = temp_folder.empty() ? QDir::tempPath().toStdString() : temp_folder;
#ifdef Q_OS_UNIX
        folder = temp + "/jabtrack-" + std::to_string(::geteuid());  // the temporary folder is everyone's
#else
        folder = temp + "/jabtrack";  // the temporary folder is the user's own
#endif
    }
    try {
        make_private_folder(folder);
    } catch (const private_file_error& failure) {
        throw ledger_error(std::string("the request ledger's folder can't be used: ") + failure.what());
    }
    return folder + "/requests";
}

request_ledger::turn::turn(turn&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      stop_(other.stop_),
      token_(other.token_),
      start_(other.start_),
      end_(other.end_) {}

request_ledger::turn& request_ledger::turn::operator=(turn&& other) noexcept {
    if (this != &other) {
        ended();
        ledger_ = std::exchange(other.ledger_, nullptr);
        stop_ = other.stop_;
        token_ = other.token_;
        start_ = other.start_;
        end_ = other.end_;
    }
    return *this;
}

request_ledger::turn::~turn() {
    ended();
}

void request_ledger::turn::ended() {
    if (!ledger_) return;
    request_ledger* ledger = std::exchange(ledger_, nullptr);
    end_ = std::max(start_, to_time(to_count(ledger->now_())));
    try {
        ledger->end_turn(token_, start_, *end_, stop_);
    } catch (const std::exception&) {
        // Left under way: the others count it ended once the longest request is over.
    }
}

// What this ledger knows of the requests apart from the file: its own, and those it read there, as long as a
// rule looks at them. A file found damaged, or gone after it was seen, is read as what it last showed and as
// a request ended at the moment the fault was found, so that a fault may slow a program, never speed one up.
struct request_ledger::memory {
    std::vector<entry> known;  // sorted by start
    ms_count pause_until = 0;  // the latest 403 pause met or read, waited out when the file loses it
    bool file_seen = false;    // read or written whole once: from then on, a missing file is a fault too
    bool told = false;
    std::optional<std::string> to_tell;  // the fault found, said once the file is written again
};

request_ledger::request_ledger(std::string path, ledger_rules rules, wall_clock_fn now)
    : path_(std::move(path)), rules_(rules), now_(std::move(now)), memory_(std::make_unique<memory>()) {}

request_ledger::~request_ledger() = default;

ledger_state request_ledger::read(ms_count now) {
    ledger_state state = read_state(path_, now, rules_);
    memory& m = *memory_;
    // A file that reads well but has lost a request this program knows it held (put back as it was, or
    // written over by something else) hides what was written meanwhile as much as a damaged one does. A
    // request near the end of what a rule looks at may be let go by another program's clock: not counted.
    constexpr ms_count margin = 1'000;
    const auto forgotten = [&](const entry& e) {
        if (std::any_of(state.entries.begin(), state.entries.end(),
                        [&](const entry& f) { return f.token == e.token; }))
            return false;
        const bool holds_back = !e.end || *e.end + rules_.spacing.count() > now + margin;
        const size_t newer = size_t(std::count_if(state.entries.begin(), state.entries.end(),
                                                  [&](const entry& f) { return f.start >= e.start; }));
        const bool in_span = e.start > now - rules_.span.count() + margin && newer < rules_.most_in_span;
        return holds_back || in_span;
    };
    const bool went_back =
        state.found == ledger_state::file::sound && std::any_of(m.known.begin(), m.known.end(), forgotten);
    const bool fault = state.found == ledger_state::file::damaged || went_back ||
                       (state.found == ledger_state::file::missing && m.file_seen);
    // One such request a spacing at most, among all who read the fault: a ledger damaged more often than
    // that still lets a turn come, each a spacing after the fault that could have hidden the last.
    const bool marked_lately = std::any_of(m.known.begin(), m.known.end(), [&](const entry& e) {
        return (e.token & fault_mark) && e.end.value_or(e.start) + rules_.spacing.count() > now;
    });
    if (fault && !marked_lately) m.known.push_back({now, now, new_token() | fault_mark});
    // Said once written over: a ledger that can't be written at all (a folder in its place) is that one line.
    if (fault && !m.told && !m.to_tell)
        m.to_tell = "the request ledger " + path_ + " was found " +
                    (state.found == ledger_state::file::missing ? "missing" : "damaged") +
                    "; each time it is, every request waits as after one that ended then";
    if (state.found == ledger_state::file::sound) m.file_seen = true;
    for (const entry& e : m.known) {
        const auto there = std::find_if(state.entries.begin(), state.entries.end(),
                                        [&](const entry& f) { return f.token == e.token; });
        if (there == state.entries.end())
            state.entries.push_back(e);
        else if (!there->end && e.end)
            there->end = e.end;
    }
    for (entry& e : state.entries) {
        e.start = std::min(e.start, now);
        if (e.end) e.end = std::clamp(*e.end, e.start, now);
    }
    sort_by_start(state.entries);
    state.entries = what_counts(state.entries, now, rules_);
    m.known = state.entries;
    state.pause_until =
        std::max(state.pause_until, std::min(m.pause_until, now + rules_.refusal_pause.count()));
    m.pause_until = state.pause_until;
    return state;
}

void request_ledger::write(const ledger_state& state) {
    write_state(path_, state);
    memory& m = *memory_;
    m.known = state.entries;
    m.pause_until = std::max(m.pause_until, state.pause_until);
    m.file_seen = true;
    if (m.to_tell && on_fault_) {
        m.told = true;
        on_fault_(*std::exchange(m.to_tell, std::nullopt));
    }
}

// The ledger as a look without the lock finds it (the file is always replaced whole, so only writers need
// the lock). Times the clock was set back from are written as now at once: left in the file, each look
// would count them as its own now, and a wait for them would never end.
ledger_state request_ledger::look(ms_count now, const std::atomic<bool>* stop) {
    ledger_state seen = read(now);
    if (!seen.set_back) return seen;
    try {
        const held_lock lock(path_, stop, give_up_lock);
        seen = read(now);
        write(seen);
    } catch (const std::exception&) {
        // Another look will write it.
    }
    return seen;
}

request_ledger::turn request_ledger::take_turn(const std::atomic<bool>* stop, const wait_fn& wait,
                                               const pause_fn& on_pause) {
    const wait_fn sleep = wait ? wait : [this](wall_time deadline) {
        const auto left = deadline - now_();
        if (left > left.zero()) std::this_thread::sleep_for(left);
    };
    // Waits in steps until `until`, watching the stop flag.
    const auto wait_until = [&](ms_count until) {
        for (ms_count now = to_count(now_()); now < until; now = to_count(now_())) {
            if (stopped(stop)) throw cancelled_error("the request was stopped");
            sleep(to_time(std::min(until, now + step.count())));
        }
    };
    // Every waiter wakes when the spacing runs out: the turn goes to the one that has waited longest, so
    // that none takes two while another waits. This one's place in the queue, taken out again should it
    // stop waiting without its turn.
    struct place_in_queue {
        request_ledger& ledger;
        std::uint64_t token;
        ms_count since;
        ms_count written = 0;  // when it last wrote itself in; 0: not yet
        bool turn_taken = false;
        ~place_in_queue() {
            if (turn_taken || !written) return;
            try {
                const held_lock lock(ledger.path_, nullptr, give_up_leaving);
                ledger_state state = ledger.read(to_count(ledger.now_()));
                const auto mine = std::find_if(state.waiters.begin(), state.waiters.end(),
                                               [this](const waiter& w) { return w.token == token; });
                if (mine == state.waiters.end()) return;
                state.waiters.erase(mine);
                ledger.write(state);
            } catch (const std::exception&) {
                // Not seen again, it is gone from the queue soon enough.
            }
        }
    } place{*this, new_token(), to_count(now_())};
    const ms_count refresh_every =
        std::max<ms_count>(rules_.waiter_lost.count() / 5, step.count());  // a few writes before it is lost
    for (;;) {
        if (stopped(stop)) throw cancelled_error("the request was stopped");
        ms_count now = to_count(now_());
        const ledger_state seen = look(now, stop);
        if (seen.pause_until > now && announced_pause_ != to_time(seen.pause_until)) {
            announced_pause_ = to_time(seen.pause_until);
            if (on_pause) on_pause(*announced_pause_);
        }
        const free_time free = earliest_start(seen, now, rules_);
        const bool listed = std::any_of(seen.waiters.begin(), seen.waiters.end(),
                                        [&](const waiter& w) { return w.token == place.token; });
        const bool first = listed && seen.waiters.front().token == place.token;
        const ms_count refresh_at = place.written + refresh_every;
        const bool refresh_due = !listed || now >= refresh_at || now < place.written;  // or set back
        if (!refresh_due && !(first && free.at <= now)) {
            // A turn under way may end sooner than counted, and one ahead takes its turn when it is free:
            // look again each step then; otherwise nobody may start before `free.at`.
            const bool look_each_step = free.under_way || free.at <= now;
            wait_until(std::min(look_each_step ? now + step.count() : free.at, refresh_at));
            continue;
        }
        const held_lock lock(path_, stop, std::nullopt, at_stop::cancel, [this] {
            if (on_fault_)
                on_fault_(
                    "the request ledger's lock " + path_ +
                    ".lock is held by another program that does not give it back (one stopped, or stuck); "
                    "waiting for it");
        });
        now = to_count(now_());
        ledger_state state = read(now);
        auto mine = std::find_if(state.waiters.begin(), state.waiters.end(),
                                 [&](const waiter& w) { return w.token == place.token; });
        if (mine == state.waiters.end()) {
            // In at its place: at the end when it begins to wait, or where it was, should its line have been
            // lost (a ledger started afresh, or this program held up past `waiter_lost`).
            place.since = std::min(place.since, now);
            mine = state.waiters.insert(
                std::upper_bound(state.waiters.begin(), state.waiters.end(), place.since,
                                 [](ms_count since, const waiter& w) { return since < w.since; }),
                {place.since, now, place.token});
        }
        mine->seen = now;
        if (mine == state.waiters.begin() && earliest_start(state, now, rules_).at <= now) {
            state.waiters.erase(mine);
            state.entries.push_back({now, std::nullopt, place.token});
            write(state);
            place.turn_taken = true;
            return turn(this, place.token, to_time(now), stop);
        }
        write(state);
        place.written = now;
    }
}

request_ledger::turn request_ledger::record_now() {
    const ms_count now = to_count(now_());
    try {
        const held_lock lock(path_, nullptr, give_up_lock);
        ledger_state state = read(now);
        const std::uint64_t token = new_token();
        state.entries.push_back({now, std::nullopt, token});
        write(state);
        return turn(this, token, to_time(now));
    } catch (const std::exception&) {
        turn unwritten(nullptr, 0, to_time(now));
        return unwritten;
    }
}

void request_ledger::record_done(wall_time start, wall_time end) {
    record_done(std::vector<ended_request>{{start, end, false}});
}

void request_ledger::record_done(const std::vector<ended_request>& requests) {
    const bool refused =
        std::any_of(requests.begin(), requests.end(), [](const ended_request& r) { return r.refused; });
    if (refused)  // kept first, as record_refusal() does
        memory_->pause_until =
            std::max(memory_->pause_until, to_count(now_()) + rules_.refusal_pause.count());
    const held_lock lock(path_, nullptr, give_up_lock);
    const ms_count now = to_count(now_());
    ledger_state state = read(now);
    for (const ended_request& request : requests) {
        const ms_count started = std::min(to_count(request.start), now);
        const entry done{started, std::clamp(to_count(request.end), started, now), new_token()};
        // In the order of the starts, which the span rule counts from the end.
        state.entries.insert(std::upper_bound(state.entries.begin(), state.entries.end(), done.start,
                                              [](ms_count at, const entry& e) { return at < e.start; }),
                             done);
    }
    if (refused) state.pause_until = std::max(state.pause_until, now + rules_.refusal_pause.count());
    write(state);
}

wall_time request_ledger::record_refusal(const std::atomic<bool>* stop) {
    // Kept first: a program that can't write the refusal still waits it out.
    const ms_count refused = to_count(now_());
    memory_->pause_until = std::max(memory_->pause_until, refused + rules_.refusal_pause.count());
    const held_lock lock(path_, stop, give_up_lock);
    const ms_count now = to_count(now_());
    ledger_state state = read(now);
    state.pause_until = std::max(state.pause_until, now + rules_.refusal_pause.count());
    write(state);
    return to_time(state.pause_until);
}

std::optional<wall_time> request_ledger::paused_until() {
    const ms_count now = to_count(now_());
    const ledger_state state = look(now);
    if (state.pause_until <= now) return std::nullopt;
    return to_time(state.pause_until);
}

std::size_t request_ledger::other_programs() {
    return others().programs;
}

request_ledger::others_share request_ledger::others() {
    const ms_count now = to_count(now_());
    const ledger_state state = look(now);
    const std::uint64_t own = std::uint64_t(QCoreApplication::applicationPid());
    // A fault's stand-in is no request; this program's own are not the others'.
    const auto another = [own](std::uint64_t token) { return !(token & fault_mark) && (token >> 32) != own; };
    const auto add = [](std::vector<std::uint64_t>& programs, std::uint64_t token) {
        const std::uint64_t program = token >> 32;
        if (std::find(programs.begin(), programs.end(), program) == programs.end())
            programs.push_back(program);
    };
    others_share share;
    std::vector<std::uint64_t> programs, contending;
    for (const entry& e : state.entries) {
        if (!another(e.token) || e.start <= now - rules_.span.count()) continue;
        ++share.requests;
        add(programs, e.token);
        if (!e.end) add(contending, e.token);
    }
    for (const waiter& w : state.waiters)
        if (another(w.token)) {
            add(programs, w.token);
            add(contending, w.token);
        }
    share.programs = programs.size();
    share.contending = contending.size();
    return share;
}

void request_ledger::check(const std::atomic<bool>* stop) {
    try {
        const held_lock lock(path_, stop, give_up_lock);
        write(read(to_count(now_())));
    } catch (const lock_busy&) {
        // Another program is writing it.
    }
}

void request_ledger::end_turn(std::uint64_t token, wall_time start, wall_time end,
                              const std::atomic<bool>* stop) {
    const held_lock lock(path_, stop, give_up_lock, at_stop::last_try);
    const ms_count now = to_count(now_());
    ledger_state state = read(now);
    const auto mine = std::find_if(state.entries.begin(), state.entries.end(),
                                   [token](const entry& e) { return e.token == token; });
    if (mine != state.entries.end())
        mine->end = std::max(mine->start, std::min(to_count(end), now));
    else  // the ledger was started afresh meanwhile: written again, so that the spacing still counts from it
        state.entries.push_back({std::min(to_count(start), now), std::min(to_count(end), now), token});
    write(state);
}

std::shared_ptr<ledger_use> machine_ledger(ledger_use::mode how, const lookup_fn& environment) {
    auto use = std::make_shared<ledger_use>();
    use->ledger = std::make_shared<request_ledger>(default_ledger_path(environment));
    use->ledger->check();
    use->how = how;
    return use;
}

std::string refusal_text(wall_time until, const QTimeZone& zone, wall_time now) {
    // Rounded to the nearest; a pause not quite over is never "0 seconds".
    const ms_count left = std::max<ms_count>(to_count(until) - to_count(now), 0);
    const ms_count minutes = (left + 30'000) / 60'000, seconds = std::max<ms_count>((left + 500) / 1'000, 1);
    const std::string length = left >= 90'000
                                   ? std::to_string(minutes) + " minutes"
                                   : std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    const QString clock =
        QDateTime::fromMSecsSinceEpoch(to_count(until), zone).toString(QStringLiteral("HH:mm:ss"));
    return "the service refused this address (status 403); every Jabtrack program waits " + length +
           ", until " + clock.toStdString();
}

}  // namespace net
