#include "watch/watcher.hpp"

#include "group/member.hpp"
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "watch/changes.hpp"
#include "watch/group_share.hpp"
#include "watch/history_rounds.hpp"
#include "watch/household.hpp"
#include "watch/matching.hpp"
#include "watch/session_lines.hpp"
#include "watch/status_report.hpp"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace watch {
namespace {

using namespace std::chrono_literals;

// How long a group's member waits after telling for its commands to start, before it marks them told: they
// start at once unless the queue is behind, and a kill in the wait only has the next holder tell again.
constexpr std::chrono::milliseconds commands_start_within{200};

// When the request just asked was sent, and how long it took.
request_timing sent_timing(const watch_world& world) {
    const auto took = world.last_request_end.value_or(world.last_request_sent) - world.last_request_sent;
    return {world.last_request_sent_utc,
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(took).count())};
}

// What one round asked and what came of it.
struct round_result {
    std::vector<profile_round> profiles;
    size_t requests = 0, failures = 0;
    bool stopped = false;
    history::round_record history;  // what the history keeps of it, when it is kept
};

// Asks each request of the round in turn, and turns each answer into rows for each profile that watches its
// place, by the profile's own filters and on the profile's own dates; failures go to stderr, once.
// `held` is what the watch holds of each request's place and dates now, which a failed request keeps: it
// counts in what the round keeps until an answer replaces it.
round_result ask_round(const std::vector<watch_request>& requests,
                       const std::vector<watched_profile>& profiles,
                       std::vector<std::vector<std::string>> dates,
                       const std::vector<watch_state::held>& held, watch_world& world) {
    round_result result;
    for (std::vector<std::string>& profile_dates : dates)
        result.profiles.push_back({std::move(profile_dates), {}});
    const ask_fn ask = paced_ask(world);
    // What the round holds: each request's rows once it is answered, and until then what its place held.
    size_t rows_spent = 0, text_spent = 0;
    for (const watch_state::held& h : held) {
        rows_spent += h.rows;
        text_spent += h.text_bytes;
    }
    for (size_t r = 0; r < requests.size(); ++r) {
        const watch_request& request = requests[r];
        // Which profiles watch the place, each with the dates of the request it wants.
        std::vector<std::pair<size_t, std::vector<std::string>>> wanting;
        for (size_t i = 0; i < profiles.size(); ++i) {
            const std::vector<place>& places = profiles[i].places;
            if (std::find(places.begin(), places.end(), request.where) == places.end()) continue;
            std::vector<std::string> wanted;
            for (const std::string& date : request.dates)
                if (std::find(result.profiles[i].dates.begin(), result.profiles[i].dates.end(), date) !=
                    result.profiles[i].dates.end())
                    wanted.push_back(date);
            if (!wanted.empty()) wanting.emplace_back(i, std::move(wanted));
        }
        // Unanswered, for each of them: nothing known to change.
        const auto unanswered = [&] {
            for (const auto& [i, wanted] : wanting)
                result.profiles[i].rows.push_back(request_rows{request.where, wanted, false, {}});
        };
        if (result.stopped) {
            unanswered();
            continue;
        }
        // Each profile that watches the place makes rows of the answer, and the history its own when none
        // wants all its dates: each set of rows spends the round's budget.
        const bool history_rows = world.history && world.history->is_on() &&
                                  std::none_of(wanting.begin(), wanting.end(),
                                               [&](const auto& w) { return w.second == request.dates; });
        const size_t sets = std::max<size_t>(1, wanting.size() + (history_rows ? 1 : 0));
        const size_t other_rows = rows_spent - held[r].rows, other_text = text_spent - held[r].text_bytes;
        const search::keep_at_most cap{
            (most_sessions_a_round - std::min(most_sessions_a_round, other_rows)) / sets,
            (most_text_bytes_a_round - std::min(most_text_bytes_a_round, other_text)) / sets, request.dates};
        fetch_outcome outcome = fetch_sessions(request, ask, &world.stop, cap);
        const QDateTime answered_at = world.last_request_end_utc;  // before its rows are made
        if (outcome.answered) {
            rows_spent = other_rows + outcome.answer.sessions.size() * sets;
            text_spent = other_text + outcome.answer.kept_text_bytes * sets;
        }
        if (outcome.stopped) {
            result.stopped = true;
            unanswered();
            continue;
        }
        const auto keep = [&](const std::vector<shared_row>& rows) {
            if (world.history && world.history->is_on())
                result.history.requests.push_back(
                    history_request(request, outcome, rows, sent_timing(world), &world.stop));
        };
        if (!outcome.answered) {
            ++result.requests;
            ++result.failures;
            world.report->say(request.name() + ": " + outcome.failure);
            unanswered();
            keep({});
            continue;
        }
        size_t unreadable = 0;  // alike for every profile: sessions the window could not list
        std::string first_reason;
        std::vector<std::pair<size_t, matched_sessions>> theirs;
        bool stopped = false;
        for (const auto& [i, wanted] : wanting) {
            if (stopped) break;
            watch_request asked = request;
            asked.dates = wanted;
            matched_sessions matched = match_answer(outcome.answer, asked, profiles[i].options, &world.stop);
            stopped = matched.stopped;
            if (matched.unreadable > unreadable) {
                unreadable = matched.unreadable;
                first_reason = matched.first_reason;
            }
            theirs.emplace_back(i, std::move(matched));
        }
        // The history is of the place, not of the filters: every session on the request's dates. A profile
        // that wants them all has those rows already (rows differ by profile only in whether they match), so
        // a large answer's rows are not made twice.
        const std::vector<shared_row>* all_rows = nullptr;
        std::optional<matched_sessions> all;
        if (world.history && world.history->is_on() && !stopped) {
            for (size_t k = 0; k < theirs.size() && !all_rows; ++k)
                if (wanting[k].second == request.dates) all_rows = &theirs[k].second.rows;
            if (!all_rows) {
                all = match_answer(outcome.answer, request, profiles.front().options, &world.stop);
                stopped = all->stopped;
                all_rows = &all->rows;
            }
        }
        if (stopped) {  // as a request stopped on its way: it told nothing
            result.stopped = true;
            unanswered();
            continue;
        }
        if (all_rows) {
            try {
                keep(*all_rows);
            } catch (const net::cancelled_error&) {  // as above
                result.stopped = true;
                unanswered();
                continue;
            }
        }
        ++result.requests;
        all.reset();
        outcome.answer = {};  // its rows are made: a large answer is not held beside them
        for (size_t k = 0; k < theirs.size(); ++k)
            result.profiles[theirs[k].first].rows.push_back(request_rows{
                request.where, wanting[k].second, true, std::move(theirs[k].second.rows), answered_at});
        if (unreadable > 0)
            world.report->say(request.name() + ": " + std::to_string(unreadable) +
                              (unreadable == 1 ? " session" : " sessions") + " left out (" + first_reason +
                              ")");
    }
    return result;
}

