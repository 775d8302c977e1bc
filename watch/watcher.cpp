#include "watch/watcher.hpp"

#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "watch/alert_grouping.hpp"
#include "watch/changes.hpp"
#include "watch/commands.hpp"
#include "watch/history_rounds.hpp"
#include "watch/matching.hpp"
#include "watch/session_lines.hpp"
#include "watch/status_report.hpp"
#include "watch/watch_notes.hpp"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <thread>

namespace watch {
namespace {

using namespace std::chrono_literals;

// When the request just asked was sent, and how long it took.
request_timing sent_timing(const watch_world& world) {
    const auto took = world.last_request_end.value_or(world.last_request_sent) - world.last_request_sent;
    return {world.last_request_sent_utc,
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(took).count())};
}

// What one round asked and what came of it.
struct round_result {
    std::vector<request_rows> rows;
    size_t requests = 0, failures = 0;
    bool stopped = false;
    history::round_record history;  // what the history keeps of it, when it is kept
};

// Asks each request of the round in turn, and turns the answers into rows; failures go to stderr.
round_result ask_round(const std::vector<watch_request>& requests, const watch_options& options,
                       watch_world& world) {
    round_result result;
    const ask_fn ask = paced_ask(world);
    for (const watch_request& request : requests) {
        request_rows& rows = result.rows.emplace_back(request_rows{request.where, request.dates, false, {}});
        if (result.stopped) continue;  // left as unanswered: nothing known to change
        const fetch_outcome outcome = fetch_sessions(request, ask, &world.stop);
        if (outcome.stopped) {
            result.stopped = true;
            continue;
        }
        const auto keep = [&](const std::vector<session_row>& rows) {
            if (world.history && world.history->is_on())
                result.history.requests.push_back(
                    history_request(request, outcome, rows, sent_timing(world)));
        };
        if (!outcome.answered) {
            ++result.requests;
            ++result.failures;
            world.report->say(request.name() + ": " + outcome.failure);
            keep({});
            continue;
        }
        matched_sessions matched = match_answer(outcome.answer, request, options, &world.stop);
        if (matched.stopped) {  // as a request stopped on its way: it told nothing
            result.stopped = true;
            continue;
        }
        ++result.requests;
        keep(matched.rows);
        if (matched.unreadable > 0)
            world.report->say(request.name() + ": " + std::to_string(matched.unreadable) +
                              (matched.unreadable == 1 ? " session" : " sessions") + " left out (" +
                              matched.first_reason + ")");
        rows.answered = true;
        rows.rows = std::move(matched.rows);
    }
    return result;
}

// The round's lines on stdout, a bell on a terminal when something opened, and the notifications.
void tell(const std::vector<change>& changes, const std::string& time, const watch_options& options,
          watch_world& world) {
    std::vector<const session_row*> opened;
    std::optional<status_report::held> status_off;  // while stdout is written
    status_off.emplace(*world.report);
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
    status_off.reset();

    if (world.commands) {
        for (const change& c : changes)
            if (c.what != change::kind::closed) world.commands->run(c.row, change_name(c.what));
        world.commands->say_dropped();
    }

    if (!world.notifications) return;
    for (const centre_alert& alert : round_alerts(opened, world.out_is_terminal))
        world.notifications->notify(alert.summary, alert.body, alert.open);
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

ask_fn paced_ask(watch_world& world) {
    return [&world](const search::service_query& query) {
        // Every exchange waits its turn, a redirect's too: the service counts each one.
        const auto paced = [&world](const auto& get) {
            if (world.last_request_end)
                world.clock.sleep_until(*world.last_request_end + request_spacing, world.stop);
            if (world.stop) throw net::cancelled_error("the request was stopped");
            struct ended {
                watch_world& world;
                ~ended() { world.last_request_end = world.clock.now(); }
            } mark_the_end{world};
            return get();
        };
        net::http_response reply = paced([&] {
            world.last_request_sent = world.clock.now();
            world.last_request_sent_utc = world.clock.utc_now();
            return world.ask(query);
        });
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
            reply = paced([&] { return world.follow(address); });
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
    std::optional<status_report> own_report;
    if (!world.report)
        world.report = &own_report.emplace(world.err, world.clock, world.IST, false, options.quiet);
    const struct forget_own {
        watch_world& world;
        const std::optional<status_report>& own;
        ~forget_own() {
            if (own) world.report = nullptr;
        }
    } forget{world, own_report};
    status_report& report = *world.report;
    const auto note = [&report](const std::optional<std::string>& line) {
        if (line) report.say(*line);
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
        if (world.history && !round.history.requests.empty()) world.history->record_round(round.history);
        ++rounds;
        requests += round.requests;
        matches_seen += size_t(std::count_if(changes.begin(), changes.end(),
                                             [](const change& c) { return c.what != change::kind::closed; }));
        every_request_failed = round.failures == round.requests;
        round_facts facts{started, round.requests, round.failures, state.open_count(), std::nullopt};
        if (options.once || world.stop) {
            report.round_done(facts);
            break;
        }

        // A round in which no request got through waits twice as long as the last, up to 15 minutes, and
        // never less than --every.
        const std::chrono::steady_clock::duration cap =
            std::max<std::chrono::steady_clock::duration>(longest_wait, every);
        wait = every_request_failed ? std::min(2 * wait, cap) : every;
        const clock_time round_end = world.clock.now();
        const auto took = round_end - round_start;
        if (!said_slow &&
            std::lround(std::chrono::duration<double>(took).count() * 10) > 10 * options.every_seconds) {
            report.say("a round of " + std::to_string(round.requests) +
                       (round.requests == 1 ? " request takes " : " requests takes ") + tenths_text(took) +
                       " s, longer than --every " + std::to_string(options.every_seconds) +
                       " s; rounds follow each other as fast as the pace of one request every 3 s allows");
            said_slow = true;
        }
        // A good round keeps the rounds' rhythm; a failed one gives the service the whole wait to recover.
        const clock_time next = (every_request_failed ? round_end : round_start) + wait;
        // Its first request may still wait for the pace.
        const clock_time first_request =
            world.last_request_end ? std::max(next, *world.last_request_end + request_spacing) : next;
        facts.next = started.addMSecs(
            std::chrono::duration_cast<std::chrono::milliseconds>(first_request - round_start).count());
        report.round_done(facts);
        world.clock.sleep_until(next, world.stop);
    }

    // A stop while --once waits for its commands ends as any stop does: the commands are ended, whole.
    if (options.once && !world.stop && world.commands) world.commands->wait(world.stop);
    if (options.once && !world.stop) {
        if (every_request_failed) return 3;
        return state.any_matching() ? 0 : 1;
    }
    report.watch_ended();
    report.say(std::to_string(rounds) + (rounds == 1 ? " round, " : " rounds, ") + std::to_string(requests) +
               (requests == 1 ? " request, " : " requests, ") + std::to_string(matches_seen) +
               (matches_seen == 1 ? " match" : " matches"));
    return 0;
}

}  // namespace watch
