// The window's command line: what it takes, and that --pincode and --date only fill their fields.
#include "window/command_line.hpp"
#include "tests/window/fixture.hpp"

#include <gtest/gtest.h>

namespace {

// Each row is parsed by itself. Both spellings, with a space and with an equals sign, must give
// the same result, and an option without its value is as much a problem as an unknown one.
TEST(command_line, pincode_and_date_are_taken_and_anything_else_is_a_problem) {
    struct line_case {
        QStringList arguments;  // after the program's name
        // Absent and empty differ: no --pincode leaves this without a value, while --pincode
        // followed by an empty argument holds an empty string.
        std::optional<QString> pincode, date;
        bool problem;
    };
    const std::vector<line_case> cases{
        {{}, {}, {}, false},
        {{"--pincode", "110001"}, "110001", {}, false},
        {{"--date=18-12-2026"}, {}, "18-12-2026", false},
        {{"--pincode=560001", "--date", "01-01-2027"}, "560001", "01-01-2027", false},
        {{"--pincode", "110001", "--pincode", "411001"}, "411001", {}, false},  // the last one counts
        {{"--pincode", ""}, "", {}, false},
        {{"--pincode"}, {}, {}, true},
        {{"--date"}, {}, {}, true},
        {{"--pin", "110001"}, {}, {}, true},
        {{"110001"}, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        // The parser expects the program's name first, as QCoreApplication::arguments() delivers
        // it, so the row's own arguments start at index 1.
        const auto parsed = window::parse_command_line(QStringList{QStringLiteral("jabtrack")} + c.arguments);
        EXPECT_EQ(!parsed.problem.isEmpty(), c.problem) << parsed.problem.toStdString();
        // Once a problem is reported, the other members are not checked, so no promise is made
        // about them.
        if (c.problem) continue;
        EXPECT_EQ(parsed.pincode, c.pincode);
        EXPECT_EQ(parsed.date, c.date);
        EXPECT_FALSE(parsed.help);
        EXPECT_FALSE(parsed.version);
    }
}

struct command_line_window : test_support::window_fixture {};

TEST_F(command_line_window, pincode_and_date_fill_their_fields_and_search_nothing) {
    open();
    window::fill_fields(*app,
                        window::parse_command_line({QStringLiteral("jabtrack"), QStringLiteral("--pincode"),
                                                    QStringLiteral("110001"), QStringLiteral("--date"),
                                                    QStringLiteral("18-12-2026")}));
    EXPECT_EQ(app->pincode_textbox->text(), QStringLiteral("110001"));
    EXPECT_EQ(app->date_textbox->text(), QStringLiteral("18-12-2026"));
    EXPECT_FALSE(app->today_date_chkbox->isChecked());
    // qWait keeps the event loop running, so a search queued or put on a short timer would get its
    // chance to run; a plain sleep would hide it.
    QTest::qWait(200);  // a search started behind our back would have reached the service by now
    EXPECT_TRUE(service.server.requests().empty());
    EXPECT_TRUE(shown.empty());
    for (const auto& text : column_texts()) EXPECT_EQ(text, "");

    // The search button searches for what the fields hold.
    serve_json(R"({"sessions":[]})");
    QTest::mouseClick(app->search_vaccine_btn, Qt::LeftButton);
    // Exactly one, because the list was empty before the click. It stops the test here otherwise,
    // as the next line reads the first element.
    ASSERT_EQ(service.server.requests().size(), 1u);
    EXPECT_EQ(service.server.requests()[0].target,
              std::string(search::sessions_path) + "?pincode=110001&date=18-12-2026");
}

TEST_F(command_line_window, no_pincode_or_date_leaves_the_fields_as_start_up_made_them) {
    open();
    // The start values are read from the window instead of being written out here, so the test
    // holds whatever start-up puts in the fields.
    const QString pincode = app->pincode_textbox->text();
    const QString date = app->date_textbox->text();
    window::fill_fields(*app, window::parse_command_line({QStringLiteral("jabtrack")}));
    EXPECT_EQ(app->pincode_textbox->text(), pincode);
    EXPECT_EQ(app->date_textbox->text(), date);
}

}  // namespace
