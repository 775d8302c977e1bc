// The machine's request ledger damaged, removed and replaced from outside while real watchers share it: the
// service still sees one request every 3 s at most, and never more than its 100 in 5 minutes.
#include "net/file_lock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/busy_cores.hpp"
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
#include <iostream>
#include <memory>
#include <thread>

#include <signal.h>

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

// A program stopped (SIGSTOP, a debugger) while it holds the ledger's lock holds it for as long as it is
// stopped. A watcher stopped in the middle of a request still ends within half a second, its turn's end
// given up rather than waited for.
TEST(watch_ledger_faults,
     a_stop_during_a_request_while_another_program_holds_the_lock_ends_within_half_a_second) {
    test_support::local_service local;
    local.server.routes().Get(search::sessions_path,
                              [&](const httplib::Request&, httplib::Response& response) {
                                  local.stall(std::chrono::seconds(15));  // longer than the test waits
                                  response.set_content(R"({"sessions":[]})", "application/json");
                              });
    local.server.start();
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        // A folder of its own each time: the turn given up counts as under way for a while.
        const test_support::temp_dir runtime;
        QProcessEnvironment environment = watch_program::pointed_at(local);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.dir.path());
        environment.insert(QStringLiteral("JABTRACK_HISTORY"), QStringLiteral("off"));
        const size_t before = local.server.requests().size();
        QProcess watcher;
        watcher.setProcessEnvironment(environment);
        watcher.start(QStringLiteral(WATCH_BINARY), {QStringLiteral("--no-notify"), QStringLiteral("--date"),
                                                     QStringLiteral("18-12-2026"), QStringLiteral("110001")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return local.server.requests().size() > before; }, 10'000));
        net::file_lock held(runtime.path("jabtrack/requests.lock"));  // the stopped program's
        ASSERT_TRUE(held.try_lock());
        QTest::qWait(200);
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pid_t(watcher.processId()), signal_number);
        ASSERT_TRUE(watcher.waitForFinished(5000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - signalled);
        std::cout << "[ figures  ] signal " << signal_number
                  << " in a request, the ledger's lock held by another: stopped in " << took.count()
                  << " ms\n";
        EXPECT_LT(took, 500ms);
        EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(watcher.exitCode(), 0);
    }
}

// A watcher that waits for a lock another program holds for ever (stopped while it held it) says so, once,
// rather than waiting in silence, and goes on as soon as the lock is given back.
TEST(watch_ledger_faults, a_lock_held_by_a_stopped_program_is_said_in_one_line_and_waited_for) {
    test_support::local_service local;
    local.server.routes().Get(search::sessions_path,
                              [](const httplib::Request&, httplib::Response& response) {
                                  response.set_content(R"({"sessions":[]})", "application/json");
                              });
    local.server.start();
    const test_support::temp_dir runtime;
    QProcessEnvironment environment = watch_program::pointed_at(local);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.dir.path());
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QStringLiteral("off"));
    ASSERT_TRUE(QDir().mkdir(runtime.dir.path() + QStringLiteral("/jabtrack"),
                             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const std::string lock_path = runtime.path("jabtrack/requests.lock");
    auto held = std::make_unique<net::file_lock>(lock_path);  // the stopped program's
    ASSERT_TRUE(held->try_lock());
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.start(QStringLiteral(WATCH_BINARY),
                  {QStringLiteral("--no-notify"), QStringLiteral("--once"), QStringLiteral("--date"),
                   QStringLiteral("18-12-2026"), QStringLiteral("110001")});
    std::string err;
    const auto said = [&] {
        err += watcher.readAllStandardError().toStdString();
        return err.find(lock_path) != std::string::npos;
    };
    ASSERT_TRUE(QTest::qWaitFor(said, 10'000)) << err;
    QTest::qWait(3000);  // not said again while it waits
    EXPECT_TRUE(local.server.requests().empty());
    held.reset();
    ASSERT_TRUE(watcher.waitForFinished(10'000));
    err += watcher.readAllStandardError().toStdString();
    EXPECT_EQ(watcher.exitCode(), 1) << err;  // --once, and no session matched
    EXPECT_EQ(local.server.requests().size(), 1u);
    const std::string lines = watch_program::times_masked(
        watch_program::without_plan_line(watch_program::without_past_date_line(err)));
    EXPECT_EQ(lines, "HH:MM:SS jabtrack-watch: the request ledger's lock " + lock_path +
                         " is held by another program that does not give it back (one stopped, or stuck); "
                         "waiting for it\n");
}

TEST(watch_ledger_faults, a_stop_while_another_program_holds_the_lock_at_start_ends_within_half_a_second) {
    test_support::local_service local;
    local.server.start();
    const test_support::temp_dir runtime;
    QProcessEnvironment environment = watch_program::pointed_at(local);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.dir.path());
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QStringLiteral("off"));
    ASSERT_TRUE(QDir().mkdir(runtime.dir.path() + QStringLiteral("/jabtrack"),
                             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    net::file_lock held(runtime.path("jabtrack/requests.lock"));  // a program stopped while it held it
    ASSERT_TRUE(held.try_lock());
    const test_support::busy_cores load;
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.start(QStringLiteral(WATCH_BINARY),
                  {QStringLiteral("--no-notify"), QStringLiteral("--once"), QStringLiteral("--date"),
                   QStringLiteral("18-12-2026"), QStringLiteral("110001")});
    ASSERT_TRUE(watcher.waitForStarted());
    // Into the check of the ledger the watch makes before its first request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopped_at = std::chrono::steady_clock::now();
    ::kill(pid_t(watcher.processId()), SIGTERM);
    ASSERT_TRUE(watcher.waitForFinished(10'000));
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    std::printf("[ figures  ] stopped in %lld ms while the ledger's lock was held\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    EXPECT_LT(took, test_support::promised_stop) << watcher.readAllStandardError().toStdString();
    EXPECT_TRUE(local.server.requests().empty());
}

}  // namespace
