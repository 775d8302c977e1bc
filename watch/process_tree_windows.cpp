// The commands' processes on Windows, kept small: a command is its cmd.exe, and ending it kills that
// process alone. Not done here (yet): what cmd.exe started is neither tracked nor ended with it (a job
// object would hold it), there is no SIGTERM to give a console program a grace time, and nothing adopts
// orphans. Compiled only on Windows, where the tests that hold the Linux promises do not run.
#include "watch/process_tree.hpp"

namespace watch {

void kill_running_commands() {}

void adopt_orphans() {}

bool start_detached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

void set_shell_command(QProcess& shell, const std::string& command) {
    shell.setProgram(QStringLiteral("cmd.exe"));
    // As typed: QProcess's own quoting of an argument is not what cmd.exe reads.
    shell.setNativeArguments(QStringLiteral("/c ") + QString::fromStdString(command));
}

command_processes::command_processes(QProcess& shell) : shell_(shell) {
    shell_.start();
    if (shell_.waitForStarted(-1)) group_ = shell_.processId();
}

command_processes::~command_processes() = default;

bool command_processes::runs() const {
    return shell_runs();
}

void command_processes::end(std::chrono::milliseconds grace,
                            const std::function<void(std::chrono::milliseconds step)>& wait_for_shell) {
    (void)grace;  // no SIGTERM to give a console program
    (void)wait_for_shell;
    if (shell_runs()) shell_.kill();
    shell_.waitForFinished(1000);
}

void reap_orphans() {}

void ask_orphans_to_end() {}

void end_orphans(std::chrono::steady_clock::time_point) {}

}  // namespace watch
