// The picture of a report: a PNG or an SVG of the stated size, that Qt reads back, at 1x and 2x.
#include "history/plot.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

namespace {

history::report two_places() {
    history::report report;
    report.ok = true;
    report.IST = QTimeZone("Asia/Kolkata");
    report.since_days = 28;
    report.to = QDateTime(QDate(2026, 12, 20), QTime(12, 0), QTimeZone::utc());
    report.from = report.to.addDays(-28);
    history::place_report place;
    place.where = {history::place_kind::district, "140"};
    for (int hour = 9; hour < 18; ++hour) place.watched_minutes[0][hour] = 60;
    place.by_hour[0][15] = 4;
    place.by_hour[0][16] = 1;
    place.openings = 5;
    place.open_seconds = {20, 45, 70, 400, 4000};
    place.open_seconds_median = 70;
    place.open_seconds_p90 = 2560;
    place.doses_median = 30;
    report.places.push_back(place);
    place.where = {history::place_kind::pincode, "110001"};
    report.places.push_back(place);
    return report;
}

// The colour of a heat-map cell of the first place, a little inside its corner, at `scale`.
QRgb cell_colour(const QImage& image, int day, int hour, int scale) {
    return image.pixel((20 + 44 + hour * 28 + 4) * scale, (44 + 52 + day * 22 + 4) * scale);
}

TEST(history_plot, a_png_and_an_svg_of_the_stated_size_read_back) {
    test_support::temp_dir scratch;
    const history::report report = two_places();
    const QSize size = history::plot_size(report);
    EXPECT_EQ(size.width(), 1000);
    EXPECT_GT(size.height(), 400);
    for (const int scale : {1, 2}) {
        for (const char* suffix : {"png", "svg"}) {
            SCOPED_TRACE(testing::Message() << suffix << " at " << scale << "x");
            const QString file =
                QString::fromStdString(scratch.path("plot-" + std::to_string(scale) + "." + suffix));
            std::string failure;
            ASSERT_TRUE(history::plot(report, file, failure, scale)) << failure;
            QImage image;
            if (QLatin1String(suffix) == QLatin1String("png")) {
                QImageReader reader(file);
                EXPECT_EQ(reader.size(), size * scale);
                image = reader.read();
            } else {
                QSvgRenderer svg(file);
                ASSERT_TRUE(svg.isValid());
                EXPECT_EQ(svg.defaultSize(), size * scale);
                image = QImage(size * scale, QImage::Format_RGB32);
                image.fill(Qt::black);
                QPainter painter(&image);
                svg.render(&painter);
            }
            ASSERT_FALSE(image.isNull());
            // Not watched, watched with none, and an hour with openings each look their own.
            const QRgb not_watched = cell_colour(image, 0, 3, scale), none = cell_colour(image, 0, 10, scale),
                       opened = cell_colour(image, 0, 15, scale);
            EXPECT_EQ(not_watched, qRgb(255, 255, 255));
            EXPECT_NE(none, not_watched);
            EXPECT_NE(opened, none);
            EXPECT_NE(opened, not_watched);
        }
    }
}

TEST(history_plot, a_picture_of_another_kind_is_refused_in_one_line) {
    test_support::temp_dir scratch;
    std::string failure;
    EXPECT_FALSE(history::plot(two_places(), QString::fromStdString(scratch.path("plot.gif")), failure));
    EXPECT_NE(failure.find("must end in .png or .svg"), std::string::npos) << failure;
    EXPECT_FALSE(history::plot(two_places(), QString::fromStdString(scratch.path("no/such/folder/plot.png")),
                               failure));
    EXPECT_NE(failure.find("cannot be written"), std::string::npos) << failure;
}

}  // namespace
