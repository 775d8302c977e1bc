/*
 * Turns the sessions that opened in one round into a few notifications. Rows are grouped by centre
 * in the order the centres first appear, and each group becomes one alert, up to a limit; the
 * centres past it share a closing alert that only counts them. Within a group the dates are sorted
 * for the summary and the window's fields, while the body's lines keep the order of arrival. The
 * groups hold pointers to the caller's rows, which must stay in place until the call returns.
 */
#include "watch/alert_grouping.hpp"

#include <QDate>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <cmath>
#include <map>

namespace watch {
namespace {

// Lines of age groups and vaccines in one body, at most; the rest are counted.
constexpr size_t most_kinds = 4;

std::string counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

QDate day_of(const std::string& date) {
    return QDate::fromString(QString::fromStdString(date), QStringLiteral("dd-MM-yyyy"));
}

// "19-12" of "19-12-2026"; anything else as sent.
std::string day_and_month(const std::string& date) {
    // A date that parses as dd-MM-yyyy has its day and month in the first five characters.
    return day_of(date).isValid() ? date.substr(0, 5) : date;
}

// Values added up as a person reads them: one as it was sent; several as the sum of those that are
// numbers.
std::string summed(const std::vector<const std::string*>& values) {
    // A single value is kept even when it is no number. With several, "5", "x" and "7" give "12".
    if (values.size() == 1) return *values[0];
    double sum = 0;
    for (const std::string* value : values) {
        bool ok = false;
        const double number = QString::fromStdString(*value).trimmed().toDouble(&ok);
        if (ok) sum += number;
    }
    // A whole sum is written without a decimal point or exponent; below 1e15 a double holds it
    // exactly and it fits a long long. Otherwise 2.5 and 1 give "3.5".
    if (std::floor(sum) == sum && std::abs(sum) < 1e15) return std::to_string(static_cast<long long>(sum));
    return QLocale::c().toString(sum, 'g', 15).toStdString();
}

// The sessions of one centre in a round.
struct centre_sessions {
    std::string key;
    std::vector<const session_row*> rows;
};

// Needs at least one row; round_alerts makes a group only when it has a row to put in it.
centre_alert alert_of(const centre_sessions& centre) {
    const session_row& first = *centre.rows.front();
    // Its days in calendar order, each once; one that is no date goes last.
    std::vector<const session_row*> by_day = centre.rows;
    // Two dates that don't parse compare as equal, so they keep their order of arrival, as do rows
    // of the same day.
    std::stable_sort(by_day.begin(), by_day.end(), [](const session_row* a, const session_row* b) {
        const QDate day_a = day_of(a->date), day_b = day_of(b->date);
        if (day_a.isValid() != day_b.isValid()) return day_a.isValid();
        return day_a < day_b;
    });
    std::vector<std::string> days;
    for (const session_row* row : by_day)
        if (std::find(days.begin(), days.end(), row->date) == days.end()) days.push_back(row->date);
    // Counts the different dates, not the span: 19-12, 21-12 and 21-12 again give "19-12 to 21-12,
    // 2 days".
    std::string when = day_and_month(days.front());
    if (days.size() > 1)
        when += " to " + day_and_month(days.back()) + ", " + std::to_string(days.size()) + " days";

    std::string body = first.pincode;
    if (!first.fee_type.empty()) body += " \u00b7 " + first.fee_type;
    // A line for each age group and vaccine, in the order they came.
    struct kind {
        std::string name;
        std::vector<const std::string*> total, dose1, dose2;
    };
    std::vector<kind> kinds;
    for (const session_row* row : centre.rows) {
        std::string name = age_group(*row);
        if (!row->vaccine.empty()) name += (name.empty() ? "" : " \u00b7 ") + row->vaccine;
        auto found =
            std::find_if(kinds.begin(), kinds.end(), [&name](const kind& k) { return k.name == name; });
        // insert may move the vector's storage, so `found` is taken anew from what it returns.
        if (found == kinds.end()) found = kinds.insert(kinds.end(), kind{name, {}, {}, {}});
        found->total.push_back(&row->total);
        found->dose1.push_back(&row->dose1_text);
        found->dose2.push_back(&row->dose2_text);
    }
    for (size_t i = 0; i < kinds.size() && i < most_kinds; ++i) {
        const std::string total = summed(kinds[i].total);
        body += '\n' + kinds[i].name + (kinds[i].name.empty() ? "" : " \u00b7 ") + total +
                (total == "1" ? " dose" : " doses") + " (first dose " + summed(kinds[i].dose1) +
                ", second dose " + summed(kinds[i].dose2) + ")";
    }
    if (kinds.size() > most_kinds) body += "\nand " + std::to_string(kinds.size() - most_kinds) + " more";
    // The window gets the earliest row's pincode with its full date, not the shortened one of the
    // summary.
    return {first.centre + " \u2014 " + when, body, window_fields{by_day.front()->pincode, days.front()}};
}

}  // namespace

std::string age_group(const session_row& row) {
    // min_age is a JSON value: a string is quoted.
    const bool number = !row.min_age.empty() && row.min_age.front() != '"';
    // With a minimum of 18, a maximum of 44 gives "18-44" and an empty one "18+".
    if (!number) return row.min_age_text;
    return row.min_age_text + (row.max_age.empty() ? "+" : "-" + row.max_age);
}

std::vector<centre_alert> round_alerts(const std::vector<const session_row*>& opened, bool out_is_terminal) {
    std::vector<centre_sessions> centres;
    std::map<std::string, size_t> index;  // by key, into centres
    for (const session_row* row : opened) {
        // The prefixes keep an id from ever equalling a key made of pincode and name.
        const std::string key =
            row->centre_id.empty() ? "named\n" + row->pincode + '\n' + row->centre : "id\n" + row->centre_id;
        // emplace leaves a key already there alone, so `found` holds the centre's first index; for
        // a new key that is the place push_back fills next.
        const auto [found, added] = index.emplace(key, centres.size());
        if (added) centres.push_back({key, {}});
        centres[found->second].rows.push_back(row);
    }
    std::vector<centre_alert> alerts;
    size_t others = 0;
    for (size_t i = 0; i < centres.size(); ++i) {
        if (i < most_centre_alerts)
            alerts.push_back(alert_of(centres[i]));
        else
            others += centres[i].rows.size();
    }
    // With seven centres, the last two holding 3 and 1 sessions, this adds a sixth alert: "2 more
    // centres open", "4 sessions in all". It has no window fields, as it stands for several
    // centres.
    if (centres.size() > most_centre_alerts)
        alerts.push_back(
            {counted(centres.size() - most_centre_alerts, "more centre", "more centres") + " open",
             counted(others, "session", "sessions") + " in all; " +
                 (out_is_terminal ? std::string("the full list is on the terminal")
                                  : std::string("the full list: ") + journal_command),
             std::nullopt});
    return alerts;
}

}  // namespace watch
