#pragma once

// The real jabtrack-watch, for the tests that look at it from outside.
#include "tests/support/local_service.hpp"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace watch_program {

struct finished {
    int status = -1;
    std::string out, err;
};

// This process's environment without the program's own settings, nor the sign of a systemd service that the
// tests may run under. The tests' main keeps requests on loopback, and the programs they start inherit that.
inline QProcessEnvironment without_settings() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"JABTRACK_SESSIONS_HOST", "JABTRACK_LOCATION_HOST", "JABTRACK_CA_BUNDLE",
                             "JABTRACK_HISTORY", "INVOCATION_ID"})
        environment.remove(QLatin1String(name));
    return environment;
}

// The same, with the sessions service at `service`, whose authority it trusts.
inline QProcessEnvironment pointed_at(const test_support::local_service& service) {
    QProcessEnvironment environment = without_settings();
    environment.insert(QStringLiteral("JABTRACK_SESSIONS_HOST"),
                       QString::fromStdString(service.server.host()));
    environment.insert(QStringLiteral("JABTRACK_CA_BUNDLE"), QString::fromStdString(service.ca_file));
    return environment;
}

// Its stderr without the line that says a watched date has passed: tests that pin the sessions' day to a
// fixed date get that line on every later day.
inline std::string without_past_date_line(const std::string& err) {
    std::string kept;
    for (size_t start = 0; start < err.size();) {
        const size_t end = std::min(err.find('\n', start), err.size() - 1) + 1;
        const std::string line = err.substr(start, end - start);
        if (line.find(" before today in IST (") == std::string::npos) kept += line;
        start = end;
    }
    return kept;
}

// The environment with runtime and cache folders of `scratch`'s, where it has the test process's own: runs
// that share them share the request ledger (and wait their turns) and the kept place lists.
inline QProcessEnvironment own_folders(QProcessEnvironment environment,
                                       const test_support::temp_dir& scratch) {
    for (const auto& [name, folder] :
         {std::pair("XDG_RUNTIME_DIR", "runtime"), std::pair("XDG_CACHE_HOME", "cache")})
        if (environment.value(QLatin1String(name)) == qEnvironmentVariable(name)) {
            QDir(scratch.dir.path())
                .mkdir(QLatin1String(folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            environment.insert(QLatin1String(name), QString::fromStdString(scratch.path(folder)));
        }
    return environment;
}

// Its stderr without the plan it says at start ("1 place, 1 day, 1 profile: 1 request a round, ...").
inline std::string without_plan_line(const std::string& err) {
    std::string kept;
    for (size_t start = 0; start < err.size();) {
        const size_t end = std::min(err.find('\n', start), err.size() - 1) + 1;
        const std::string line = err.substr(start, end - start);
        if (line.find(" of the service's 100 requests in 5 minutes") == std::string::npos) kept += line;
        start = end;
    }
    return kept;
}

// Its stderr with the time each line begins with written as "HH:MM:SS", for lines timed by the real clock.
inline std::string times_masked(const std::string& err) {
    std::string masked;
    for (size_t start = 0; start < err.size();) {
        const size_t end = std::min(err.find('\n', start), err.size() - 1) + 1;
        std::string line = err.substr(start, end - start);
        const bool timed = line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ' &&
                           std::all_of(line.begin(), line.begin() + 8,
                                       [](char c) { return c == ':' || (c >= '0' && c <= '9'); });
        masked += timed ? "HH:MM:SS" + line.substr(8) : line;
        start = end;
    }
    return masked;
}

// Runs the watcher to its end, waiting `limit` at most. Unless the test gives it folders of their own, it
// gets a runtime and a cache folder of its own, so that it neither waits for another run's turns nor finds
// its place lists.
inline finished run_watcher(const QStringList& args, const QProcessEnvironment& environment,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const test_support::temp_dir scratch;
    QProcess watcher;
    watcher.setProcessEnvironment(own_folders(environment, scratch));
    watcher.start(QStringLiteral(WATCH_BINARY), args);
    watcher.waitForFinished(int(limit.count()));
    return {watcher.exitCode(), watcher.readAllStandardOutput().toStdString(),
            watcher.readAllStandardError().toStdString()};
}

}  // namespace watch_program
