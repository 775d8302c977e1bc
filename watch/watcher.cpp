#include "watch/watcher.hpp"

#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "watch/changes.hpp"
#include "watch/commands.hpp"
#include "watch/matching.hpp"
#include "watch/session_lines.hpp"
#include "watch/watch_notes.hpp"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <thread>

namespace watch {
namespace {

using namespace std::chrono_literals;

// Notifications in one round beyond this many are told in one more.
constexpr size_t most_notifications = 5;

// What one round asked and what came of it.
struct round_result {
    std::vector<request_rows> rows;
    size_t requests = 0, failures = 0;
    bool stopped = false;
};

// Asks each request of the round in turn, and turns the answers into rows; failures go to stderr.
round_result ask_round(const std::vector<watch_request>& requests, const watch_options& options,
                       watch_world& world) {
    round_result result;
    const ask_fn ask = paced_ask(world);
    for (const watch_request& request : requests) {
        request_rows& rows = result.rows.emplace_back(request_rows{request.where, request.dates, false, {}});
        if (result.stopped) continue;  // left as unanswered: nothing known to change
        const fetch_outcome outcome = fetch_sessions(request, ask);
        if (outcome.stopped) {
            result.stopped = true;
            continue;
        }
        ++result.requests;
        if (!outcome.answered) {
            ++result.failures;
            world.err << "jabtrack-watch: " << request.name() << ": " << outcome.failure << '\n'
                      << std::flush;
            continue;
        }
        matched_sessions matched = match_answer(outcome.answer, request, options);
        if (matched.unreadable > 0)
            world.err << "jabtrack-watch: " << request.name() << ": " << matched.unreadable
                      << (matched.unreadable == 1 ? " session" : " sessions") << " left out ("
                      << matched.first_reason << ")\n"
                      << std::flush;
        rows.answered = true;
        rows.rows = std::move(matched.rows);
    }
    return result;
}

// The round's lines on stdout, a bell on a terminal when something opened, and the notifications.
void tell(const std::vector<change>& changes, const std::string& time, const watch_options& options,
          watch_world& world) {
    std::vector<const session_row*> opened;
    for (const change& c : changes) {
        const bool closed = c.what == change::kind::closed;
        if (!closed) opened.push_back(&c.row);
        if (options.json)
            world.out << json_line(c.row, change_name(c.what));
        else
            world.out << text_line(c.row, time, c.what == change::kind::listed ? ' ' : closed ? '-' : '+');
        world.out << '\n';
    }
    if (!opened.empty() && world.out_is_terminal && !options.json) world.out << '\a';
    world.out << std::flush;

    if (world.commands) {
        for (const change& c : changes)
            if (c.what != change::kind::closed) world.commands->run(c.row, change_name(c.what));
        world.commands->say_dropped();
    }

    if (!world.notifications) return;
    for (size_t i = 0; i < opened.size() && i < most_notifications; ++i)
        world.notifications->notify(opened[i]->centre, notification_body(*opened[i]),
                                    window_fields{opened[i]->pincode, opened[i]->date});
    if (opened.size() > most_notifications)
        world.notifications->notify(
            std::to_string(opened.size() - most_notifications) + " more sessions open",
            "See the terminal for all of them.");
}

std::string tenths_text(std::chrono::steady_clock::duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    return QLocale::c().toString(seconds, 'f', 1).toStdString();
}

}  // namespace

std::chrono::steady_clock::time_point system_clock::now() {
    return std::chrono::steady_clock::now();
}

QDateTime system_clock::utc_now() {
    return QDateTime::currentDateTimeUtc();
}

void system_clock::sleep_until(std::chrono::steady_clock::time_point deadline,
                               const std::atomic<bool>& stop) {
    // In short steps, so that a signal ends the wait at once.
    while (!stop && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 50ms));
}

std::vector<std::string> round_dates(const watch_options& options, const QDateTime& utc_now,
                                     const QTimeZone& IST) {
    if (!options.dates.empty()) return options.dates;
    std::vector<std::string> dates;
    for (int day = 0; day < options.days; ++day)
        dates.push_back(
            inputs::clock_texts_at(utc_now.toTimeZone(IST).addDays(day), IST).date_field.toStdString());
    return dates;
}

service_gets unfollowed_gets(net::service_endpoint service) {
    service.follow_redirects = false;
    return {[service](const search::service_query& query) { return search::request_service(query, service); },
            [service](const std::string& address) {
                return net::https_get(address, {std::string("User-Agent: ") + search::sessions_user_agent},
                                      service);
            }};
}

