// The picture of a report: a PNG or an SVG of the stated size, that Qt reads back, at 1x and 2x, and that
// tells what the text report tells.
#include "history/plot.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <QXmlStreamReader>

#include <algorithm>
#include <sstream>

namespace {

// Draws hand-built reports with history::plot and checks the files from two sides. The pixel side
// reads a PNG back, or renders an SVG, into one QImage and compares heat map cells found through
// history::plot_cell. The text side collects the SVG's text elements and looks there for the words
// of history::report_text, so picture and text report can't drift apart. The report built here
// feeds every test, and several expected strings and counts follow from its numbers, so a change
// to one means a change to the other.
history::report two_places() {
    history::report report;
    report.ok = true;
    report.IST = QTimeZone("Asia/Kolkata");
    report.since_days = 28;
    // Noon UTC is 17:30 IST, the end time that the title of an unwatched place is expected to
    // show.
    report.to = QDateTime(QDate(2026, 12, 20), QTime(12, 0), QTimeZone::utc());
    report.from = report.to.addDays(-28);
    history::place_report place;
    place.where = {history::place_kind::district, "140"};
    // Nine full hours and the 12.5 minutes after them make 552.5 minutes, which the title is
    // expected to round to 9 h 13 min. Hours outside 9 to 18 get no minutes and serve as the
    // unwatched cells.
    for (int hour = 9; hour < 18; ++hour) place.watched_minutes[0][hour] = 60;
    place.watched_minutes[0][18] = 12.5;
    // Four openings here and one in the next hour add up to the five of openings, and open_seconds
    // holds five lengths to match.
    place.by_hour[0][15] = 4;
    place.by_hour[0][16] = 1;
    place.openings = 5;
    place.open_seconds = {20, 45, 70, 400, 4000};
    place.open_seconds_median = 70;
    // The 90th percentile of the five lengths by interpolation: position 0.9 * 4 = 3.6 lies
    // between 400 and 4000, so 400 + 0.6 * 3600 = 2560.
    place.open_seconds_p90 = 2560;
    place.doses_median = 30;
    history::opening o;
    o.opened = QDateTime(QDate(2026, 12, 14), QTime(10, 0, 5), QTimeZone::utc());  // 15:30:05 IST
    o.centre = "Primary Health Centre 7";
    o.date = "15-12-2026";
    o.vaccine = "COVAXIN";
    o.doses = 30;
    o.open_seconds = 70;
    place.last.push_back(o);
    // The same object is changed and added again, so the second opening, at 16:30:05 IST, keeps
    // the date and vaccine of the first.
    o.opened = o.opened.addSecs(3600);
    o.centre = "Watch Street Dispensary";
    o.doses = 1;
    // With no length set, this row covers an opening whose duration is unknown.
    o.open_seconds.reset();
    place.last.push_back(o);
    report.places.push_back(place);
    // Only the place changes; the second copy keeps all the figures, so whatever is drawn once for
    // a watched place is expected twice in the picture.
    place.where = {history::place_kind::pincode, "110001"};
    report.places.push_back(place);
    return report;
}

// A place in the history that the report's days never saw answered.
history::place_report not_watched_place() {
    history::place_report place;
    place.where = {history::place_kind::pincode, "700001"};
    return place;
}

// How a cell looks from a little inside its edges: its mean lightness and how far its lightest and darkest
// pixels lie apart (a pattern, where a flat colour has none).
struct cell_look {
    double mean = 0;
    int spread = 0;
};

cell_look look_of(const QImage& image, const QRect& cell, int scale) {
    // plot_cell answers in 1x units, so position, size and margin are all multiplied by the scale.
    // A cell of 30 by 20 at 2x leaves 48 by 28 pixels to read. The margin keeps borders and
    // smoothed edges out of the figures; a cell must be larger than 6 units each way to leave any
    // pixel.
    const QRect inside(cell.topLeft() * scale + QPoint(3, 3) * scale,
                       cell.size() * scale - QSize(6, 6) * scale);
    double sum = 0;
    // The extremes start at the wrong ends of the 0 to 255 range, so the first pixel sets both.
    int lightest = 0, darkest = 255, count = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence the inclusive
    // bounds.
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const int lightness = qGray(image.pixel(x, y));
            sum += lightness, ++count;
            lightest = std::max(lightest, lightness), darkest = std::min(darkest, lightness);
        }
    return {sum / count, lightest - darkest};
}

