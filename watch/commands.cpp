#include "watch/commands.hpp"

#include "watch/session_lines.hpp"
#include "watch/terminal_text.hpp"

#include <QElapsedTimer>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#ifndef Q_OS_WIN
#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace watch {
namespace {

// How often a running command's output is passed on, its time checked and the stop looked at.
constexpr std::chrono::milliseconds poll{50};
// How much of a command's output is read into the watcher before it is passed on.
constexpr size_t output_chunk = 16 * 1024;
static_assert(output_chunk <= command_runner::most_held_output);
// Of a line about a command: the command's text, and the session's place, date and centre.
constexpr size_t shown_command = 60, shown_session = 60;

bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest start of UTF-8 text that takes at most `bytes` bytes and does not end inside a character.
std::string cut_to_bytes(std::string text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && continuation_byte(text[end])) --end;
    text.resize(end);
    return text;
}

// UTF-8 text of at most `most` characters: when it is longer, its start and "…".
std::string cut_to_characters(const std::string& text, size_t most) {
    size_t characters = 0, cut_at = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        if (continuation_byte(text[i])) continue;
        if (characters == most - 1) cut_at = i;
        if (++characters > most) return text.substr(0, cut_at) + "\u2026";
    }
    return text;
}

std::string quoted(const std::string& command) {
    return "\"" + cut_to_characters(printable(command), shown_command) + "\"";
}

std::string commands_text(size_t count) {
    return std::to_string(count) + (count == 1 ? " command" : " commands");
}

#ifndef Q_OS_WIN
// Whether a process of the group still runs. kill(-group, 0) counts zombies too, and where nothing reaps
// orphans (some containers' first process), a command's ended children stay zombies: on Linux the states
// are read instead.
bool group_runs(pid_t group) {
    if (::kill(-group, 0) != 0) return false;
#ifdef Q_OS_LINUX
    DIR* processes = ::opendir("/proc");
    if (!processes) return true;
    bool runs = false;
    while (const dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char stat[512];
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t size = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (size <= 0) continue;
        stat[size] = '\0';
        // pid (name) state ppid pgrp ...; the name may hold anything, the fields after it are plain.
        const char* after_name = std::strrchr(stat, ')');
        char state = 0;
        int parent = 0, process_group = 0;
        if (after_name && std::sscanf(after_name + 1, " %c %d %d", &state, &parent, &process_group) == 3 &&
            process_group == group && state != 'Z' && state != 'X') {
            runs = true;
            break;
        }
    }
    ::closedir(processes);
    return runs;
#else
    return true;
#endif
}
#endif

#ifndef Q_OS_WIN
// The process groups of the commands that run, where a signal handler can reach them: plain atomics, a slot
// each, free when zero.
constexpr size_t tracked_groups = 64;
std::atomic<pid_t> running_groups[tracked_groups];
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Keeps a group in a slot while the command runs (past 64 at once, the rest go untracked).
class tracked_group {
  public:
    explicit tracked_group(pid_t group) {
        for (size_t i = 0; i < tracked_groups && group > 0; ++i) {
            pid_t free = 0;
            if (running_groups[i].compare_exchange_strong(free, group)) {
                slot_ = i;
                break;
            }
        }
    }
    ~tracked_group() {
        if (slot_ < tracked_groups) running_groups[slot_] = 0;
    }
    tracked_group(const tracked_group&) = delete;
    tracked_group& operator=(const tracked_group&) = delete;

  private:
    size_t slot_ = tracked_groups;
};
#endif

// A command as it runs: its shell, and (on POSIX systems) the process group the shell leads.
struct running_command {
    QProcess& process;
    qint64 group = 0;
    std::string chunk = std::string(output_chunk, '\0');

    bool runs() const {
#ifdef Q_OS_WIN
        return process.state() != QProcess::NotRunning;
#else
        return process.state() != QProcess::NotRunning || (group > 0 && group_runs(pid_t(group)));
#endif
    }

