#include "watch/commands.hpp"

#include "watch/session_lines.hpp"
#include "watch/terminal_text.hpp"

#include <QElapsedTimer>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#ifndef Q_OS_WIN
#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace watch {
namespace {

// How often a running command's output is passed on, its time checked and the stop looked at.
constexpr std::chrono::milliseconds poll{50};
// How often a command whose shell has ended is looked at: what it left running may run for a minute, and
// looking costs a little each time. A stop wakes it at once.
constexpr std::chrono::milliseconds shell_ended_poll{500};
// How often a command being ended is looked at, in its grace time.
constexpr std::chrono::milliseconds ending_poll{20};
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

#ifdef Q_OS_LINUX
// Set by adopt_orphans(): this process is the one a command's orphans are handed to.
std::atomic<bool> adopting{false};
#endif

#ifndef Q_OS_WIN
// Held while a child is started and not yet known: what is looked for among this process's children then
// can't be one that Qt is about to wait for.
std::mutex starting;
#endif

#ifdef Q_OS_LINUX
// One process as /proc tells it.
struct process_entry {
    pid_t pid = 0, parent = 0, group = 0;
    char state = 0;
};

// The process whose /proc/PID/stat file `stat_path` is, or nothing once it is gone.
std::optional<process_entry> read_process(const char* stat_path) {
    char stat[512];
    const int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t size = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (size <= 0) return std::nullopt;
    stat[size] = '\0';
    // pid (name) state ppid pgrp ...; the name may hold anything, the fields after it are plain.
    const char* after_name = std::strrchr(stat, ')');
    process_entry entry;
    int pid = 0, parent = 0, group = 0;
    if (!after_name || std::sscanf(stat, "%d", &pid) != 1 ||
        std::sscanf(after_name + 1, " %c %d %d", &entry.state, &parent, &group) != 3)
        return std::nullopt;
    entry.pid = pid;
    entry.parent = parent;
    entry.group = group;
    return entry;
}

std::optional<process_entry> read_process(pid_t pid) {
    return read_process(("/proc/" + std::to_string(pid) + "/stat").c_str());
}

bool ended(char state) {
    return state == 'Z' || state == 'X';
}

// The processes for which `keep` is true, the first `enough` of them.
template <typename keep_fn>
std::vector<process_entry> processes(const keep_fn& keep, size_t enough = SIZE_MAX) {
    std::vector<process_entry> found;
    DIR* folder = ::opendir("/proc");
    if (!folder) return found;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        if (const auto process = read_process(path.c_str()); process && keep(*process)) {
            found.push_back(*process);
            if (found.size() >= enough) break;
        }
    }
    ::closedir(folder);
    return found;
}

// Takes the exit status of every ended process of the group that is this process's child: what a
// command's shell left, handed over as the shell ended. Only once Qt has taken the shell's own.
void reap_group(pid_t group) {
    int status = 0;
    while (::waitpid(-group, &status, WNOHANG) > 0) {
    }
}
#endif

