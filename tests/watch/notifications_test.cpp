// Desktop notifications on a private session bus that the test starts, seen by a notification service of
// the test's own.
#include "inputs/clock.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/local_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/watch/test_clock.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/desktop_notifications.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// dbus-daemon with a bus of its own, ended with the test. Its configuration is ours too: with --session it
// would read the system's service files and could start an installed notification daemon.
struct private_bus {
    test_support::temp_dir folder;
    QProcess daemon;
    QString address;

    private_bus() {
        QDir(folder.dir.path()).mkpath(QStringLiteral("services"));  // empty: nothing to start on demand
        const std::string config =
            folder.write("bus.conf", QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%2</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                                         .arg(folder.dir.path(), folder.dir.filePath("services"))
                                         .toStdString());
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--config-file=") + QString::fromStdString(config),
                      QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (daemon.waitForReadyRead(10'000)) address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~private_bus() {
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
};

// Answers as a notification daemon would, on a thread of its own: it serves the bus whatever the test's
// thread (or the program under test) is doing, and never turns anyone else's event loop.
class notification_service : public QDBusVirtualObject {
  public:
    struct behaviour {
        QStringList capabilities{QStringLiteral("body"), QStringLiteral("body-markup")};
        int failed_capability_queries = 0;  // the first this many GetCapabilities calls fail
        bool refuse_notify = false;
        bool answer_notify = true;  // false: a service that takes Notify and never answers
        // Set: the user clicks each notification that offers an action, this long after it was sent.
        std::optional<std::chrono::milliseconds> click_after;
    };
    struct seen {
        std::vector<QVariantList> calls;
        int capability_queries = 0;
        std::vector<std::chrono::steady_clock::time_point> clicks;
    };

    void behave(const std::function<void(behaviour&)>& change) {
        std::lock_guard lock(mutex_);
        change(behaviour_);
    }
    seen record() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard lock(mutex_);
        if (message.member() == QLatin1String("GetCapabilities")) {
            if (seen_.capability_queries++ < behaviour_.failed_capability_queries)
                connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("not ready")));
            else
                connection.send(message.createReply(QVariant(behaviour_.capabilities)));
            return true;
        }
        if (message.member() != QLatin1String("Notify")) return false;
        if (behaviour_.refuse_notify) {
            connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("spawn failed")));
            return true;
        }
        seen_.calls.push_back(message.arguments());
        const uint id = uint(seen_.calls.size());
        if (behaviour_.answer_notify) connection.send(message.createReply(QVariant::fromValue(id)));
        if (behaviour_.click_after && !message.arguments().value(5).toStringList().isEmpty())
            QTimer::singleShot(*behaviour_.click_after, this, [this, id, connection] {
                QDBusMessage clicked = QDBusMessage::createSignal(QLatin1String(watch::notifications_path),
                                                                  QLatin1String(watch::notifications_service),
                                                                  QStringLiteral("ActionInvoked"));
                clicked << id << QStringLiteral("default");
                QDBusConnection(connection).send(clicked);
                std::lock_guard lock(mutex_);
                seen_.clicks.push_back(std::chrono::steady_clock::now());
            });
        return true;
    }

  private:
    mutable std::mutex mutex_;
    behaviour behaviour_;
    seen seen_;
};

// The watcher's stderr, each line timed by a clock of the test's own (10:00:00 in IST).
struct timed_err {
    std::ostringstream text;
    watch_test::test_clock clock;
    watch::status_report lines{text, clock, inputs::resolve_IST()};
};

// Whether `done` holds within `limit`, looked at every few milliseconds without turning any event loop.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct notifications : testing::Test {
    private_bus bus;
    QThread service_thread;
    notification_service service;
    QDBusConnection service_bus =
        QDBusConnection::connectToBus(bus.address, QStringLiteral("notification-service"));

    void SetUp() override {
        ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
        ASSERT_TRUE(service_bus.isConnected());
        service.moveToThread(&service_thread);
        service_thread.start();
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-service"));
        service_thread.quit();
        service_thread.wait();
    }

    void offer_the_service() {
        ASSERT_TRUE(service_bus.registerVirtualObject(QLatin1String(watch::notifications_path), &service));
        ASSERT_TRUE(service_bus.registerService(QLatin1String(watch::notifications_service)));
    }
};

TEST_F(notifications, a_notification_reaches_the_service_with_summary_and_body) {
    // Without a service, or without a bus, that is said once, and notifications go nowhere.
    struct missing_case {
        QDBusConnection connection;
        std::string said;
    };
    const std::vector<missing_case> missing{
        {QDBusConnection::connectToBus(bus.address, QStringLiteral("no service")),
         "no notification service answers on the D-Bus session bus"},
        {QDBusConnection(QStringLiteral("never connected")), "there is no D-Bus session bus"},
    };
    for (const missing_case& c : missing) {
        SCOPED_TRACE(c.said);
        timed_err said;
        {
            watch::desktop_notifications alerts(c.connection, said.lines);
            alerts.notify("PHC Narela", "5 doses");
            alerts.notify("PHC Narela", "5 doses");
            EXPECT_TRUE(alerts.settle(std::chrono::seconds(5)));
            EXPECT_TRUE(alerts.end(std::chrono::seconds(5)));
        }
        EXPECT_EQ(said.text.str(), "10:00:00 jabtrack-watch: no desktop notifications: " + c.said + "\n");
    }
    EXPECT_TRUE(service.record().calls.empty());

    offer_the_service();
    const QDBusConnection watcher_bus = QDBusConnection::connectToBus(bus.address, QStringLiteral("watcher"));
    timed_err err;
    {
        watch::desktop_notifications alerts(watcher_bus, err.lines);
        alerts.notify("PHC Narela", "18-12-2026, COVAXIN: 5 doses");
        // What the sessions service sends stays text: no tags for a markup-reading service, no control codes.
        alerts.notify("Evil\x1b]0;owned\x07\xe2\x80\xae", "<a href=\"x\">PHC</a> & co");
        EXPECT_TRUE(alerts.settle(std::chrono::seconds(5)));
    }
    const auto calls = service.record().calls;
    ASSERT_EQ(calls.size(), 2u);
    const QVariantList& call = calls[0];
    ASSERT_EQ(call.size(), 8);
    EXPECT_EQ(call[0].toString(), QStringLiteral("Jabtrack"));
    EXPECT_EQ(call[2].toString(), QStringLiteral("jabtrack"));  // the package's icon
    const auto hints = qdbus_cast<QVariantMap>(call[6].value<QDBusArgument>());
    EXPECT_EQ(hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("jabtrack"));
    EXPECT_TRUE(call[5].toStringList().isEmpty());  // no actions where the service has none
    EXPECT_EQ(call[3].toString(), QStringLiteral("PHC Narela"));
    EXPECT_EQ(call[4].toString(), QStringLiteral("18-12-2026, COVAXIN: 5 doses"));
    EXPECT_EQ(call[7].toInt(), -1);
    EXPECT_EQ(calls[1][3].toString(), QStringLiteral("Evil\uFFFD]0;owned\uFFFD\uFFFD"));
    EXPECT_EQ(calls[1][4].toString(), QStringLiteral("&lt;a href=&quot;x&quot;&gt;PHC&lt;/a&gt; &amp; co"));
    QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
    EXPECT_EQ(err.text.str(), "");
}