// Two cells a person tells apart at a glance: clearly lighter or darker, or one patterned and one not.
bool told_apart(const cell_look& a, const cell_look& b) {
    // Either difference is enough: means of 200 and 170 are too close by themselves, but spreads
    // of 0 and 80 still tell the cells apart.
    return std::abs(a.mean - b.mean) >= 40 || std::abs(a.spread - b.spread) >= 60;
}

// Every text of an SVG, in the order drawn.
std::vector<std::string> svg_texts(const QString& file) {
    QFile in(file);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QXmlStreamReader svg(&in);
    std::vector<std::string> texts;
    // atEnd() also turns true after a parse error, so a broken file ends the loop and shows only
    // in the hasError() check below. Child elements are included because readElementText by
    // default treats a nested element as an error.
    while (!svg.atEnd())
        if (svg.readNext() == QXmlStreamReader::StartElement && svg.name() == QLatin1String("text"))
            texts.push_back(svg.readElementText(QXmlStreamReader::IncludeChildElements).toStdString());
    EXPECT_FALSE(svg.hasError()) << svg.errorString().toStdString();
    return texts;
}

// Gives back the path even when drawing failed, as EXPECT_TRUE doesn't stop the test. The name is
// fixed, so a second call with the same scratch folder writes to the same path.
std::string svg_of(const history::report& report, const test_support::temp_dir& scratch) {
    const std::string file = scratch.path("plot.svg");
    std::string failure;
    EXPECT_TRUE(history::plot(report, QString::fromStdString(file), failure)) << failure;
    return file;
}

// Matches a whole text element, never a part of one: words drawn together with others in a single
// element are not found.
bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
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
                // size() is asked before read(), while the reader still stands at the image.
                EXPECT_EQ(reader.size(), size * scale);
                image = reader.read();
            } else {
                QSvgRenderer svg(file);
                ASSERT_TRUE(svg.isValid());
                EXPECT_EQ(svg.defaultSize(), size * scale);
                image = QImage(size * scale, QImage::Format_RGB32);
                // A new QImage holds undefined pixels. Filling it makes the result repeatable, and
                // black shows wherever the SVG paints no background of its own.
                image.fill(Qt::black);
                // The painter ends with this block, before the pixels are read below.
                QPainter painter(&image);
                svg.render(&painter);
            }
            ASSERT_FALSE(image.isNull());
            // Not watched, watched with none, and an hour with openings each look their own, in both places.
            for (size_t place = 0; place < report.places.size(); ++place) {
                SCOPED_TRACE(testing::Message() << "place " << place);
                // Hour 3 has no watched minutes, hour 10 has 60 and no opening, and hour 15 has
                // four openings.
                const cell_look not_watched = look_of(image, history::plot_cell(report, place, 0, 3), scale),
                                none = look_of(image, history::plot_cell(report, place, 0, 10), scale),
                                opened = look_of(image, history::plot_cell(report, place, 0, 15), scale);
                EXPECT_TRUE(told_apart(not_watched, none))
                    << "not watched: lightness " << not_watched.mean << ", spread " << not_watched.spread
                    << "; watched, none opened: lightness " << none.mean << ", spread " << none.spread;
                EXPECT_TRUE(told_apart(opened, none)) << opened.mean << " and " << none.mean;
            }
        }
    }
}

