#include "net/file_lock.hpp"
#include "net/request_ledger.hpp"
#include "net/settings.hpp"
#include "tests/support/stderr_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/window/fixture.hpp"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using test_support::window_fixture;
using namespace std::chrono_literals;

json session(const std::string& name, int capacity, int min_age = 45,
             const std::string& vaccine = "COVAXIN") {
    return {{"center_id", 7},
            {"name", name},
            {"pincode", 110001},
            {"vaccine", vaccine},
            {"min_age_limit", min_age},
            {"available_capacity", capacity},
            {"available_capacity_dose1", capacity / 2},
            {"available_capacity_dose2", capacity - capacity / 2},
            {"date", "18-12-2026"},
            {"slots", {"09:00AM-11:00AM"}}};
}

const net::user_message info_box{net::user_message::kind::info, "INFO",
                                 "Vaccine not yet arrived for the given date"};
const net::user_message error_box{net::user_message::kind::error, "ERROR",
                                  "No Available center(s) for the given Pincode and date"};

using search_window = window_fixture;

TEST_F(search_window, a_search_fills_the_seven_columns_line_by_line) {
    serve_json(
        json{{"sessions",
              {session("PHC Narela", 10), session("Civil Hospital Gurgaon Sector Ten", 0, 18, "COVISHIELD")}}}
            .dump());
    open();
    search(QStringLiteral("110001"));
    EXPECT_EQ(column_texts(), (std::vector<std::string>{
                                  "Available\n  NA  \n",
                                  "PHC Narela                    \nCivil Hospital Gurgaon Sector \n",
                                  "45+   \n18-44 \n",
                                  "COVAXIN \nCOVISHIELD\n",
                                  "    5\n    0\n",
                                  "    5\n    0\n",
                                  "10   \n0    \n",
                              }));
    EXPECT_TRUE(shown.empty());
}

TEST_F(search_window, the_pincode_is_trimmed_and_the_date_sent_as_typed) {
    open();
    search(QStringLiteral(" 110001\t"), QStringLiteral(" 18-12-2026"));
    app->pincode_textbox->setText(QStringLiteral("110001\n"));
    QTest::mouseClick(app->search_vaccine_btn, Qt::LeftButton);
    const auto requests = service.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, std::string(search::sessions_path) + "?pincode=110001&date=%2018-12-2026");
    EXPECT_EQ(requests[1].target, std::string(search::sessions_path) + "?pincode=110001&date=%2018-12-2026");
}

TEST_F(search_window, return_in_a_field_does_not_search) {
    open();
    QTest::keyClicks(app->pincode_textbox, QStringLiteral("110001"));
    QTest::keyClick(app->pincode_textbox, Qt::Key_Return);
    QTest::keyClick(app->date_textbox, Qt::Key_Enter);
    EXPECT_TRUE(service.server.requests().empty());
    EXPECT_TRUE(shown.empty());
}

TEST_F(search_window, empty_sessions_show_the_information_box_once_and_leave_the_columns_empty) {
    serve_json(R"({"sessions":[]})");
    open();
    search(QStringLiteral("110001"));
    EXPECT_EQ(shown, std::vector<net::user_message>{info_box});
    for (const auto& text : column_texts()) EXPECT_EQ(text, "");
}

TEST_F(search_window, an_answer_without_sessions_shows_the_error_box) {
    serve_json(R"({"errorCode":"APPOIN0018","error":"Invalid Pincode"})", 400);
    open();
    search(QStringLiteral("999999"));
    EXPECT_EQ(shown, std::vector<net::user_message>{error_box});
    for (const auto& text : column_texts()) EXPECT_EQ(text, "");
}

TEST_F(search_window, a_session_without_vaccine_keeps_the_lines_before_it) {
    json second = session("Second", 3);
    second.erase("vaccine");
    serve_json(json{{"sessions", {session("First", 4), second, session("Third", 5)}}}.dump());
    open();
    search(QStringLiteral("110001"));
    EXPECT_EQ(shown, std::vector<net::user_message>{error_box});
    const auto texts = column_texts();
    EXPECT_EQ(texts[1], "First                         \n");
    for (const auto& text : texts) EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(search_window, a_null_sessions_goes_to_stderr_and_the_next_search_still_works) {
    serve_json(R"({"sessions":null})");
    open();
    testing::internal::CaptureStderr();
    search(QStringLiteral("110001"));
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostic.find("jabtrack: search_vaccine_avl failed:"), std::string::npos) << diagnostic;
    EXPECT_TRUE(shown.empty());

    serve_json(json{{"sessions", {session("PHC Narela", 2)}}}.dump());
    search(QStringLiteral("110001"));
    EXPECT_EQ(column_texts()[0], "Available\n");
}

