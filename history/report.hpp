#pragma once

#include "history/location.hpp"
#include "history/store.hpp"

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace history {

// One opening: a session whose total went from none to at least 1 (or that appeared with doses) while its
// place was watched.
struct opening {
    QDateTime opened;  // UTC
    std::string centre, date, vaccine;
    double doses = 0;  // its total when it opened
    // From opening to filled or gone; none while still open, or when its end came during a gap in the watch.
    std::optional<double> open_seconds;
};

// What the history says of one place.
struct place_report {
    place where;
    int openings = 0;
    std::optional<double> open_seconds_median, open_seconds_p90, doses_median;  // none without any
    std::array<std::array<int, 24>, 7> by_hour{};  // openings by weekday (Monday first) and IST hour
    // The minutes of each weekday and IST hour in which the place was watched, with their fraction.
    std::array<std::array<double, 24>, 7> watched_minutes{};
    std::vector<double> open_seconds;  // of every opening whose end was seen, in no promised order
    std::vector<opening> last;         // the last 10 openings, oldest first
};

struct report_options {
    // None: every place in the history, in the order first watched (those never answered last). A place
    // that the history does not hold goes to report::missing.
    std::vector<place> places;
    int since_days = 28;
    QDateTime now;  // UTC; invalid: the current time
    QTimeZone IST;  // invalid: Asia/Kolkata, or UTC+05:30 where the tz database lacks it
    // On a server: the report is given up past it, however the server answers (one gone silent, ever).
    std::chrono::milliseconds longest_wait{60000};
};

struct report {
    bool ok = false;
    std::string failure;  // one line, when not ok: the file is missing or damaged
    QDateTime from, to;   // UTC: the time the report covers
    QTimeZone IST;
    int since_days = 0;
    std::vector<place_report> places;
    std::vector<place> missing;  // places asked for that the history does not hold, in the order asked
};

// Reads the history at `path` without changing it. Needs a QCoreApplication.
report read_report(const QString& path, const report_options& options = {});
// The same of a file or a server.
report read_report(const location& where, const report_options& options = {});

// The report as a person reads it on a terminal: per place a heat map of openings by weekday and IST hour
// (shades, with a legend of counts; an hour not watched stays blank), how long openings stayed open, their
// doses, and the last openings.
std::string report_text(const report& report);

// One JSON object per line and place: "place", "kind", "openings", "open_seconds_median",
// "open_seconds_p90", "doses_median", "by_hour", "watched_minutes" and "last" (each with "opened",
// "centre", "date", "vaccine", "doses" and "open_seconds").
std::string report_json_lines(const report& report);

// A value at `fraction` (0.5: the median) of sorted values, between the two nearest ranks; none when empty.
std::optional<double> percentile(const std::vector<double>& sorted, double fraction);

}  // namespace history