// What the watch will cost, from the first round's dates.
watch_plan plan_of(const std::vector<watched_profile>& profiles, const std::vector<place_dates>& places) {
    const watch_options& shared = profiles.front().options;
    watch_plan plan;
    plan.places = places.size();
    plan.profiles = profiles.size();
    std::vector<std::string> days;
    for (const place_dates& p : places)
        for (const std::string& date : p.dates)
            if (std::find(days.begin(), days.end(), date) == days.end()) days.push_back(date);
    plan.days = days.size();
    plan.requests = shared_requests(places, shared.by_day).size();
    plan.calendar_requests = shared_requests(places, false).size();
    return plan;
}

std::string tenths_text(std::chrono::steady_clock::duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    return QLocale::c().toString(seconds, 'f', 1).toStdString();
}

using clock_time = std::chrono::steady_clock::time_point;

// How many other Jabtrack programs share the budget now, as far as the world's ledger tells.
size_t other_programs(const watch_world& world) {
    return world.ledger ? world.ledger->other_programs() : 0;
}

// When the next round starts. A good round keeps the rounds' rhythm, --every from its start; one in which no
// request got through gives the service the whole wait to recover, from its end, and waits twice as long as
// the last, up to 15 minutes and never less than --every. Says once when a round takes longer than --every,
// and which other programs share the pace.
class round_pace {
  public:
    explicit round_pace(const watch_options& options)
        : every_seconds_(options.every_seconds), every_(options.every_seconds), wait_(every_) {}

