// answer_shapes NOW_SOURCE NOW_BUILD [BEFORE_SOURCE BEFORE_BUILD]
//
// Peak resident memory and time of one search in the window and of one round of the watcher, for answers of
// hostile shapes up to the largest the programs accept (64 MiB): bare zeros, empty objects, objects with one
// unknown member, and the smallest sessions the listing takes (as a day's list of sessions with no doses and
// of sessions that all match, and as a calendar of sessions that all match). Each program is run as its own
// process against a local HTTPS server of this bench's, once from each build given: the window through
// bench/memory_bench's `one` mode (from the click to the columns or the box), the watcher as `jabtrack-watch
// --once` (the whole process). Each run is held to 4 GiB of address space, so that a build that stores every
// element can't take the machine's memory; one that runs out of it there is shown so. Prints Markdown. Linux
// only, like the rest of bench/.
#include "tests/support/certificates.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr rlim_t address_space_limit = rlim_t(4) << 30;

// The smallest sessions the listing takes, on the day the runs ask for; a calendar's takes its name and
// pincode from its centre.
constexpr const char* smallest_session =
    R"({"min_age_limit":0,"name":"","pincode":0,"vaccine":"","available_capacity":0,)"
    R"("available_capacity_dose1":0,"available_capacity_dose2":0,"date":"18-12-2026"})";
constexpr const char* matching_session =
    R"({"min_age_limit":0,"name":"","pincode":0,"vaccine":"","available_capacity":1,)"
    R"("available_capacity_dose1":1,"available_capacity_dose2":0,"date":"18-12-2026"})";
constexpr const char* matching_calendar_session =
    R"({"min_age_limit":0,"vaccine":"","available_capacity":1,"available_capacity_dose1":1,)"
    R"("available_capacity_dose2":0,"date":"18-12-2026"})";

struct shape {
    const char* what;
    std::string element;
    size_t size;
    bool calendar = false;  // the watcher only
    size_t count = 0;       // elements, when not as many as the size holds
};

// A matching session whose centre's name is a kibibyte: 32,000 of them are about the most text a round of
// the watcher keeps.
std::string long_named_session() {
    return R"({"min_age_limit":0,"name":")" + std::string(1000, 'N') +
           R"(","pincode":0,"vaccine":"","available_capacity":1,)"
           R"("available_capacity_dose1":1,"available_capacity_dose2":0,"date":"18-12-2026"})";
}

