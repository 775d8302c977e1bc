// The service's refusal (status 403) seen by real watcher processes that share the machine's request ledger.
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/watch/watcher_program.hpp"

#include <gtest/gtest.h>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;

size_t count_of(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

TEST(watch_refusal, a_403_to_one_watcher_makes_every_watcher_wait_each_saying_so_once) {
    test_support::local_service local;
    local.server.routes().Get(
        search::sessions_path, [](const httplib::Request& request, httplib::Response& response) {
            if (request.get_param_value("pincode") == "403403") {
                response.status = 403;
                response.set_content("<html><body>Forbidden</body></html>", "text/html");
            } else {
                response.set_content(R"({"sessions":[]})", "application/json");
            }
        });
    local.server.start();
    const test_support::temp_dir runtime;  // the machine's, for the three of them
    QProcessEnvironment environment = watch_program::pointed_at(local);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.dir.path());
    const QStringList common{QStringLiteral("--no-notify"), QStringLiteral("--date"),
                             QStringLiteral("18-12-2026")};
    const auto asked_for = [&](const char* pincode) {
        const auto requests = local.server.requests();
        return size_t(
            std::count_if(requests.begin(), requests.end(), [&](const test_support::seen_request& r) {
                return r.target.find(std::string("pincode=") + pincode) != std::string::npos;
            }));
    };

    // A watcher that asks as often as the pace lets it.
    QProcess watching;
    watching.setProcessEnvironment(environment);
    watching.start(
        QStringLiteral(WATCH_BINARY),
        common + QStringList{QStringLiteral("--every"), QStringLiteral("1"), QStringLiteral("110001")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked_for("110001") > 0; }, 10'000));

    // Another is refused: it says how the service answered, and writes the refusal down.
    const watch_program::finished refused = watch_program::run_watcher(
        common + QStringList{QStringLiteral("--once"), QStringLiteral("403403")}, environment);
    EXPECT_EQ(refused.status, 3);
    EXPECT_NE(refused.err.find("jabtrack-watch: 403403 18-12-2026: the service answered with status 403\n"),
              std::string::npos)
        << refused.err;
    const size_t before = asked_for("110001");

    // A third, started now, waits too.
    QProcess late;
    late.setProcessEnvironment(environment);
    late.start(QStringLiteral(WATCH_BINARY), common + QStringList{QStringLiteral("560001")});
    // The first would have asked twice by now at its pace; neither asks.
    QTest::qWait(6500);
    EXPECT_EQ(asked_for("110001"), before);
    EXPECT_EQ(asked_for("560001"), 0u);
    for (QProcess* watcher : {&watching, &late}) {
        watcher->terminate();
        ASSERT_TRUE(watcher->waitForFinished(5000));  // a stop ends the wait at once
        EXPECT_EQ(watcher->exitCode(), 0);
        const std::string err = watcher->readAllStandardError().toStdString();
        EXPECT_EQ(count_of(err,
                           "jabtrack-watch: the service refused this address (status 403); every Jabtrack "
                           "program waits 5 minutes, until "),
                  1u)
            << err;
    }
}

}  // namespace