#ifndef Q_OS_WIN
// Whether a process of the group still runs. kill(-group, 0) counts zombies too: an orphan that this
// process adopted is reaped first, and where nothing reaps orphans (some containers' first process), a
// command's ended children stay zombies, so then the states are read instead (on Linux).
bool group_runs(pid_t group) {
#ifdef Q_OS_LINUX
    if (adopting) reap_group(group);
#endif
    if (::kill(-group, 0) != 0) return false;
#ifdef Q_OS_LINUX
    if (adopting) return true;
    return !processes([group](const process_entry& p) { return p.group == group && !ended(p.state); }, 1)
                .empty();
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

#ifdef Q_OS_LINUX
// The processes started by start_detached(), the windows: adopted as orphans too, but never a command's.
constexpr size_t spared_slots = 16;
std::atomic<pid_t> spared[spared_slots];
std::atomic<size_t> next_spared{0};

std::atomic<pid_t>* spared_slot(pid_t pid) {
    for (std::atomic<pid_t>& slot : spared)
        if (slot == pid) return &slot;
    return nullptr;
}

bool is_running_shell(pid_t pid) {
    return std::any_of(std::begin(running_groups), std::end(running_groups),
                       [pid](const std::atomic<pid_t>& slot) { return slot == pid; });
}

// This process's children that neither Qt waits for (a running command's shell) nor are windows: what
// commands left behind. Their ended ones are reaped.
std::vector<pid_t> orphans() {
    std::lock_guard lock(starting);
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    for (const process_entry& child :
         processes([self](const process_entry& p) { return p.parent == self; })) {
        if (is_running_shell(child.pid)) continue;
        std::atomic<pid_t>* window = spared_slot(child.pid);
        int status = 0;
        if (ended(child.state)) {
            ::waitpid(child.pid, &status, WNOHANG);
            if (window) *window = 0;  // its number may come again, for anything
        } else if (!window) {
            found.push_back(child.pid);
        }
    }
    return found;
}

// Sends `signal_number` to each process, and to the group of each that leads one.
void signal_each(const std::vector<pid_t>& pids, int signal_number) {
    for (const pid_t pid : pids) {
        ::kill(pid, signal_number);
        if (const auto p = read_process(pid); p && p->group == pid) ::kill(-pid, signal_number);
    }
}

// Whether any of the processes runs; reaps those that ended as this process's children.
bool any_runs(const std::vector<pid_t>& pids) {
    bool runs = false;
    for (const pid_t pid : pids) {
        const auto p = read_process(pid);
        if (!p) continue;
        int status = 0;
        if (ended(p->state)) {
            if (p->parent == ::getpid()) ::waitpid(pid, &status, WNOHANG);
        } else {
            runs = true;
        }
    }
    return runs;
}

// The processes that descend from the command's shell or its group but have left the group: a child in a
// session of its own, say. Traced through their parents, so only while those run.
std::vector<pid_t> strays(pid_t group) {
    const std::vector<process_entry> all = processes([](const process_entry& p) { return !ended(p.state); });
    std::vector<pid_t> family{group}, found;
    for (const process_entry& p : all)
        if (p.group == group && p.pid != group) family.push_back(p.pid);
    for (size_t i = 0; i < family.size(); ++i)
        for (const process_entry& p : all)
            if (p.parent == family[i] && std::find(family.begin(), family.end(), p.pid) == family.end()) {
                family.push_back(p.pid);
                if (p.group != group) found.push_back(p.pid);
            }
    return found;
}
#endif

// A command as it runs: its shell, and (on POSIX systems) the process group the shell leads.
struct running_command {
    QProcess& process;
    qint64 group = 0;
    std::string chunk = std::string(output_chunk, '\0');

    bool shell_runs() const { return process.state() != QProcess::NotRunning; }

    bool runs() const {
#ifdef Q_OS_WIN
        return shell_runs();
#else
        return shell_runs() || (group > 0 && group_runs(pid_t(group)));
#endif
    }

    // While the shell runs: waits up to `step` for output or the end, and passes on what came, a chunk at
    // a time.
    template <typename forward_fn>
    void wait(std::chrono::milliseconds step, const forward_fn& forward) {
        // waitForReadyRead, not waitForFinished: the latter reads all that comes until it returns.
        if (shell_runs()) process.waitForReadyRead(int(step.count()));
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

    // SIGTERM to the whole group and to what left it, and SIGKILL to what is left of them after `grace`.
    template <typename forward_fn>
    void end(std::chrono::milliseconds grace, const forward_fn& forward) {
#ifdef Q_OS_WIN
        (void)grace;  // no SIGTERM to give a console program
#else
#ifdef Q_OS_LINUX
        const std::vector<pid_t> left = group > 0 ? strays(pid_t(group)) : std::vector<pid_t>{};
        signal_each(left, SIGTERM);
        const auto left_runs = [&left] { return any_runs(left); };
#else
        const auto left_runs = [] { return false; };
#endif
        if (group > 0) ::kill(-pid_t(group), SIGTERM);  // never 0: that would be the watcher's own group
        QElapsedTimer waited;
        waited.start();
        while ((runs() || left_runs()) && waited.elapsed() < grace.count()) {
            const auto step = std::min(ending_poll, grace);
            if (shell_runs())
                wait(step, forward);
            else
                std::this_thread::sleep_for(step);
        }
        if (runs() && group > 0) ::kill(-pid_t(group), SIGKILL);
#ifdef Q_OS_LINUX
        if (left_runs()) signal_each(left, SIGKILL);
#endif
#endif
        if (shell_runs()) process.kill();  // the shell, whatever its group did
        process.waitForFinished(1000);
        pass_on(forward);
#ifdef Q_OS_LINUX
        (void)left_runs();  // reaps what was adopted
#endif
    }
};

}  // namespace

void kill_running_commands() {
#ifndef Q_OS_WIN
    for (const std::atomic<pid_t>& slot : running_groups)
        if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
#endif
}

void adopt_orphans() {
#ifdef Q_OS_LINUX
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) adopting = true;
#endif
}

bool start_detached(const QString& program, const QStringList& arguments) {
#ifdef Q_OS_WIN
    return QProcess::startDetached(program, arguments);
#else
    std::unique_lock lock(starting);
    qint64 pid = 0;
    const bool started = QProcess::startDetached(program, arguments, QString(), &pid);
#ifdef Q_OS_LINUX
    if (started && pid > 0) spared[next_spared++ % spared_slots] = pid_t(pid);
    lock.unlock();
    // An adopted window that was closed is reaped here, or as a command ends.
    if (adopting) orphans();
#endif
    return started;
#endif
}