TEST_F(search_window, a_failure_inside_a_session_keeps_the_cells_written_so_far) {
    json odd = session("Odd", 3);
    odd["available_capacity_dose1"] = nullptr;
    serve_json(json{{"sessions", {session("First", 4), odd}}}.dump());
    open();
    testing::internal::CaptureStderr();
    search(QStringLiteral("110001"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("available_capacity_dose1"), std::string::npos);
    const auto texts = column_texts();
    EXPECT_EQ(texts[3], "COVAXIN \nCOVAXIN \n");
    EXPECT_EQ(texts[4], "    2\n");
}

TEST_F(search_window, a_second_search_replaces_the_first_and_long_listings_are_kept_whole) {
    json many = json::array();
    for (int i = 0; i < 25; ++i) many.push_back(session("Centre " + std::to_string(i), i));
    serve_json(json{{"sessions", many}}.dump());
    open();
    search(QStringLiteral("110001"));
    EXPECT_EQ(app->result_box_cent->document()->blockCount(), 26);  // 25 lines and the empty one after them

    serve_json(json{{"sessions", {session("Only", 1)}}}.dump());
    search(QStringLiteral("110002"));
    for (const auto& text : column_texts()) EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(column_texts()[1], "Only                          \n");
}

TEST_F(search_window, a_failed_request_leaves_the_columns_empty_and_reports_on_stderr) {
    serve_json(json{{"sessions", {session("PHC Narela", 2)}}}.dump());
    open();
    search(QStringLiteral("110001"));
    sessions_handler = [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<html>Bad gateway</html>", "text/html");
    };
    testing::internal::CaptureStderr();
    search(QStringLiteral("110001"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("search_vaccine_avl failed"), std::string::npos);
    for (const auto& text : column_texts()) EXPECT_EQ(text, "");
    EXPECT_TRUE(shown.empty());
}

TEST_F(search_window, with_no_host_set_nothing_is_sent_and_the_box_names_the_setting) {
    auto without_host = settings();
    without_host.sessions.host.clear();
    open(without_host);
    search(QStringLiteral("110001"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "ERROR");
    EXPECT_NE(shown[0].text.find("JABTRACK_SESSIONS_HOST"), std::string::npos);
    EXPECT_NE(shown[0].text.find("sessions_host in " + net::settings_file_path()), std::string::npos)
        << shown[0].text;
    EXPECT_TRUE(service.server.requests().empty());
}

TEST_F(search_window, a_service_that_does_not_answer_in_time_shows_an_error_box) {
    sessions_handler = [this](const httplib::Request&, httplib::Response& response) {
        service.stall(10s);
        response.set_content("{}", "application/json");
    };
    auto impatient = settings();
    impatient.sessions.total_timeout = 300ms;
    open(impatient);
    search(QStringLiteral("110001"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, net::user_message::kind::error);
    EXPECT_NE(shown[0].text.find("did not answer in time"), std::string::npos);
}

// The one test with a real message box: modal, one button, and the clock keeps ticking behind it.
TEST_F(search_window, the_real_information_box_is_modal_and_the_clock_ticks_while_it_is_open) {
    serve_json(R"({"sessions":[]})");
    open({}, false);
    QString box_title, box_text, time_before, time_after;
    int buttons = 0;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Polls until the box is up, notes what it shows, moves the clock on, waits for the next tick (due
    // within a second; up to 10 s on a loaded machine) and closes the box.
    QTimer poll;
    int waited = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        if (box_title.isEmpty()) {
            box_title = box->windowTitle();
            box_text = box->text();
            icon = box->icon();
            buttons = int(box->buttons().size());
            time_before = app->label_time_now->text();
            now = now.addSecs(5);
        }
        if (app->label_time_now->text() == time_before && ++waited < 200) return;
        time_after = app->label_time_now->text();
        poll.stop();
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(50);
    search(QStringLiteral("110001"));
    EXPECT_EQ(box_title, QStringLiteral("INFO"));
    EXPECT_EQ(box_text, QStringLiteral("Vaccine not yet arrived for the given date"));
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_EQ(buttons, 1);
    EXPECT_EQ(time_before, QStringLiteral("12:00:00 PM"));
    EXPECT_EQ(time_after, QStringLiteral("12:00:05 PM"));
}

// The window never waits, even while the service's refusal holds every watcher back, and what it asked is
// written in the machine's ledger (the test's runtime folder's), so that a watcher holds back from it.
TEST_F(search_window, a_search_goes_at_once_in_a_refusal_pause_and_a_watcher_waits_three_seconds_after_it) {
    open();
    const std::string path = net::default_ledger_path();
    net::request_ledger(path).record_refusal();
    search(QStringLiteral("110001"));
    EXPECT_EQ(service.server.requests().size(), 1u);  // the click's handler has returned: it went at once
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Vaccine not yet arrived for the given date");
    // Written once answered, on the window's own thread for the ledger.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QFile file(QString::fromStdString(path));
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("\nturn ");
        },
        5000));

    // A watcher's next turn, on a clock that moves only when it waits: past the pause and 3 s after the
    // window's search ended.
    net::wall_time now = std::chrono::system_clock::now();
    const net::wall_time asked = now;
    net::ledger_rules no_pause;
    no_pause.refusal_pause = 0ms;  // the pause is read as no longer than this ledger's own
    net::request_ledger watcher(path, no_pause, [&] { return now; });
    const auto turn = watcher.take_turn(nullptr, [&](net::wall_time until) { now = std::max(now, until); });
    EXPECT_GE(turn.start() - asked, 2900ms);
    EXPECT_LE(turn.start() - asked, 3000ms);
}

// A ledger that can't be written holds no search up: it goes at once, unwritten.
TEST_F(search_window, a_search_goes_at_once_when_the_ledger_cant_be_written) {
    const test_support::temp_dir runtime;
    ASSERT_TRUE(QDir(runtime.dir.path()).mkpath(QStringLiteral("jabtrack/requests")));
    QFile::setPermissions(QString::fromStdString(runtime.path("jabtrack")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray kept = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.dir.path().toLocal8Bit());
    open();
    qputenv("XDG_RUNTIME_DIR", kept);
    search(QStringLiteral("110001"));
    EXPECT_EQ(service.server.requests().size(), 1u);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Vaccine not yet arrived for the given date");
}

// The search is written after its answer, off the way to the columns: a ledger that stops being writable
// after start costs the search nothing, and is one line on stderr.
TEST_F(search_window, a_ledger_made_unwritable_after_start_leaves_the_columns_filled_and_says_one_line) {
    const test_support::temp_dir runtime;
    const std::string ledger = runtime.path("jabtrack/requests");
    test_support::stderr_capture said;
    const QByteArray kept = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.dir.path().toLocal8Bit());
    open();
    qputenv("XDG_RUNTIME_DIR", kept);
    // Opened and checked: then a folder takes the file's place, which no user, root included, can write.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(ledger)); }, 5000));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(ledger)));
    ASSERT_TRUE(QDir().mkdir(QString::fromStdString(ledger)));

    serve_json(json{{"sessions", {session("Alpha Clinic", 10), session("Beta Hall", 0)}}}.dump());
    search(QStringLiteral("110001"));
    EXPECT_EQ(service.server.requests().size(), 1u);
    EXPECT_TRUE(shown.empty());
    const QStringList names = app->result_box_cent->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(names[0].trimmed(), QStringLiteral("Alpha Clinic"));
    EXPECT_EQ(names[1].trimmed(), QStringLiteral("Beta Hall"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return said.text().find('\n') != std::string::npos; }, 5000));
    search(QStringLiteral("110001"));  // the same fault again is not said again
    app.reset();                       // which writes what is waiting
    const std::string text = said.text();
    EXPECT_EQ(text.rfind("jabtrack: the request ledger", 0), 0u) << text;
    EXPECT_NE(text.find(ledger), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Closing the window writes the searches still waiting all together: a lock that a stopped program holds
// costs the close one wait for it, not one for each search.
TEST_F(search_window, closing_with_searches_waiting_behind_a_held_lock_waits_for_it_once) {
    const test_support::temp_dir runtime;
    const std::string ledger = runtime.path("jabtrack/requests");
    test_support::stderr_capture said;
    const QByteArray kept = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.dir.path().toLocal8Bit());
    open();
    qputenv("XDG_RUNTIME_DIR", kept);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(ledger)); }, 5000));
    net::file_lock held(ledger + ".lock");  // the stopped program's
    ASSERT_TRUE(held.try_lock());
    for (int i = 0; i < 10; ++i) search(QStringLiteral("110001"));
    EXPECT_EQ(service.server.requests().size(), 10u);
    const auto closed = std::chrono::steady_clock::now();
    app.reset();
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_LT(took, 3s);  // a second for the one being written, one for the rest; each alone took ten
    const std::string text = said.text();
    EXPECT_NE(text.find("jabtrack: the request ledger " + ledger + " is locked by another program"),
              std::string::npos)
        << text;
}

}  // namespace
