#include "watch/watch_notes.hpp"

#include "watch/terminal_text.hpp"

#include <QDate>
#include <QString>

#include <map>

namespace watch {
namespace {

// Vaccines a line names at most, and the columns each may take: an answer's text is not ours to bound.
constexpr size_t most_named = 10;
constexpr size_t name_columns = 40;

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

// A vaccine's name as matching compares it: ignoring case.
std::string folded(const std::string& name) {
    return QString::fromStdString(name).toCaseFolded().toStdString();
}

}  // namespace

std::optional<std::string> watch_notes::past_dates(const QDateTime& utc_now, const QTimeZone& IST) {
    const QDate today = utc_now.toTimeZone(IST).date();
    std::vector<std::string> passed;
    for (const std::string& date : options_.dates)
        if (QDate::fromString(QString::fromStdString(date), QStringLiteral("dd-MM-yyyy")) < today &&
            told_dates_.insert(date).second)
            passed.push_back(date);
    if (passed.empty()) return std::nullopt;
    const bool one = passed.size() == 1;
    return std::string(one ? "the date " : "the dates ") + listed(passed) + (one ? " is" : " are") +
           " before today in IST (" + today.toString(QStringLiteral("dd-MM-yyyy")).toStdString() +
           (one ? "); watching it anyway" : "); watching them anyway");
}

std::optional<std::string> watch_notes::unheld_vaccines(const std::vector<request_rows>& round) {
    if (vaccines_checked_ || options_.vaccines.empty()) return std::nullopt;
    std::map<std::string, std::string> held;  // by its case-folded name: the first spelling seen
    bool any_session = false;
    for (const request_rows& request : round)
        for (const shared_row& row : request.rows) {
            any_session = true;
            if (!row->vaccine.empty()) held.emplace(folded(row->vaccine), row->vaccine);
        }
    if (!any_session) return std::nullopt;  // nothing known yet of what the answers hold
    vaccines_checked_ = true;

    std::vector<std::string> unheld;
    for (const std::string& wanted : options_.vaccines)
        if (!held.count(folded(wanted)))
            unheld.push_back("\"" + cut_with_mark(printable(wanted), name_columns) + "\"");
    if (unheld.empty()) return std::nullopt;

    std::vector<std::string> named;  // in the order of their folded names
    for (const auto& [key, name] : held) {
        if (named.size() == most_named) break;
        named.push_back(cut_with_mark(printable(name), name_columns));
    }
    if (held.size() > most_named) named.push_back(std::to_string(held.size() - most_named) + " more");
    return std::string(unheld.size() == 1 ? "no answer holds the vaccine "
                                          : "no answer holds the vaccines ") +
           listed(unheld) + " (the answers hold " + listed(named) + ")";
}

}  // namespace watch
