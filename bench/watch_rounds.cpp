// How many requests a round of the watcher costs and how long the round takes at the service's pace, the
// way it asks now (a week per request) beside the way it asked before (one request per pincode and day);
// a household's profiles in one watch beside as many watchers; and how long an answer that holds an
// opening takes to become a line on stdout. Prints Markdown. Every request takes its turn at a request
// ledger of the benchmark's own, on the benchmark's clock.
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "watch/profiles.hpp"
#include "watch/watcher.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <streambuf>

namespace {

using nlohmann::json;
using steady = std::chrono::steady_clock;

// Waits pass at once and count in full; a request counts for the time it really takes. The watch stops at
// its round's wait `stop_at_wait`, when set; a turn's wait at the ledger is no round's.
class paced_clock : public watch::watch_clock {
  public:
    steady::time_point now() override { return at_; }
    QDateTime utc_now() override {
        return QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC)
            .addMSecs(
                std::chrono::duration_cast<std::chrono::milliseconds>(at_ - steady::time_point{}).count());
    }
    void sleep_until(steady::time_point deadline, const std::atomic<bool>&) override {
        at_ = std::max(at_, deadline);
        if (++waits == stop_at_wait) stop = true;
    }
    void wait_for_turn(steady::time_point deadline, const std::atomic<bool>&) override {
        at_ = std::max(at_, deadline);
    }
    void add(steady::duration real) { at_ += real; }

    std::atomic<bool> stop{false};
    int waits = 0, stop_at_wait = -1;

  private:
    steady::time_point at_{};
};

json session(int centre, int day, int doses) {
    return {{"session_id", std::to_string(centre) + "-" + std::to_string(day)},
            {"date", QDate(2026, 12, 18).addDays(day).toString(QStringLiteral("dd-MM-yyyy")).toStdString()},
            {"available_capacity", doses},
            {"available_capacity_dose1", doses},
            {"available_capacity_dose2", 0},
            {"min_age_limit", 18},
            {"max_age_limit", 44},
            {"vaccine", "COVISHIELD"},
            {"slots", {"09:00AM-11:00AM"}}};
}

// A pincode's week: 5 centres, each a session a day; a district's: 40 centres.
std::string calendar(int centres, int doses) {
    json list = json::array();
    for (int c = 0; c < centres; ++c) {
        json sessions = json::array();
        for (int day = 0; day < 7; ++day) sessions.push_back(session(c, day, doses));
        list.push_back({{"center_id", c},
                        {"name", "Centre " + std::to_string(c)},
                        {"pincode", 110001 + c % 10},
                        {"district_name", "New Delhi"},
                        {"sessions", sessions}});
    }
    return json{{"centers", list}}.dump();
}

std::string day(int centres) {
    json list = json::array();
    for (int c = 0; c < centres; ++c) {
        json s = session(c, 0, 0);
        s["name"] = "Centre " + std::to_string(c);
        s["pincode"] = 110001;
        list.push_back(s);
    }
    return json{{"sessions", list}}.dump();
}

// Marks when the first character after arm() reaches stdout's buffer.
class timed_buffer : public std::stringbuf {
  public:
    void arm() { armed_ = true; }
    std::optional<steady::time_point> first_write;

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (armed_ && !first_write) first_write = steady::now();
        return std::stringbuf::xsputn(s, n);
    }
    int overflow(int c) override {
        if (armed_ && !first_write) first_write = steady::now();
        return std::stringbuf::overflow(c);
    }

  private:
    bool armed_ = false;
};

struct round_figures {
    size_t requests = 0;
    double seconds = 0;
};

struct bench_service {
    test_support::local_service local;
    std::atomic<int> doses{0};
    bench_service() {
        auto& routes = local.server.routes();
        routes.Get(search::pincode_calendar_path,
                   [this](const httplib::Request&, httplib::Response& response) {
                       response.set_content(calendar(5, doses), "application/json");
                   });
        routes.Get(search::district_calendar_path,
                   [this](const httplib::Request&, httplib::Response& response) {
                       response.set_content(calendar(40, doses), "application/json");
                   });
        routes.Get(search::sessions_path, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(day(5), "application/json");
        });
        local.server.start();
    }
};

// A watch against the bench's service on a paced clock, taking its turns at the ledger at `ledger_path`;
// `answered` is called as each answer comes. Watches that share a clock and a ledger are the programs of
// one machine, one after another.
struct bench_watch {
    paced_clock& clock;
    std::ostringstream err;
    size_t requests = 0;
    std::function<void()> answered = [] {};
    net::service_endpoint endpoint;
    watch::watch_world world;

