#pragma once

#include "history/report.hpp"

#include <QRect>
#include <QSize>
#include <QString>

#include <cstddef>
#include <string>

namespace history {

// The size of the report's picture at scale 1, in pixels: for each place watched, a heat map of openings by
// weekday and IST hour, a histogram of how long openings stayed open and its last openings; for a place
// not watched, one line.
QSize plot_size(const report& report);

// Where the heat map's cell of `day` (Monday 0) and IST `hour` of the report's place `index` lies in the
// picture at scale 1; an empty rectangle for a place that gets one line and no panel.
QRect plot_cell(const report& report, std::size_t index, int day, int hour);

// Draws the report's picture into `file`, a PNG or an SVG by its extension, of plot_size() times `scale`
// (1 for an ordinary screen, 2 for a dense one; either reads at both). Needs a QGuiApplication, for the
// fonts. False, with one line in `failure`, when it cannot.
bool plot(const report& report, const QString& file, std::string& failure, int scale = 1);

}  // namespace history
