#pragma once

#include "watch/matching.hpp"
#include "watch/status_report.hpp"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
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

// Sends SIGKILL to the process group of every command still running, of every runner: for a watcher that
// must end at once. Safe to call in a signal handler; nothing on Windows.
void kill_running_commands();

// Makes this process the one that a command's orphans are handed to (on Linux; nothing elsewhere): what a
// command leaves behind, even in a session of its own (setsid), stays in reach, and every runner ends it
// when the runner ends. Only for a program whose every child is started by a runner or start_detached().
void adopt_orphans();

// Starts `program` detached, as a window opened by a click: never taken for a command's orphan.
bool start_detached(const QString& program, const QStringList& arguments);

// Text for a stream that can block for ever (a pipe nobody reads, a stopped terminal): a thread of its own
// writes it to `out`, so that no stop waits on a write. Until `stop` is set, writers wait as they would for
// the stream itself: while `capacity` bytes are held, and at a flush until all is written; from then on,
// nothing waits, and what does not fit is dropped.
class detached_writer {
  public:
    detached_writer(std::ostream& out, const std::atomic<bool>& stop, size_t capacity = 256 * 1024);
    // As finish(1 s).
    ~detached_writer();
    detached_writer(const detached_writer&) = delete;
    detached_writer& operator=(const detached_writer&) = delete;

    // For the streams of any number of threads: each write reaches `out` whole, and in order.
    std::streambuf& buffer();

    // Waits until everything handed over has been written, for up to `limit` (a tenth of a second once
    // `stop` is set); true if it was. Otherwise the writer is left to itself, to end with the process.
    bool finish(std::chrono::milliseconds limit);

    struct state;

  private:
    std::shared_ptr<state> state_;
    std::thread thread_;
};

// Runs the user's --exec commands through the system's shell (/bin/sh -c, or cmd.exe /c on Windows) for
// each session it is given, beside the watch: at most `at_once` at a time, the rest queued in order (up to
// `most_queued`). A session reaches a command only as data: its JSON line on stdin and
// session_environment(), never in the command's text. What the commands print, a little at a time, and one
// short line for each that fails, goes to `err`: the output as it is, the lines timed.
//
// On POSIX systems each command runs in a process group of its own, and it has ended only once every
// process in the group has: at `limit`, or when the runner ends, the group gets SIGTERM, then SIGKILL
// after `kill_grace` (`stop_grace` when the runner ends, so that a stop stays quick). On Linux, so do the
// processes the command started that left its group, as far as they can be traced to it then (a child in a
// session of its own that its shell waits for, say), and, after adopt_orphans(), every orphan of a command
// when the runner ends.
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
    // With a `profile` (a watch of several), its JSON line and JABTRACK_PROFILE name the profile.
    void run(const session_row& row, const char* change, const std::string& profile = {});

    // Says in one line how many commands were dropped since it last said so, if any: once a round.
    void say_dropped();

    // Returns once every queued and running command has ended, or soon after `stop` is set.
    void wait(const std::atomic<bool>& stop);

    static constexpr size_t most_queued = 1000;
    static constexpr size_t most_queued_input = 64 * 1024 * 1024;  // bytes of the queued commands' stdin
    static constexpr size_t most_held_output = 64 * 1024;          // of one command, at once
    static constexpr size_t longest_line = 200;                    // characters of a line, time and all
    static constexpr std::chrono::milliseconds kill_grace{2000};
    static constexpr std::chrono::milliseconds stop_grace{250};

  private:
    struct job {
        std::string command;
        std::shared_ptr<const std::string> input;  // one session's, shared by its commands
        std::string about;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    void work();
    void run_one(const job& j);
    void say(const std::string& line);
    void forward(const char* output, size_t size);

    std::vector<std::string> commands_;
    stderr_lines& err_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;  // guards the queue and the count of running commands
    std::condition_variable changed_;
    std::deque<job> queue_;
    size_t queued_input_ = 0;
    size_t dropped_ = 0;          // since say_dropped() last said so
    size_t dropped_at_stop_ = 0;  // by stop()
    std::chrono::steady_clock::time_point stopped_at_;
    size_t running_ = 0;
    std::atomic<bool> ending_{false};
    std::vector<std::unique_ptr<QThread>> workers_;
};

}  // namespace watch
