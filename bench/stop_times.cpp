// stop_times WATCH_BINARY
//
// How long `jabtrack-watch --once` takes to end after SIGTERM while its commands run, each of them deaf to
// SIGTERM (so that it lasts the whole grace a stop gives, then SIGKILL): for one profile, and for four whose
// graces run side by side rather than in turn. On an idle machine, and beside one busy process per core
// (the load the stop tests run beside). The README promises half a second. Prints Markdown. Linux only, like
// the rest of bench/.
#include "search/sessions_request.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/local_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

// One opening on the day the runs ask for, so that every profile's command runs at once.
constexpr const char* open_session =
    R"({"sessions":[{"session_id":"s1","center_id":7,"name":"C","pincode":110001,"date":"18-12-2026",)"
    R"("min_age_limit":45,"vaccine":"COVAXIN","available_capacity":5,"available_capacity_dose1":3,)"
    R"("available_capacity_dose2":2}]})";

size_t files_starting(const std::string& folder, const std::string& prefix) {
    size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) ++found;
    return found;
}

// One stop of the watcher with `profiles` profiles, each with a command deaf to SIGTERM: the time from the
// signal to its end, or none when it did not start its commands.
std::optional<double> one_stop(const std::string& watcher, const test_support::local_service& service,
                               int profiles) {
    const test_support::temp_dir scratch;
    for (const char* folder : {"config/jabtrack", "runtime", "cache", "state", "started"})
        std::filesystem::create_directories(scratch.path(folder));
    std::filesystem::permissions(scratch.path("runtime"), std::filesystem::perms::owner_all);
    std::string ini;
    for (int p = 0; p < profiles; ++p)
        ini += "[watch.p" + std::to_string(p) + "]\npincodes=110001\nexec=\"touch '" +
               scratch.path("started/p") + std::to_string(p) + "'; trap '' TERM; sleep 60\"\n";
    scratch.write("config/jabtrack/jabtrack.ini", ini);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& set :
         {"JABTRACK_SESSIONS_HOST=" + service.server.host(), "JABTRACK_CA_BUNDLE=" + service.ca_file,
          std::string("JABTRACK_HISTORY=off"), "XDG_CONFIG_HOME=" + scratch.path("config"),
          "XDG_RUNTIME_DIR=" + scratch.path("runtime"), "XDG_CACHE_HOME=" + scratch.path("cache"),
          "XDG_STATE_HOME=" + scratch.path("state")})
        env.push_back(set);
    std::vector<std::string> args{watcher, "--once", "--no-notify", "--quiet", "--date", "18-12-2026"};
    std::vector<char*> env_pointers, arg_pointers;
    for (auto& e : env) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    for (auto& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, watcher.c_str(), &quiet, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return std::nullopt;

    const auto until = steady::now() + std::chrono::seconds(20);
    while (files_starting(scratch.path("started"), "p") < size_t(profiles) && steady::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool started = files_starting(scratch.path("started"), "p") == size_t(profiles);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the commands are in their sleeps
    const auto signalled = steady::now();
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    if (!started) return std::nullopt;
    return std::chrono::duration<double, std::milli>(steady::now() - signalled).count();
}

struct figures {
    double median = 0, slowest = 0;
};

figures stops(const std::string& watcher, const test_support::local_service& service, int profiles,
              int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i)
        if (const auto took = one_stop(watcher, service, profiles)) ms.push_back(*took);
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stop_times WATCH_BINARY\n");
        return 2;
    }
    const std::string watcher = argv[1];
    net::init_http();
    test_support::local_service service;
    service.server.routes().Get(search::sessions_path,
                                [](const httplib::Request&, httplib::Response& response) {
                                    response.set_content(open_session, "application/json");
                                });
    service.server.start();
    const int runs = 7;
    std::printf(
        "| SIGTERM to the end of `--once`, its commands deaf to SIGTERM | idle: median | slowest | "
        "every core busy: median | slowest |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const int profiles : {1, 4}) {
        const figures idle = stops(watcher, service, profiles, runs);
        figures busy;
        {
            const test_support::busy_cores load;
            busy = stops(watcher, service, profiles, runs);
        }
        std::printf("| %d %s, a command each | %.0f ms | %.0f ms | %.0f ms | %.0f ms |\n", profiles,
                    profiles == 1 ? "profile" : "profiles", idle.median, idle.slowest, busy.median,
                    busy.slowest);
    }
    std::printf(
        "\nA stop gives the commands of every profile together 150 ms after SIGTERM before SIGKILL; one "
        "grace after another would take 600 ms for four. Median and slowest of %d runs.\n",
        runs);
    return 0;
}
