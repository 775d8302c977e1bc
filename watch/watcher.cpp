#include "watch/watcher.hpp"

#include "inputs/clock.hpp"
#include "net/https_get.hpp"
#include "search/sessions_request.hpp"

#include <algorithm>
#include <map>
#include <thread>

namespace watch {
namespace {

using namespace std::chrono_literals;

// Notifications in one round beyond this many are told in one more.
constexpr size_t most_notifications = 5;

std::string seconds_text(std::chrono::steady_clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// A dose as a notification says it: its JSON value, unquoted when it came as text.
std::string plain(const std::string& json_value) {
    if (json_value.size() >= 2 && json_value.front() == '"')
        return json_value.substr(1, json_value.size() - 2);
    return json_value;
}

std::string doses_text(const session_row& row) {
    return row.date + ", " + row.vaccine + ": " + row.total + " doses (first dose " + plain(row.dose1) +
           ", second dose " + plain(row.dose2) + ")";
}

// The sessions that match at one pincode and date, in the service's order.
struct place_rows {
    std::string place;
    std::vector<session_row> rows;
};

bool has_key(const std::vector<session_row>& rows, const std::string& key) {  // rows that matched
    return std::any_of(rows.begin(), rows.end(), [&](const session_row& row) { return row.key == key; });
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
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), 100ms));
}

fetch_outcome fetch_from_service(const std::string& pincode, const std::string& date,
                                 const net::service_endpoint& service) {
    fetch_outcome outcome;
    try {
        net::http_response reply = search::request_sessions(pincode, date, service);
        if (reply.status != 200) {
            outcome.failure = "the service answered with status " + std::to_string(reply.status);
            return outcome;
        }
        search::sessions_answer answer = search::decode_sessions(std::move(reply));
        if (answer.kind != search::value_kind::object || answer.sessions_kind != search::value_kind::array) {
            outcome.failure = "the answer holds no list of sessions";
        } else {
            outcome.answered = true;
            outcome.answer = std::move(answer);
        }
    } catch (const net::timeout_error&) {
        outcome.failure = "the service did not answer in time";
    } catch (const net::size_limit_error&) {
        outcome.failure = "the answer is larger than jabtrack-watch accepts (64 MiB)";
    } catch (const std::exception& failure) {
        outcome.failure = failure.what();
    }
    return outcome;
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

int run_watch(const watch_options& options, watch_world& world) {
    using clock_time = std::chrono::steady_clock::time_point;
    const std::chrono::seconds every{options.every_seconds};
    std::chrono::steady_clock::duration wait = every;
    std::optional<clock_time> last_request;
    bool said_slow = false;
    size_t rounds = 0, requests = 0, matches_seen = 0;
    bool any_match = false, every_request_failed = true;
    // What matched at each pincode and date the last time it was answered.
    std::map<std::string, std::vector<session_row>> matching;

    if (!options.json) world.out << header_line() << '\n' << std::flush;

    while (!world.stop) {
        const clock_time round_start = world.clock.now();
        size_t round_requests = 0, round_failures = 0;
        std::vector<std::string> lines;
        std::vector<const session_row*> opened;
        std::vector<place_rows> now_matching;

        const std::vector<std::string> dates = round_dates(options, world.clock.utc_now(), world.IST);
        for (const std::string& pincode : options.pincodes) {
            for (const std::string& date : dates) {
                if (last_request) world.clock.sleep_until(*last_request + request_spacing, world.stop);
                if (world.stop) break;
                last_request = world.clock.now();
                ++round_requests;
                const fetch_outcome outcome = world.fetch(pincode, date);
                const std::string place = pincode + " " + date;
                if (!outcome.answered) {
                    ++round_failures;
                    world.err << "jabtrack-watch: " << place << ": " << outcome.failure << '\n' << std::flush;
                    if (const auto before = matching.find(place); before != matching.end())
                        now_matching.push_back(
                            {place, before->second});  // unanswered: nothing known to change
                    continue;
                }
                matched_sessions matched = match_answer(outcome.answer, pincode, date, options);
                if (matched.unreadable > 0)
                    world.err << "jabtrack-watch: " << place << ": " << matched.unreadable
                              << (matched.unreadable == 1 ? " session" : " sessions") << " left out ("
                              << matched.first_reason << ")\n"
                              << std::flush;
                now_matching.push_back({place, std::move(matched.rows)});
            }
            if (world.stop) break;
        }
        if (round_requests == 0) break;

        // What changed, in the order of the pincodes, dates and the service's sessions.
        for (const auto& [place, rows] : now_matching) {
            const auto before = matching.find(place);
            for (const session_row& row : rows) {
                if (!row.matching || (before != matching.end() && has_key(before->second, row.key))) continue;
                opened.push_back(&row);
                lines.push_back(options.json ? json_line(row, rounds == 0 ? "listed" : "new")
                                             : text_line(row, rounds == 0 ? ' ' : '+'));
            }
            if (before == matching.end()) continue;
            // A session that no longer matches is shown as it is now, or as it was last when it is gone.
            for (const session_row& was : before->second) {
                const auto now = std::find_if(rows.begin(), rows.end(),
                                              [&](const session_row& row) { return row.key == was.key; });
                if (now != rows.end() && now->matching) continue;
                const session_row& shown = now != rows.end() ? *now : was;
                lines.push_back(options.json ? json_line(shown, "gone") : text_line(shown, '-'));
            }
        }
        for (const std::string& line : lines) world.out << line << '\n';
        if (!opened.empty() && world.out_is_terminal && !options.json) world.out << '\a';
        world.out << std::flush;

        if (world.notifications) {
            for (size_t i = 0; i < opened.size() && i < most_notifications; ++i)
                world.notifications->notify(opened[i]->centre, doses_text(*opened[i]));
            if (opened.size() > most_notifications)
                world.notifications->notify(
                    std::to_string(opened.size() - most_notifications) + " more sessions open",
                    "See the terminal for all of them.");
        }

        ++rounds;
        requests += round_requests;
        matches_seen += opened.size();
        for (const auto& [place, rows] : now_matching)
            any_match = any_match || std::any_of(rows.begin(), rows.end(),
                                                 [](const session_row& row) { return row.matching; });
        every_request_failed = round_failures == round_requests;
        matching.clear();
        for (auto& [place, rows] : now_matching) {
            auto& kept = matching[place];
            for (session_row& row : rows)
                if (row.matching) kept.push_back(std::move(row));
        }
        if (options.once || world.stop) break;

        // A round in which no request got through waits twice as long as the last, up to 15 minutes.
        wait = every_request_failed ? std::min<std::chrono::steady_clock::duration>(2 * wait, longest_wait)
                                    : every;
        const auto took = world.clock.now() - round_start;
        if (took > every && !said_slow) {
            world.err << "jabtrack-watch: a round of " << round_requests << " requests takes "
                      << seconds_text(took) << ", longer than --every " << options.every_seconds
                      << " s; rounds follow each other as fast as the pace of one request every 3 s allows\n"
                      << std::flush;
            said_slow = true;
        }
        world.clock.sleep_until(round_start + wait, world.stop);
    }

    if (options.once && !world.stop) {
        if (every_request_failed) return 3;
        return any_match ? 0 : 1;
    }
    world.err << "jabtrack-watch: " << rounds << (rounds == 1 ? " round, " : " rounds, ") << requests
              << (requests == 1 ? " request, " : " requests, ") << matches_seen
              << (matches_seen == 1 ? " match\n" : " matches\n") << std::flush;
    return 0;
}

}  // namespace watch
