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

// A moment of writing long after every round the tests ask, for a store's clock: what a round was asked at
// is then never later than when it is written.
inline QDateTime written_long_after() {
    return QDateTime(QDate(2100, 1, 1), QTime(0, 0), QTimeZone::utc());
}

// The options of a store whose clock is written_long_after, whatever the machine's clock says.
inline history::store_options written_late(history::store_options options = {}) {
    options.clock = written_long_after;
    return options;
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
// second vaccine at every third centre (378 sessions). A session opens on about one day in seven, for a
// few minutes, most in the afternoon and some late at night (ending by midnight), as people who watched
// the service reported; otherwise it has no doses.
struct district_week {
    std::string district = "140";
    QDate first_day = QDate(2026, 12, 14);  // the first date asked on day 0
    int centres = 40;

    size_t sessions() const { return size_t(7 * (centres + (centres + 2) / 3)); }

    static std::uint32_t mixed(std::uint32_t x) {
        x ^= x >> 16, x *= 0x7feb352dU, x ^= x >> 15, x *= 0x846ca68bU, x ^= x >> 16;
        return x;
    }

    // When a session opens on `day`, for how long and with how many doses, from its number.
    struct opening {
        bool opens = false;
        int minute = 0, lasts = 0;
        double doses = 0;
    };
    static opening opening_on(std::uint32_t number, int day) {
        const std::uint32_t h = mixed(number * 2654435761U ^ mixed(std::uint32_t(day) + 1));
        opening o;
        o.opens = h % 7 == 0;
        o.minute = h / 7 % 10 < 7 ? 15 * 60 + int(h / 70 % 180) : 23 * 60 + int(h / 70 % 54);
        o.lasts = 1 + int(h / 12600 % 6);
        o.doses = 10 + double(h / 75600 % 90);
        return o;
    }

    // Its total doses at minute `minute` of the IST day `day`: from its first doses down to none.
    static double doses_at(std::uint32_t number, int day, int minute) {
        const opening o = opening_on(number, day);
        if (!o.opens || minute < o.minute || minute >= o.minute + o.lasts) return 0;
        return std::floor(o.doses * double(o.minute + o.lasts - minute) / double(o.lasts));
    }

    // A session's number, from its centre, its date (days after first_day) and its vaccine.
    std::uint32_t number_of(int centre, int date, int vaccine) const {
        return mixed(std::uint32_t(std::hash<std::string>{}(district)) ^
                     std::uint32_t((date * 1000 + centre) * 2 + vaccine));
    }

    // Its request at minute `minute` of the IST day `day`: the seven dates from first_day + day.
    history::request_record request(int day, int minute) const {
        std::vector<history::listed_session> listed;
        listed.reserve(sessions());
        const std::vector<std::string> dates = week_from(first_day.addDays(day));
        for (int centre = 0; centre < centres; ++centre)
            for (int date = day; date < day + 7; ++date)
                for (int vaccine = 0; vaccine < (centre % 3 == 0 ? 2 : 1); ++vaccine) {
                    history::listed_session s = session(
                        district + "-" + std::to_string(centre) + "-" + std::to_string(date) + "-" +
                            std::to_string(vaccine),
                        dates[size_t(date - day)], doses_at(number_of(centre, date, vaccine), day, minute),
                        "Primary Health Centre " + std::to_string(centre), district);
                    if (vaccine) s.vaccine = "COVAXIN";
                    listed.push_back(std::move(s));
                }
        return answered(ist(day, 0, 0).addSecs(minute * 60), {history::place_kind::district, district}, dates,
                        std::move(listed));
    }
};

}  // namespace history_rounds
