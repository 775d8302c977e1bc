/*
 * Formats one instant as the date and time texts of the clock and the date field. The instant is
 * converted to the given zone once and every text is built from that result, so they can't
 * disagree around midnight.
 */
#include "inputs/clock.hpp"

#include <stdexcept>

namespace inputs {
namespace {

// A fixed English table: the user's locale must not change what the clock says.
constexpr const char* month_abbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

QString two_digits(int value) {
    return QString::number(value).rightJustified(2, u'0');
}

}  // namespace

QTimeZone resolve_IST() {
    QTimeZone IST("Asia/Kolkata");
    // QTimeZone reports an unknown id by being invalid rather than by throwing, so it is checked
    // here, before any conversion uses it.
    if (!IST.isValid()) throw std::runtime_error("the time zone \"Asia/Kolkata\" is not in the tz database");
    return IST;
}

clock_texts clock_texts_at(const QDateTime& instant, const QTimeZone& IST) {
    const QDateTime raw_TS = instant.toTimeZone(IST);
    const QDate date = raw_TS.date();
    const QTime time = raw_TS.time();
    const QString day = two_digits(date.day());
    const QString year = QString::number(date.year()).rightJustified(4, u'0');
    // month() counts from 1 and the table from 0: March is 3 and reads index 2, "Mar".
    return {
        day + u' ' + QLatin1String(month_abbreviations[date.month() - 1]) + u' ' + year,
        two_digits(time.hour()) + u':' + two_digits(time.minute()) + u':' + two_digits(time.second()) +
            (time.hour() < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM")),
        day + u'-' + two_digits(date.month()) + u'-' + year,
    };
}

}  // namespace inputs
