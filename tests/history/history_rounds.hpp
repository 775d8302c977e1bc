#pragma once

// Rounds for the history's tests, probe and benchmarks: plain values, as the watcher hands them over.
#include "history/store.hpp"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace history_rounds {

// Monday 14 December 2026, 00:00 IST.
inline QDateTime monday_midnight_ist() {
    return QDateTime(QDate(2026, 12, 14), QTime(0, 0), QTimeZone(19800)).toUTC();
}

// An IST time on the day `day` days after Monday 14 December 2026, as UTC.
inline QDateTime ist(int day, int hour, int minute, int second = 0) {
    return monday_midnight_ist().addDays(day).addSecs(hour * 3600 + minute * 60 + second);
}

inline std::string date_text(const QDate& date) {
    return date.toString(QStringLiteral("dd-MM-yyyy")).toStdString();
}

// The seven dates from `first`.
inline std::vector<std::string> week_from(const QDate& first) {
    std::vector<std::string> dates;
    for (int day = 0; day < 7; ++day) dates.push_back(date_text(first.addDays(day)));
    return dates;
}

// A session as a district's calendar lists it.
inline history::listed_session session(const std::string& id, const std::string& date, double total,
                                       const std::string& centre = "Centre",
                                       const std::string& district = "140") {
    history::listed_session s;
    s.session_id = id;
    s.centre_id = std::to_string(std::hash<std::string>{}(centre) % 100000);
    s.centre = centre;
    s.pincode = "110001";
    s.district = district;
    s.date = date;
    s.vaccine = "COVISHIELD";
    s.min_age = 18;
    s.max_age = 44;
    s.fee_type = "Free";
    s.dose1 = total - std::floor(total / 2);
    s.dose2 = std::floor(total / 2);
    s.total = total;
    return s;
}

// One answered request of a place for `dates`, listing `sessions`.
inline history::request_record answered(const QDateTime& started, const history::place& where,
                                        const std::vector<std::string>& dates,
                                        std::vector<history::listed_session> sessions) {
    history::request_record r;
    r.started = started;
    r.where = where;
    r.dates = dates;
    r.request = where.kind == history::place_kind::district ? "calendarByDistrict" : "calendarByPin";
    r.answered = true;
    r.milliseconds = 180;
    r.sessions = std::move(sessions);
    return r;
}

inline history::request_record failed(const QDateTime& started, const history::place& where,
                                      const std::vector<std::string>& dates) {
    history::request_record r = answered(started, where, dates, {});
    r.answered = false;
    r.failure = "the service answered with status 403";
    return r;
}

inline history::round_record round_of(history::request_record request) {
    history::round_record round;
    round.requests.push_back(std::move(request));
    return round;
}

// A district's week as a calendar lists it: 40 centres, each with a session a day for seven days, and a
// second vaccine at every third centre (378 sessions). Each session opens once a day for a few minutes,
// most in the afternoon and some late at night, as people who watched the service reported; otherwise it
// has no doses.
struct district_week {
    std::string district = "140";
    QDate first_day = QDate(2026, 12, 14);
    int centres = 40;

    size_t sessions() const { return size_t(centres * 7 + (centres + 2) / 3 * 7); }

    static std::uint32_t mixed(std::uint32_t x) {
        x ^= x >> 16, x *= 0x7feb352dU, x ^= x >> 15, x *= 0x846ca68bU, x ^= x >> 16;
        return x;
    }

    // Its total doses at minute `minute` of an IST day: when it opens, for how long and with how many
    // doses follow from its number.
    static double doses_at(size_t number, int minute) {
        const std::uint32_t h = mixed(std::uint32_t(number) * 2654435761U + 17);
        const int opens = h % 10 < 7 ? 15 * 60 + int(h / 10 % 180) : 23 * 60 + int(h / 10 % 60);
        const int lasts = 1 + int(h / 2000 % 6);
        if (minute < opens || minute >= opens + lasts) return 0;
        const double first = 10 + double(h / 16 % 90);
        return std::floor(first * double(opens + lasts - minute) / double(lasts));
    }

    // Its request at minute `minute` of the IST day `day` after first_day.
    history::request_record request(int day, int minute) const {
        std::vector<history::listed_session> listed;
        listed.reserve(sessions());
        const std::vector<std::string> dates = week_from(first_day);
        size_t number = 0;
        for (int centre = 0; centre < centres; ++centre)
            for (int date = 0; date < 7; ++date)
                for (int vaccine = 0; vaccine < (centre % 3 == 0 ? 2 : 1); ++vaccine, ++number) {
                    history::listed_session s =
                        session(district + "-" + std::to_string(centre) + "-" + std::to_string(date) + "-" +
                                    std::to_string(vaccine),
                                dates[size_t(date)], doses_at(number, minute),
                                "Primary Health Centre " + std::to_string(centre), district);
                    if (vaccine) s.vaccine = "COVAXIN";
                    listed.push_back(std::move(s));
                }
        return answered(ist(day, 0, 0).addSecs(minute * 60), {history::place_kind::district, district}, dates,
                        std::move(listed));
    }
};

}  // namespace history_rounds