const std::vector<shape>& shapes() {
    static const std::vector<shape> all{
        {"zeros (`0,`)", "0", 8 * MiB},
        {"empty objects (`{},`)", "{}", 8 * MiB},
        {"zeros (`0,`)", "0", 64 * MiB},
        {"empty objects (`{},`)", "{}", 64 * MiB},
        {"objects with one unknown member (`{\"a\":0},`)", R"({"a":0})", 64 * MiB},
        {"the smallest complete sessions", smallest_session, 64 * MiB},
        {"the smallest complete sessions, each matching", matching_session, 64 * MiB},
        {"a calendar of the smallest complete sessions, each matching", matching_calendar_session, 64 * MiB,
         true},
        {"the most sessions a round of the watcher keeps (100,000 of the smallest, each matching)",
         matching_session, 64 * MiB, false, 100'000},
        {"the most text a round of the watcher keeps (32,000 sessions, names of 1,000 characters)",
         long_named_session(), 64 * MiB, false, 32'000},
    };
    return all;
}

// Six digits naming a shape: 8100 and its place in the list.
std::string pincode_of(size_t index) {
    return "8100" + std::string(index < 10 ? "0" : "") + std::to_string(index);
}

// The answer of a shape, just under its size.
std::string body_of(const shape& s) {
    const std::string head =
        s.calendar ? R"({"centers":[{"name":"A","pincode":110001,"sessions":[)" : R"({"sessions":[)";
    const std::string tail = s.calendar ? "]}]}" : "]}";
    const std::string element = s.element;
    std::string body = head + element;
    body.reserve(s.size);
    for (size_t n = 1;
         s.count ? n < s.count : body.size() + element.size() + 1 + tail.size() <= s.size - 1024; ++n)
        body += "," + element;
    return body + tail;
}

// One shape's answer at a time, made when first asked for.
class answers {
  public:
    const std::string& body(size_t index) {
        std::lock_guard lock(mutex_);
        if (index != made_) {
            body_ = body_of(shapes().at(index));
            made_ = index;
        }
        return body_;
    }

  private:
    std::mutex mutex_;
    size_t made_ = size_t(-1);
    std::string body_;
};

struct run_figures {
    double seconds = 0;
    long peak_kib = 0;
    std::string out, err;
    bool stopped = false;  // by the address-space limit, or a signal
};

// Runs a program in `folder` with `environment` added, and waits for it: its time, peak, stdout and stderr.
// With `stop_after`, it gets SIGINT once that long has passed.
run_figures run(const std::string& folder, const std::vector<std::string>& argv,
                const std::vector<std::string>& environment, const std::string& scratch,
                std::chrono::seconds stop_after = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> env_pointers, arg_pointers;
    for (auto& e : env) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    const std::string out_file = scratch + "/out.txt", err_file = scratch + "/err.txt";

    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {  // only what is safe between fork and exec in a process with threads
        const rlimit limit{address_space_limit, address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0 || chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(126);
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
    close(out);
    close(err);
    int status = 0;
    rusage usage{};
    if (stop_after.count() > 0) {
        while (std::chrono::steady_clock::now() - start < stop_after &&
               wait4(child, &status, WNOHANG, &usage) == 0)
            usleep(50'000);
        kill(child, SIGINT);
    }
    wait4(child, &status, 0, &usage);
    run_figures figures;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peak_kib = usage.ru_maxrss;
    const auto read = [](const std::string& file) {
        std::ifstream written(file);
        std::ostringstream text;
        text << written.rdbuf();
        return text.str();
    };
    figures.out = read(out_file);
    figures.err = read(err_file);
    figures.stopped = WIFSIGNALED(status) || figures.err.find("bad_alloc") != std::string::npos ||
                      rlim_t(figures.peak_kib) * 1024 > address_space_limit * 3 / 4;
    return figures;
}

std::map<std::string, std::string> key_values(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

struct build {
    std::string source, folder;
};

std::string cell(const run_figures& f, std::optional<double> seconds = std::nullopt) {
    char text[96];
    if (f.stopped)
        std::snprintf(text, sizeof text, "out of memory within 4 GiB, after %.1f s", f.seconds);
    else
        std::snprintf(text, sizeof text, "%.2f s, %.0f MiB", seconds.value_or(f.seconds),
                      f.peak_kib / 1024.0);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: answer_shapes NOW_SOURCE NOW_BUILD [BEFORE_SOURCE BEFORE_BUILD]\n");
        return 2;
    }
    std::vector<std::pair<std::string, build>> builds{{"now", {argv[1], argv[2]}}};
    if (argc == 5) builds.insert(builds.begin(), {"before", {argv[3], argv[4]}});

    test_support::temp_dir scratch;
    test_support::test_authority authority;
    test_support::https_server server(authority.issue());
    authority.write_certificate(scratch.path("ca.pem"));
    answers made;
    const auto serve = [&](const httplib::Request& request, httplib::Response& response) {
        const std::string pincode = request.get_param_value("pincode");
        for (size_t i = 0; i < shapes().size(); ++i)
            if (pincode == pincode_of(i)) return response.set_content(made.body(i), "application/json");
        response.status = 404;
    };
    server.routes().Get("/api/v2/appointment/sessions/public/findByPin", serve);
    server.routes().Get("/api/v2/appointment/sessions/public/calendarByPin", serve);
    server.start();

    int round = 0;
    const auto environment = [&] {
        // A runtime folder of each run's own, no settings of the user's, and the watcher's history (on, as
        // it is unless turned off) in a file of the run's own rather than the user's.
        const std::string runtime = scratch.path("run" + std::to_string(++round));
        mkdir(runtime.c_str(), 0700);
        return std::vector<std::string>{"JABTRACK_SESSIONS_HOST=" + server.host(),
                                        "JABTRACK_LOCATION_HOST=" + server.host(),
                                        "JABTRACK_CA_BUNDLE=" + scratch.path("ca.pem"),
                                        "XDG_RUNTIME_DIR=" + runtime,
                                        "XDG_CONFIG_HOME=" + runtime,
                                        "XDG_STATE_HOME=" + runtime,
                                        "QT_QPA_PLATFORM=offscreen",
                                        "NO_PROXY=127.0.0.1",
                                        "no_proxy=127.0.0.1"};
    };

    std::printf("| answer | size |");
    for (const auto& [name, b] : builds)
        std::printf(" window, %s | watcher, %s |", name.c_str(), name.c_str());
    std::printf("\n|---|---|");
    for (size_t i = 0; i < builds.size(); ++i) std::printf("---|---|");
    std::printf("\n");
    for (size_t i = 0; i < shapes().size(); ++i) {
        const shape& s = shapes()[i];
        made.body(i);  // made before any program is timed
        std::printf("| %s | %.0f MiB |", s.what, made.body(i).size() / double(MiB));
        for (const auto& [name, b] : builds) {
            if (s.calendar) {
                std::printf(" (the window asks for one day) |");
            } else {
                const run_figures window =
                    run(b.source, {b.folder + "/bench/memory_bench", "one", pincode_of(i)}, environment(),
                        scratch.dir.path().toStdString());
                const auto values = key_values(window.out);
                const double ms = values.count("ms") ? std::stod(values.at("ms")) : 0;
                std::printf(" %s |", cell(window, ms / 1000).c_str());
            }
            std::vector<std::string> watch{b.folder + "/watch/jabtrack-watch", "--once", "--no-notify",
                                           "--date", "18-12-2026"};
            if (s.calendar) watch.insert(watch.end(), {"--date", "19-12-2026"});
            watch.push_back(pincode_of(i));
            const run_figures watcher = run(b.source, watch, environment(), scratch.dir.path().toStdString());
            std::printf(" %s |", cell(watcher).c_str());
            std::fflush(stdout);
        }
        std::printf("\n");
    }

    // A watch sent the same answer round after round: each round's sessions live beside the last round's
    // until its changes are told.
    const auto rounds = std::chrono::seconds(60);
    std::printf("\nRound after round (`--every 1`, stopped after %lld s):\n\n| answer | size |",
                static_cast<long long>(rounds.count()));
    for (const auto& [name, b] : builds) std::printf(" watcher, %s |", name.c_str());
    std::printf("\n|---|---|");
    for (size_t i = 0; i < builds.size(); ++i) std::printf("---|");
    std::printf("\n");
    for (size_t i = 0; i < shapes().size(); ++i) {
        const shape& s = shapes()[i];
        if (s.element.find("\"available_capacity\":1") == std::string::npos) continue;
        std::printf("| %s | %.0f MiB |", s.what, made.body(i).size() / double(MiB));
        for (const auto& [name, b] : builds) {
            std::vector<std::string> watch{
                b.folder + "/watch/jabtrack-watch", "--every", "1", "--no-notify", "--date", "18-12-2026"};
            if (s.calendar) watch.insert(watch.end(), {"--date", "19-12-2026"});
            watch.push_back(pincode_of(i));
            const run_figures watcher =
                run(b.source, watch, environment(), scratch.dir.path().toStdString(), rounds);
            // The closing summary: "12 rounds, 12 requests, 100000 matches".
            const size_t summary = watcher.err.rfind(" rounds, ");
            const size_t from = watcher.err.rfind(' ', summary == std::string::npos ? 0 : summary - 1);
            const std::string count = summary == std::string::npos || from == std::string::npos
                                          ? "?"
                                          : watcher.err.substr(from + 1, summary - from - 1);
            std::printf(" %s, %s rounds |", cell(watcher).c_str(), count.c_str());
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return 0;
}
