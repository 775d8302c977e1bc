/*
 * Checks that an instant is written out as date and time texts in the zone passed in, whatever
 * zone the instant itself is expressed in. The expected texts are literals, so each case fixes the
 * format as well as the shift of five and a half hours.
 */
#include "inputs/clock.hpp"

#include <gtest/gtest.h>

namespace {

QDateTime utc(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}

// Also registered to run with TZ=America/New_York and a German locale: the texts must not change.
TEST(clock_texts, follow_indian_standard_time_in_fixed_english_formats) {
    struct clock_case {
        const char* instant;
        const char* date_label;
        const char* time_label;
        const char* date_field;
    };
    // The hour runs from 00 to 23 even with AM or PM behind it: 08:45 UTC plus 5:30 is 14:15:00
    // PM. The rows at 18:29:59Z and 18:30:00Z lie either side of midnight in India, where day,
    // month and year turn together.
    const std::vector<clock_case> cases{
        {"2026-12-18T06:30:00Z", "18 Dec 2026", "12:00:00 PM", "18-12-2026"},
        {"2026-12-17T19:00:00Z", "18 Dec 2026", "00:30:00 AM", "18-12-2026"},
        {"2026-12-18T08:45:00Z", "18 Dec 2026", "14:15:00 PM", "18-12-2026"},
        {"2026-03-05T03:00:00Z", "05 Mar 2026", "08:30:00 AM", "05-03-2026"},
        {"2026-12-31T18:29:59Z", "31 Dec 2026", "23:59:59 PM", "31-12-2026"},
        {"2026-12-31T18:30:00Z", "01 Jan 2027", "00:00:00 AM", "01-01-2027"},
        {"2026-05-20T23:59:00Z", "21 May 2026", "05:29:00 AM", "21-05-2026"},
    };
    const QTimeZone IST = inputs::resolve_IST();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instant);
        const auto texts = inputs::clock_texts_at(utc(c.instant), IST);
        EXPECT_EQ(texts.date_label.toStdString(), c.date_label);
        EXPECT_EQ(texts.time_label.toStdString(), c.time_label);
        EXPECT_EQ(texts.date_field.toStdString(), c.date_field);
    }
}

TEST(clock_texts, the_same_instant_in_any_local_zone_gives_the_same_texts) {
    const QTimeZone IST = inputs::resolve_IST();
    // 20:00 UTC is 01:30 on 2 July in India but 16:00 on 1 July in New York, so texts made in the
    // instant's own zone would show the wrong day.
    const QDateTime instant = utc("2026-07-01T20:00:00Z");
    const auto in_ist = inputs::clock_texts_at(instant, IST);
    const auto seen_from_new_york =
        inputs::clock_texts_at(instant.toTimeZone(QTimeZone("America/New_York")), IST);
    EXPECT_EQ(in_ist.date_field, seen_from_new_york.date_field);
    EXPECT_EQ(in_ist.time_label.toStdString(), "01:30:00 AM");
    EXPECT_EQ(in_ist.date_label.toStdString(), "02 Jul 2026");
}

}  // namespace
