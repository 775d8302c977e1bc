#pragma once

// A load of the test's own: one busy process per core for as long as the object lives, so that a promise of
// time ("a stop ends the watch within half a second") is tested on a machine whose every core is taken.
// Linux only, like the tests that use it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// What the README and the manual page promise of a stop: SIGINT, SIGTERM or SIGHUP ends the watch within
// half a second, whatever it is doing.
inline constexpr std::chrono::milliseconds promised_stop{500};

class busy_cores {
  public:
    // The loads of tests that run at once are taken in turn, through a lock of the machine's: two of them
    // together would be two busy processes a core, a machine busier than any promise is made for. (So one
    // test makes one at a time.)
    explicit busy_cores(unsigned count = std::max(1u, std::thread::hardware_concurrency())) {
        const std::string lock_path =
            (std::filesystem::temp_directory_path() / "jabtrack-busy-cores.lock").string();
        lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_ >= 0) ::flock(lock_, LOCK_EX);
        const pid_t parent = ::getpid();
        for (unsigned i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child == 0) spin(parent, group_);
            if (child < 0) break;
            // One group for all of them, the first's, so that one signal ends the load; set on both sides
            // of the fork, whichever runs first.
            if (group_ == 0) group_ = child;
            ::setpgid(child, group_);
            children_.push_back(child);
        }
    }
    ~busy_cores() {
        if (group_ != 0) ::kill(-group_, SIGKILL);
        for (const pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (lock_ >= 0) ::close(lock_);  // and with it the lock
    }
    busy_cores(const busy_cores&) = delete;
    busy_cores& operator=(const busy_cores&) = delete;

  private:
    // The child: only what is safe after a fork of a process with threads. It dies with the thread that made
    // it, so that a test killed at its time limit leaves no load behind.
    [[noreturn]] static void spin(pid_t parent, pid_t group) {
        ::setpgid(0, group);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile unsigned long turns = 0;
        for (;;) turns = turns + 1;
    }

    int lock_ = -1;
    pid_t group_ = 0;
    std::vector<pid_t> children_;
};

}  // namespace test_support