TEST_F(notifications, a_click_on_an_alert_opens_the_window_at_its_session) {
    service.behave([](auto& b) { b.capabilities = {QStringLiteral("body"), QStringLiteral("actions")}; });
    offer_the_service();
    const QDBusConnection watcher_bus = QDBusConnection::connectToBus(bus.address, QStringLiteral("watcher"));
    timed_err err;
    std::mutex opened_mutex;  // the window is opened from the bus's thread
    std::vector<std::pair<std::string, std::string>> opened;
    const auto opened_now = [&] {
        std::lock_guard lock(opened_mutex);
        return opened;
    };
    watch::desktop_notifications alerts(watcher_bus, err.lines, std::chrono::minutes(1),
                                        [&](const watch::window_fields& fields) {
                                            std::lock_guard lock(opened_mutex);
                                            opened.emplace_back(fields.pincode, fields.date);
                                        });
    alerts.notify("PHC Narela", "5 doses", watch::window_fields{"110040", "19-12-2026"});
    alerts.notify("PHC Minto Road", "3 doses", watch::window_fields{"110002", "20-12-2026"});
    ASSERT_TRUE(alerts.settle(std::chrono::seconds(5)));
    const auto calls = service.record().calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][5].toStringList(),
              (QStringList{QStringLiteral("default"), QStringLiteral("Open in Jabtrack")}));

    // The desktop says the user clicked the second one.
    QDBusMessage clicked = QDBusMessage::createSignal(QLatin1String(watch::notifications_path),
                                                      QLatin1String(watch::notifications_service),
                                                      QStringLiteral("ActionInvoked"));
    clicked << 2u << QStringLiteral("default");
    ASSERT_TRUE(service_bus.send(clicked));
    EXPECT_TRUE(eventually([&] { return !opened_now().empty(); }));
    EXPECT_EQ(opened_now(), (std::vector<std::pair<std::string, std::string>>{{"110002", "20-12-2026"}}));
    QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
}

TEST_F(notifications, an_alert_offers_the_window_only_at_a_six_digit_pincode_and_a_day_of_the_calendar) {
    service.behave([](auto& b) { b.capabilities = {QStringLiteral("body"), QStringLiteral("actions")}; });
    offer_the_service();
    const QDBusConnection watcher_bus = QDBusConnection::connectToBus(bus.address, QStringLiteral("watcher"));
    struct fields_case {
        watch::window_fields fields;
        bool offered;
    };
    // Anything but these two shapes could reach the window's command line as an option of its own.
    const std::vector<fields_case> cases{
        {{"110040", "19-12-2026"}, true},  {{"-platform", "19-12-2026"}, false},
        {{"11004", "19-12-2026"}, false},  {{"1100400", "19-12-2026"}, false},
        {{"11004a", "19-12-2026"}, false}, {{"\xd9\xa1\xd9\xa1\xd9\xa0", "19-12-2026"}, false},
        {{"110040", "-style"}, false},     {{"110040", "2026-12-19"}, false},
        {{"110040", "19-12-26"}, false},   {{"110040", "9-12-2026"}, false},
        {{"110040", "31-02-2026"}, false}, {{"110040", "19-12-2026 "}, false},
        {{"110040", "29-02-2028"}, true},
    };
    timed_err err;
    watch::desktop_notifications alerts(watcher_bus, err.lines, std::chrono::minutes(1),
                                        [](const watch::window_fields&) {});
    for (const fields_case& c : cases) alerts.notify("PHC", "5 doses", c.fields);
    ASSERT_TRUE(alerts.settle(std::chrono::seconds(5)));
    const auto calls = service.record().calls;
    ASSERT_EQ(calls.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].fields.pincode + " " + cases[i].fields.date);
        EXPECT_EQ(!calls[i][5].toStringList().isEmpty(), cases[i].offered);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
}

TEST_F(notifications, bodies_are_escaped_until_the_service_says_it_reads_no_markup) {
    offer_the_service();
    service.behave([](auto& b) {
        b.capabilities = {QStringLiteral("body")};  // plain text only
        b.failed_capability_queries = 1;
    });
    const QDBusConnection watcher_bus = QDBusConnection::connectToBus(bus.address, QStringLiteral("watcher"));
    timed_err err;
    watch::desktop_notifications alerts(watcher_bus, err.lines, std::chrono::milliseconds(0));
    alerts.notify("PHC", "A & B");  // the query failed: escaped, to be safe
    ASSERT_TRUE(alerts.settle(std::chrono::seconds(5)));
    alerts.notify("PHC", "A & B");  // asked again: the service reads text
    ASSERT_TRUE(alerts.settle(std::chrono::seconds(5)));
    const auto seen = service.record();
    ASSERT_EQ(seen.calls.size(), 2u);
    EXPECT_EQ(seen.calls[0][4].toString(), QStringLiteral("A &amp; B"));
    EXPECT_EQ(seen.calls[1][4].toString(), QStringLiteral("A & B"));
    EXPECT_EQ(seen.capability_queries, 2);

    // A service that fails every notification is told once.
    service.behave([](auto& b) { b.refuse_notify = true; });
    alerts.notify("PHC", "x");
    alerts.notify("PHC", "y");
    ASSERT_TRUE(alerts.settle(std::chrono::seconds(5)));
    EXPECT_EQ(
        err.text.str(),
        "10:00:00 jabtrack-watch: the desktop's notification service did not take a notification: spawn "
        "failed\n");
    QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
}