    clock_time next(clock_time round_start, clock_time round_end, size_t requests, bool every_request_failed,
                    const watch_world& world, status_report& report) {
        const std::chrono::steady_clock::duration cap =
            std::max<std::chrono::steady_clock::duration>(longest_wait, every_);
        wait_ = every_request_failed ? std::min(2 * wait_, cap) : every_;
        const auto took = round_end - round_start;
        if (!said_slow_ &&
            std::lround(std::chrono::duration<double>(took).count() * 10) > 10 * every_seconds_) {
            report.say("a round of " + std::to_string(requests) +
                       (requests == 1 ? " request takes " : " requests takes ") + tenths_text(took) +
                       " s, longer than --every " + std::to_string(every_seconds_) +
                       " s; rounds follow each other as fast as the pace of one request every 3 s allows" +
                       sharing_text(other_programs(world)));
            said_slow_ = true;
        }
        return (every_request_failed ? round_end : round_start) + wait_;
    }

  private:
    int every_seconds_;
    std::chrono::seconds every_;
    std::chrono::steady_clock::duration wait_;
    bool said_slow_ = false;
};

// The world's status report for the time of a watch: the one it has, or else one of the watch's own.
class watch_report {
  public:
    watch_report(watch_world& world, bool quiet) : world_(world) {
        if (!world_.report) world_.report = &own_.emplace(world.err, world.clock, world.IST, false, quiet);
    }
    ~watch_report() {
        if (own_) world_.report = nullptr;
    }
    watch_report(const watch_report&) = delete;
    watch_report& operator=(const watch_report&) = delete;

  private:
    watch_world& world_;
    std::optional<status_report> own_;
};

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
                                             const std::atomic<bool>& stop,
                                             std::function<void(const std::string&)> say,
                                             const QTimeZone& IST, std::size_t budget) {
    const auto wall_now = [&clock] {
        return net::wall_time(std::chrono::milliseconds(clock.utc_now().toMSecsSinceEpoch()));
    };
    auto use = std::make_shared<net::ledger_use>();
    net::ledger_rules rules;
    rules.most_in_span = budget;
    use->ledger = std::make_shared<net::request_ledger>(ledger_path, rules, wall_now);
    use->how = net::ledger_use::mode::wait_turn;
    use->ledger->on_fault(say);
    use->wait = [&clock, &stop, wall_now](net::wall_time until) {
        clock.wait_for_turn(clock.now() + (until - wall_now()), stop);
    };
    use->on_pause = [say = std::move(say), IST, wall_now](net::wall_time until) {
        say(net::refusal_text(until, IST, wall_now()));
    };
    return use;
}

