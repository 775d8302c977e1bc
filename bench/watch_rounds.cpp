// How many requests a round of the watcher costs and how long the round takes at the service's pace, the
// way it asks now (a week per request) beside the way it asked before (one request per pincode and day);
// and how long an answer that holds an opening takes to become a line on stdout. Prints Markdown.
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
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
// the wait `stop_at_wait`, when set.
class paced_clock : public watch::watch_clock {
  public:
    steady::time_point now() override { return at_; }
    QDateTime utc_now() override { return QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC); }
    void sleep_until(steady::time_point deadline, const std::atomic<bool>&) override {
        at_ = std::max(at_, deadline);
        if (++waits == stop_at_wait) stop = true;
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

// A watch against the bench's service on a paced clock; `answered` is called as each answer comes.
struct bench_watch {
    paced_clock clock;
    std::ostringstream err;
    size_t requests = 0;
    std::function<void()> answered = [] {};
    watch::watch_world world;

    bench_watch(bench_service& service, std::ostream& out)
        : world{[this, endpoint = service.local.endpoint()](const search::service_query& query) {
                    const auto started = steady::now();
                    auto reply = search::request_service(query, endpoint);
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
                err} {}

    double seconds_since(steady::time_point start) {
        return std::chrono::duration<double>(clock.now() - start).count();
    }
};

// One round of the watcher as it is, with these arguments.
round_figures watch_round(bench_service& service, std::vector<std::string> args) {
    std::ostringstream out;
    bench_watch watch(service, out);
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
    bench_watch watch(service, out);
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

// From the answer that first holds an opening (a district's week, 280 sessions) to its line on stdout.
std::vector<double> opening_to_line(bench_service& service, int samples) {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        timed_buffer buffer;
        std::ostream out(&buffer);
        bench_watch watch(service, out);
        std::optional<steady::time_point> answered;
        service.doses = 0;
        watch.answered = [&] {
            if (watch.requests == 2) {  // the second round's answer holds the opening
                buffer.arm();
                answered = steady::now();
            }
            service.doses = 5;
        };
        watch.clock.stop_at_wait = 3;  // two rounds: the pace before the second, the wait after it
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
        "the watcher keeps.\n");
    if (!latency.empty())
        std::printf(
            "\nFrom the answer that first holds an opening (a district's week of 280 sessions) to its line "
            "on "
            "stdout: median %.2f ms, fastest %.2f ms, slowest %.2f ms over %zu runs.\n",
            latency[latency.size() / 2], latency.front(), latency.back(), latency.size());
    return 0;
}