// A day's sessions at one place, each with doses, for the real watcher; the centres are `centre` and a
// number.
std::string open_sessions(const std::string& pincode_json, int count,
                          const std::string& centre = "PHC Narela", const std::string& vaccine = "COVAXIN") {
    std::string sessions;
    for (int i = 0; i < count; ++i)
        sessions += std::string(i ? "," : "") + R"({"session_id":"s)" + std::to_string(i) + R"(","name":")" +
                    centre + " " + std::to_string(i) + R"(","pincode":)" + pincode_json +
                    R"(,"date":"18-12-2026","min_age_limit":18,"vaccine":")" + vaccine +
                    R"(","available_capacity":5,"available_capacity_dose1":3,"available_capacity_dose2":2})";
    return R"({"sessions":[)" + sessions + "]}";
}

// A local sessions service that answers each request with `answer`.
struct answering_service {
    test_support::local_service local;
    explicit answering_service(std::string answer) {
        local.server.routes().Get(search::sessions_path,
                                  [answer](const httplib::Request&, httplib::Response& response) {
                                      response.set_content(answer, "application/json");
                                  });
        local.server.start();
    }
};

TEST_F(notifications, the_watcher_alerts_for_a_session_that_opens_and_goes_on_without_a_bus) {
    offer_the_service();
    answering_service sessions(open_sessions("110040", 1));

    const auto run = [&](const QString& bus_address, const QStringList& extra) {
        QProcess watcher;
        QProcessEnvironment environment = watch_program::pointed_at(sessions.local);
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_address);
        watcher.setProcessEnvironment(environment);
        watcher.start(
            QStringLiteral(WATCH_BINARY),
            QStringList{QStringLiteral("--once"), QStringLiteral("--date"), QStringLiteral("18-12-2026")} +
                extra + QStringList{QStringLiteral("110040")});
        EXPECT_TRUE(watcher.waitForFinished(20'000));
        return std::make_pair(
            watcher.exitCode(),
            QString::fromStdString(watch_program::without_plan_line(
                watch_program::without_past_date_line(watcher.readAllStandardError().toStdString()))));
    };

    const auto [status, err] = run(bus.address, {});
    EXPECT_EQ(status, 0) << err.toStdString();
    const auto calls = service.record().calls;
    ASSERT_EQ(calls.size(), 1u) << err.toStdString();
    EXPECT_EQ(calls[0][3].toString(), QStringLiteral("PHC Narela 0 \u2014 18-12"));
    EXPECT_EQ(calls[0][4].toString(),
              QStringLiteral("110040\n18+ \u00b7 COVAXIN \u00b7 5 doses (first dose 3, second dose 2)"));

    run(bus.address, {QStringLiteral("--no-notify")});
    EXPECT_EQ(service.record().calls.size(), 1u);

    const auto [status_without, err_without] = run(QStringLiteral("unix:path=/nonexistent/bus"), {});
    EXPECT_EQ(status_without, 0);
    EXPECT_EQ(watch_program::times_masked(err_without.toStdString()),
              "HH:MM:SS jabtrack-watch: no desktop notifications: there is no D-Bus session bus\n");
}

// A calendar of the week from 18-12-2026 at 110001: a free centre open three days for 18 to 44, a paid one
// open one day with two vaccines for 45 and over, and six more open a day each.
std::string calendar_of_centres() {
    using nlohmann::json;
    const auto session = [](const char* date, int dose1, int dose2, int min_age, const char* vaccine) {
        json s{{"session_id", std::string(date) + vaccine},
               {"date", date},
               {"available_capacity", dose1 + dose2},
               {"available_capacity_dose1", dose1},
               {"available_capacity_dose2", dose2},
               {"min_age_limit", min_age},
               {"vaccine", vaccine},
               {"slots", json::array()}};
        if (min_age < 45) s["max_age_limit"] = 44;
        return s;
    };
    json centres = json::array();
    centres.push_back(
        {{"center_id", 1},
         {"name", "Gole Market Dispensary"},
         {"pincode", 110001},
         {"fee_type", "Free"},
         {"sessions",
          {session("18-12-2026", 5, 5, 18, "COVISHIELD"), session("19-12-2026", 4, 6, 18, "COVISHIELD"),
           session("20-12-2026", 1, 0, 18, "COVISHIELD")}}});
    centres.push_back(
        {{"center_id", 2},
         {"name", "Town Hall Vaccination Centre"},
         {"pincode", 110001},
         {"fee_type", "Paid"},
         {"sessions",
          {session("19-12-2026", 2, 2, 45, "COVAXIN"), session("19-12-2026", 3, 0, 45, "COVISHIELD")}}});
    for (int i = 3; i <= 8; ++i)
        centres.push_back({{"center_id", i},
                           {"name", "Dispensary " + std::to_string(i)},
                           {"pincode", 110001},
                           {"fee_type", "Free"},
                           {"sessions", {session("18-12-2026", 1, 1, 18, "COVAXIN")}}});
    return json{{"centers", centres}}.dump();
}

TEST_F(notifications, each_centre_gets_one_notification_and_past_five_one_more_names_the_journal) {
    offer_the_service();
    test_support::local_service calendar;
    const std::string answer = calendar_of_centres();
    calendar.server.routes().Get(search::pincode_calendar_path,
                                 [&answer](const httplib::Request&, httplib::Response& response) {
                                     response.set_content(answer, "application/json");
                                 });
    calendar.server.start();
    QProcessEnvironment environment = watch_program::pointed_at(calendar);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
    // Stdout is a pipe here, as under the user service.
    const watch_program::finished run = watch_program::run_watcher(
        {QStringLiteral("--once"), QStringLiteral("--date"), QStringLiteral("18-12-2026"),
         QStringLiteral("--date"), QStringLiteral("19-12-2026"), QStringLiteral("--date"),
         QStringLiteral("20-12-2026"), QStringLiteral("110001")},
        environment);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto calls = service.record().calls;
    ASSERT_EQ(calls.size(), 6u) << run.err;
    struct shown {
        QString summary, body;
    };
    const std::vector<shown> expected{
        {QStringLiteral("Gole Market Dispensary \u2014 18-12 to 20-12, 3 days"),
         QStringLiteral(
             "110001 \u00b7 Free\n18-44 \u00b7 COVISHIELD \u00b7 21 doses (first dose 10, second dose 11)")},
        {QStringLiteral("Town Hall Vaccination Centre \u2014 19-12"),
         QStringLiteral(
             "110001 \u00b7 Paid\n45+ \u00b7 COVAXIN \u00b7 4 doses (first dose 2, second dose 2)\n"
             "45+ \u00b7 COVISHIELD \u00b7 3 doses (first dose 3, second dose 0)")},
        {QStringLiteral("Dispensary 3 \u2014 18-12"),
         QStringLiteral(
             "110001 \u00b7 Free\n18-44 \u00b7 COVAXIN \u00b7 2 doses (first dose 1, second dose 1)")},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i][3].toString(), expected[i].summary);
        EXPECT_EQ(calls[i][4].toString(), expected[i].body);
    }
    EXPECT_EQ(calls[5][3].toString(), QStringLiteral("3 more centres open"));
    EXPECT_EQ(calls[5][4].toString(),
              QStringLiteral("3 sessions in all; the full list: journalctl --user -u jabtrack-watch"));
}

