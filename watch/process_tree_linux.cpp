// The commands' processes on Linux: process groups, /proc for what left a group, and the subreaper for what
// a command leaves behind.
#include "watch/process_tree.hpp"

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace watch {
namespace {

// How often a command being ended is looked at, in its grace time.
constexpr std::chrono::milliseconds ending_poll{20};
// How long what SIGKILL ended is waited for to be gone: a process dies of it only once it is next
// scheduled, which on a busy machine takes a while.
constexpr std::chrono::milliseconds killed_wait{500};

// Set by adopt_orphans(): this process is the one a command's orphans are handed to.
std::atomic<bool> adopting{false};

// Held while a child is started and not yet known: what is looked for among this process's children then
// can't be one that Qt is about to wait for.
std::mutex starting;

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

// Whether a process of the group still runs. kill(-group, 0) counts zombies too: an orphan that this
// process adopted is reaped first, and where nothing reaps orphans (some containers' first process), a
// command's ended children stay zombies, so then the states are read instead.
bool group_runs(pid_t group) {
    if (adopting) reap_group(group);
    if (::kill(-group, 0) != 0) return false;
    if (adopting) return true;
    return !processes([group](const process_entry& p) { return p.group == group && !ended(p.state); }, 1)
                .empty();
}

// The process groups of the commands that run, where a signal handler can reach them: plain atomics, a slot
// each, free when zero. Past 64 at once, the rest go untracked.
constexpr size_t tracked_groups = 64;
std::atomic<pid_t> running_groups[tracked_groups];
static_assert(std::atomic<pid_t>::is_always_lock_free);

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

// What descends from this process, for a signal handler: read from /proc with plain system calls (no
// allocation, no stdio, no locks) into memory of its own. Past `most_linked` processes, the rest go unseen.
constexpr size_t most_linked = size_t(1) << 15;
struct process_link {
    pid_t pid, parent;
};
process_link links[most_linked];
// The descendants found, as an open-addressed set of process ids (0: free), twice as large as the links.
pid_t family[2 * most_linked];

bool in_family(pid_t pid) {
    for (size_t at = size_t(pid) % std::size(family);; at = (at + 1) % std::size(family)) {
        if (family[at] == pid) return true;
        if (family[at] == 0) return false;
    }
}

void add_to_family(pid_t pid) {
    size_t at = size_t(pid) % std::size(family);
    while (family[at] != 0 && family[at] != pid) at = (at + 1) % std::size(family);
    family[at] = pid;
}

// The parent of the process of /proc entry `name`, or 0 if it has ended (or is gone).
pid_t live_parent(int proc, const char* name) {
    char path[32];
    size_t length = 0;
    while (name[length] != '\0' && length + sizeof "/stat" < sizeof path) {
        path[length] = name[length];
        ++length;
    }
    for (const char c : "/stat") path[length++] = c;  // and its '\0'
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[512];
    const ssize_t size = ::read(fd, stat, sizeof stat);
    ::close(fd);
    if (size <= 0) return 0;
    // pid (name) state ppid ...: the name may hold anything, the fields after its last ')' are plain.
    const char* const end = stat + size;
    const char* at = end;
    while (at > stat && at[-1] != ')') --at;
    if (at == stat || end - at < 4 || at[0] != ' ' || at[2] != ' ' || ended(at[1])) return 0;
    pid_t parent = 0;
    for (at += 3; at < end && *at >= '0' && *at <= '9'; ++at) parent = parent * 10 + (*at - '0');
    return parent;
}

// Every process that is not a zombie, with its parent; returns how many.
size_t read_links() {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 0;
    size_t count = 0;
    alignas(dirent64) char entries[8192];
    for (ssize_t got; count < most_linked && (got = ::getdents64(proc, entries, sizeof entries)) > 0;)
        for (ssize_t at = 0; at < got && count < most_linked;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            pid_t pid = 0;
            const char* digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9'; ++digit) pid = pid * 10 + (*digit - '0');
            if (pid <= 0 || *digit != '\0') continue;
            if (const pid_t parent = live_parent(proc, entry->d_name); parent > 0)
                links[count++] = {pid, parent};
        }
    ::close(proc);
    return count;
}

// SIGKILL to every process that descends from this one, but the windows it started and theirs: what left a
// command's group, in a session of its own too, and what the commands left behind. Looked at again until
// none of them runs, for a tenth of a second at most; what a killed process leaves is handed to this one
// (adopt_orphans()), and so still descends from it.
void kill_descendants() {
    const pid_t self = ::getpid();
    constexpr timespec pause{0, 5'000'000};
    for (int pass = 0; pass < 20; ++pass) {
        const size_t count = read_links();
        std::fill(std::begin(family), std::end(family), pid_t(0));
        add_to_family(self);
        for (bool grew = true; grew;) {
            grew = false;
            for (size_t i = 0; i < count; ++i)
                if (!in_family(links[i].pid) && in_family(links[i].parent) && !spared_slot(links[i].pid)) {
                    add_to_family(links[i].pid);
                    grew = true;
                }
        }
        bool any = false;
        for (size_t i = 0; i < count; ++i)
            if (links[i].pid != self && in_family(links[i].pid)) {
                ::kill(links[i].pid, SIGKILL);
                any = true;
            }
        if (!any) return;
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

void kill_running_commands() {
    // One signal handler at a time: a third signal waits for the second's, for as long as that may take (on
    // the same thread, the second's waits for it, so never longer).
    static std::atomic<int> killing{0};
    if (killing.exchange(1) != 0) {
        constexpr timespec pause{0, 1'000'000};
        for (int waited = 0; killing.load() != 2 && waited < 200; ++waited) ::nanosleep(&pause, nullptr);
        return;
    }
    for (const std::atomic<pid_t>& slot : running_groups)
        if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
    kill_descendants();
    killing = 2;
}

void adopt_orphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) adopting = true;
}

bool start_detached(const QString& program, const QStringList& arguments) {
    std::unique_lock lock(starting);
    qint64 pid = 0;
    const bool started = QProcess::startDetached(program, arguments, QString(), &pid);
    if (started && pid > 0) spared[next_spared++ % spared_slots] = pid_t(pid);
    lock.unlock();
    // An adopted window that was closed is reaped here, or as a command ends.
    if (adopting) orphans();
    return started;
}

void set_shell_command(QProcess& shell, const std::string& command) {
    shell.setProgram(QStringLiteral("/bin/sh"));
    shell.setArguments({QStringLiteral("-c"), QString::fromStdString(command)});
    // A group of its own, so that ending the command ends what it started too.
    shell.setChildProcessModifier([] { ::setpgid(0, 0); });
}

command_processes::command_processes(QProcess& shell) : shell_(shell), slot_(tracked_groups) {
    std::lock_guard lock(starting);
    shell_.start();
    if (!shell_.waitForStarted(-1)) return;
    group_ = shell_.processId();
    for (size_t i = 0; i < tracked_groups && group_ > 0; ++i) {
        pid_t free = 0;
        if (running_groups[i].compare_exchange_strong(free, pid_t(group_))) {
            slot_ = i;
            break;
        }
    }
}

command_processes::~command_processes() {
    if (slot_ < tracked_groups) running_groups[slot_] = 0;
}

bool command_processes::runs() const {
    return shell_runs() || (group_ > 0 && group_runs(pid_t(group_)));
}

void command_processes::end(std::chrono::milliseconds grace,
                            const std::function<void(std::chrono::milliseconds step)>& wait_for_shell) {
    const std::vector<pid_t> left = group_ > 0 ? strays(pid_t(group_)) : std::vector<pid_t>{};
    // The group first: a shell that waits for what left it must not see that end and go on to its next
    // command before its own SIGTERM comes.
    if (group_ > 0) ::kill(-pid_t(group_), SIGTERM);  // never 0: that would be the watcher's own group
    signal_each(left, SIGTERM);
    QElapsedTimer waited;
    waited.start();
    while ((runs() || any_runs(left)) && waited.elapsed() < grace.count()) {
        const auto step = std::min(ending_poll, grace);
        if (shell_runs())
            wait_for_shell(step);
        else
            std::this_thread::sleep_for(step);
    }
    if (runs() && group_ > 0) ::kill(-pid_t(group_), SIGKILL);
    if (any_runs(left)) signal_each(left, SIGKILL);
    if (shell_runs()) shell_.kill();  // the shell, whatever its group did
    shell_.waitForFinished(1000);
    waited.restart();
    while ((runs() || any_runs(left)) && waited.elapsed() < killed_wait.count())
        std::this_thread::sleep_for(ending_poll);
    (void)any_runs(left);  // reaps what was adopted
}

void reap_orphans() {
    if (adopting) orphans();
}

void ask_orphans_to_end() {
    if (adopting) signal_each(orphans(), SIGTERM);
}

void end_orphans(std::chrono::steady_clock::time_point grace_end) {
    if (!adopting) return;
    // Each look is a walk through every process of the machine, and every profile's runner ends with one at
    // a stop: only what is left is looked for again.
    std::vector<pid_t> left = orphans();
    signal_each(left, SIGTERM);
    while (!left.empty() && std::chrono::steady_clock::now() < grace_end) {
        std::this_thread::sleep_for(ending_poll);
        left = orphans();
    }
    for (int pass = 0; pass < 3 && !left.empty(); ++pass) {
        signal_each(left, SIGKILL);
        any_runs(left);
        left = orphans();
    }
}

}  // namespace watch
