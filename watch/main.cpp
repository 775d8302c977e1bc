// jabtrack-watch: watches pincodes for sessions that open, on the terminal and with desktop notifications.
#include "inputs/clock.hpp"
#include "net/settings.hpp"
#include "watch/desktop_notifications.hpp"
#include "watch/watcher.hpp"

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#define stdout_is_terminal() (_isatty(_fileno(stdout)) != 0)
#else
#include <unistd.h>
#define stdout_is_terminal() (isatty(fileno(stdout)) != 0)
#endif

namespace {

std::atomic<bool> stop_requested{false};

// The first signal lets the round end cleanly; a second one ends the program at once.
extern "C" void request_stop(int signal_number) {
    stop_requested = true;
    std::signal(signal_number, SIG_DFL);
}

int usage_failure(const std::string& problem) {
    std::cerr << "jabtrack-watch: " << problem << '\n'
              << watch::usage_line << "\nTry 'jabtrack-watch --help' for more.\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    watch::watch_options options;
    try {
        options = watch::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const watch::usage_error& problem) {
        return usage_failure(problem.what());
    }
    if (options.help) {
        std::cout << watch::help_text();
        return 0;
    }
    if (options.version) {
        std::cout << "jabtrack-watch " << JABTRACK_VERSION << '\n';
        return 0;
    }

    net::program_settings settings;
    QTimeZone IST;
    try {
        settings = net::read_settings();
        IST = inputs::resolve_IST();
    } catch (const std::exception& problem) {
        std::cerr << "jabtrack-watch: " << problem.what() << '\n';
        return 2;
    }
    if (settings.sessions.host.empty()) {
        std::cerr
            << "jabtrack-watch: JABTRACK_SESSIONS_HOST is not set; set it to the sessions service's host "
               "(or host:port)\n";
        return 2;
    }
    net::init_http();

    std::optional<watch::desktop_notifications> notifications;
    if (options.notify) {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (const auto reason = watch::desktop_notifications::unavailable(bus))
            std::cerr << "jabtrack-watch: no desktop notifications: " << *reason << '\n';
        else
            notifications.emplace(bus);
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    watch::system_clock clock;
    const net::service_endpoint service = settings.sessions;
    watch::watch_world world{[&service](const std::string& pincode, const std::string& date) {
                                 return watch::fetch_from_service(pincode, date, service);
                             },
                             clock,
                             IST,
                             notifications ? &*notifications : nullptr,
                             stop_requested,
                             std::cout,
                             std::cerr,
                             stdout_is_terminal()};
    return watch::run_watch(options, world);
}