    bench_watch(bench_service& service, std::ostream& out, paced_clock& shared_clock,
                const std::string& ledger_path)
        : clock(shared_clock),
          endpoint(service.local.endpoint()),
          world{[this](const search::service_query& query) {
                    const auto started = steady::now();
                    auto reply = search::request_service(query, endpoint);
                    // The time the request really took, less the time its turn's waits took on the clock.
                    clock.add(steady::now() - started);
                    ++requests;
                    answered();
                    return reply;
                },
                clock,
                inputs::resolve_IST(),
                nullptr,
                clock.stop,
                out,
                err} {
        endpoint.ledger = watch::watch_turns(
            ledger_path, clock, clock.stop, [this](const std::string& line) { err << line << '\n'; },
            inputs::resolve_IST());
    }

    double seconds_since(steady::time_point start) {
        return std::chrono::duration<double>(clock.now() - start).count();
    }
};

// A clock and a ledger of their own, for a watch alone on its machine.
struct alone {
    test_support::temp_dir folder;
    paced_clock clock;
    std::string ledger = folder.path("requests");
};

// One round of the watcher as it is, with these arguments.
round_figures watch_round(bench_service& service, std::vector<std::string> args) {
    std::ostringstream out;
    alone machine;
    bench_watch watch(service, out, machine.clock, machine.ledger);
    args.insert(args.begin(), {"--once", "--no-notify"});
    const auto options = watch::parse_options(args);
    const auto places = watch::watched_places(options, watch::paced_ask(watch.world));
    const auto start = watch.clock.now();
    watch.requests = 0;
    watch::run_watch(options, places, watch.world);
    return {watch.requests, watch.seconds_since(start)};
}

// One round as the watcher asked before: one day's search per pincode and day, at the same pace.
round_figures one_request_per_day(bench_service& service, int pincodes, int days) {
    std::ostringstream out;
    alone machine;
    bench_watch watch(service, out, machine.clock, machine.ledger);
    const watch::ask_fn ask = watch::paced_ask(watch.world);
    const auto start = watch.clock.now();
    for (int p = 0; p < pincodes; ++p)
        for (int d = 0; d < days; ++d)
            ask({search::sessions_path,
                 {{"pincode", std::to_string(110001 + p)},
                  {"date",
                   QDate(2026, 12, 18).addDays(d).toString(QStringLiteral("dd-MM-yyyy")).toStdString()}}});
    return {watch.requests, watch.seconds_since(start)};
}

// A household of four over the same three districts' week: their filters, as profiles and as options.
const std::vector<std::vector<std::string>> household_filters{
    {"--age", "50", "--vaccine", "COVISHIELD", "--dose", "2"},
    {"--age", "47", "--dose", "2"},
    {"--age", "20", "--dose", "1"},
    {"--age", "18", "--dose", "1", "--min", "2"},
};
const std::vector<std::string> household_places{"--days",        "7",   "--district-id", "140",
                                                "--district-id", "141", "--district-id", "265"};

// One round of the household as one watch of four profiles, from a settings file; `by_day` asks each day.
round_figures household_round(bench_service& service, bool by_day) {
    alone machine;
    std::string ini = "[watch]\nby_day=" + std::string(by_day ? "true" : "false") + "\n";
    for (size_t p = 0; p < household_filters.size(); ++p) {
        ini += "[watch.p" + std::to_string(p + 1) + "]\ndistrict_ids=140, 141, 265\ndays=7\n";
        const auto& f = household_filters[p];
        for (size_t i = 0; i + 1 < f.size(); i += 2)
            ini += (f[i] == "--vaccine" ? std::string("vaccines") : f[i].substr(2)) + "=" + f[i + 1] + "\n";
    }
    const watch::watch_profiles found = watch::parse_profiles(
        {"--once", "--no-notify"}, watch::read_watch_file(machine.folder.write("jabtrack.ini", ini)));
    std::ostringstream out;
    bench_watch watch(service, out, machine.clock, machine.ledger);
    std::vector<watch::watched_profile> profiles;
    for (const watch::profile& p : found.profiles)
        profiles.push_back(
            {p.name, p.options, watch::watched_places(p.options, watch::paced_ask(watch.world))});
    const auto start = watch.clock.now();
    watch::run_watch(profiles, watch.world);
    return {watch.requests, watch.seconds_since(start)};
}

