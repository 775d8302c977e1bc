#pragma once

#include "watch/matching.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class QThread;

namespace watch {

// The environment a command gets for one session: JABTRACK_CHANGE (`change`, "listed" or "new") and the
// session's members as plain text, each made printable; JABTRACK_DISTRICT_ID only for a district's session.
std::vector<std::pair<std::string, std::string>> session_environment(const session_row& row,
                                                                     const char* change);

// Runs the user's --exec commands through the system's shell (/bin/sh -c, or cmd.exe /c on Windows) for
// each session it is given, beside the watch: at most `at_once` at a time, the rest queued in order, each
// ended after `limit`. A session reaches a command only as data: its JSON line on stdin and
// session_environment(), never in the command's text. What the commands print, and one line for each that
// fails, goes to `err`.
class command_runner {
  public:
    command_runner(std::vector<std::string> commands, std::ostream& err,
                   std::chrono::milliseconds limit = std::chrono::seconds(60), size_t at_once = 4);
    // Runs nothing more: queued commands are dropped and running ones ended.
    ~command_runner();
    command_runner(const command_runner&) = delete;
    command_runner& operator=(const command_runner&) = delete;

    // Queues each command for this session; returns at once.
    void run(const session_row& row, const char* change);

    // Returns once every queued and running command has ended.
    void wait();

  private:
    struct job {
        std::string command, input, about;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    void work();
    void run_one(const job& j);
    void say(const std::string& line);
    void forward(const std::string& output);

    std::vector<std::string> commands_;
    std::ostream& err_;
    std::chrono::milliseconds limit_;
    std::mutex mutex_;  // guards the queue and the count of running commands
    std::condition_variable changed_;
    std::deque<job> queue_;
    size_t running_ = 0;
    std::atomic<bool> ending_{false};
    std::mutex err_mutex_;
    std::vector<std::unique_ptr<QThread>> workers_;
};

}  // namespace watch