struct detached_writer::state : std::streambuf {
    std::ostream& out;
    const std::atomic<bool>& stop;
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::string held;
    size_t writing = 0;  // bytes being written, taken out of `held`
    bool closing = false;

    state(std::ostream& out, const std::atomic<bool>& stop, size_t capacity)
        : out(out), stop(stop), capacity(capacity) {}

    bool idle() const { return held.empty() && writing == 0; }

    std::streamsize xsputn(const char* text, std::streamsize size) override {
        std::unique_lock lock(mutex);
        // Beyond the capacity, a writer waits its turn, as it would for the stream itself; in short steps,
        // for a signal handler sets `stop` and can't wake a condition variable.
        while (!idle() && held.size() + writing + size_t(size) > capacity) {
            if (stop) return size;  // dropped: a stop waits for no reader
            changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        held.append(text, size_t(size));
        changed.notify_all();
        return size;
    }
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        xsputn(&one, 1);
        return c;
    }
    // A flush waits until what was handed over has been written, as with the stream itself: so that, say,
    // a terminal's status line is off it before stdout is written to. Never once the watch stops.
    int sync() override {
        std::unique_lock lock(mutex);
        while (!idle() && !stop) changed.wait_for(lock, std::chrono::milliseconds(20));
        return 0;
    }

    void write_all() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !held.empty() || closing; });
            if (held.empty()) return;  // closing, and everything written
            std::string text;
            text.swap(held);
            writing = text.size();
            lock.unlock();
            out.write(text.data(), std::streamsize(text.size()));
            out.flush();
            lock.lock();
            writing = 0;
            changed.notify_all();
        }
    }
};

detached_writer::detached_writer(std::ostream& out, const std::atomic<bool>& stop, size_t capacity)
    : state_(std::make_shared<state>(out, stop, capacity)) {
    thread_ = std::thread([state = state_] { state->write_all(); });
}

detached_writer::~detached_writer() {
    finish(std::chrono::seconds(1));
}

std::streambuf& detached_writer::buffer() {
    return *state_;
}

bool detached_writer::finish(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return state_->idle();
    auto until = std::chrono::steady_clock::now() + limit;
    bool stop_seen = false;
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
    while (!state_->idle()) {
        const auto now = std::chrono::steady_clock::now();
        if (state_->stop && !stop_seen) {
            stop_seen = true;
            until = std::min(until, now + std::chrono::milliseconds(100));
        }
        if (now >= until) {
            lock.unlock();
            thread_.detach();  // in a write that may never return
            return false;
        }
        state_->changed.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    lock.unlock();
    thread_.join();
    return true;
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

void command_runner::stop() {
    {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        dropped_at_stop_ = queue_.size();
        queue_.clear();
        ending_ = true;
    }
    changed_.notify_all();
    stopped_at_ = std::chrono::steady_clock::now();
#ifdef Q_OS_LINUX
    // What the commands left behind, handed to this process as their shells ended, ends with them; given
    // the same grace as they are, beside them.
    if (adopting) signal_each(orphans(), SIGTERM);
#endif
}

command_runner::~command_runner() {
    stop();
    for (const auto& worker : workers_) worker->wait();
#ifdef Q_OS_LINUX
    if (adopting) {
        // And what was handed over as the commands were ended.
        signal_each(orphans(), SIGTERM);
        while (!orphans().empty() && std::chrono::steady_clock::now() < stopped_at_ + stop_grace)
            std::this_thread::sleep_for(ending_poll);
        for (int pass = 0; pass < 3; ++pass) {
            const std::vector<pid_t> left = orphans();
            if (left.empty()) break;
            signal_each(left, SIGKILL);
            any_runs(left);
        }
    }
#endif
    if (dropped_at_stop_ > 0) say(commands_text(dropped_at_stop_) + " not run, as the watch stopped");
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
#ifdef Q_OS_LINUX
        if (adopting) orphans();  // reaps what commands left that has ended since
#endif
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
#ifndef Q_OS_WIN
    std::unique_lock start_lock(starting);
#endif
    process.start();
    if (!process.waitForStarted(-1)) {
        say(what + "could not start: " + process.errorString().toStdString());
        return;
    }
    running_command command{process, process.processId()};
#ifndef Q_OS_WIN
    const tracked_group tracked(pid_t(command.group));
    start_lock.unlock();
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
        if (command.shell_runs()) {
            command.wait(std::min(poll, std::chrono::milliseconds(left)), forward);
        } else {
            // Only what the shell started runs on: looked at now and then, and at once at a stop.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::min(shell_ended_poll, std::chrono::milliseconds(left)),
                              [this] { return ending_.load(); });
        }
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
    // At a stop, what a command still prints is not worth a wait for a stderr that may not be read.
    if (ending_) return;
    err_.pass_on(std::string_view(output, size));
}

}  // namespace watch