// The same four as watchers of their own on one machine: each a round, their turns at one ledger.
round_figures separate_watchers(bench_service& service) {
    alone machine;
    const auto start = machine.clock.now();
    size_t requests = 0;
    for (const auto& filters : household_filters) {
        std::ostringstream out;
        bench_watch watch(service, out, machine.clock, machine.ledger);
        std::vector<std::string> args{"--once", "--no-notify"};
        args.insert(args.end(), household_places.begin(), household_places.end());
        args.insert(args.end(), filters.begin(), filters.end());
        const auto options = watch::parse_options(args);
        watch::run_watch(options, watch::watched_places(options, watch::paced_ask(watch.world)), watch.world);
        requests += watch.requests;
    }
    return {requests, std::chrono::duration<double>(machine.clock.now() - start).count()};
}

// From the answer that first holds an opening (a district's week, 280 sessions) to its line on stdout.
std::vector<double> opening_to_line(bench_service& service, int samples) {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        timed_buffer buffer;
        std::ostream out(&buffer);
        alone machine;
        bench_watch watch(service, out, machine.clock, machine.ledger);
        std::optional<steady::time_point> answered;
        service.doses = 0;
        watch.answered = [&] {
            if (watch.requests == 2) {  // the second round's answer holds the opening
                buffer.arm();
                answered = steady::now();
            }
            service.doses = 5;
        };
        watch.clock.stop_at_wait = 2;  // two rounds, and the wait after the second
        const auto options =
            watch::parse_options({"--no-notify", "--every", "60", "--days", "7", "--district-id", "140"});
        watch::run_watch(options, {watch::place{true, "140"}}, watch.world);
        if (answered && buffer.first_write)
            ms.push_back(std::chrono::duration<double, std::milli>(*buffer.first_write - *answered).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

}  // namespace

int main() {
    net::init_http();
    bench_service service;
    const round_figures pincodes_before = one_request_per_day(service, 10, 7);
    const round_figures pincodes_after =
        watch_round(service, {"--days", "7", "110001", "110002", "110003", "110004", "110005", "110006",
                              "110007", "110008", "110009", "110010"});
    // Before, a district could only be watched as its pincodes: ten each here.
    const round_figures districts_before = one_request_per_day(service, 30, 7);
    const round_figures districts_after = watch_round(
        service, {"--days", "7", "--district-id", "140", "--district-id", "141", "--district-id", "265"});
    const std::vector<double> latency = opening_to_line(service, 21);
    const round_figures household = household_round(service, false);
    const round_figures household_by_day = household_round(service, true);
    const round_figures watchers = separate_watchers(service);

    std::printf(
        "| watch | requests a round, before | round, before | requests a round, now | round, now |\n");
    std::printf("|---|---|---|---|---|\n");
    std::printf("| 10 pincodes x 7 days | %zu | %.1f s | %zu | %.1f s |\n", pincodes_before.requests,
                pincodes_before.seconds, pincodes_after.requests, pincodes_after.seconds);
    std::printf("| 3 districts x 7 days (before: their 30 pincodes) | %zu | %.1f s | %zu | %.1f s |\n",
                districts_before.requests, districts_before.seconds, districts_after.requests,
                districts_after.seconds);
    std::printf(
        "\nThe service's budget is 100 requests in 5 minutes from one address: one request every 3 s, which "
        "every Jabtrack program of the machine keeps together.\n");
    // Share of the budget at --every 60: a round's requests each minute, or as fast as the pace allows.
    const auto share = [](const round_figures& f) {
        return 100.0 * double(f.requests) * 300.0 / std::max(60.0, 3.0 * double(f.requests)) / 100.0;
    };
    std::printf(
        "\n| a household of 4 over 3 districts x 7 days | requests a round | round | share of the budget at "
        "--every 60 |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| 4 separate watchers, one ledger | %zu | %.1f s | %.0f %% |\n", watchers.requests,
                watchers.seconds, share(watchers));
    std::printf("| one watch of 4 profiles | %zu | %.1f s | %.0f %% |\n", household.requests,
                household.seconds, share(household));
    std::printf("| one watch of 4 profiles, --by-day | %zu | %.1f s | %.0f %% |\n", household_by_day.requests,
                household_by_day.seconds, share(household_by_day));
    if (!latency.empty())
        std::printf(
            "\nFrom the answer that first holds an opening (a district's week of 280 sessions) to its line "
            "on "
            "stdout: median %.2f ms, fastest %.2f ms, slowest %.2f ms over %zu runs.\n",
            latency[latency.size() / 2], latency.front(), latency.back(), latency.size());
    return 0;
}
