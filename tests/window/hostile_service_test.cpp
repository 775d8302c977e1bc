// Services that flood, stall or break, seen through the real window: a box or one stderr line, the busy
// pointer only while a request is under way, and the next request working as usual.
#include "tests/support/flood.hpp"
#include "tests/window/fixture.hpp"

#include <QGuiApplication>

namespace {

using namespace std::chrono_literals;
using test_support::window_fixture;

using hostile_service = window_fixture;

const std::string one_session =
    R"({"sessions":[{"min_age_limit":45,"name":"PHC Narela","pincode":110001,"vaccine":"COVAXIN",)"
    R"("available_capacity":4,"available_capacity_dose1":1,"available_capacity_dose2":3,"date":"d"}]})";

// Kind and title must fit as well as the words, so an information box with the same text does not
// count.
bool mentions(const net::user_message& message, const char* words) {
    return message.kind == net::user_message::kind::error && message.title == "ERROR" &&
           message.text.find(words) != std::string::npos;
}

TEST_F(hostile_service, a_flooding_sessions_service_ends_in_a_box_and_the_next_search_lists) {
    // The first size is one byte over the limit and is announced up front, so it can be refused by
    // its header. With 0 no length is given, and the excess shows only as the bytes are counted.
    for (const size_t declared : {net::max_body_bytes + 1, size_t(0)}) {
        SCOPED_TRACE(declared ? "declared length" : "chunked without end");
        // It captures the loop's variable by reference, so it must not outlive the round;
        // serve_json below replaces it in time.
        sessions_handler = [&](const httplib::Request&, httplib::Response& response) {
            test_support::flood(service.server, response, declared);
        };
        // Opened in the first round only. The second flood hits a window that has already survived
        // one.
        if (!app) open();
        shown.clear();
        search(QStringLiteral("110001"));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(mentions(shown[0], "larger answer than Jabtrack accepts")) << shown[0].text;
        for (const auto& text : column_texts()) EXPECT_EQ(text, "");

        serve_json(one_session);
        search(QStringLiteral("110001"));
        // Ten characters of name padded to 30. That it is listed at all shows the failed request
        // left nothing behind that blocks the next.
        EXPECT_EQ(column_texts()[1], "PHC Narela                    \n");
    }
}

TEST_F(hostile_service, a_flooding_location_service_ends_in_a_box_and_the_field_keeps_its_text) {
    open();
    for (const size_t declared : {net::max_body_bytes + 1, size_t(0)}) {
        SCOPED_TRACE(declared ? "declared length" : "chunked without end");
        postal_handler = [&](const httplib::Request&, httplib::Response& response) {
            test_support::flood(service.server, response, declared);
        };
        // Also overwrites what the previous round's good answer put in the field, so both rounds
        // start alike.
        app->pincode_textbox->setText(QStringLiteral("400001"));
        shown.clear();
        QTest::mouseClick(app->radio_location, Qt::LeftButton);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(mentions(shown[0], "larger answer than Jabtrack accepts")) << shown[0].text;
        EXPECT_EQ(app->pincode_textbox->text(), QStringLiteral("400001"));

        postal_handler = [](const httplib::Request&, httplib::Response& response) {
            response.set_content("560001\n", "text/plain");
        };
        QTest::mouseClick(app->radio_location, Qt::LeftButton);
        EXPECT_EQ(app->pincode_textbox->text(), QStringLiteral("560001\n"));
    }
}

TEST_F(hostile_service, a_location_answer_longer_than_a_line_edit_holds_by_default_is_kept_whole) {
    // QLineEdit cuts text at 32767 characters unless told otherwise. This answer has 100,001 with
    // its newline, and the size compared below must match in full.
    const std::string long_answer = std::string(100'000, '1') + "\n";
    postal_handler = [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(long_answer, "text/plain");
    };
    open();
    QTest::mouseClick(app->radio_location, Qt::LeftButton);
    EXPECT_EQ(app->pincode_textbox->text().size(), qsizetype(long_answer.size()));
}

// How a request ends, after the handler has noted the pointer.
enum class ending { answer, not_json, broken, time_limit, size_limit };

// Shared by both services' handlers: the body is what that service would answer normally, and the
// endings that fail on purpose ignore it.
void end_with(ending how, const test_support::local_service& service, httplib::Response& response,
              const std::string& body) {
    switch (how) {
        case ending::answer:
            response.set_content(body, "application/json");
            break;
        case ending::not_json:
            response.set_content("<html>busy</html>", "text/html");
            break;
        case ending::broken:  // the connection drops halfway through a declared body
            response.set_content_provider(1000, "application/json",
                                          [](size_t, size_t, httplib::DataSink& sink) {
                                              // Six of the promised 1000 bytes; returning false
                                              // then drops the connection.
                                              sink.write("{\"sess", 6);
                                              return false;
                                          });
            break;
        case ending::time_limit:
            // Far beyond the 500 ms that the test allows a request, so the client gives up long
            // before an answer is set.
            service.stall(10s);
            response.set_content(body, "application/json");
            break;
        case ending::size_limit:
            test_support::flood(service.server, response, 0);
            break;
    }
}

TEST_F(hostile_service, the_pointer_is_busy_during_a_request_and_normal_however_it_ends) {
    const std::vector<std::pair<const char*, ending>> endings{{"answer", ending::answer},
                                                              {"not JSON", ending::not_json},
                                                              {"broken transfer", ending::broken},
                                                              {"time limit", ending::time_limit},
                                                              {"size limit", ending::size_limit}};
    auto impatient = settings();
    // Both services get the short limit, since each ending is tried on a search and on a location
    // lookup.
    impatient.sessions.total_timeout = impatient.location.total_timeout = 500ms;
    open(impatient);
    // Some endings print a diagnostic. It is caught for the whole loop and thrown away, as this
    // test is about the pointer only.
    testing::internal::CaptureStderr();
    for (const auto& [what, how] : endings) {
        SCOPED_TRACE(what);
        // Empty until a handler runs. A request that never reached the service thus fails the
        // comparison with the wait cursor instead of passing unnoticed.
        std::optional<Qt::CursorShape> during_search, during_lookup;
        // No override means the normal pointer, reported as an arrow so that the handlers have a
        // shape to store in either case.
        const auto pointer = [] {
            const QCursor* cursor = QGuiApplication::overrideCursor();
            return cursor ? cursor->shape() : Qt::ArrowCursor;
        };
        // The ending is copied under its own name because C++17 does not let a lambda capture a
        // structured binding directly.
        sessions_handler = [&, how = how](const httplib::Request&, httplib::Response& response) {
            during_search = pointer();  // the window's thread is inside the request meanwhile
            end_with(how, service, response, one_session);
        };
        postal_handler = [&, how = how](const httplib::Request&, httplib::Response& response) {
            during_lookup = pointer();
            end_with(how, service, response, "110001\n");
        };
        search(QStringLiteral("110001"));
        EXPECT_EQ(during_search, Qt::WaitCursor);
        // A null override means that every busy pointer set has been taken back; one left on the
        // stack would keep the whole application looking busy.
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        QTest::mouseClick(app->radio_location, Qt::LeftButton);
        EXPECT_EQ(during_lookup, Qt::WaitCursor);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
    testing::internal::GetCapturedStderr();
    // The fixture notes the pointer at the moment a message is shown, so this covers the time
    // before the box closes, which the checks in the loop come too late to see.
    EXPECT_FALSE(busy_while_a_box_was_shown);
}

}  // namespace
