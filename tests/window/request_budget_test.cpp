// One request budget for the machine: two real watcher processes and the window's searches, against one
// local service that notes when each request arrives.
#include "net/request_ledger.hpp"
#include "tests/watch/watcher_program.hpp"
#include "tests/window/fixture.hpp"

#include <QProcess>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using test_support::window_fixture;

using request_budget = window_fixture;

const char* const window_pincode = "700001";

TEST_F(request_budget, two_watchers_and_the_window_keep_three_seconds_between_requests_but_the_windows_own) {
    // A runtime folder of the test's own, for the window and both watchers: one ledger among the three.
    const test_support::temp_dir runtime;
    const auto environment = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_RUNTIME_DIR") return runtime.dir.path().toStdString();
        return net::environment_lookup(name);
    };
    net::program_settings with = settings();
    with.sessions.ledger = net::machine_ledger(net::ledger_use::mode::record_only, environment);
    open(with);

    QProcessEnvironment watchers_environment = watch_program::pointed_at(service);
    watchers_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.dir.path());
    QProcess first, second;
    const QStringList common{QStringLiteral("--every"), QStringLiteral("1"), QStringLiteral("--no-notify"),
                             QStringLiteral("--date"), QStringLiteral("18-12-2026")};
    for (auto [watcher, places] :
         {std::pair(&first, QStringList{QStringLiteral("110001"), QStringLiteral("110002")}),
          std::pair(&second, QStringList{QStringLiteral("411001")})}) {
        watcher->setProcessEnvironment(watchers_environment);
        watcher->start(QStringLiteral(WATCH_BINARY), common + places);
        ASSERT_TRUE(watcher->waitForStarted());
    }
    // Searches while the watchers wait their turns; each goes at once, whatever they are doing, and holds
    // them back 3 s, so that a turn comes between two searches 4.5 s apart.
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(4500);
        const size_t before = service.server.requests().size();
        search(QString::fromLatin1(window_pincode));
        EXPECT_GT(service.server.requests().size(), before);
    }
    QTest::qWait(4500);
    for (QProcess* watcher : {&first, &second}) {
        watcher->terminate();
        EXPECT_TRUE(watcher->waitForFinished(5000));
        EXPECT_EQ(watcher->exitCode(), 0) << watcher->readAllStandardError().toStdString();
    }

    struct arrival {
        std::chrono::system_clock::time_point at;
        bool window;
        std::string target;
    };
    std::vector<arrival> arrivals;
    size_t first_requests = 0, second_requests = 0;
    for (const auto& request : service.server.requests()) {
        const bool window =
            request.target.find(std::string("pincode=") + window_pincode) != std::string::npos;
        arrivals.push_back({request.at, window, request.target});
        first_requests += request.target.find("pincode=11000") != std::string::npos;
        second_requests += request.target.find("pincode=411001") != std::string::npos;
    }
    std::sort(arrivals.begin(), arrivals.end(),
              [](const arrival& a, const arrival& b) { return a.at < b.at; });
    const auto apart = [](const arrival& a, const arrival& b) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at);
    };
    const auto timeline = [&] {
        std::string text = "\n";
        for (const arrival& a : arrivals)
            text += std::to_string(apart(arrivals.front(), a).count()) + " ms " + a.target + "\n";
        return text;
    };
    EXPECT_EQ(std::count_if(arrivals.begin(), arrivals.end(), [](const arrival& a) { return a.window; }), 3)
        << timeline();
    // Each has its turn in the order they began to wait, whichever wakes first.
    EXPECT_GE(first_requests, 1u) << timeline();
    EXPECT_GE(second_requests, 1u) << timeline();
    // 18 s at one request every 3 s at most, the watchers' between them, fewer for the window's.
    EXPECT_LE(first_requests + second_requests, 6u) << timeline();

    std::optional<arrival> last_watcher;
    for (const arrival& a : arrivals) {
        if (a.window) continue;
        if (last_watcher) {
            EXPECT_GE(apart(*last_watcher, a), 3000ms)
                << last_watcher->target << " then " << a.target << timeline();
        }
        last_watcher = a;
    }
    // After a search, the watchers hold back 3 s from its end. A watcher's request that arrives within a
    // second of the search may have taken its turn before the search was written (a loaded machine takes
    // that long to connect); none arrives later than that and sooner than 3 s.
    for (const arrival& search : arrivals) {
        if (!search.window) continue;
        for (const arrival& a : arrivals)
            if (!a.window && a.at > search.at + 1000ms) {
                EXPECT_GE(apart(search, a), 3000ms) << search.target << " then " << a.target << timeline();
                break;
            }
    }
}

}  // namespace
