/*
 * Drives the window's input side: the ticking clock, the box that fills in today's date and the
 * button that asks for the current location. Each test opens the fixture's window, clicks or
 * types, and compares the fields with what the fixed time or the local postal handler should have
 * produced. Failures of the location service are tried as well, to see which of them show a box,
 * which go to stderr and what stays in the field.
 */
#include "net/settings.hpp"
#include "tests/window/fixture.hpp"

#include <QTimer>

namespace {

using test_support::window_fixture;

using inputs_window = window_fixture;

TEST_F(inputs_window, exactly_one_clock_tick_is_pending_at_any_time) {
    open();
    const auto pending = [this] {
        int active = 0;
        // Counts the running timers among the label's children, so a second one started beside the
        // first would show up.
        for (QTimer* timer : app->label_time_now->findChildren<QTimer*>()) active += timer->isActive();
        return active;
    };
    EXPECT_EQ(pending(), 1);
    now = now.addSecs(3600);
    // Called twice by hand while a tick is already pending: each call must restart that one timer.
    // If it added another, the ticks would multiply with every update.
    app->update_clock();
    app->update_clock();
    EXPECT_EQ(pending(), 1);
    // 06:30 UTC plus the hour is 07:30, which is 13:00 in India. The hour runs to 24 and still
    // carries PM.
    EXPECT_EQ(app->label_time_now->text(), QStringLiteral("13:00:00 PM"));
    EXPECT_EQ(app->clock_timer->interval(), 1000);
    EXPECT_TRUE(app->clock_timer->isSingleShot());
    EXPECT_EQ(app->clock_timer->timerType(), Qt::PreciseTimer);  // a coarse one fires up to 50 ms early
}

TEST_F(inputs_window, today_fills_the_date_on_every_click_ticking_or_unticking) {
    // 19:00 UTC plus 5:30 is 00:30 on the next day, so a date taken from UTC would come out as the
    // 4th.
    now =
        QDateTime::fromString(QStringLiteral("2026-03-04T19:00:00Z"), Qt::ISODate);  // already the 5th in IST
    open();
    QTest::mouseClick(app->today_date_chkbox, Qt::LeftButton);
    EXPECT_EQ(app->date_textbox->text(), QStringLiteral("05-03-2026"));
    EXPECT_EQ(app->chkbox_today_var, 1);
    // With everything selected, the typed date replaces the old one instead of being added to it.
    app->date_textbox->selectAll();
    QTest::keyClicks(app->date_textbox, QStringLiteral("01-01-2027"));
    QTest::mouseClick(app->today_date_chkbox, Qt::LeftButton);
    EXPECT_EQ(app->date_textbox->text(), QStringLiteral("05-03-2026"));
    EXPECT_EQ(app->chkbox_today_var, 0);
    EXPECT_FALSE(app->today_date_chkbox->isChecked());
}

TEST_F(inputs_window, current_location_puts_the_answer_in_the_field_as_received) {
    open();
    // Only the first click changes the button's state. Three requests below prove that the lookup
    // hangs on the click and not on the change.
    for (int click = 0; click < 3; ++click) QTest::mouseClick(app->radio_location, Qt::LeftButton);
    EXPECT_TRUE(app->radio_location->isChecked());
    EXPECT_EQ(app->curr_loc_var, QStringLiteral("current"));
    EXPECT_EQ(app->pincode_textbox->text(), QStringLiteral("110001\n"));
    EXPECT_EQ(service.server.requests().size(), 3u);

    QTest::mouseClick(app->search_vaccine_btn, Qt::LeftButton);
    // The newline stays in the field but is gone from the request, and a date left empty is sent
    // as an empty value.
    EXPECT_EQ(service.server.requests().back().target,
              std::string(search::sessions_path) + "?pincode=110001&date=");
}

TEST_F(inputs_window, an_error_status_still_fills_the_field_and_each_click_asks_again) {
    int asked = 0;
    postal_handler = [&asked](const httplib::Request&, httplib::Response& response) {
        // The count decides the answer: 503 with a message the first time, 200 with a pincode
        // after that.
        ++asked;
        response.status = asked == 1 ? 503 : 200;
        response.set_content(asked == 1 ? "Service busy" : "560001\n", "text/plain");
    };
    open();
    QTest::mouseClick(app->radio_location, Qt::LeftButton);
    EXPECT_EQ(app->pincode_textbox->text(), QStringLiteral("Service busy"));
    QTest::mouseClick(app->radio_location, Qt::LeftButton);
    EXPECT_EQ(app->pincode_textbox->text(), QStringLiteral("560001\n"));
    EXPECT_TRUE(shown.empty());
}

TEST_F(inputs_window, an_unreachable_service_leaves_the_field_and_shows_no_box) {
    auto unreachable = settings();
    // Port 1 on the loopback address, where normally nothing listens, so the connection is refused
    // at once without waiting for a time limit.
    unreachable.location.host = "127.0.0.1:1";
    open(unreachable);
    QTest::keyClicks(app->pincode_textbox, QStringLiteral("400001"));
    testing::internal::CaptureStderr();
    QTest::mouseClick(app->radio_location, Qt::LeftButton);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fill_pincode_with_radio failed"),
              std::string::npos);
    EXPECT_EQ(app->pincode_textbox->text(), QStringLiteral("400001"));
    EXPECT_TRUE(shown.empty());
    // The window still reacts after the failed lookup.
    QTest::mouseClick(app->today_date_chkbox, Qt::LeftButton);
    EXPECT_EQ(app->date_textbox->text(), QStringLiteral("18-12-2026"));
}

TEST_F(inputs_window, with_no_location_host_the_box_names_the_setting) {
    auto without_host = settings();
    // The sessions host stays filled, so open() takes these settings as they are and does not put
    // its defaults in their place.
    without_host.location.host.clear();
    open(without_host);
    QTest::mouseClick(app->radio_location, Qt::LeftButton);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find("JABTRACK_LOCATION_HOST"), std::string::npos);
    EXPECT_NE(shown[0].text.find("location_host in " + net::settings_file_path()), std::string::npos)
        << shown[0].text;
    // The missing host is noticed before anything is sent.
    EXPECT_TRUE(service.server.requests().empty());
}

}  // namespace
