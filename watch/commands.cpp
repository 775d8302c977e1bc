#include "watch/commands.hpp"

#include "watch/session_lines.hpp"
#include "watch/terminal_text.hpp"

#include <QElapsedTimer>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>

namespace watch {
namespace {

// How often a running command's output is passed on, and its time checked.
constexpr int poll_ms = 100;

std::string quoted(const std::string& command) {
    return "\"" + printable(command) + "\"";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> session_environment(const session_row& row,
                                                                     const char* change) {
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
    };
    if (row.where.district) environment.emplace_back("JABTRACK_DISTRICT_ID", row.where.id);
    for (auto& [name, value] : environment) value = printable(value);
    return environment;
}

command_runner::command_runner(std::vector<std::string> commands, std::ostream& err,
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
    if (dropped > 0)
        say(std::to_string(dropped) + (dropped == 1 ? " command" : " commands") +
            " not run, as the watch stopped");
}

void command_runner::run(const session_row& row, const char* change) {
    const std::string input = json_line(row, change) + '\n';
    const std::string about =
        printable(row.pincode) + ", " + printable(row.date) + ", " + printable(row.centre);
    const auto environment = session_environment(row, change);
    {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        for (const std::string& command : commands_)
            queue_.push_back(job{command, input, about, environment});
    }
    changed_.notify_all();
}

void command_runner::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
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
#endif
    process.start();
    if (!process.waitForStarted(-1)) {
        say("--exec " + quoted(j.command) + " for " + j.about +
            ": could not start: " + process.errorString().toStdString());
        return;
    }
    process.write(j.input.data(), qint64(j.input.size()));
    process.closeWriteChannel();

    QElapsedTimer timer;
    timer.start();
    bool ended = false;
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = limit_.count() - timer.elapsed();
        if (left <= 0 || ending_) {
            process.kill();
            process.waitForFinished(-1);
            ended = true;
            break;
        }
        process.waitForFinished(int(std::min<qint64>(left, poll_ms)));
        forward(process.readAll().toStdString());
    }
    forward(process.readAll().toStdString());

    const std::string what = "--exec " + quoted(j.command) + " for " + j.about + ": ";
    if (ended && !ending_)
        say(what + "ended at its limit of " +
            QLocale::c().toString(double(limit_.count()) / 1000).toStdString() + " s");
    else if (ended)
        say(what + "ended, as the watch stopped");
    else if (process.exitStatus() == QProcess::CrashExit)
        say(what + "ended by a signal (" + process.errorString().toStdString() + ")");
    else if (process.exitCode() != 0)
        say(what + "exited with status " + std::to_string(process.exitCode()));
}

void command_runner::say(const std::string& line) {
    std::lock_guard lock(err_mutex_);
    err_ << "jabtrack-watch: " << line << '\n' << std::flush;
}

void command_runner::forward(const std::string& output) {
    if (output.empty()) return;
    std::lock_guard lock(err_mutex_);
    err_ << output << std::flush;
}

}  // namespace watch
