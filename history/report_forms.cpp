// The report's two forms: text for a person at a terminal, JSON Lines for other programs.
#include "history/plain_text.hpp"
#include "history/report.hpp"
#include "text/display_width.hpp"

#include <QLocale>

#include <algorithm>
#include <array>
#include <cmath>

namespace history {
namespace {

using detail::doses_text;
using detail::duration_text;
using detail::json_string;
using detail::number_text;
using detail::printable;

// Indexed by the first dimension of `by_hour` and `watched_minutes`, so the order must stay Monday
// first.
constexpr const char* weekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Shades from light to dark, each one column wide; a cell is two of them.
constexpr const char* shades[5] = {"\u00B7", "\u2591", "\u2592", "\u2593", "\u2588"};
// A centre's name in the last openings is cut to this many columns, so that the columns after it stay on
// the screen.
constexpr size_t longest_centre = 40;

// Converts to the report's zone before formatting; the C locale keeps the digits and layout the
// same whatever the user's locale is. Both forms use it, so a change of format here also changes
// "opened" in the JSON, and the 16-character cut in report_text.
std::string ist_text(const QDateTime& utc, const QTimeZone& IST) {
    return QLocale::c().toString(utc.toTimeZone(IST), QStringLiteral("dd-MM-yyyy HH:mm:ss")).toStdString();
}

// The shade level of a count: 0 for none, then 1 to 4 in four equal parts up to the largest count.
int level_of(int count, int largest) {
    // Four times the count over the largest, rounded up: with a largest of 10, a count of 2 gives
    // 17 / 10 = 1 and a count of 3 gives 21 / 10 = 2. A count of 0 returns before the division, so
    // a map without openings, whose largest is 0, never divides by zero.
    return count <= 0 ? 0 : std::clamp((4 * count + largest - 1) / largest, 1, 4);
}

void append_heat_map(std::string& text, const place_report& place) {
    int largest = 0;
    for (const auto& day : place.by_hour)
        largest = std::max(largest, *std::max_element(day.begin(), day.end()));
    // The seven spaces match the row prefix below: three spaces, a three-letter weekday and one
    // more space.
    text += "  Openings by weekday and IST hour\n       ";
    // A label is two digits and two spaces, four columns, which is the width of two hour cells;
    // hence only every second hour is named.
    for (int hour = 0; hour < 24; hour += 2) text += (hour < 10 ? "0" : "") + std::to_string(hour) + "  ";
    while (text.back() == ' ') text.pop_back();
    text += '\n';
    for (int day = 0; day < 7; ++day) {
        std::string row = std::string("   ") + weekdays[day] + ' ';
        for (int hour = 0; hour < 24; ++hour) {
            const int count = place.by_hour[day][hour];
            // An hour with an opening is drawn even if its watched minutes are 0; only one with
            // neither stays blank.
            if (count == 0 && place.watched_minutes[day][hour] <= 0) {
                row += "  ";  // not watched
                continue;
            }
            const char* shade = shades[level_of(count, largest)];
            row += shade;
            row += shade;
        }
        while (row.back() == ' ') row.pop_back();
        text += row + '\n';
    }
    text += std::string("   blank: not watched   ") + shades[0] + shades[0] + ": watched, none opened";
    for (int level = 1; level <= 4 && largest > 0; ++level) {
        // The inverse of level_of, so that the legend agrees with the shades: a largest of 10
        // gives 1-2, 3-5, 6-7 and 8-10. Change the two together.
        const int low = largest * (level - 1) / 4 + 1, high = largest * level / 4;
        // With a largest below 4 some levels hold no count: for 2, level 1 would run from 1 to 0
        // and is left out, while level 2 stands for 1 and level 4 for 2.
        if (low > high) continue;
        text += std::string("   ") + shades[level] + ' ' + std::to_string(low);
        if (high > low) text += "-" + std::to_string(high);
    }
    text += '\n';
}

// The last openings, their columns lined up by the width a terminal gives each cell.
void append_last_openings(std::string& text, const std::vector<opening>& last, const QTimeZone& IST) {
    // Two passes: every cell is made first, since a column's width is known only once its widest
    // cell is.
    std::vector<std::array<std::string, 6>> rows;
    std::array<size_t, 6> widths{};
    for (const opening& o : last) {
        rows.push_back(
            {ist_text(o.opened, IST), text::cut_with_mark(printable(o.centre), longest_centre),
             printable(o.date), printable(o.vaccine), doses_text(o.doses),
             o.open_seconds ? "open " + duration_text(*o.open_seconds) : std::string("end not seen")});
        for (size_t column = 0; column < widths.size(); ++column)
            widths[column] = std::max(widths[column], text::display_width(rows.back()[column]));
    }
    for (const auto& row : rows) {
        text += "   ";
        // The last column is appended unpadded, so lines don't end in spaces.
        for (size_t column = 0; column + 1 < row.size(); ++column)
            text += text::padded(row[column], widths[column]) + "  ";
        text += row.back() + '\n';
    }
}

// The bare JSON literal null, unquoted, stands for an absent value, which keeps it distinct from a
// measured 0.
std::string optional_number(const std::optional<double>& value) {
    return value ? number_text(*value) : "null";
}

}  // namespace

// Reads neither `ok`, `failure` nor `missing`, so the caller has to tell of those itself; a report
// without places gives an empty string.
std::string report_text(const report& report) {
    std::string text;
    // The first 16 characters are "dd-MM-yyyy HH:mm", leaving out the seconds.
    const std::string to = ist_text(report.to, report.IST).substr(0, 16);
    for (const place_report& place : report.places) {
        if (!text.empty()) text += '\n';
        text += printable(place.where.id) + " (" + kind_name(place.where.kind) + "), the " +
                std::to_string(report.since_days) + (report.since_days == 1 ? " day" : " days") + " to " +
                to + " IST: ";
        double watched = 0;
        for (const auto& day : place.watched_minutes)
            for (double minutes : day) watched += minutes;
        // Without watched time the counts would say nothing, so the place gets this one line and
        // no heat map.
        if (watched <= 0 && place.openings == 0) {
            text += "not watched\n";
            continue;
        }
        // The sum is in minutes, while duration_text is given seconds here as elsewhere.
        text += std::to_string(place.openings) + (place.openings == 1 ? " opening" : " openings") + " in " +
                duration_text(watched * 60) + " watched\n";
        // Only the median is tested before both are dereferenced: whoever fills a place_report
        // must set the two together.
        if (place.open_seconds_median)
            text += "  Open for " + duration_text(*place.open_seconds_median) + " at the median, " +
                    duration_text(*place.open_seconds_p90) + " at the 90th percentile (" +
                    std::to_string(place.open_seconds.size()) + " seen from opening to filled or gone)\n";
        if (place.doses_median)
            text += "  An opening offered " + doses_text(*place.doses_median) + " at the median\n";
        append_heat_map(text, place);
        if (place.last.empty()) continue;
        text += "  Last openings (IST)\n";
        append_last_openings(text, place.last, report.IST);
    }
    return text;
}

// Unlike the text form, a place that was never watched still gets its full object, with zeros in
// its arrays, and names go through json_string without being cut.
std::string report_json_lines(const report& report) {
    std::string lines;
    for (const place_report& place : report.places) {
        std::string line = "{\"place\":" + json_string(place.where.id) +
                           ",\"kind\":" + json_string(kind_name(place.where.kind)) +
                           ",\"openings\":" + std::to_string(place.openings) +
                           ",\"open_seconds_median\":" + optional_number(place.open_seconds_median) +
                           ",\"open_seconds_p90\":" + optional_number(place.open_seconds_p90) +
                           ",\"doses_median\":" + optional_number(place.doses_median) + ",\"by_hour\":[";
        // Seven arrays, Monday first, of 24 numbers each, by IST hour; "watched_minutes" has the
        // same shape, so the two can be matched cell by cell.
        for (int day = 0; day < 7; ++day) {
            line += day ? ",[" : "[";
            for (int hour = 0; hour < 24; ++hour)
                line += (hour ? "," : "") + std::to_string(place.by_hour[day][hour]);
            line += ']';
        }
        line += "],\"watched_minutes\":[";
        for (int day = 0; day < 7; ++day) {
            line += day ? ",[" : "[";
            for (int hour = 0; hour < 24; ++hour)
                line += (hour ? "," : "") + number_text(place.watched_minutes[day][hour]);
            line += ']';
        }
        line += "],\"last\":[";
        for (size_t i = 0; i < place.last.size(); ++i) {
            const opening& o = place.last[i];
            // "opened" is written in the report's zone, not in UTC as the field holds it, and
            // carries no offset.
            line += std::string(i ? "," : "") + "{\"opened\":" + json_string(ist_text(o.opened, report.IST)) +
                    ",\"centre\":" + json_string(o.centre) + ",\"date\":" + json_string(o.date) +
                    ",\"vaccine\":" + json_string(o.vaccine) + ",\"doses\":" + number_text(o.doses) +
                    ",\"open_seconds\":" + optional_number(o.open_seconds) + '}';
        }
        // Each object ends in its own newline and no comma joins them, so a reader can parse line
        // by line.
        lines += line + "]}\n";
    }
    return lines;
}

}  // namespace history
