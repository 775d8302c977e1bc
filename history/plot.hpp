#pragma once

#include "history/report.hpp"

#include <QSize>
#include <QString>

#include <string>

namespace history {

// The size of the report's picture at scale 1, in pixels: a heat map of openings by weekday and IST hour
// and a histogram of how long openings stayed open, for each place.
QSize plot_size(const report& report);

// Draws the report's picture into `file`, a PNG or an SVG by its extension, of plot_size() times `scale`
// (1 for an ordinary screen, 2 for a dense one; either reads at both). Needs a QGuiApplication, for the
// fonts. False, with one line in `failure`, when it cannot.
bool plot(const report& report, const QString& file, std::string& failure, int scale = 1);

}  // namespace history