    // Waits up to `step` for output or the end, and passes on what came, a chunk at a time.
    template <typename forward_fn>
    void wait(std::chrono::milliseconds step, const forward_fn& forward) {
        // waitForReadyRead, not waitForFinished: the latter reads all that comes until it returns.
        if (process.state() != QProcess::NotRunning)
            process.waitForReadyRead(int(step.count()));
        else
            std::this_thread::sleep_for(step);  // the shell has ended; what it started has not
        pass_on(forward);
    }

    template <typename forward_fn>
    void pass_on(const forward_fn& forward) {
        while (process.bytesAvailable() > 0) {
            const qint64 size = process.read(chunk.data(), qint64(chunk.size()));
            if (size <= 0) break;
            forward(chunk.data(), size_t(size));
        }
    }

    // SIGTERM to the whole group, and SIGKILL to what is left of it after `grace`.
    template <typename forward_fn>
    void end(std::chrono::milliseconds grace, const forward_fn& forward) {
#ifdef Q_OS_WIN
        (void)grace;  // no SIGTERM to give a console program
#else
        if (group > 0) ::kill(-pid_t(group), SIGTERM);  // never 0: that would be the watcher's own group
        QElapsedTimer waited;
        waited.start();
        while (runs() && waited.elapsed() < grace.count())
            wait(std::min(std::chrono::milliseconds(10), grace), forward);
        if (runs() && group > 0) ::kill(-pid_t(group), SIGKILL);
#endif
        if (process.state() != QProcess::NotRunning) process.kill();  // the shell, whatever its group did
        process.waitForFinished(1000);
        pass_on(forward);
    }
};

}  // namespace

void kill_running_commands() {
#ifndef Q_OS_WIN
    for (const std::atomic<pid_t>& slot : running_groups)
        if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
#endif
}

std::vector<std::pair<std::string, std::string>> session_environment(const session_row& row,
                                                                     const char* change,
                                                                     const std::string& profile) {
    std::vector<std::pair<std::string, std::string>> environment{
        {"JABTRACK_CHANGE", change},
        {"JABTRACK_PINCODE", row.pincode},
        {"JABTRACK_DATE", row.date},
        {"JABTRACK_CENTRE", row.centre},
        {"JABTRACK_MIN_AGE", row.min_age_text},
        {"JABTRACK_VACCINE", row.vaccine},
        {"JABTRACK_DOSE1", row.dose1_text},
        {"JABTRACK_DOSE2", row.dose2_text},
        {"JABTRACK_TOTAL", row.total},
        {"JABTRACK_SESSION_ID", row.session_id},
        {"JABTRACK_FEE_TYPE", row.fee_type},
    };
    if (row.where.district) environment.emplace_back("JABTRACK_DISTRICT_ID", row.where.id);
    if (!profile.empty()) environment.emplace_back("JABTRACK_PROFILE", profile);
    // The system refuses to start a program with a value past 128 KiB, and all of them past a few MiB:
    // a long centre name must not cost the alert. Stdin still has the whole session.
    for (auto& [name, value] : environment) value = cut_to_bytes(printable(value), longest_value);
    return environment;
}

command_runner::command_runner(std::vector<std::string> commands, stderr_lines& err,
                               std::chrono::milliseconds limit, size_t at_once)
    : commands_(std::move(commands)), err_(err), limit_(limit) {
    // QThreads rather than std::threads: QProcess watches its pipes with socket notifiers, which want a
    // thread of Qt's own; each worker waits on its process with the blocking calls, without an event loop.
    for (size_t i = 0; i < at_once; ++i) {
        workers_.emplace_back(QThread::create([this] { work(); }));
        workers_.back()->start();
    }
}

command_runner::~command_runner() {
    size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        dropped = queue_.size();
        queue_.clear();
        ending_ = true;
    }
    changed_.notify_all();
    for (const auto& worker : workers_) worker->wait();
    if (dropped > 0) say(commands_text(dropped) + " not run, as the watch stopped");
}