// The real watcher on the private bus, watching 110040 on 18-12-2026 with `extra` options.
struct watching {
    QProcess watcher;
    watching(const QString& bus_address, const QStringList& extra, QProcessEnvironment environment) {
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_address);
        watcher.setProcessEnvironment(environment);
        watcher.start(QStringLiteral(WATCH_BINARY),
                      extra + QStringList{QStringLiteral("--date"), QStringLiteral("18-12-2026"),
                                          QStringLiteral("110040")});
    }
    ~watching() {
        if (watcher.state() != QProcess::NotRunning) {
            watcher.kill();
            watcher.waitForFinished(5000);
        }
    }
    // Sends `signal_number` and returns how long the watcher took to end (or nothing if it did not in 5 s).
    std::optional<std::chrono::milliseconds> stop(int signal_number = SIGTERM) {
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pid_t(watcher.processId()), signal_number);
        if (!watcher.waitForFinished(5000)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     signalled);
    }
};

TEST_F(notifications, a_click_while_the_watcher_waits_starts_the_window_at_once_and_safely) {
    service.behave([](auto& b) {
        b.capabilities = {QStringLiteral("body"), QStringLiteral("actions")};
        b.click_after = std::chrono::seconds(1);
    });
    offer_the_service();
    // Stand-ins for the window and for systemd-run where the watcher looks for them, each recording its
    // name and arguments, one a line.
    test_support::temp_dir window_folder, systemd_folder;
    const std::string record = window_folder.path("arguments");
    const auto recorder = [&](const test_support::temp_dir& folder, const std::string& name) {
        folder.write(name, "#!/bin/sh\nprintf '%s\\n' " + name + " \"$@\" > '" + record +
                               ".part'\n/bin/mv '" + record + ".part' '" + record + "'\n");
        std::filesystem::permissions(folder.path(name), std::filesystem::perms::owner_all);
    };
    recorder(window_folder, "jabtrack");
    recorder(systemd_folder, "systemd-run");
    const std::string window = window_folder.path("jabtrack");
    struct click_case {
        std::string why, pincode_json;
        bool under_systemd;  // INVOCATION_ID set, as for a service of systemd's
        bool systemd_run_on_path;
        std::optional<std::string> launched;  // what was started; none: no action offered
    };
    const std::string fields = "--pincode=110040\n--date=18-12-2026\n";
    const std::vector<click_case> cases{
        {"from a terminal", "110040", false, true, "jabtrack\n" + fields},
        // A window in a scope of its own outlives a stop or a restart of the watcher's service.
        {"under systemd", "110040", true, true,
         "systemd-run\n--user\n--scope\n--quiet\n--collect\n--\n" + window + "\n" + fields},
        {"under systemd, without systemd-run", "110040", true, false, "jabtrack\n" + fields},
        {"a pincode that would pass for an option", "\"-platform\"", false, true, std::nullopt},
    };
    for (const click_case& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(record);
        const size_t calls_before = service.record().calls.size(),
                     clicks_before = service.record().clicks.size();
        answering_service sessions(open_sessions(c.pincode_json, 1));
        QProcessEnvironment environment = watch_program::pointed_at(sessions.local);
        environment.insert(
            QStringLiteral("PATH"),
            QString::fromStdString((c.systemd_run_on_path ? systemd_folder.path("") + ":" : "") +
                                   window_folder.path("")));
        if (c.under_systemd) environment.insert(QStringLiteral("INVOCATION_ID"), QStringLiteral("0123abcd"));

        watching run(bus.address, {QStringLiteral("--every"), QStringLiteral("60")}, environment);
        ASSERT_TRUE(eventually([&] { return service.record().calls.size() > calls_before; },
                               std::chrono::seconds(20)));
        const auto call = service.record().calls.back();
        EXPECT_EQ(call[5].toStringList().isEmpty(), !c.launched);
        if (c.launched) {
            ASSERT_TRUE(eventually([&] { return service.record().clicks.size() > clicks_before; }));
            const auto clicked = service.record().clicks.back();
            // The watcher is in its minute's wait; the window must start now, not after it.
            const bool started =
                eventually([&] { return std::filesystem::exists(record); }, std::chrono::seconds(2));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - clicked);
            ASSERT_TRUE(started) << "no window " << took.count() << " ms after the click";
            std::cout << "[ figures  ] " << c.why << ": click to window: " << took.count() << " ms\n";
            std::ifstream in(record);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.launched);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_FALSE(std::filesystem::exists(record));
        }
        EXPECT_TRUE(run.stop());
    }
}

TEST_F(notifications, a_notification_service_that_never_answers_holds_up_no_round_and_no_stop) {
    service.behave([](auto& b) {
        b.capabilities = {QStringLiteral("body"), QStringLiteral("actions")};
        b.answer_notify = false;
    });
    offer_the_service();
    // Seven openings: five notifications and one more for the rest, each of which today waited 2 s.
    answering_service sessions(open_sessions("110040", 7));
    for (const QStringList& extra : {QStringList{QStringLiteral("--every"), QStringLiteral("60")},
                                     QStringList{QStringLiteral("--once")}}) {
        SCOPED_TRACE(extra.join(u' ').toStdString());
        const size_t calls_before = service.record().calls.size();
        const test_support::busy_cores load;
        watching run(bus.address, extra, watch_program::pointed_at(sessions.local));
        ASSERT_TRUE(eventually([&] { return service.record().calls.size() > calls_before; },
                               std::chrono::seconds(20)));
        // Every notification of the round is handed over at once, none waiting for the one before.
        EXPECT_TRUE(eventually([&] { return service.record().calls.size() == calls_before + 6; },
                               std::chrono::seconds(1)));
        const auto took = run.stop();
        ASSERT_TRUE(took) << "still running 5 s after SIGTERM";
        std::cout << "[ figures  ] " << extra.join(u' ').toStdString()
                  << ", notification service silent: stopped in " << took->count() << " ms\n";
        EXPECT_LT(*took, test_support::promised_stop);
        const std::string err = run.watcher.readAllStandardError().toStdString();
        EXPECT_EQ(run.watcher.exitCode(), 0) << err;
    }
}