ask_fn paced_ask(watch_world& world) {
    return [&world](const search::service_query& query) {
        // Every exchange takes its turn in the GET, a redirect's too: the service counts each one.
        if (world.stop) throw net::cancelled_error("the request was stopped");
        // When the last exchange ended, however it ended: the status line's guess at the next round's first,
        // and the history's time of the request.
        struct ended {
            watch_world& world;
            ~ended() {
                world.last_request_end = world.clock.now();
                world.last_request_end_utc = world.clock.utc_now();
            }
        } mark_the_end{world};
        // When it was sent: now, or, with the ledger, once its turn came (set by note_turns()).
        world.last_request_sent = world.clock.now();
        world.last_request_sent_utc = world.clock.utc_now();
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

void note_turns(net::ledger_use& turns, watch_world& world) {
    turns.on_turn = [&world] {
        world.last_request_sent = world.clock.now();
        world.last_request_sent_utc = world.clock.utc_now();
    };
}

watch_plan plan_watch(const std::vector<watched_profile>& profiles, const QDateTime& utc_now,
                      const QTimeZone& IST) {
    return plan_of(profiles, union_of_dates(profiles, dates_of(profiles, utc_now, IST)));
}

int run_watch(const std::vector<watched_profile>& profiles, watch_world& world) {
    // The whole watch's options are alike in every profile.
    const watch_options& options = profiles.front().options;
    household home(profiles);
    const watch_report own_report(world, options.quiet);
    status_report& report = *world.report;
    watch_plan cost = plan_watch(profiles, world.clock.utc_now(), world.IST);
    cost.other_programs = other_programs(world);
    report.say(world.group_member ? group_plan_text(cost, options, *world.group_member)
                                  : plan_text(cost, options));
    if (!options.json) world.out << header_line(home.label_width()) << '\n' << std::flush;

    round_pace pace(options);
    told_marks owed;
    size_t rounds = 0, requests = 0;
    bool every_request_failed = true;
    std::chrono::steady_clock::duration last_round{};
    const auto record = [&world](round_result& round) {
        if (world.history && !round.history.requests.empty())
            world.history->record_round(std::move(round.history));
    };
    while (!world.stop) {
        const clock_time round_start = world.clock.now();
        // One reading of the time for the round's dates and the time its lines show.
        const QDateTime started = world.clock.utc_now();
        home.note_past_dates(started, world.IST, report);
        round_plan plan = home.plan_round(started, world.IST);
        // In a group, the round asks this member's share of the places.
        if (world.group_member) {
            // As much as the budget allows now, less what the machine's other programs take; one place
            // only after a round whose every request failed (this address refused, its clock or its link
            // wrong), so that members whose requests get through ask the rest meanwhile.
            world.group_member->set_can_ask(rounds > 0 && every_request_failed
                                                ? 1
                                                : places_a_round(options, cost,
                                                                 world.ledger
                                                                     ? world.ledger->others()
                                                                     : net::request_ledger::others_share{}));
            share_round(plan, home, *world.group_member, last_round);
        }
        const std::vector<watch_request> asked = plan.requests;

        round_result round = ask_round(plan.requests, profiles, std::move(plan.dates), plan.held, world);
        if (round.requests == 0 && !(world.group_member && !world.stop)) break;

        std::vector<std::vector<change>> changes = home.next_round(round.profiles);
        if (world.group_member) {
            // A member tells only the places it still holds, once the history holds their round: the next
            // holder tells what it could not. Its leases are read as the round is written, and again just
            // before it tells.
            // What it told is marked told once its commands have started: one dropped is left to the next
            // holder.
            record(round);
            const std::vector<history::place> told = keep_held(changes, asked, home, *world.group_member);
            const std::optional<std::int64_t> mark = world.group_member->told_mark();
            std::vector<handed_commands> handed;
            home.tell(changes, world, &handed);
            owed.add(told, mark, handed);
            owed.mark_started(*world.group_member, commands_start_within, world.stop);
            home.note_unheld_vaccines(round.profiles, report);
        } else {
            home.tell(changes, world);
            home.note_unheld_vaccines(round.profiles, report);
            record(round);
        }

        ++rounds;
        requests += round.requests;
        every_request_failed = round.requests > 0 && round.failures == round.requests;
        round_facts facts{started, round.requests, round.failures, home.open_count(), std::nullopt};
        if (options.once || world.stop) {
            report.round_done(facts);
            break;
        }

        last_round = world.clock.now() - round_start;
        const clock_time next =
            pace.next(round_start, world.clock.now(), round.requests, every_request_failed, world, report);
        // Its first request may still wait for the pace, for this watch's last request at least.
        const clock_time first_request =
            world.last_request_end ? std::max(next, *world.last_request_end + request_spacing) : next;
        facts.next = started.addMSecs(
            std::chrono::duration_cast<std::chrono::milliseconds>(first_request - round_start).count());
        report.round_done(facts);
        world.clock.sleep_until(next, world.stop);
    }

    // Rounds still waiting for the history are lost with the watch: said, not left to look recorded.
    if (world.history) world.history->end_watch();
    // A stop while --once waits for its commands ends as any stop does: the commands are ended, whole.
    if (options.once && !world.stop) home.wait_for_commands(world.stop);
    if (world.group_member && world.stop) {
        // What the stop cuts of what was marked told goes back to untold as the member leaves: its next
        // holder tells it.
        home.stop_commands();
        world.group_member->untell(owed.cut());
    }
    if (options.once && !world.stop) return every_request_failed ? 3 : home.any_matching() ? 0 : 1;
    report.watch_ended();
    report.say(std::to_string(rounds) + (rounds == 1 ? " round, " : " rounds, ") + std::to_string(requests) +
               (requests == 1 ? " request, " : " requests, ") + home.matches_text());
    return 0;
}

int run_watch(const watch_options& options, const std::vector<place>& places, watch_world& world) {
    return run_watch({watched_profile{"", options, places, world.commands}}, world);
}

}  // namespace watch
