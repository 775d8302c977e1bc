// The machine's request ledger damaged, removed and replaced from outside while real watchers share it: the
// service still sees one request every 3 s at most, and never more than its 100 in 5 minutes.
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/watch/watcher_program.hpp"

#include <gtest/gtest.h>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(watch_ledger_faults, a_ledger_damaged_every_second_under_four_watchers_never_lets_a_request_go_sooner) {
    test_support::local_service local;
    local.server.routes().Get(search::sessions_path,
                              [](const httplib::Request&, httplib::Response& response) {
                                  response.set_content(R"({"sessions":[]})", "application/json");
                              });
    local.server.start();
    const test_support::temp_dir runtime;  // the machine's, for the four of them
    QProcessEnvironment environment = watch_program::pointed_at(local);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.dir.path());
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QStringLiteral("off"));
    std::vector<std::unique_ptr<QProcess>> watchers;
    for (const char* pincode : {"110001", "110002", "560001", "411001"}) {
        auto& watcher = watchers.emplace_back(std::make_unique<QProcess>());
        watcher->setProcessEnvironment(environment);
        watcher->start(
            QStringLiteral(WATCH_BINARY),
            {QStringLiteral("--no-notify"), QStringLiteral("--every"), QStringLiteral("1"),
             QStringLiteral("--date"), QStringLiteral("18-12-2026"), QString::fromLatin1(pincode)});
        ASSERT_TRUE(watcher->waitForStarted());
    }
    const std::string ledger = runtime.path("jabtrack/requests");
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(ledger); }, 10'000));

    // Every second, one of the faults in turn, written beside and renamed in, as a program would.
    std::atomic<bool> done = false;
    std::thread damage([&] {
        const std::string beside = ledger + ".damage";
        for (int round = 0; !done; ++round) {
            std::error_code ignored;
            std::filesystem::remove(beside, ignored);
            switch (round % 4) {
                case 0:
                    std::ofstream(beside) << "\x7f garbage\n";
                    break;
                case 1:
                    std::filesystem::create_symlink("/nowhere/at/all", beside, ignored);
                    break;
                case 2:
                    std::ofstream(beside) << "jabtrack request ledger 1\npause 0\n";
                    break;  // the old version
                case 3:
                    break;  // removed
            }
            if (round % 4 == 3)
                std::filesystem::remove(ledger, ignored);
            else
                std::filesystem::rename(beside, ledger, ignored);
            for (int tenth = 0; tenth < 10 && !done; ++tenth) std::this_thread::sleep_for(100ms);
        }
    });
    QTest::qWait(60'000);
    done = true;
    damage.join();
    for (auto& watcher : watchers) {
        watcher->terminate();
        EXPECT_TRUE(watcher->waitForFinished(5000));
        const std::string err = watcher->readAllStandardError().toStdString();
        // The fault is said once, with why requests may be slower.
        EXPECT_NE(err.find("the request ledger " + ledger + " was found "), std::string::npos) << err;
    }

    auto requests = local.server.requests();
    std::sort(
        requests.begin(), requests.end(),
        [](const test_support::seen_request& a, const test_support::seen_request& b) { return a.at < b.at; });
    std::printf("[ figures  ] %zu requests in 60 s by 4 watchers, the ledger damaged every second\n",
                requests.size());
    // Two at least, for a gap to look at. How many more go depends on when the watchers find the faults,
    // each of which holds every request back 3 s: on a loaded machine 3 in the minute, on an idle one 5 or
    // more. A damaged ledger may slow the watchers; only going sooner is a fault.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_LE(requests.size(), 100u);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].at - requests[i - 1].at, 3000ms - 10ms)
            << requests[i - 1].target << " then " << requests[i].target;
}

}  // namespace
