#pragma once

// The processes of the user's commands, kept in reach until every one has ended: each command's process
// group, what left its group, and what it left behind. One interface; the platform's file holds the
// workings (process_tree_linux.cpp, process_tree_windows.cpp).

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace watch {

// Sends SIGKILL to the process group of every command still running, of every runner, and then (on Linux) to
// every other process that descends from this one but the windows start_detached() started: what left a
// group and what the commands left behind. For a watcher that must end at once; safe to call in a signal
// handler, and takes a tenth of a second at most. Nothing on Windows.
void kill_running_commands();

// Makes this process the one that a command's orphans are handed to (on Linux; nothing elsewhere): what a
// command leaves behind, even in a session of its own (setsid), stays in reach, and every runner ends it
// when the runner ends. Only for a program whose every child is started by a runner or start_detached().
void adopt_orphans();

// Starts `program` detached, as a window opened by a click: never taken for a command's orphan.
bool start_detached(const QString& program, const QStringList& arguments);

// Sets `shell` to run `command` through the system's shell: /bin/sh -c, in a process group of its own,
// or cmd.exe /c with the command as typed on Windows.
void set_shell_command(QProcess& shell, const std::string& command);

// One command's processes while it runs: its shell, and (on Linux) the process group the shell leads,
// reachable by kill_running_commands() until this ends. It has ended only once every process of the group
// has.
class command_processes {
  public:
    // Starts `shell`, set by set_shell_command(), and waits until it has started; started() says whether
    // it did, `shell.errorString()` why not.
    explicit command_processes(QProcess& shell);
    ~command_processes();
    command_processes(const command_processes&) = delete;
    command_processes& operator=(const command_processes&) = delete;

    bool started() const { return group_ > 0; }
    bool shell_runs() const { return shell_.state() != QProcess::NotRunning; }
    // Whether the shell or any process of its group still runs.
    bool runs() const;

    // Ends every one of them, whole: SIGTERM to the group, then to what left it (on Linux, as far as it
    // can be traced to the command then), SIGKILL to what is left of them after `grace`, and the shell
    // killed last; returns once they are gone, or half a second after the SIGKILL. While they are given
    // their grace, `wait_for_shell(step)` waits up to `step` on the shell, passing on what it prints. On
    // Windows the shell is killed at once.
    void end(std::chrono::milliseconds grace,
             const std::function<void(std::chrono::milliseconds step)>& wait_for_shell);

  private:
    QProcess& shell_;
    qint64 group_ = 0;                  // the shell's process id, which leads its group; 0 unless it started
    [[maybe_unused]] size_t slot_ = 0;  // where kill_running_commands() finds the group; none on Windows
};

// What the commands left behind once adopt_orphans() made them this process's (on Linux; nothing
// elsewhere). Reaps those that ended: after each command, and as windows close.
void reap_orphans();
// Asks them to end (SIGTERM), beside the commands being ended at a stop.
void ask_orphans_to_end();
// Gives them until `grace_end` to end, then SIGKILL to what is left: when the runner ends.
void end_orphans(std::chrono::steady_clock::time_point grace_end);

}  // namespace watch
