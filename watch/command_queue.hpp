#pragma once

#include "watch/matching.hpp"
#include "watch/status_report.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QThread;

namespace watch {

// The environment a command gets for one session: JABTRACK_CHANGE (`change`, "listed" or "new") and the
// session's members as plain text, each made printable and cut to `longest_value` bytes, never inside a
// character; JABTRACK_DISTRICT_ID only for a district's session, JABTRACK_PROFILE only with a `profile`.
std::vector<std::pair<std::string, std::string>> session_environment(const session_row& row,
                                                                     const char* change,
                                                                     const std::string& profile = {});
inline constexpr size_t longest_value = 1000;

// Every name session_environment() may set; each is taken out of what a command inherits.
inline constexpr const char* session_variables[] = {
    "JABTRACK_CHANGE",   "JABTRACK_PINCODE",     "JABTRACK_DATE",   "JABTRACK_CENTRE", "JABTRACK_MIN_AGE",
    "JABTRACK_VACCINE",  "JABTRACK_DOSE1",       "JABTRACK_DOSE2",  "JABTRACK_TOTAL",  "JABTRACK_SESSION_ID",
    "JABTRACK_FEE_TYPE", "JABTRACK_DISTRICT_ID", "JABTRACK_PROFILE"};

// Runs the user's --exec commands through the system's shell (/bin/sh -c, or cmd.exe /c on Windows) for
// each session it is given, beside the watch: at most `at_once` at a time, the rest queued in order (up to
// `most_queued`). A session reaches a command only as data: its JSON line on stdin and
// session_environment(), never in the command's text. What the commands print, a little at a time, and one
// short line for each that fails, goes to `err`: the output as it is, the lines timed.
//
// Each command is ended whole (process_tree.hpp): on Linux it runs in a process group of its own, and it
// has ended only once every process in the group has: at `limit`, or when the runner ends, the group gets
// SIGTERM, then SIGKILL after `kill_grace` (`stop_grace` when the runner ends, so that a stop stays quick).
// So do the processes the command started that left its group, as far as they can be traced to it then (a
// child in a session of its own that its shell waits for, say), and, after adopt_orphans(), every orphan of
// a command when the runner ends.
class command_runner {
  public:
    command_runner(std::vector<std::string> commands, stderr_lines& err,
                   std::chrono::milliseconds limit = std::chrono::seconds(60), size_t at_once = 4);
    // Runs nothing more: queued commands are dropped and running ones ended, whole.
    ~command_runner();
    // Runs nothing more from now: queued commands are dropped, and running ones are being ended, whole.
    // Returns at once; the destructor waits for them. Several runners that end together end side by side.
    void stop();
    command_runner(const command_runner&) = delete;
    command_runner& operator=(const command_runner&) = delete;

    // Queues each command for this session and returns at once; past a full queue, counts it as dropped.
    // With a `profile` (a watch of several), its JSON line and JABTRACK_PROFILE name the profile; its JSON
    // line carries the `time` of the answer, as the watch's --json lines do. Returns false when a command
    // was dropped (the queue full, or the runner stopped).
    bool run(const session_row& row, const char* change, const std::string& profile = {},
             const std::string& time = {});

    // A mark of the commands queued so far: started(mark) once each of them has started. Commands start in
    // the order queued; one dropped at a stop never does, nor do those after it. The commands queued between
    // two marks `from` and `to` are those numbered (from, to].
    std::uint64_t queued_mark() const { return queued_jobs_; }
    bool started(std::uint64_t mark) const { return taken_jobs_ >= mark; }
    // Whether every command of (from, to] has ended, none of them cut by stop().
    bool ended(std::uint64_t from, std::uint64_t to) const;
    // Whether stop() cut a command of (from, to]: one that ran then (taken as cut, though it may end by
    // itself within its grace), or one it dropped from the queue.
    bool cut_between(std::uint64_t from, std::uint64_t to) const;

    // Says in one line how many commands were dropped since it last said so, if any: once a round.
    void say_dropped();

    // Returns once every queued and running command has ended, or soon after `stop` is set.
    void wait(const std::atomic<bool>& stop);

    static constexpr size_t most_queued = 1000;
    static constexpr size_t most_queued_input = 64 * 1024 * 1024;  // bytes of the queued commands' stdin
    static constexpr size_t most_held_output = 64 * 1024;          // of one command, at once
    static constexpr size_t longest_line = 200;                    // characters of a line, time and all
    static constexpr std::chrono::milliseconds kill_grace{2000};
    static constexpr std::chrono::milliseconds stop_grace{150};

  private:
    struct job {
        std::uint64_t number = 0;  // in the order queued, from 1
        std::string command;
        std::shared_ptr<const std::string> input;  // one session's, shared by its commands
        std::string about;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    bool cut(std::uint64_t from, std::uint64_t to) const;  // under the lock
    void work();
    void run_one(const job& j);
    void say(const std::string& line);
    void forward(const char* output, size_t size);

    std::vector<std::string> commands_;
    stderr_lines& err_;
    std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;  // guards the queue, the running commands and what the stop cut
    std::condition_variable changed_;
    std::deque<job> queue_;
    size_t queued_input_ = 0;
    size_t dropped_ = 0;          // since say_dropped() last said so
    size_t dropped_at_stop_ = 0;  // by stop()
    std::chrono::steady_clock::time_point stopped_at_;
    std::vector<std::uint64_t> running_;  // the numbers of the commands taken from the queue, until they end
    // What stop() cut: the commands running then, and those queued after `taken_at_stop_`.
    std::vector<std::uint64_t> cut_running_;
    std::uint64_t taken_at_stop_ = 0;
    // Of every command queued, and of those taken from the queue to be started: counted under the lock.
    std::atomic<std::uint64_t> queued_jobs_{0}, taken_jobs_{0};
    std::atomic<bool> ending_{false};
    std::vector<std::unique_ptr<QThread>> workers_;
};

}  // namespace watch
