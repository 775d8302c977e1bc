#include "history/plot.hpp"

#include "history/plain_text.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgGenerator>

#include <algorithm>
#include <array>
#include <cmath>

namespace history {
namespace {

// The layout, in pixels at scale 1: text of 12 px or more, cells wide enough for a two-digit count.
constexpr int width = 1000, margin = 20, header_height = 44, panel_height = 268;
constexpr int label_width = 44, cell_width = 28, cell_height = 22, map_top = 52;
constexpr int histogram_left = 760, histogram_label_width = 96, histogram_bar_width = 100;

constexpr const char* weekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// From light to dark, as the terminal's shades: watched with none, then four parts up to the largest count.
const std::array<QColor, 5> level_colours{QColor(0xe3, 0xe9, 0xf0), QColor(0xfe, 0xd9, 0x76),
                                          QColor(0xfd, 0x8d, 0x3c), QColor(0xe3, 0x1a, 0x1c),
                                          QColor(0x80, 0x00, 0x26)};
const QColor not_watched(Qt::white), grid(0xc8, 0xc8, 0xc8), ink(0x20, 0x20, 0x20), bar(0x4a, 0x6f, 0xa5);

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

int level_of(int count, int largest) {
    return count <= 0 ? 0 : std::clamp((4 * count + largest - 1) / largest, 1, 4);
}

QFont font_of(int pixels, bool bold = false) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QString text_of(const std::string& utf8) {
    return QString::fromStdString(detail::printable(utf8));
}

QString seconds_text(double seconds) {
    if (seconds < 60) return QStringLiteral("%1 s").arg(std::llround(seconds));
    if (seconds < 3600) return QStringLiteral("%1 min").arg(QLocale::c().toString(seconds / 60, 'f', 1));
    return QStringLiteral("%1 h").arg(QLocale::c().toString(seconds / 3600, 'f', 1));
}

void draw_place(QPainter& painter, const place_report& place, int top) {
    int largest = 0;
    for (const auto& day : place.by_hour)
        largest = std::max(largest, *std::max_element(day.begin(), day.end()));

    painter.setPen(ink);
    painter.setFont(font_of(16, true));
    QString title = QStringLiteral("%1 (%2): %3 %4")
                        .arg(text_of(place.where.id), QLatin1String(kind_name(place.where.kind)))
                        .arg(place.openings)
                        .arg(place.openings == 1 ? QStringLiteral("opening") : QStringLiteral("openings"));
    if (place.open_seconds_median)
        title += QStringLiteral(", open %1 at the median, %2 at the 90th percentile")
                     .arg(seconds_text(*place.open_seconds_median), seconds_text(*place.open_seconds_p90));
    if (place.doses_median)
        title += QStringLiteral(", %1 doses")
                     .arg(QString::fromStdString(detail::number_text(*place.doses_median, 1)));
    painter.drawText(QRect(margin, top + 6, width - 2 * margin, 24), Qt::AlignLeft | Qt::AlignVCenter, title);

    // The heat map: hours across, weekdays down.
    const int left = margin + label_width, map = top + map_top;
    painter.setFont(font_of(12));
    for (int hour = 0; hour < 24; ++hour)
        painter.drawText(QRect(left + hour * cell_width, map - 20, cell_width, 18), Qt::AlignCenter,
                         QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0')));
    for (int day = 0; day < 7; ++day) {
        painter.setPen(ink);
        painter.drawText(QRect(margin, map + day * cell_height, label_width - 6, cell_height),
                         Qt::AlignRight | Qt::AlignVCenter, QLatin1String(weekdays[day]));
        for (int hour = 0; hour < 24; ++hour) {
            const int count = place.by_hour[day][hour];
            const bool watched = count > 0 || place.watched_minutes[day][hour] > 0;
            const int level = level_of(count, largest);
            const QRect cell(left + hour * cell_width, map + day * cell_height, cell_width, cell_height);
            painter.fillRect(cell, watched ? level_colours[level] : not_watched);
            painter.setPen(grid);
            painter.drawRect(cell);
            if (count > 0) {
                painter.setPen(level >= 3 ? QColor(Qt::white) : ink);
                painter.drawText(cell, Qt::AlignCenter, QString::number(count));
            }
        }
    }

    // The legend, under the map.
    int x = left;
    const int legend = map + 7 * cell_height + 12;
    auto swatch = [&](const QColor& colour, const QString& label) {
        painter.fillRect(QRect(x, legend, 18, 14), colour);
        painter.setPen(grid);
        painter.drawRect(QRect(x, legend, 18, 14));
        painter.setPen(ink);
        const int advance = painter.fontMetrics().horizontalAdvance(label);
        painter.drawText(QRect(x + 22, legend - 2, advance + 4, 18), Qt::AlignLeft | Qt::AlignVCenter, label);
        x += 22 + advance + 16;
    };
    painter.setFont(font_of(12));
    swatch(not_watched, QStringLiteral("not watched"));
    swatch(level_colours[0], QStringLiteral("watched, none opened"));
    for (int level = 1; level <= 4 && largest > 0; ++level) {
        const int low = largest * (level - 1) / 4 + 1, high = largest * level / 4;
        if (low > high) continue;
        swatch(level_colours[level],
               high > low ? QStringLiteral("%1 to %2").arg(low).arg(high) : QString::number(low));
    }

    // How long openings stayed open.
    std::array<int, bins.size()> counts{};
    for (double seconds : place.open_seconds)
        ++counts[size_t(
            std::find_if(bins.begin(), bins.end(), [&](const bin& b) { return seconds < b.below; }) -
            bins.begin())];
    const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
    painter.setPen(ink);
    painter.setFont(font_of(12, true));
    painter.drawText(QRect(histogram_left, map - 22, width - margin - histogram_left, 20),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Open until filled or gone"));
    painter.setFont(font_of(12));
    for (size_t i = 0; i < bins.size(); ++i) {
        const int y = map + int(i) * 20;
        painter.setPen(ink);
        painter.drawText(QRect(histogram_left, y, histogram_label_width - 6, 18),
                         Qt::AlignRight | Qt::AlignVCenter, QLatin1String(bins[i].label));
        const int length = counts[i] * histogram_bar_width / most;
        painter.fillRect(QRect(histogram_left + histogram_label_width, y + 3, length, 13), bar);
        painter.drawText(QRect(histogram_left + histogram_label_width + length + 4, y, 40, 18),
                         Qt::AlignLeft | Qt::AlignVCenter, QString::number(counts[i]));
    }
}

void draw(QPainter& painter, const report& report) {
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const QSize size = plot_size(report);
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    painter.setPen(ink);
    painter.setFont(font_of(18, true));
    const QString to =
        QLocale::c().toString(report.to.toTimeZone(report.IST), QStringLiteral("dd-MM-yyyy HH:mm"));
    painter.drawText(
        QRect(margin, 8, width - 2 * margin, 30), Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("When sessions opened: the %1 days to %2 IST").arg(report.since_days).arg(to));
    if (report.places.empty()) {
        painter.setFont(font_of(14));
        painter.drawText(QRect(margin, header_height, width - 2 * margin, 30),
                         Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("The history holds no places."));
    }
    for (size_t i = 0; i < report.places.size(); ++i)
        draw_place(painter, report.places[i], header_height + int(i) * panel_height);
}

}  // namespace

QSize plot_size(const report& report) {
    return {width, header_height + std::max<int>(1, int(report.places.size())) * panel_height};
}

bool plot(const report& report, const QString& file, std::string& failure, int scale) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        failure = "drawing a picture needs a QGuiApplication";
        return false;
    }
    scale = std::clamp(scale, 1, 4);
    const QString suffix = QFileInfo(file).suffix().toLower();
    const QSize size = plot_size(report);
    if (suffix == QLatin1String("png")) {
        QImage image(size * scale, QImage::Format_RGB32);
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
        QBuffer drawn;
        drawn.open(QIODevice::WriteOnly);
        QSvgGenerator svg;
        svg.setOutputDevice(&drawn);
        svg.setSize(size * scale);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle(QStringLiteral("When sessions opened"));
        QPainter painter(&svg);
        draw(painter, report);
        painter.end();
        // The generator states its size in millimetres, which readers turn into pixels at their own
        // resolution; in pixels it is the same everywhere.
        QString text = QString::fromUtf8(drawn.data());
        text.replace(QRegularExpression(QStringLiteral("<svg width=\"[^\"]*\" height=\"[^\"]*\"")),
                     QStringLiteral("<svg width=\"%1\" height=\"%2\"")
                         .arg(size.width() * scale)
                         .arg(size.height() * scale));
        QFile out(file);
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