void command_runner::run(const session_row& row, const char* change, const std::string& profile) {
    const auto input = std::make_shared<const std::string>(json_line(row, change, profile) + '\n');
    const std::string about = cut_to_characters(
        printable(row.pincode) + ", " + printable(row.date) + ", " + printable(row.centre), shown_session);
    const auto environment = session_environment(row, change, profile);
    {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        for (const std::string& command : commands_) {
            if (queue_.size() >= most_queued || queued_input_ + input->size() > most_queued_input) {
                ++dropped_;
                continue;
            }
            queue_.push_back(job{command, input, about, environment});
            queued_input_ += input->size();
        }
    }
    changed_.notify_all();
}

void command_runner::say_dropped() {
    size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        std::swap(dropped, dropped_);
    }
    if (dropped > 0) say(commands_text(dropped) + " not run: the queue was full");
}

void command_runner::wait(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    // In short steps: a signal handler sets `stop` and can't wake a condition variable.
    while (!stop && !(queue_.empty() && running_ == 0)) changed_.wait_for(lock, poll);
}

void command_runner::work() {
    for (;;) {
        job next;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (queue_.empty()) return;  // ending
            next = std::move(queue_.front());
            queue_.pop_front();
            queued_input_ -= next.input->size();
            ++running_;
        }
        run_one(next);
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        changed_.notify_all();
    }
}

void command_runner::run_one(const job& j) {
    QProcess process;
    // Both of the command's outputs go to our stderr: our stdout holds only our own lines.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // None of the session's names may come from the watcher's own environment: a pincode's session has
    // no district, whatever the watcher was started with.
    for (const char* name : session_variables) environment.remove(QLatin1String(name));
    for (const auto& [name, value] : j.environment)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    process.setProcessEnvironment(environment);
#ifdef Q_OS_WIN
    process.setProgram(QStringLiteral("cmd.exe"));
    // As typed: QProcess's own quoting of an argument is not what cmd.exe reads.
    process.setNativeArguments(QStringLiteral("/c ") + QString::fromStdString(j.command));
#else
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), QString::fromStdString(j.command)});
    // A group of its own, so that ending the command ends what it started too.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    const std::string what = "--exec " + quoted(j.command) + " for " + j.about + ": ";
    process.start();
    if (!process.waitForStarted(-1)) {
        say(what + "could not start: " + process.errorString().toStdString());
        return;
    }
    running_command command{process, process.processId()};
#ifndef Q_OS_WIN
    const tracked_group tracked(pid_t(command.group));
#endif
    process.write(j.input->data(), qint64(j.input->size()));
    process.closeWriteChannel();

    const auto forward = [this](const char* output, size_t size) { this->forward(output, size); };
    QElapsedTimer timer;
    timer.start();
    enum class outcome { ended, at_limit, stopped } how = outcome::ended;
    while (command.runs()) {
        const qint64 left = limit_.count() - timer.elapsed();
        if (left <= 0 || ending_) {
            how = ending_ ? outcome::stopped : outcome::at_limit;
            command.end(how == outcome::stopped ? stop_grace : kill_grace, forward);
            break;
        }
        command.wait(std::min(poll, std::chrono::milliseconds(left)), forward);
    }
    command.pass_on(forward);

    if (how == outcome::at_limit)
        say(what + "ended at its limit of " +
            QLocale::c().toString(double(limit_.count()) / 1000).toStdString() + " s");
    else if (how == outcome::stopped)
        say(what + "ended, as the watch stopped");
    else if (process.exitStatus() == QProcess::CrashExit)
        say(what + "ended by a signal (" + process.errorString().toStdString() + ")");
    else if (process.exitCode() != 0)
        say(what + "exited with status " + std::to_string(process.exitCode()));
}

void command_runner::say(const std::string& line) {
    err_.say(cut_to_characters(line, longest_line - said_prefix_characters));
}

void command_runner::forward(const char* output, size_t size) {
    err_.pass_on(std::string_view(output, size));
}

}  // namespace watch