// Walks the text report line by line, recognises the kinds of line it needs by how they begin, and
// looks for each in the SVG. Lines of other kinds are passed over, which is why the matches are
// counted.
TEST(history_plot, the_picture_tells_the_figures_and_last_openings_of_the_text) {
    test_support::temp_dir scratch;
    const history::report report = two_places();
    const std::vector<std::string> texts = svg_texts(QString::fromStdString(svg_of(report, scratch)));
    // Each place's first line after its days, its figures and each field of its last openings, as the text
    // report gives them.
    std::istringstream text(history::report_text(report));
    int checked = 0;
    for (std::string line; std::getline(text, line);) {
        SCOPED_TRACE(line);
        // The picture's title leaves out the days: "140 (district), the 28 days to 20-12-2026
        // 17:30 IST: 5 openings..." becomes "140 (district): 5 openings...". The 6 is the length
        // of " IST: ".
        if (const size_t ist = line.find(" IST: "); ist != std::string::npos && line[0] != ' ') {
            const std::string place = line.substr(0, line.find(", the "));
            EXPECT_TRUE(has(texts, place + ": " + line.substr(ist + 6))) << "the title";
            ++checked;
        } else if (line.rfind("  Open for ", 0) == 0 || line.rfind("  An opening offered ", 0) == 0 ||
                   line == "  Last openings (IST)") {
            EXPECT_TRUE(has(texts, line.substr(2)));
            ++checked;
        } else if (line.rfind("   ", 0) == 0 && line.size() > 3 && std::isdigit((unsigned char)line[3])) {
            // A row of the last openings: its fields lie two spaces or more apart.
            std::string rest = line.substr(3);
            // Each turn checks the field at the front and then cuts to the start of the next one.
            // "a  b c   d" gives "a", "b c" and "d": a single space stays within a field. The body
            // sets end before the loop's step reads it.
            for (size_t end; !rest.empty(); rest = end == std::string::npos ? "" : rest.substr(end)) {
                end = rest.find("  ");
                EXPECT_TRUE(has(texts, rest.substr(0, end))) << "the field \"" << rest.substr(0, end) << '"';
                if (end != std::string::npos) end = rest.find_first_not_of(' ', end);
            }
            ++checked;
        }
    }
    // Twelve lines in all, the heading of the last openings being the lone 1 in the middle.
    // Without this count, a reworded text report would match no branch and the test would pass
    // having compared nothing.
    EXPECT_EQ(checked, 2 * (1 + 2 + 1 + 2)) << "two places of a title, two figures and two last openings";
    EXPECT_TRUE(has(texts, "140 (district): 5 openings in 9 h 13 min watched")) << "in the text's words";
    EXPECT_TRUE(has(texts, "An opening offered 30 doses at the median"));
}

TEST(history_plot, a_place_not_watched_gets_one_line_and_no_panel) {
    test_support::temp_dir scratch;
    history::report report = two_places();
    // Put between the two watched places, so that those are now at 0 and 2 and the one without a
    // panel must not upset the place after it.
    report.places.insert(report.places.begin() + 1, not_watched_place());
    EXPECT_NE(history::report_text(report).find(
                  "700001 (pincode), the 28 days to 20-12-2026 17:30 IST: not watched\n"),
              std::string::npos)
        << "as the text says it";
    const std::vector<std::string> texts = svg_texts(QString::fromStdString(svg_of(report, scratch)));
    const auto named = std::find(texts.begin(), texts.end(), "700001 (pincode):");
    // Both iterators must be valid before named[1] is read, so these checks stop the test. The
    // words expected there rely on svg_texts keeping the order of drawing.
    ASSERT_NE(named, texts.end());
    ASSERT_NE(named + 1, texts.end());
    EXPECT_EQ(named[1], "not watched");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Mon"), 2) << "a heat map for each place watched only";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Open until filled or gone"), 2);
    EXPECT_TRUE(history::plot_cell(report, 1, 0, 0).isEmpty());
    EXPECT_FALSE(history::plot_cell(report, 2, 0, 0).isEmpty());
    // One line, not a panel's height.
    const int panel = history::plot_size(two_places()).height() - history::plot_size([] {
                                                                      // A panel's height is what the picture loses when
                                                                      // one of the two watched places is taken away.
                                                                      history::report one = two_places();
                                                                      one.places.pop_back();
                                                                      return one;
                                                                  }())
                                                                      .height();
    // Likewise, the unwatched place's height is what it adds to the two-place picture. It has to
    // pass both limits: a line of 30 needs a panel of more than 150.
    const int line = history::plot_size(report).height() - history::plot_size(two_places()).height();
    EXPECT_LT(line, 40);
    EXPECT_LT(line * 5, panel);
}

TEST(history_plot, a_picture_of_another_kind_is_refused_in_one_line) {
    test_support::temp_dir scratch;
    std::string failure;
    // The folder exists, so only the ending can be the reason here; the next call has a good
    // ending and a missing folder, which leaves the writing to fail.
    EXPECT_FALSE(history::plot(two_places(), QString::fromStdString(scratch.path("plot.gif")), failure));
    EXPECT_NE(failure.find("must end in .png or .svg"), std::string::npos) << failure;
    EXPECT_FALSE(history::plot(two_places(), QString::fromStdString(scratch.path("no/such/folder/plot.png")),
                               failure));
    EXPECT_NE(failure.find("cannot be written"), std::string::npos) << failure;
}

}  // namespace