// A session bus that takes connections and never says a word: not even the first line of the handshake.
struct silent_bus {
    test_support::temp_dir folder;
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QString address;
    std::mutex mutex;
    std::vector<int> taken;
    std::thread accepting;

    silent_bus() {
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        const std::string path = folder.path("bus");
        std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
        if (::bind(listening, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listening, 16) != 0)
            return;
        address = QStringLiteral("unix:path=") + QString::fromStdString(path);
        accepting = std::thread([this] {
            for (int connection; (connection = ::accept(listening, nullptr, nullptr)) >= 0;) {
                std::lock_guard lock(mutex);
                taken.push_back(connection);
            }
        });
    }
    ~silent_bus() {
        ::shutdown(listening, SHUT_RDWR);  // wakes the accept
        if (accepting.joinable()) accepting.join();
        ::close(listening);
        for (const int connection : taken) ::close(connection);
    }
};

// Reads the watcher's two outputs until `done` holds of them, or `limit` passes; true if it held.
bool read_until(QProcess& watcher, std::string& out, std::string& err,
                const std::function<bool(const std::string&, const std::string&)>& done,
                std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        out += watcher.readAllStandardOutput().toStdString();
        err += watcher.readAllStandardError().toStdString();
        if (done(out, err)) return true;
        if (std::chrono::steady_clock::now() > until || watcher.state() == QProcess::NotRunning) return false;
        watcher.waitForReadyRead(20);
    }
}

TEST_F(notifications, a_session_bus_that_never_answers_holds_up_no_round_and_no_stop) {
    answering_service sessions(open_sessions("110040", 7));
    silent_bus silent;
    ASSERT_FALSE(silent.address.isEmpty());
    private_bus stopped;
    ASSERT_FALSE(stopped.address.isEmpty());
    ::kill(pid_t(stopped.daemon.processId()), SIGSTOP);
    struct resumed_at_the_end {
        pid_t daemon;
        ~resumed_at_the_end() { ::kill(daemon, SIGCONT); }
    } resumed{pid_t(stopped.daemon.processId())};
    struct bus_case {
        std::string why;
        QString address;
    };
    const std::vector<bus_case> cases{{"a socket that accepts and never speaks", silent.address},
                                      {"a dbus-daemon stopped with SIGSTOP", stopped.address}};
    for (const bus_case& c : cases) {
        SCOPED_TRACE(c.why);
        const test_support::busy_cores load;
        const auto started = std::chrono::steady_clock::now();
        watching run(c.address, {QStringLiteral("--every"), QStringLiteral("60")},
                     watch_program::pointed_at(sessions.local));
        std::string out, err;
        ASSERT_TRUE(read_until(
            run.watcher, out, err,
            [](const std::string& o, const std::string&) {
                return o.find("PHC Narela 6") != std::string::npos;
            },
            std::chrono::seconds(10)))
            << "no round in 10 s; stderr: " << err;
        const auto first_round =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // The bus's silence is told once it is known, beside the watch.
        EXPECT_TRUE(read_until(
            run.watcher, out, err,
            [](const std::string&, const std::string& e) {
                return e.find(
                           "jabtrack-watch: no desktop notifications: the D-Bus session bus does not "
                           "answer\n") != std::string::npos;
            },
            std::chrono::seconds(10)))
            << err;
        const auto took = run.stop();
        ASSERT_TRUE(took) << "still running 5 s after SIGTERM";
        std::cout << "[ figures  ] " << c.why << ": first round's lines after " << first_round.count()
                  << " ms, stopped in " << took->count() << " ms\n";
        EXPECT_LT(first_round, std::chrono::seconds(5));
        EXPECT_LT(*took, test_support::promised_stop);
        EXPECT_EQ(run.watcher.exitCode(), 0);
        err += run.watcher.readAllStandardError().toStdString();
        EXPECT_NE(err.find("jabtrack-watch: 1 round, 1 request, 7 matches\n"), std::string::npos) << err;
    }
}

// The length of text in characters (code points), as the service gets it.
qsizetype characters(const QString& text) {
    return qsizetype(text.toUcs4().size());
}

TEST_F(notifications, a_huge_centre_name_reaches_the_service_cut_to_a_short_summary_and_body) {
    offer_the_service();
    // The real watcher, with a centre's name and a vaccine's far past anything a notification can show.
    answering_service sessions(
        open_sessions("110040", 1, std::string(300'000, 'N'), std::string(300'000, 'V')));
    QProcessEnvironment environment = watch_program::pointed_at(sessions.local);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
    const watch_program::finished run =
        watch_program::run_watcher({QStringLiteral("--once"), QStringLiteral("--date"),
                                    QStringLiteral("18-12-2026"), QStringLiteral("110040")},
                                   environment);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 300);
    const auto calls = service.record().calls;
    ASSERT_EQ(calls.size(), 1u);
    const QString summary = calls[0][3].toString(), body = calls[0][4].toString();
    EXPECT_EQ(summary.toStdString(), (QString(199, u'N') + u'\u2026').toStdString());
    EXPECT_EQ(characters(body), 1000);
    EXPECT_TRUE(body.startsWith(QStringLiteral("110040\n18+ \u00b7 VVV"))) << body.left(100).toStdString();
    EXPECT_TRUE(body.endsWith(QStringLiteral("V\u2026"))) << body.right(100).toStdString();
}