std::shared_ptr<net::ledger_use> watch_turns(const std::string& ledger_path, watch_clock& clock,
                                             const std::atomic<bool>& stop, std::ostream& err,
                                             const QTimeZone& IST) {
    const auto wall_now = [&clock] {
        return net::wall_time(std::chrono::milliseconds(clock.utc_now().toMSecsSinceEpoch()));
    };
    auto use = std::make_shared<net::ledger_use>();
    use->ledger = std::make_shared<net::request_ledger>(ledger_path, net::ledger_rules{}, wall_now);
    use->how = net::ledger_use::mode::wait_turn;
    use->wait = [&clock, &stop, wall_now](net::wall_time until) {
        clock.wait_for_turn(clock.now() + (until - wall_now()), stop);
    };
    use->on_pause = [&err, IST](net::wall_time until) {
        err << "jabtrack-watch: " << net::refusal_text(until, IST) << '\n' << std::flush;
    };
    return use;
}

ask_fn paced_ask(watch_world& world) {
    return [&world](const search::service_query& query) {
        // Every exchange takes its turn in the GET, a redirect's too: the service counts each one.
        if (world.stop) throw net::cancelled_error("the request was stopped");
        net::http_response reply = world.ask(query);
        for (int hops = 0;
             world.follow && reply.status >= 300 && reply.status < 400 && !reply.redirect_url.empty();
             ++hops) {
            if (hops == most_redirects)
                throw net::transport_error("the service redirected more than " +
                                           std::to_string(most_redirects) + " times in a row");
            if (QString::fromStdString(reply.redirect_url.substr(0, 8))
                    .compare(u"https://", Qt::CaseInsensitive))
                throw net::transport_error("the service redirected to an address that is not https");
            const std::string address = std::move(reply.redirect_url);
            if (world.stop) throw net::cancelled_error("the request was stopped");
            reply = world.follow(address);
        }
        return reply;
    };
}

int run_watch(const watch_options& options, const std::vector<place>& places, watch_world& world) {
    using clock_time = std::chrono::steady_clock::time_point;
    const std::chrono::seconds every{options.every_seconds};
    std::chrono::steady_clock::duration wait = every;
    bool said_slow = false;
    size_t rounds = 0, requests = 0, matches_seen = 0;
    bool every_request_failed = true;
    watch_state state;
    watch_notes notes(options);
    const auto note = [&world](const std::optional<std::string>& line) {
        if (line) world.err << "jabtrack-watch: " << *line << '\n' << std::flush;
    };

    if (!options.json) world.out << header_line() << '\n' << std::flush;

    while (!world.stop) {
        const clock_time round_start = world.clock.now();
        // One reading of the time for the round's dates and the time its lines show.
        const QDateTime started = world.clock.utc_now();
        note(notes.past_dates(started, world.IST));
        const std::vector<std::string> dates = round_dates(options, started, world.IST);
        const round_result round = ask_round(plan_requests(places, dates), options, world);
        if (round.requests == 0) break;

        const std::vector<change> changes = state.next_round(round.rows, dates);
        tell(changes,
             QLocale::c()
                 .toString(started.toTimeZone(world.IST).time(), QStringLiteral("HH:mm:ss"))
                 .toStdString(),
             options, world);
        note(notes.unheld_vaccines(round.rows));
        ++rounds;
        requests += round.requests;
        matches_seen += size_t(std::count_if(changes.begin(), changes.end(),
                                             [](const change& c) { return c.what != change::kind::closed; }));
        every_request_failed = round.failures == round.requests;
        if (options.once || world.stop) break;

        // A round in which no request got through waits twice as long as the last, up to 15 minutes, and
        // never less than --every.
        const std::chrono::steady_clock::duration cap =
            std::max<std::chrono::steady_clock::duration>(longest_wait, every);
        wait = every_request_failed ? std::min(2 * wait, cap) : every;
        const clock_time round_end = world.clock.now();
        const auto took = round_end - round_start;
        if (!said_slow &&
            std::lround(std::chrono::duration<double>(took).count() * 10) > 10 * options.every_seconds) {
            world.err << "jabtrack-watch: a round of " << round.requests
                      << (round.requests == 1 ? " request takes " : " requests takes ") << tenths_text(took)
                      << " s, longer than --every " << options.every_seconds
                      << " s; rounds follow each other as fast as the pace of one request every 3 s allows\n"
                      << std::flush;
            said_slow = true;
        }
        // A good round keeps the rounds' rhythm; a failed one gives the service the whole wait to recover.
        world.clock.sleep_until((every_request_failed ? round_end : round_start) + wait, world.stop);
    }

    // A stop while --once waits for its commands ends as any stop does: the commands are ended, whole.
    if (options.once && !world.stop && world.commands) world.commands->wait(world.stop);
    if (options.once && !world.stop) {
        if (every_request_failed) return 3;
        return state.any_matching() ? 0 : 1;
    }
    world.err << "jabtrack-watch: " << rounds << (rounds == 1 ? " round, " : " rounds, ") << requests
              << (requests == 1 ? " request, " : " requests, ") << matches_seen
              << (matches_seen == 1 ? " match\n" : " matches\n") << std::flush;
    return 0;
}

}  // namespace watch
