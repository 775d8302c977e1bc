#include "watch/command_queue.hpp"

#include "watch/process_tree.hpp"
#include "watch/session_lines.hpp"
#include "watch/terminal_text.hpp"

#include <QElapsedTimer>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <functional>

namespace watch {
namespace {

// How often a running command's output is passed on, its time checked and the stop looked at.
constexpr std::chrono::milliseconds poll{50};
// How often --once, waiting for its commands, looks at the stop: a small part of the half second a stop may
// take, on a loaded machine too.
constexpr std::chrono::milliseconds stop_poll{10};
// How often a command whose shell has ended is looked at: what it left running may run for a minute, and
// looking costs a little each time. A stop wakes it at once.
constexpr std::chrono::milliseconds shell_ended_poll{500};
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

// Passes on what a command's shell prints, a chunk at a time.
struct shell_output {
    QProcess& shell;
    std::function<void(const char* output, size_t size)> forward;
    std::string chunk = std::string(output_chunk, '\0');

    // While the shell runs: waits up to `step` for output or the end, and passes on what came.
    void wait(std::chrono::milliseconds step) {
        // waitForReadyRead, not waitForFinished: the latter reads all that comes until it returns.
        if (shell.state() != QProcess::NotRunning) shell.waitForReadyRead(int(step.count()));
        pass_on();
    }

    void pass_on() {
        while (shell.bytesAvailable() > 0) {
            const qint64 size = shell.read(chunk.data(), qint64(chunk.size()));
            if (size <= 0) break;
            forward(chunk.data(), size_t(size));
        }
    }
};

}  // namespace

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
        cut_running_ = running_;
        taken_at_stop_ = taken_jobs_;
        // Before ending_, which the workers read without the lock: every command's grace runs from here, not
        // from when its worker next looks, so that a stop takes no longer than the grace and a look.
        stopped_at_ = std::chrono::steady_clock::now();
        ending_ = true;
    }
    changed_.notify_all();
    // What the commands left behind, handed to this process as their shells ended, ends with them; given
    // the same grace as they are, beside them.
    ask_orphans_to_end();
}

command_runner::~command_runner() {
    stop();
    for (const auto& worker : workers_) worker->wait();
    // And what was handed over as the commands were ended.
    end_orphans(stopped_at_ + stop_grace);
    if (dropped_at_stop_ > 0) say(commands_text(dropped_at_stop_) + " not run, as the watch stopped");
}

bool command_runner::run(const session_row& row, const char* change, const std::string& profile,
                         const std::string& time) {
    const auto input = std::make_shared<const std::string>(json_line(row, change, profile, time) + '\n');
    const std::string about = cut_to_characters(
        printable(row.pincode) + ", " + printable(row.date) + ", " + printable(row.centre), shown_session);
    const auto environment = session_environment(row, change, profile);
    bool all = true;
    {
        std::lock_guard lock(mutex_);
        if (ending_) return commands_.empty();
        for (const std::string& command : commands_) {
            if (queue_.size() >= most_queued || queued_input_ + input->size() > most_queued_input) {
                ++dropped_;
                all = false;
                continue;
            }
            queue_.push_back(job{++queued_jobs_, command, input, about, environment});
            queued_input_ += input->size();
        }
    }
    changed_.notify_all();
    return all;
}

void command_runner::say_dropped() {
    size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        std::swap(dropped, dropped_);
    }
    if (dropped > 0) say(commands_text(dropped) + " not run: the queue was full");
}

bool command_runner::ended(std::uint64_t from, std::uint64_t to) const {
    std::lock_guard lock(mutex_);
    const auto between = [&](std::uint64_t n) { return n > from && n <= to; };
    return taken_jobs_ >= to && std::none_of(running_.begin(), running_.end(), between) && !cut(from, to);
}

bool command_runner::cut_between(std::uint64_t from, std::uint64_t to) const {
    std::lock_guard lock(mutex_);
    return cut(from, to);
}

bool command_runner::cut(std::uint64_t from, std::uint64_t to) const {
    if (!ending_ || to <= from) return false;
    // Nothing is queued once the runner ends: what was queued past those taken was dropped.
    return to > taken_at_stop_ || std::any_of(cut_running_.begin(), cut_running_.end(),
                                              [&](std::uint64_t n) { return n > from && n <= to; });
}

void command_runner::wait(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    // In short steps: a signal handler sets `stop` and can't wake a condition variable.
    while (!stop && !(queue_.empty() && running_.empty())) changed_.wait_for(lock, stop_poll);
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
            running_.push_back(next.number);
            ++taken_jobs_;
        }
        run_one(next);
        reap_orphans();  // what commands left that has ended since
        {
            std::lock_guard lock(mutex_);
            std::erase(running_, next.number);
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
    set_shell_command(process, j.command);
    const std::string what = "--exec " + quoted(j.command) + " for " + j.about + ": ";
    command_processes command(process);
    if (!command.started()) {
        say(what + "could not start: " + process.errorString().toStdString());
        return;
    }
    process.write(j.input->data(), qint64(j.input->size()));
    process.closeWriteChannel();

    shell_output output{process, [this](const char* text, size_t size) { this->forward(text, size); }};
    QElapsedTimer timer;
    timer.start();
    enum class outcome { ended, at_limit, stopped } how = outcome::ended;
    while (command.runs()) {
        const qint64 left = limit_.count() - timer.elapsed();
        if (left <= 0 || ending_) {
            how = ending_ ? outcome::stopped : outcome::at_limit;
            const auto grace_left = std::chrono::duration_cast<std::chrono::milliseconds>(
                stopped_at_ + stop_grace - std::chrono::steady_clock::now());
            command.end(
                how == outcome::stopped ? std::max(grace_left, std::chrono::milliseconds(0)) : kill_grace,
                [&output](std::chrono::milliseconds step) { output.wait(step); });
            break;
        }
        if (command.shell_runs()) {
            output.wait(std::min(poll, std::chrono::milliseconds(left)));
        } else {
            // Only what the shell started runs on: looked at now and then, and at once at a stop.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::min(shell_ended_poll, std::chrono::milliseconds(left)),
                              [this] { return ending_.load(); });
        }
    }
    output.pass_on();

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