TEST_F(notifications, summary_and_body_are_cut_at_200_and_1000_characters_never_inside_one) {
    offer_the_service();
    struct cut_case {
        std::string why, summary, body;
        QString shown_summary, shown_body;
    };
    std::string syringes;  // U+1F489: four bytes, and two UTF-16 units
    for (int i = 0; i < 300; ++i) syringes += "\xf0\x9f\x92\x89";
    QString shown_syringes;
    for (int i = 0; i < 199; ++i) shown_syringes += QString::fromUcs4(U"\U0001F489", 1);
    std::string devanagari;  // U+0905: three bytes
    for (int i = 0; i < 1200; ++i) devanagari += "\xe0\xa4\x85";
    const std::vector<cut_case> cases{
        {"short: whole", "PHC", "5 doses", QStringLiteral("PHC"), QStringLiteral("5 doses")},
        {"exactly the most: whole", std::string(200, 'N'), std::string(1000, 'b'), QString(200, u'N'),
         QString(1000, u'b')},
        {"one past the most", std::string(201, 'N'), std::string(1001, 'b'), QString(199, u'N') + u'\u2026',
         QString(999, u'b') + u'\u2026'},
        {"four-byte characters", syringes, devanagari, shown_syringes + u'\u2026',
         QString(999, QChar(0x0905)) + u'\u2026'},
        // The cut counts the text as shown: what escaping adds for a service that reads markup is not cut.
        {"markup", "A & B", std::string(1000, '&'), QStringLiteral("A & B"),
         QStringLiteral("&amp;").repeated(1000)},
    };
    const QDBusConnection watcher_bus = QDBusConnection::connectToBus(bus.address, QStringLiteral("watcher"));
    timed_err err;
    {
        watch::desktop_notifications alerts(watcher_bus, err.lines);
        for (const cut_case& c : cases) alerts.notify(c.summary, c.body);
        ASSERT_TRUE(alerts.settle(std::chrono::seconds(5)));
    }
    const auto calls = service.record().calls;
    ASSERT_EQ(calls.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].why);
        EXPECT_EQ(calls[i][3].toString().toStdString(), cases[i].shown_summary.toStdString());
        EXPECT_EQ(calls[i][4].toString().toStdString(), cases[i].shown_body.toStdString());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
    EXPECT_EQ(err.text.str(), "");
}

}  // namespace

namespace {

using watch_program::finished;
using watch_program::run_watcher;
using watch_program::without_settings;

TEST(watch_program, help_bad_command_lines_and_missing_settings_end_as_documented) {
    const finished help = run_watcher({QStringLiteral("--help")}, without_settings());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: jabtrack-watch [OPTIONS] [PINCODE...]\n", 0), 0u);
    EXPECT_EQ(help.err, "");

    for (const QStringList& args : {QStringList{QStringLiteral("11001")},
                                    QStringList{QStringLiteral("--days=9"), QStringLiteral("110001")}}) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const finished bad = run_watcher(args, without_settings());
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("\nusage: jabtrack-watch [OPTIONS] [PINCODE...]\n"), std::string::npos)
            << bad.err;
    }

    const finished no_host = run_watcher({QStringLiteral("110001")}, without_settings());
    EXPECT_EQ(no_host.status, 2);
    EXPECT_EQ(std::count(no_host.err.begin(), no_host.err.end(), '\n'), 1) << no_host.err;
    EXPECT_NE(no_host.err.find("JABTRACK_SESSIONS_HOST"), std::string::npos) << no_host.err;
}

TEST(watch_program, sigint_ends_the_watch_with_a_summary_and_status_zero) {
    test_support::local_service local;
    local.server.routes().Get(
        search::sessions_path, [](const httplib::Request&, httplib::Response& response) {
            response.set_content(
                R"({"sessions":[{"name":"PHC","pincode":110001,"date":"18-12-2026","min_age_limit":45,)"
                R"("vaccine":"COVAXIN","available_capacity":2,"available_capacity_dose1":1,)"
                R"("available_capacity_dose2":1}]})",
                "application/json");
        });
    local.server.start();
    QProcessEnvironment environment = watch_program::pointed_at(local);
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.start(QStringLiteral(WATCH_BINARY), {QStringLiteral("--no-notify"), QStringLiteral("--date"),
                                                 QStringLiteral("18-12-2026"), QStringLiteral("110001")});
    // The round is over once its line is out: the header, then the session.
    QByteArray out;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            out += watcher.readAllStandardOutput();
            return out.count('\n') >= 2;
        },
        10'000));
    ::kill(pid_t(watcher.processId()), SIGINT);  // in the minute's wait before the next round
    ASSERT_TRUE(watcher.waitForFinished(5000));
    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(watcher.exitCode(), 0);
    EXPECT_EQ(watch_program::times_masked(
                  watch_program::without_past_date_line(watcher.readAllStandardError().toStdString())),
              "HH:MM:SS jabtrack-watch: 1 place, 1 day, 1 profile: 1 request a round, every 60 s, 5 % of the "
              "service's 100 requests in 5 minutes\n"
              "HH:MM:SS jabtrack-watch: 1 round, 1 request, 1 match\n");
}

}  // namespace

