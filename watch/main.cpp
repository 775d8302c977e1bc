// jabtrack-watch: watches pincodes and districts for sessions that open, on the terminal and with desktop
// notifications.
#include "group/member.hpp"
#include "inputs/clock.hpp"
#include "inputs/location.hpp"
#include "net/qt_messages.hpp"
#include "net/settings.hpp"
#include "watch/command_queue.hpp"
#include "watch/desktop_notifications.hpp"
#include "watch/group_share.hpp"
#include "watch/history_rounds.hpp"
#include "watch/places.hpp"
#include "watch/process_tree.hpp"
#include "watch/profiles.hpp"
#include "watch/status_report.hpp"
#include "watch/stderr_writer.hpp"
#include "watch/watcher.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>

#ifdef _WIN32
#include <io.h>
#define stdout_is_terminal() (_isatty(_fileno(stdout)) != 0)
#define stderr_is_terminal() (_isatty(_fileno(stderr)) != 0)
#else
#include <unistd.h>
#define stdout_is_terminal() (isatty(fileno(stdout)) != 0)
#define stderr_is_terminal() (isatty(fileno(stderr)) != 0)
#endif

namespace {

std::atomic<bool> stop_requested{false};

// The watcher's own connection to the session bus.
constexpr const char* bus_name = "jabtrack-watch";

// The first signal lets the round end cleanly, ending the commands with it; a second one ends the program at
// once, and the commands first: in groups of their own, they are out of reach of the terminal's signals.
extern "C" void request_stop(int signal_number) {
    if (stop_requested.exchange(true)) {
        watch::kill_running_commands();
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
    std::signal(signal_number, request_stop);  // where a handler lasts for one signal only
}

int usage_failure(const std::string& problem) {
    std::cerr << "jabtrack-watch: " << problem << '\n'
              << watch::usage_line << "\nTry 'jabtrack-watch --help' for more.\n";
    return 2;
}

// A picture needs fonts, and so a QGuiApplication: on the offscreen platform, which needs no display.
std::unique_ptr<QCoreApplication> application_for(int& argc, char* argv[]) {
    const bool draws = std::any_of(argv + 1, argv + argc, [](const char* arg) {
        return std::strcmp(arg, "--plot") == 0 || std::strncmp(arg, "--plot=", 7) == 0;
    });
    if (!draws) return std::make_unique<QCoreApplication>(argc, argv);
    static char platform[] = "-platform", offscreen[] = "offscreen";
    static char* gui_argv[] = {argv[0], platform, offscreen, nullptr};
    static int gui_argc = 3;
    return std::make_unique<QGuiApplication>(gui_argc, gui_argv);
}

}  // namespace

int main(int argc, char* argv[]) {
    net::quiet_runtime_folder_notice();
    const std::unique_ptr<QCoreApplication> application = application_for(argc, argv);
    watch::watch_profiles watch;
    try {
        // The watch of the settings file's [watch] and [watch.NAME] sections, under what the command line
        // gives.
        watch =
            watch::parse_profiles(std::vector<std::string>(argv + 1, argv + argc), watch::read_watch_file());
    } catch (const watch::watch_setting_error& problem) {
        std::cerr << "jabtrack-watch: " << problem.what() << '\n';
        return 2;
    } catch (const watch::usage_error& problem) {
        return usage_failure(problem.what());
    }
    const watch::watch_options& options = watch.shared;
    const auto any_profile = [&watch](const auto& wants) {
        return std::any_of(watch.profiles.begin(), watch.profiles.end(),
                           [&](const watch::profile& p) { return wants(p.options); });
    };
    if (options.help) {
        std::cout << watch::help_text();
        return 0;
    }
    if (options.version) {
        std::cout << "jabtrack-watch " << JABTRACK_VERSION << '\n';
        return 0;
    }
    if (options.report) return watch::report_history(options, std::cout, std::cerr);
    if (options.history_copy) {
        // A stop ends the copy, which leaves its target as it was.
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
#ifdef SIGHUP
        if (std::signal(SIGHUP, request_stop) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
#endif
        return watch::copy_history(options, std::cout, std::cerr, &stop_requested);
    }
    // A history setting that would be read otherwise than meant is refused before the watch starts.
    const history::location history_where = watch::history_location_of(watch::history_setting_of(options));
    if (history_where.is == history::location::kind::refused) {
        std::cerr << "jabtrack-watch: history " << history_where.shown << '\n';
        return 2;
    }
    // A group shares its watch through the history's server: nothing else can hold it.
    if (options.group.empty() && (options.status || !options.member.empty()))
        return usage_failure(std::string(options.status ? "--status" : "--member") +
                             " is of a group: name it with --group NAME, or group in [watch]");
    if (!options.group.empty() && history_where.is != history::location::kind::server) {
        std::cerr << "jabtrack-watch: group " << group::quoted(options.group)
                  << " needs the history on a PostgreSQL server (history = postgresql://USER@HOST/DB), not "
                  << (history_where.is == history::location::kind::off ? std::string("off")
                                                                       : history_where.shown)
                  << '\n';
        return 2;
    }
    if (options.status) {
        try {
            std::cout << group::status_text(history_where.server, options.group) << std::flush;
            return 0;
        } catch (const history::server_fault& fault) {
            std::cerr << "jabtrack-watch: group " << group::quoted(options.group) << ": the database "
                      << history_where.shown << " can't be had (" << fault.what() << ")\n";
            return 3;
        }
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
        std::cerr << "jabtrack-watch: no sessions host is set. "
                  << net::how_to_set(net::sessions_host_variable, net::sessions_host_key) << '\n';
        return 2;
    }
    const bool here_wanted = any_profile([](const watch::watch_options& o) { return o.here; });
    if (here_wanted && settings.location.host.empty()) {
        std::cerr << "jabtrack-watch: --here needs the location service, and no location host is set. "
                  << net::how_to_set(net::location_host_variable, net::location_host_key) << '\n';
        return 2;
    }
    net::init_http();
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
#ifdef SIGHUP
    // A closed terminal stops the watch as Ctrl-C does, unless the watcher was started to ignore it (nohup).
    if (std::signal(SIGHUP, request_stop) == SIG_IGN) std::signal(SIGHUP, SIG_IGN);
#endif

    // Everything the watch says on stderr goes by a writer of its own: a stderr that nobody reads holds up
    // no round and no stop.
    watch::detached_writer err_writer(std::cerr, stop_requested);
    std::ostream err(&err_writer.buffer());

    watch::system_clock clock;
    // From here on, each line on stderr begins with its time.
    watch::status_report report(err, clock, IST, stderr_is_terminal(), options.quiet);
    net::service_endpoint service = settings.sessions;
    service.stop = &stop_requested;
    try {
        // Every request, a place list's too, waits its turn at the machine's ledger.
        service.ledger = watch::watch_turns(
            net::default_ledger_path(), clock, stop_requested,
            [&report](const std::string& line) { report.say(line); }, IST, std::size_t(options.budget));
        service.ledger->ledger->check(&stop_requested);  // once now, rather than a failure for every request
    } catch (const net::cancelled_error&) {
        return 0;  // stopped before the first request, as during the place lists below
    } catch (const net::ledger_error& problem) {
        report.say(problem.what());
        return 2;
    }
    // Redirects are followed by the watch, each at its pace.
    const watch::service_gets gets = watch::unfollowed_gets(service);
    watch::watch_world world{gets.ask,       clock,     IST, nullptr,
                             stop_requested, std::cout, err, stdout_is_terminal()};
    world.follow = gets.follow;
    world.report = &report;
    world.ledger = service.ledger->ledger.get();
    watch::note_turns(*service.ledger, world);
    const watch::ask_fn ask = watch::paced_ask(world);

    // The place lists are kept on disk for the hours they say, those of each service host apart.
    const net::kept_answers kept_lists(net::default_cache_folder(), settings.sessions.host);
    watch::place_lists lists(ask, &kept_lists);
    std::vector<watch::watched_profile> profiles;
    try {
        if (options.list_districts) {
            std::cout << watch::place_list_text(options.list_state, lists) << std::flush;
            return 0;
        }
        std::optional<std::string> here;
        if (here_wanted) {
            net::service_endpoint location = settings.location;
            location.stop = &stop_requested;
            try {
                here = watch::pincode_from_location(
                    inputs::get_pincode_ip_service(inputs::location_url(location.host), location)
                        .toStdString());
            } catch (const net::transport_error& failure) {
                throw watch::place_list_error(std::string("the location service: ") + failure.what());
            }
        }
        const auto say = [&report](const std::string& line) { report.say(line); };
        for (const watch::profile& p : watch.profiles)
            profiles.push_back(
                {p.name, p.options,
                 watch::watched_places(p.options, lists, p.options.here ? here : std::nullopt, say)});
    } catch (const watch::unknown_place& problem) {
        err << "jabtrack-watch: " << problem.what() << '\n';
        return 2;
    } catch (const watch::place_list_error& problem) {
        if (stop_requested) return 0;
        report.say(problem.what());
        return 3;
    }

    std::optional<watch::desktop_notifications> notifications;
    if (any_profile([](const watch::watch_options& o) { return o.notify; })) {
        // A connection of our own: Qt's default session bus connection passes on no signal (a click)
        // until the main thread's event loop has started, and the watcher's main thread never runs one.
        notifications.emplace(
            [] {
                return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QLatin1String(bus_name));
            },
            report);
    }
    world.notifications = notifications ? &*notifications : nullptr;
    // Each profile's commands run for its own sessions, beside the others'.
    std::list<watch::command_runner> commands;
    for (watch::watched_profile& p : profiles)
        if (!p.options.commands.empty()) {
            // What a command leaves running, even in a session of its own, is the watcher's to end.
            if (commands.empty()) watch::adopt_orphans();
            p.commands = &commands.emplace_back(p.options.commands, report);
        }
    // A group's member joins before the history opens, so that each round's write checks its leases.
    std::unique_ptr<group::member> member;
    const watch::watch_plan cost = watch::plan_watch(profiles, clock.utc_now(), IST);
    if (!options.group.empty()) {
        group::member_settings settings = watch::group_settings(profiles, cost, world.ledger->others());
        settings.member = options.member.empty() ? QSysInfo::machineHostName().toStdString() + "-" +
                                                       std::to_string(QCoreApplication::applicationPid())
                                                 : options.member;
        try {
            member = std::make_unique<group::member>(
                history_where.server, history_where.shown, settings, watch::group_places(profiles),
                &stop_requested, [&report](const std::string& line) { report.say(line); });
        } catch (const group::refused& why) {
            err << "jabtrack-watch: " << why.what() << '\n';
            return 2;
        } catch (const history::server_fault& fault) {
            if (stop_requested) return 0;
            report.say("group " + group::quoted(options.group) + ": the database " + history_where.shown +
                       " can't be had (" + fault.what() + ")");
            return 3;
        }
        world.group_member = member.get();
    }
    decltype(history::store_options::written_whole) written_whole;
    if (member)
        written_whole = [&member](const auto& query, const auto& requests) {
            return member->written_whole(query, requests);
        };
    watch::watch_history history(options, cost.requests, report, net::environment_lookup, &stop_requested,
                                 std::move(written_whole));
    world.history = &history.store();
    const int status = watch::run_watch(profiles, world);
    // Its leases go back to the group at once, for the other members' next rounds. A stop has its half
    // second; a watch that ended by itself (--once) waits for a far database, so that a timer's runs are not
    // left counted as members alive for a lease each.
    if (member) member->leave(stop_requested ? std::chrono::milliseconds(250) : std::chrono::seconds(5));
    // At a stop, ending what still runs: every profile's commands together, each with its grace.
    for (watch::command_runner& runner : commands) runner.stop();
    commands.clear();
    // The last round's notifications reach the desktop before the program ends; a stop doesn't wait.
    bool clean = true;
    if (notifications) {
        notifications->settle(
            watch::desktop_notifications::capability_timeout + watch::desktop_notifications::notify_timeout,
            &stop_requested);
        clean = notifications->end(stop_requested ? std::chrono::milliseconds(100) : std::chrono::seconds(1));
        notifications.reset();
    }
    err << std::flush;
    clean = err_writer.finish(std::chrono::seconds(2)) && clean;
    if (!clean) {
        // A bus or a stderr that does not answer holds a thread that Qt's clean-up, or the writer's, would
        // wait for: the program ends without them.
        std::cout.flush();
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
