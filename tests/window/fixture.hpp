/*
 * Runs the real main window against a local web server, so that a test can type, click and read
 * the columns as a user would. The server's two routes call handlers kept in the fixture, which a
 * test replaces to choose the next answer. A test calls open() before it touches the window, then
 * search(), and looks at the recorded messages, the column texts or the requests the server
 * received. The clock and the message display are passed to the window as callbacks into the
 * fixture, so changing the fixture's time changes what the window reads.
 */
#pragma once

#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "window/main_window.hpp"

#include <gtest/gtest.h>
#include <QTest>

#include <functional>
#include <memory>

namespace test_support {

using handler_fn = std::function<void(const httplib::Request&, httplib::Response&)>;

// The real main window, shown offscreen, talking to one local service that plays both web services.
// Messages are recorded instead of shown, and the clock reads `now`.
struct window_fixture : testing::Test {
    local_service service;
    handler_fn sessions_handler = [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"sessions":[]})", "application/json");
    };
    handler_fn postal_handler = [](const httplib::Request&, httplib::Response& response) {
        response.set_content("110001\n", "text/plain");
    };
    std::vector<net::user_message> shown;
    bool busy_while_a_box_was_shown = false;
    // 06:30 UTC is 12:00 in India on the same day, 18-12-2026.
    QDateTime now = QDateTime::fromString(QStringLiteral("2026-12-18T06:30:00Z"), Qt::ISODate);
    // Declared last and so destroyed first, while the list and the time its callbacks use still
    // exist.
    std::unique_ptr<window::main_window> app;

    window_fixture() {
        // The route looks the handler up on each request instead of copying it, so a test may
        // replace it after the server has started.
        service.server.routes().Get(search::sessions_path,
                                    [this](const auto& q, auto& r) { sessions_handler(q, r); });
        service.server.routes().Get("/postal", [this](const auto& q, auto& r) { postal_handler(q, r); });
        service.server.start();
    }

    net::program_settings settings() const { return {service.endpoint(), service.endpoint()}; }

    void open(net::program_settings with = {}, bool record_messages = true) {
        // Settings with both hosts and the sessions bundle empty count as not given. A test that
        // wants one host blank must therefore keep the other filled, or its settings are replaced
        // here.
        if (with.sessions.host.empty() && with.location.host.empty() && with.sessions.ca_bundle.empty())
            with = settings();
        window::window_options options{with, inputs::resolve_IST(), [this] { return now; }, {}};
        if (record_messages)
            options.show_message = [this](const net::user_message& m) {
                shown.push_back(m);
                // Once true it stays true, so a single check at the end covers every box of a
                // test.
                busy_while_a_box_was_shown |= QGuiApplication::overrideCursor() != nullptr;
            };
        app = std::make_unique<window::main_window>(std::move(options));
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }

    void serve_json(std::string body, int status = 200) {
        // The body is copied into the handler, which outlives this call.
        sessions_handler = [body, status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/json");
        };
    }

    void search(const QString& pincode, const QString& date = QStringLiteral("18-12-2026")) {
        app->pincode_textbox->clear();
        app->date_textbox->clear();
        // Typed key by key, so the text passes through whatever the field does with real input,
        // unlike setText.
        QTest::keyClicks(app->pincode_textbox, pincode);
        QTest::keyClicks(app->date_textbox, date);
        QTest::mouseClick(app->search_vaccine_btn, Qt::LeftButton);
    }

    std::vector<QPlainTextEdit*> columns() const {
        // This order is the numbering tests rely on: texts[1] is the name and texts[3] the
        // vaccine.
        return {app->result_box_avl, app->result_box_cent, app->result_box_age,  app->result_box_vacc,
                app->result_box_D1,  app->result_box_D2,   app->result_box_D1_D2};
    }

    std::vector<std::string> column_texts() const {
        std::vector<std::string> texts;
        for (auto* column : columns()) texts.push_back(column->toPlainText().toStdString());
        return texts;
    }
};

}  // namespace test_support