namespace {

TEST(watch_program, sigterm_while_a_large_answer_is_read_ends_it_within_half_a_second_beside_a_load) {
    // 60 MiB answers that take the watcher a while to read: the smallest sessions it lists, bare zeros and
    // empty objects (each read a part at a time), the same after a byte-order mark (the strict reader, which
    // takes seconds), and in a charset of their own (converted to UTF-8 first); as many sessions as a round
    // keeps, each of which opens (its lines written, its sessions recorded); and single values that are most
    // of the answer, which only the strict reader takes. Every core is busy with another process
    // meanwhile, so the watcher gets half a core at most.
    struct shape_case {
        const char* what;
        std::string element;
        std::string before = {};
        std::string content_type = "application/json";
        size_t count = 0;        // elements; none: as many as 60 MiB hold
        std::string whole = {};  // the whole body, when it is not a list of elements
        // When the signal comes after the last bytes went (below); a single value, read whole by the strict
        // reader from soon after them to well before a second, needs two of them.
        std::vector<int> after_ms = {0, 100, 400, 1000};
    };
    const auto times = [](const std::string& text, size_t count) {
        std::string repeated;
        repeated.reserve(text.size() * count);
        for (size_t i = 0; i < count; ++i) repeated += text;
        return repeated;
    };
    const size_t half = size_t(30) << 20;
    const std::vector<shape_case> shapes{
        {"the smallest sessions",
         R"({"name":"C","pincode":110001,"date":"18-12-2026","available_capacity":0,)"
         R"("available_capacity_dose1":0,"available_capacity_dose2":0,"min_age_limit":18,"vaccine":"V"})"},
        {"zeros", "0"},
        {"empty objects", "{}"},
        {"empty objects after a byte-order mark", "{}", "\xEF\xBB\xBF"},
        {"empty objects in ISO-8859-1", "{}", {}, "application/json; charset=iso-8859-1"},
        {"99,000 sessions that open",
         R"({"name":"C","pincode":110001,"date":"18-12-2026","available_capacity":1,)"
         R"("available_capacity_dose1":1,"available_capacity_dose2":0,"min_age_limit":18,"vaccine":"V"})",
         {},
         "application/json",
         99'000},
        {"a name of 60 MiB of escapes",
         R"({"name":")" + times("\\n", half) + R"("})",
         {},
         "application/json",
         1,
         {},
         {100, 400}},
        {"a count of 60 MiB of digits",
         R"({"available_capacity":)" + std::string(2 * half, '1') + "}",
         {},
         "application/json",
         1,
         {},
         {100, 400}},
        {"nesting 30 MiB deep",
         std::string(half, '[') + std::string(half, ']'),
         {},
         "application/json",
         1,
         {},
         {100, 400}},
        {"a key of 60 MiB of escaped quotes",
         {},
         {},
         "application/json",
         0,
         "{\"" + times("\\\"", half) + R"(":0,"sessions":[]})",
         {100, 400}},
        {"a text of 60 MiB of escaped quotes around the list",
         {},
         {},
         "application/json",
         0,
         R"({"x":")" + times("\\\"", half) + R"(","sessions":[]})",
         {100, 400}},
        {"60 MiB of white space before the list",
         {},
         {},
         "application/json",
         0,
         R"({"sessions":)" + std::string(2 * half, ' ') + "[]}",
         {100, 400}},
    };
    test_support::local_service local;
    std::string body, content_type;
    std::mutex body_mutex;
    std::atomic<bool> sent{false};
    local.server.routes().Get(
        search::sessions_path, [&](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(body_mutex);
            response.set_content_provider(body.size(), content_type,
                                          [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                              std::lock_guard lock(body_mutex);
                                              const size_t part = std::min<size_t>(length, 1 << 20);
                                              sink.write(body.data() + offset, part);
                                              if (offset + part == body.size()) sent = true;
                                              return true;
                                          });
        });
    local.server.start();
    const test_support::busy_cores load;
    for (const shape_case& shape : shapes) {
        SCOPED_TRACE(shape.what);
        {
            std::lock_guard lock(body_mutex);
            content_type = shape.content_type;
            body = shape.whole;
            if (body.empty()) {
                body = shape.before + R"({"sessions":[)";
                body.reserve(61 << 20);
                for (size_t n = 0; shape.count ? n < shape.count
                                               : body.size() + shape.element.size() + 3 < size_t(60) << 20;
                     ++n)
                    body += shape.element + ',';
                body.back() = ']';
                body += '}';
            }
        }
        // The signal comes as the last bytes go, while they are decoded, while they are matched, and while
        // the history records the round's sessions. (The sanitizers' build, many times slower, checks one.)
#if defined(__SANITIZE_ADDRESS__)
        for (const int after_ms : {100}) {
#else
        for (const int after_ms : shape.after_ms) {
#endif
            SCOPED_TRACE(after_ms);
            sent = false;
            QProcess watcher;
            watcher.setProcessEnvironment(watch_program::pointed_at(local));
            watcher.start(QStringLiteral(WATCH_BINARY),
                          {QStringLiteral("--no-notify"), QStringLiteral("--date"),
                           QStringLiteral("18-12-2026"), QStringLiteral("110001")});
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!sent && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(sent);
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
            const auto signalled = std::chrono::steady_clock::now();
            ::kill(pid_t(watcher.processId()), SIGTERM);
            ASSERT_TRUE(watcher.waitForFinished(10'000));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - signalled);
            std::cout << "[ figures  ] SIGTERM " << after_ms << " ms after an answer of " << shape.what
                      << ": stopped in " << took.count() << " ms\n";
#if !defined(__SANITIZE_ADDRESS__)
            // The sanitizers make decoding many times slower than it is: there only the stop is checked.
            EXPECT_LT(took, test_support::promised_stop);
#endif
            EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(watcher.exitCode(), 0);
            const std::string err = watcher.readAllStandardError().toStdString();
            EXPECT_TRUE(err.ends_with(" matches\n")) << err;  // the summary, as any stop ends
        }
    }
}

TEST(watch_program, a_calendar_centre_with_a_long_name_in_every_session_is_left_out_within_1_gib) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer can't run under an address-space limit";
#else
    // A 3 MB answer: one centre whose name is 100 KiB, holding 20,000 sessions. Each session takes its
    // centre's name, so the answer must not cost the name 20,000 times (2 GB), nor its rows.
    const std::string name(100 * 1024, 'C');
    std::string body = R"({"centers":[{"center_id":1,"name":")" + name +
                       R"(","pincode":110001,"fee_type":"Free","sessions":[)";
    const size_t sessions = 20'000;
    for (size_t i = 0; i < sessions; ++i)
        body += (i ? "," : "") + std::string(R"({"session_id":"s)") + std::to_string(i) +
                R"(","date":"18-12-2026","min_age_limit":18,"vaccine":"V","available_capacity":1,)"
                R"("available_capacity_dose1":1,"available_capacity_dose2":0})";
    body += "]}]}";
    test_support::local_service local;
    local.server.routes().Get(search::pincode_calendar_path,
                              [&](const httplib::Request&, httplib::Response& response) {
                                  response.set_content(body, "application/json");
                              });
    local.server.start();
    const test_support::temp_dir scratch;
    QProcessEnvironment environment = watch_program::own_folders(watch_program::pointed_at(local), scratch);
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QStringLiteral("off"));
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    // 1 GiB of address space: a 64 MiB day's list of the smallest sessions takes the watcher 200 MiB.
    watcher.start(QStringLiteral("prlimit"),
                  {QStringLiteral("--as=1073741824"), QStringLiteral(WATCH_BINARY), QStringLiteral("--once"),
                   QStringLiteral("--no-notify"), QStringLiteral("--date"), QStringLiteral("18-12-2026"),
                   QStringLiteral("--date"), QStringLiteral("19-12-2026"), QStringLiteral("110001")});
    ASSERT_TRUE(watcher.waitForFinished(120'000));
    const std::string out = watcher.readAllStandardOutput().toStdString();
    const std::string err = watcher.readAllStandardError().toStdString();
    // Its sessions' texts pass what a round keeps (the name 20,000 times over): the answer is left out in
    // one line, as a failed request is, and the watch ends as every request failed.
    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(watcher.exitCode(), 3) << err.substr(0, 2000);
    EXPECT_NE(err.find("110001 from 18-12-2026: the answer holds more than a round keeps"), std::string::npos)
        << err.substr(0, 2000);
    EXPECT_EQ(size_t(std::count(out.begin(), out.end(), '\n')), 1u);  // the header
    (void)sessions;
#endif
}

TEST(watch_program, four_profiles_on_one_answer_of_64_mib_fit_in_1_gib) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer can't run under an address-space limit";
#else
    // Sessions of 1 KiB names, 56,000 of them: fewer than a round keeps, so the cap by count bounds nothing
    // here, and each profile's rows hold each name twice (its centre and its key).
    const std::string name(1024, 'N');
    std::string body = R"({"sessions":[)";
    size_t sessions = 0;
    while (body.size() < size_t(63) << 20) {
        body += (sessions ? "," : "") + std::string(R"({"name":")") + name + std::to_string(sessions) +
                R"(","pincode":"110001","date":"18-12-2026","min_age_limit":18,"vaccine":"V",)"
                R"("available_capacity":1,"available_capacity_dose1":1,"available_capacity_dose2":0})";
        ++sessions;
    }
    body += "]}";
    test_support::local_service local;
    local.server.routes().Get(search::sessions_path,
                              [&](const httplib::Request&, httplib::Response& response) {
                                  response.set_content(body, "application/json");
                              });
    local.server.start();
    const test_support::temp_dir scratch;
    QDir(scratch.dir.path()).mkpath(QStringLiteral("config/jabtrack"));
    std::ofstream(scratch.path("config/jabtrack/jabtrack.ini"))
        << "[watch.a]\npincodes=110001\n[watch.b]\npincodes=110001\nage=50\n"
           "[watch.c]\npincodes=110001\nmin=1\n[watch.d]\npincodes=110001\nvaccines=V\n";
    QProcessEnvironment environment = watch_program::own_folders(watch_program::pointed_at(local), scratch);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(scratch.path("config")));
    environment.insert(QStringLiteral("JABTRACK_HISTORY"), QStringLiteral("off"));
    QProcess watcher;
    watcher.setProcessEnvironment(environment);
    watcher.start(QStringLiteral("prlimit"),
                  {QStringLiteral("--as=1073741824"), QStringLiteral(WATCH_BINARY), QStringLiteral("--once"),
                   QStringLiteral("--no-notify"), QStringLiteral("--date"), QStringLiteral("18-12-2026")});
    ASSERT_TRUE(watcher.waitForFinished(120'000));
    const std::string out = watcher.readAllStandardOutput().toStdString();
    const std::string err = watcher.readAllStandardError().toStdString();
    // Four sets of rows of 57 MB of names pass what a round keeps: the answer is left out in one line.
    EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(watcher.exitCode(), 3) << err.substr(0, 2000);
    EXPECT_NE(err.find("110001 18-12-2026: the answer holds more than a round keeps"), std::string::npos)
        << err.substr(0, 2000);
    EXPECT_EQ(size_t(std::count(out.begin(), out.end(), '\n')), 1u);
    (void)sessions;
#endif
}

TEST(watch_program, sigterm_during_a_stalled_request_ends_it_within_half_a_second_with_the_summary) {
    test_support::local_service local;
    local.server.routes().Get(search::sessions_path,
                              [&](const httplib::Request&, httplib::Response& response) {
                                  local.stall(std::chrono::seconds(15));  // longer than the test waits
                                  response.set_content(R"({"sessions":[]})", "application/json");
                              });
    local.server.start();
    QProcessEnvironment environment = watch_program::pointed_at(local);
    const test_support::busy_cores load;
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        const size_t before = local.server.requests().size();
        QProcess watcher;
        watcher.setProcessEnvironment(environment);
        watcher.start(QStringLiteral(WATCH_BINARY), {QStringLiteral("--no-notify"), QStringLiteral("--date"),
                                                     QStringLiteral("18-12-2026"), QStringLiteral("110001")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return local.server.requests().size() > before; }, 10'000));
        QTest::qWait(200);  // the request is under way, and the server silent
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(pid_t(watcher.processId()), signal_number);
        ASSERT_TRUE(watcher.waitForFinished(5000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - signalled);
        std::cout << "[ figures  ] signal " << signal_number << " in a stalled request: stopped in "
                  << took.count() << " ms\n";
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitizers make decoding many times slower than it is: there only the stop itself is checked.
        EXPECT_LT(took, test_support::promised_stop);
#endif
        EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(watcher.exitCode(), 0);
        EXPECT_EQ(watch_program::times_masked(watch_program::without_plan_line(
                      watch_program::without_past_date_line(watcher.readAllStandardError().toStdString()))),
                  "HH:MM:SS jabtrack-watch: 0 rounds, 0 requests, 0 matches\n");
    }
}

}  // namespace

namespace {

TEST(watch_program, here_and_the_district_lists_ask_the_services_and_end_as_documented) {
    test_support::local_service local;
    auto& routes = local.server.routes();
    routes.Get("/postal", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("560001\n", "text/plain");
    });
    routes.Get(search::states_path, [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"states":[{"state_id":16,"state_name":"Karnataka"}],"ttl":24})",
                             "application/json");
    });
    routes.Get("/api/v2/admin/location/districts/16",
               [](const httplib::Request&, httplib::Response& response) {
                   response.set_content(
                       R"({"districts":[{"district_id":265,"district_name":"Bangalore Urban"}],"ttl":24})",
                       "application/json");
               });
    routes.Get(search::sessions_path, [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"sessions":[]})", "application/json");
    });
    local.server.start();
    QProcessEnvironment environment = watch_program::pointed_at(local);

    const finished states = run_watcher({QStringLiteral("--list-districts")}, environment);
    EXPECT_EQ(states.status, 0) << states.err;
    EXPECT_EQ(states.out, "16 Karnataka\n");
    const finished districts =
        run_watcher({QStringLiteral("--list-districts"), QStringLiteral(" karnataka ")}, environment);
    EXPECT_EQ(districts.out, "265 Bangalore Urban\n");
    const finished unknown =
        run_watcher({QStringLiteral("--list-districts"), QStringLiteral("Goa")}, environment);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "jabtrack-watch: no state \"Goa\"; the states are: Karnataka\n");

    // --here without a location host names its variable and key.
    const finished no_location = run_watcher(
        {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("--here")}, environment);
    EXPECT_EQ(no_location.status, 2);
    EXPECT_NE(no_location.err.find("JABTRACK_LOCATION_HOST"), std::string::npos) << no_location.err;
    EXPECT_NE(no_location.err.find("location_host"), std::string::npos) << no_location.err;

    environment.insert(QStringLiteral("JABTRACK_LOCATION_HOST"), QString::fromStdString(local.server.host()));
    const finished here =
        run_watcher({QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("--json"),
                     QStringLiteral("--date"), QStringLiteral("18-12-2026"), QStringLiteral("--here")},
                    environment);
    EXPECT_EQ(here.status, 1) << here.err;  // asked, and nothing matched
    const auto requests = local.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, std::string(search::sessions_path) + "?pincode=560001&date=18-12-2026");
}

}  // namespace
