#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <functional>

namespace inputs {

// Returns the current instant; injected so that tests choose the time.
using now_fn = std::function<QDateTime()>;

// The time zone "Asia/Kolkata"; throws std::runtime_error when the tz database lacks it.
QTimeZone resolve_IST();

// The three texts of one instant, in Indian Standard Time and the same in every locale.
struct clock_texts {
    QString date_label;  // "05 Mar 2026"
    QString time_label;  // "14:15:00 PM": the 24-hour hour, then AM or PM
    QString date_field;  // "05-03-2026"
};

clock_texts clock_texts_at(const QDateTime& instant, const QTimeZone& IST);

}  // namespace inputs
