/*
 * Draws a report as a PNG or SVG picture, with a panel for each place: a heat map of openings by
 * weekday and hour, a histogram of how long they stayed open, and the last openings. plot() checks
 * the application and the file's suffix, sets up a painter for the format and hands it to draw(),
 * which goes from place to place in pixels at scale 1. layout_of() decides how high each panel and
 * its parts lie; plot_size(), plot_cell() and draw() all ask it, which keeps the picture's size,
 * the cells' positions and the drawing in step.
 */
#include "history/plot.hpp"

#include "history/plain_text.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSvgGenerator>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace history {
namespace {

using detail::doses_text;
using detail::duration_text;

// The layout, in pixels at scale 1: text of 12 px or more, cells wide enough for a three-digit count.
constexpr int width = 1000, margin = 20, header_height = 44;
constexpr int title_height = 30, figure_height = 19, hours_height = 24, legend_gap = 12, legend_height = 18;
constexpr int last_gap = 14, last_heading_height = 20, last_row_height = 17, panel_gap = 18;
constexpr int not_watched_height = 30;
// The map ends at 20 + 44 + 24 * 28 = 736 px from the left, 24 px short of the histogram at 760.
constexpr int label_width = 44, cell_width = 28, cell_height = 22;
// A label, the longest bar, 4 px of space and 40 px for the count make 96 + 100 + 4 + 40 = 240 px,
// exactly what the picture's width leaves from 760 on: widening one means narrowing another.
constexpr int histogram_left = 760, histogram_label_width = 96, histogram_bar_width = 100;

constexpr const char* weekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Openings from light to dark, as the terminal's shades. An hour watched with none is a cool grey-blue,
// darker than the lightest shade, and one not watched is hatched: the two must never pass for each other.
const std::array<QColor, 4> level_colours{QColor(0xfe, 0xd9, 0x76), QColor(0xfd, 0x8d, 0x3c),
                                          QColor(0xe3, 0x1a, 0x1c), QColor(0x80, 0x00, 0x26)};
const QColor watched_none(0xa9, 0xbc, 0xd0), not_watched(0xf6, 0xf6, 0xf6), hatch(0xa8, 0xa8, 0xa8);
const QColor grid(0xd0, 0xd0, 0xd0), ink(0x20, 0x20, 0x20), faint_ink(0x60, 0x60, 0x60),
    bar(0x4a, 0x6f, 0xa5), rule(0xe0, 0xe0, 0xe0);
constexpr int hatch_step = 6;

// The limit itself lies outside its bin. With the limits ascending, a duration belongs to the
// first bin it is below, so 60 s counts as 1 to 2 min. HUGE_VAL at the end takes every finite
// duration from 3 h up, so the search in draw_place() finds a bin for each of them.
struct bin {
    double below;  // seconds
    const char* label;
};
constexpr std::array<bin, 8> bins{{{30, "under 30 s"},
                                   {60, "30 s to 1 min"},
                                   {120, "1 to 2 min"},
                                   {300, "2 to 5 min"},
                                   {900, "5 to 15 min"},
                                   {3600, "15 min to 1 h"},
                                   {3 * 3600, "1 to 3 h"},
                                   {HUGE_VAL, "3 h or more"}}};
// The 20 px is also the step between the histogram's rows in draw_place(); the two must change
// together.
constexpr int histogram_height = int(bins.size()) * 20;

// The shade level of a count: 0 for none, then 1 to 4 in four equal parts up to the largest count.
int level_of(int count, int largest) {
    // Rounds 4 * count / largest up. With a largest count of 10, a count of 2 gives 17 / 10 = 1, 3
    // gives 21 / 10 = 2 and 10 gives 49 / 10 = 4. A count of 0 returns before the division, so a
    // place without openings, whose largest count is 0, divides nothing.
    return count <= 0 ? 0 : std::clamp((4 * count + largest - 1) / largest, 1, 4);
}

// As the text report: a place neither watched nor seen opening says so in one line.
double minutes_watched(const place_report& place) {
    double watched = 0;
    for (const auto& day : place.watched_minutes)
        for (double minutes : day) watched += minutes;
    return watched;
}

bool has_panel(const place_report& place) {
    // Openings alone earn a panel, even where no watched minute is recorded, so that they still
    // show.
    return minutes_watched(place) > 0 || place.openings > 0;
}

// The lines under a place's title, in the text report's words.
std::vector<QString> figure_lines(const place_report& place) {
    // layout_of() reserves height by the number of these lines and draw_place() writes them, so
    // both must get them from here.
    std::vector<QString> lines;
    // The 90th percentile is read on the strength of the median alone: a report that sets the
    // median must set both.
    if (place.open_seconds_median)
        lines.push_back(QString::fromStdString(
            "Open for " + duration_text(*place.open_seconds_median) + " at the median, " +
            duration_text(*place.open_seconds_p90) + " at the 90th percentile (" +
            std::to_string(place.open_seconds.size()) + " seen from opening to filled or gone)"));
    if (place.doses_median)
        lines.push_back(QString::fromStdString("An opening offered " + doses_text(*place.doses_median) +
                                               " at the median"));
    return lines;
}

// Where each part of a place's panel lies, from its top.
struct panel_layout {
    // top, map and last are all measured from the top of the picture, not of the panel. The height
    // includes the gap below a full panel; map and last stay 0 where panel is false.
    int top = 0, height = 0;
    bool panel = false;
    int map = 0;   // the top of the heat map's first row
    int last = 0;  // the top of the last openings' heading
};

std::vector<panel_layout> layout_of(const report& report) {
    std::vector<panel_layout> panels;
    int top = header_height;
    for (const place_report& place : report.places) {
        panel_layout p;
        p.top = top;
        p.panel = has_panel(place);
        if (!p.panel) {
            p.height = not_watched_height;
        } else {
            // A first place with two figure lines has its map at 44 + 30 + 2 * 19 + 24 = 136.
            p.map = top + title_height + int(figure_lines(place).size()) * figure_height + hours_height;
            // What follows must clear both the legend on the left and the histogram on the right.
            // With the present constants the legend decides, at map + 7 * 22 + 12 + 18 = map +
            // 184.
            const int below_map =
                std::max(p.map + 7 * cell_height + legend_gap + legend_height, p.map - 22 + histogram_height);
            p.last = below_map + last_gap;
            const int bottom = place.last.empty()
                                   ? below_map
                                   : p.last + last_heading_height + int(place.last.size()) * last_row_height;
            // Carrying on from a map at 136: below_map is 320 and last 334; three last openings
            // end at 334 + 20 + 3 * 17 = 405, and the height is 405 + 18 - 44 = 379.
            p.height = bottom + panel_gap - top;
        }
        top += p.height;
        panels.push_back(p);
    }
    return panels;
}

QFont font_of(int pixels, bool bold = false) {
    QFont font(QStringLiteral("DejaVu Sans"));
    // Pixels rather than points, since the layout's row heights are fixed in pixels and a point
    // size would vary with the device's resolution.
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QString text_of(const std::string& utf8) {
    // A line break in a text becomes a space here, which keeps each entry on the one row the
    // layout allows it.
    return QString::fromStdString(detail::printable(utf8));
}

QString ist_text(const QDateTime& utc, const QTimeZone& IST, const char* format) {
    // The C locale keeps the dates the same whatever the user's language settings.
    return QLocale::c().toString(utc.toTimeZone(IST), QLatin1String(format));
}

QString place_name(const place_report& place) {
    // Both values go in through one arg() call: with two chained calls, an id that itself holds %2
    // would have the kind put into it.
    return QStringLiteral("%1 (%2)").arg(text_of(place.where.id), QLatin1String(kind_name(place.where.kind)));
}

// Diagonal lines across `cells`, as lines rather than a brush's pattern so that a PNG and an SVG show the
// same at any scale, and as one path so that an SVG of a short watch stays small.
void draw_hatched(QPainter& painter, const std::vector<QRect>& cells) {
    QPainterPath ground, lines;
    for (const QRect& cell : cells) {
        ground.addRect(cell);
        // The right and bottom edges are computed because QRect::right() and bottom() lie one
        // pixel inside them, which would leave a strip unhatched.
        const double left = cell.left(), top = cell.top(), right = cell.left() + cell.width(),
                     bottom = cell.top() + cell.height();
        // Lines x + y = c, from the lower left to the upper right.
        for (double c = left + top + hatch_step; c < right + bottom; c += hatch_step) {
            // Cuts the line to the cell. For a cell of 28 by 22 at (64, 136) the first c is 206: x
            // runs from max(64, 206 - 158) = 64 to min(92, 206 - 136) = 70, so the line goes from
            // (64, 142) to (70, 136).
            const double x0 = std::max(left, c - bottom), x1 = std::min(right, c - top);
            if (x1 <= x0) continue;
            lines.moveTo(x0, c - x0);
            lines.lineTo(x1, c - x1);
        }
    }
    painter.fillPath(ground, not_watched);
    painter.strokePath(lines, QPen(hatch, 1));
}

void draw_not_watched(QPainter& painter, const place_report& place, int top) {
    painter.setPen(ink);
    painter.setFont(font_of(16, true));
    const QString name = place_name(place) + QLatin1Char(':');
    // Measured while the bold font is still set, since the words after the name start where the
    // bold text ends.
    const int advance = painter.fontMetrics().horizontalAdvance(name);
    painter.drawText(QRect(margin, top + 3, advance + 4, 24), Qt::AlignLeft | Qt::AlignVCenter, name);
    painter.setFont(font_of(16));
    painter.drawText(QRect(margin + advance + 6, top + 3, width - 2 * margin - advance - 6, 24),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("not watched"));
}

// Collects the texts of every row first, then fits the columns to them, and only then draws,
// because a column's width depends on all its rows. The caller leaves this out when the place has
// no last openings.
void draw_last(QPainter& painter, const report& report, const place_report& place, int top) {
    painter.setPen(ink);
    painter.setFont(font_of(13, true));
    painter.drawText(QRect(margin, top, width - 2 * margin, last_heading_height),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Last openings (IST)"));
    painter.setFont(font_of(12));
    const QFontMetrics metrics = painter.fontMetrics();
    // Columns as wide as their widest entry, the file's texts cut short where they would crowd the rest.
    std::vector<std::array<QString, 6>> rows;
    for (const opening& o : place.last)
        rows.push_back({ist_text(o.opened, report.IST, "dd-MM-yyyy HH:mm:ss"), text_of(o.centre),
                        text_of(o.date), text_of(o.vaccine), QString::fromStdString(doses_text(o.doses)),
                        o.open_seconds ? QString::fromStdString("open " + duration_text(*o.open_seconds))
                                       : QStringLiteral("end not seen")});
    // The centre takes what the others leave of the line.
    constexpr int gap = 16, indent = 12, centre = 1;
    // The 0 stands at the centre's position and is not used, as the loop below passes over that
    // column.
    constexpr std::array<int, 6> widest{150, 0, 100, 130, 110, 130};
    std::array<int, 6> widths{};
    for (const auto& row : rows)
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], metrics.horizontalAdvance(row[column]));
    int others = 0;
    for (size_t column = 0; column < widths.size(); ++column) {
        if (column == centre) continue;
        widths[column] = std::min(widths[column], widest[column]);
        others += widths[column];
    }
    // At their widest the other columns take 620 px. With the indent of 12 and five gaps of 16,
    // that leaves the centre 960 - 12 - 620 - 80 = 248 px at the least, so its width cannot turn
    // negative.
    widths[centre] =
        std::min(widths[centre], width - 2 * margin - indent - others - int(widths.size() - 1) * gap);
    for (size_t i = 0; i < rows.size(); ++i) {
        const int y = top + last_heading_height + int(i) * last_row_height;
        int x = margin + indent;
        for (size_t column = 0; column < rows[i].size(); ++column) {
            const QString& text = rows[i][column];
            const QString shown = metrics.horizontalAdvance(text) > widths[column]
                                      ? metrics.elidedText(text, Qt::ElideRight, widths[column])
                                      : text;
            // Doses line up on their right, as numbers do.
            const Qt::Alignment side = column == 4 ? Qt::AlignRight : Qt::AlignLeft;
            // rows was filled from place.last in order, so i names the same opening in both.
            painter.setPen(column == 5 && !place.last[i].open_seconds ? faint_ink : ink);
            painter.drawText(QRect(x, y, widths[column] + 2, last_row_height), side | Qt::AlignVCenter,
                             shown);
            x += widths[column] + gap;
        }
    }
}

void draw_place(QPainter& painter, const report& report, const place_report& place, const panel_layout& at) {
    if (!at.panel) {
        draw_not_watched(painter, place, at.top);
        return;
    }
    // The largest count is the place's own: a shade tells a share of this place's busiest hour,
    // and the same shade in two panels may stand for different counts.
    int largest = 0;
    for (const auto& day : place.by_hour)
        largest = std::max(largest, *std::max_element(day.begin(), day.end()));

    // The title and the figures, as the text report gives them.
    painter.setPen(ink);
    painter.setFont(font_of(16, true));
    const QString title =
        place_name(place) + QString::fromStdString(": " + std::to_string(place.openings) +
                                                   (place.openings == 1 ? " opening" : " openings") + " in " +
                                                   duration_text(minutes_watched(place) * 60) + " watched");
    painter.drawText(QRect(margin, at.top + 3, width - 2 * margin, 24), Qt::AlignLeft | Qt::AlignVCenter,
                     title);
    painter.setFont(font_of(13));
    int y = at.top + title_height;
    for (const QString& line : figure_lines(place)) {
        painter.drawText(QRect(margin, y, width - 2 * margin, figure_height),
                         Qt::AlignLeft | Qt::AlignVCenter, line);
        y += figure_height;
    }

    // The heat map: hours across, weekdays down.
    const int left = margin + label_width, map = at.map;
    painter.setFont(font_of(12));
    for (int hour = 0; hour < 24; ++hour)
        painter.drawText(QRect(left + hour * cell_width, map - 20, cell_width, 18), Qt::AlignCenter,
                         QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0')));
    // Gathered over the whole map, so that draw_hatched() gets them in one call and makes one path
    // of them.
    std::vector<QRect> not_watched_cells;
    for (int day = 0; day < 7; ++day) {
        painter.setPen(ink);
        painter.drawText(QRect(margin, map + day * cell_height, label_width - 6, cell_height),
                         Qt::AlignRight | Qt::AlignVCenter, QLatin1String(weekdays[day]));
        for (int hour = 0; hour < 24; ++hour) {
            const int count = place.by_hour[day][hour];
            // An opening counted in an hour proves it was watched, even if its minutes say 0;
            // without this its count would vanish under the hatching.
            const bool watched = count > 0 || place.watched_minutes[day][hour] > 0;
            const int level = level_of(count, largest);
            const QRect cell(left + hour * cell_width, map + day * cell_height, cell_width, cell_height);
            if (!watched) {
                not_watched_cells.push_back(cell);
                continue;
            }
            painter.fillRect(cell, level == 0 ? watched_none : level_colours[size_t(level - 1)]);
            if (count > 0) {
                // Dark text would not be readable on the two darkest shades.
                painter.setPen(level >= 3 ? QColor(Qt::white) : ink);
                painter.drawText(cell, Qt::AlignCenter, QString::number(count));
            }
        }
    }
    draw_hatched(painter, not_watched_cells);
    // The grid on top, so that hatching stays inside its cells.
    painter.setPen(grid);
    for (int day = 0; day <= 7; ++day)
        painter.drawLine(left, map + day * cell_height, left + 24 * cell_width, map + day * cell_height);
    for (int hour = 0; hour <= 24; ++hour)
        painter.drawLine(left + hour * cell_width, map, left + hour * cell_width, map + 7 * cell_height);

    // The legend, under the map.
    int x = left;
    const int legend = map + 7 * cell_height + legend_gap;
    // Draws a legend entry at x and moves x past it, so the order of the calls is the order on the
    // line. A null colour stands for hatching.
    auto swatch = [&](const QColor* colour, const QString& label) {
        const QRect box(x, legend, 22, 16);
        if (colour)
            painter.fillRect(box, *colour);
        else
            draw_hatched(painter, {box});
        painter.setPen(grid);
        painter.drawRect(box);
        painter.setPen(ink);
        const int advance = painter.fontMetrics().horizontalAdvance(label);
        painter.drawText(QRect(x + 26, legend - 1, advance + 4, 18), Qt::AlignLeft | Qt::AlignVCenter, label);
        x += 26 + advance + 16;
    };
    painter.setFont(font_of(12));
    swatch(nullptr, QStringLiteral("not watched"));
    swatch(&watched_none, QStringLiteral("watched, none opened"));
    for (int level = 1; level <= 4 && largest > 0; ++level) {
        // The counts for which level_of() gives this level. With a largest count of 10 the four
        // are 1 to 2, 3 to 5, 6 to 7 and 8 to 10. With fewer than four, some levels hold no count:
        // for 2, level 1 would run from 1 to 0 and is left out. A change to level_of() must be
        // matched here.
        const int low = largest * (level - 1) / 4 + 1, high = largest * level / 4;
        if (low > high) continue;
        swatch(&level_colours[size_t(level - 1)],
               high > low ? QStringLiteral("%1 to %2").arg(low).arg(high) : QString::number(low));
    }

    // How long openings stayed open.
    painter.setPen(ink);
    painter.setFont(font_of(12, true));
    painter.drawText(QRect(histogram_left, map - 22, width - margin - histogram_left, 20),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Open until filled or gone"));
    painter.setFont(font_of(12));
    if (place.open_seconds.empty()) {
        painter.setPen(faint_ink);
        painter.drawText(QRect(histogram_left, map, width - margin - histogram_left, 40),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         QStringLiteral("none seen from opening to filled or gone"));
    } else {
        std::array<int, bins.size()> counts{};
        for (double seconds : place.open_seconds)
            ++counts[size_t(
                std::find_if(bins.begin(), bins.end(), [&](const bin& b) { return seconds < b.below; }) -
                bins.begin())];
        const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
        for (size_t i = 0; i < bins.size(); ++i) {
            const int row = map + int(i) * 20;
            painter.setPen(ink);
            painter.drawText(QRect(histogram_left, row, histogram_label_width - 6, 18),
                             Qt::AlignRight | Qt::AlignVCenter, QLatin1String(bins[i].label));
            // Bars are scaled to the fullest bin, which gets the whole 100 px. Whole-number
            // division can bring a small count down to no bar at all, as 1 of 150 does; the number
            // beside it still shows.
            const int length = counts[i] * histogram_bar_width / most;
            painter.fillRect(QRect(histogram_left + histogram_label_width, row + 3, length, 13), bar);
            painter.drawText(QRect(histogram_left + histogram_label_width + length + 4, row, 40, 18),
                             Qt::AlignLeft | Qt::AlignVCenter, QString::number(counts[i]));
        }
    }

    if (!place.last.empty()) draw_last(painter, report, place, at.last);
}

// Draws at scale 1 whatever the output: plot() sets the painter's device up to enlarge it.
void draw(QPainter& painter, const report& report) {
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const QSize size = plot_size(report);
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    painter.setPen(ink);
    painter.setFont(font_of(18, true));
    painter.drawText(QRect(margin, 8, width - 2 * margin, 30), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("When sessions opened: the %1 %2 to %3 IST")
                         .arg(report.since_days)
                         .arg(report.since_days == 1 ? QStringLiteral("day") : QStringLiteral("days"))
                         .arg(ist_text(report.to, report.IST, "dd-MM-yyyy HH:mm")));
    if (report.places.empty()) {
        painter.setFont(font_of(14));
        painter.drawText(QRect(margin, header_height, width - 2 * margin, 30),
                         Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("The history holds no places."));
    }
    const std::vector<panel_layout> panels = layout_of(report);
    for (size_t i = 0; i < report.places.size(); ++i) {
        if (i > 0) {
            painter.setPen(rule);
            painter.drawLine(margin, panels[i].top - panel_gap / 2, width - margin,
                             panels[i].top - panel_gap / 2);
        }
        draw_place(painter, report, report.places[i], panels[i]);
    }
}

}  // namespace

QSize plot_size(const report& report) {
    const std::vector<panel_layout> panels = layout_of(report);
    // Without places there is still room under the header for the one line draw() writes there, 44
    // + 30 = 74 px in all.
    return {width, panels.empty() ? header_height + not_watched_height
                                  : panels.back().top + panels.back().height + margin / 2};
}

// Where draw_place() puts a cell, in pixels at scale 1; for a larger picture the caller
// multiplies. The rectangle is null for an index, day or hour out of range and for a place without
// a panel. Day 0 is Monday.
QRect plot_cell(const report& report, std::size_t index, int day, int hour) {
    if (index >= report.places.size() || day < 0 || day >= 7 || hour < 0 || hour >= 24) return {};
    const panel_layout at = layout_of(report)[index];
    if (!at.panel) return {};
    return {margin + label_width + hour * cell_width, at.map + day * cell_height, cell_width, cell_height};
}

// Writes the picture to `file` in the format its suffix names, in upper or lower case. `failure`
// is set only when the result is false and otherwise left as it was. A scale outside 1 to 4 is
// brought to the nearer end, not refused.
bool plot(const report& report, const QString& file, std::string& failure, int scale) {
    // Qt's fonts need a QGuiApplication. The cast gives null both for a plain QCoreApplication and
    // for no application at all, so either ends here rather than in the drawing.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        failure = "drawing a picture needs a QGuiApplication";
        return false;
    }
    scale = std::clamp(scale, 1, 4);
    const QString suffix = QFileInfo(file).suffix().toLower();
    const QSize size = plot_size(report);
    if (suffix == QLatin1String("png")) {
        QImage image(size * scale, QImage::Format_RGB32);
        // With this ratio the painter still counts in scale 1 pixels while the image holds scale
        // times as many each way, so text and lines gain detail rather than being stretched. It
        // must be set before the painter is made.
        image.setDevicePixelRatio(scale);
        QPainter painter(&image);
        draw(painter, report);
        painter.end();
        if (!image.save(file, "PNG")) {
            failure = "the picture " + file.toStdString() + " cannot be written";
            return false;
        }
        return true;
    }
    if (suffix == QLatin1String("svg")) {
        // The SVG is drawn into memory first, since its opening tag is rewritten before anything
        // goes to the file.
        QBuffer drawn;
        drawn.open(QIODevice::WriteOnly);
        QSvgGenerator svg;
        svg.setOutputDevice(&drawn);
        svg.setSize(size * scale);
        // The view box stays at scale 1 while the size grows, which enlarges the drawing without
        // draw() knowing.
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle(QStringLiteral("When sessions opened"));
        QPainter painter(&svg);
        draw(painter, report);
        // The generator writes its document out when painting ends, so the buffer may be read only
        // after this.
        painter.end();
        // The generator states its size in millimetres, which readers turn into pixels at their own
        // resolution; in pixels it is the same everywhere.
        QString text = QString::fromUtf8(drawn.data());
        text.replace(QRegularExpression(QStringLiteral("<svg width=\"[^\"]*\" height=\"[^\"]*\"")),
                     QStringLiteral("<svg width=\"%1\" height=\"%2\"")
                         .arg(size.width() * scale)
                         .arg(size.height() * scale));
        QFile out(file);
        // write() may only fill QFile's buffer, so the flush is what brings out an error such as a
        // full disk while it can still be reported.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0 ||
            !out.flush()) {
            failure = "the picture " + file.toStdString() + " cannot be written";
            return false;
        }
        return true;
    }
    failure = "the picture " + file.toStdString() + " must end in .png or .svg";
    return false;
}

}  // namespace history
