// The report's text and JSON forms, from reports made by hand.
#include "history/report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

history::report one_place(const history::place_report& place) {
    history::report report;
    report.ok = true;
    report.IST = QTimeZone("Asia/Kolkata");
    report.since_days = 28;
    report.to = QDateTime(QDate(2026, 12, 20), QTime(12, 0), QTimeZone::utc());
    report.from = report.to.addDays(-28);
    report.places.push_back(place);
    return report;
}

TEST(history_report_forms, percentiles_lie_between_the_nearest_ranks) {
    struct values {
        std::vector<double> sorted;
        double fraction;
        std::optional<double> expected;
    } cases[] = {
        {{}, 0.5, std::nullopt},  {{5}, 0.5, 5},         {{5}, 0.9, 5},
        {{60, 120}, 0.5, 90},     {{60, 120}, 0.9, 114}, {{1, 2, 3, 4}, 0.5, 2.5},
        {{1, 2, 3, 4}, 0.9, 3.7}, {{1, 2, 3}, 0.5, 2},
    };
    for (const values& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sorted.size() << " values at " << c.fraction);
        const auto found = history::percentile(c.sorted, c.fraction);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_NEAR(*found, *c.expected, 1e-9);
        }
    }
}

TEST(history_report_forms, a_json_line_has_exactly_the_members_other_programs_read) {
    history::place_report place;
    place.where = {history::place_kind::pincode, "110001"};
    place.openings = 2;
    place.open_seconds_median = 42.5;
    place.open_seconds_p90 = 61;
    place.doses_median = 7;
    place.by_hour[6][23] = 2;
    place.watched_minutes[6][23] = 12.25;
    history::opening first;
    first.opened = QDateTime(QDate(2026, 12, 20), QTime(17, 45, 5), QTimeZone::utc());  // 23:15:05 IST
    first.centre = "A \"quoted\"\tcentre\x1b[31m";
    first.date = "21-12-2026";
    first.vaccine = "COVAXIN";
    first.doses = 7;
    first.open_seconds = 42.5;
    history::opening second = first;
    second.open_seconds.reset();
    place.last = {first, second};

    const std::string lines = history::report_json_lines(one_place(place));
    ASSERT_EQ(lines.back(), '\n');
    EXPECT_EQ(lines.find('\n'), lines.size() - 1);
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << "escaped, so that the line is safe on a terminal";
    const auto json = nlohmann::ordered_json::parse(lines);
    std::vector<std::string> members;
    for (const auto& [name, value] : json.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"place", "kind", "openings", "open_seconds_median",
                                                 "open_seconds_p90", "doses_median", "by_hour",
                                                 "watched_minutes", "last"}));
    EXPECT_EQ(json["place"], "110001");
    EXPECT_EQ(json["kind"], "pincode");
    EXPECT_EQ(json["openings"], 2);
    EXPECT_EQ(json["open_seconds_median"], 42.5);
    EXPECT_EQ(json["open_seconds_p90"], 61);
    EXPECT_EQ(json["doses_median"], 7);
    ASSERT_EQ(json["by_hour"].size(), 7u);
    ASSERT_EQ(json["watched_minutes"].size(), 7u);
    for (int day = 0; day < 7; ++day) {
        EXPECT_EQ(json["by_hour"][day].size(), 24u);
        EXPECT_EQ(json["watched_minutes"][day].size(), 24u);
    }
    EXPECT_EQ(json["by_hour"][6][23], 2);
    EXPECT_EQ(json["watched_minutes"][6][23], 12.25);
    const auto expected_last = nlohmann::ordered_json::parse(R"([
        {"opened":"20-12-2026 23:15:05","centre":"A \"quoted\"\tcentre\u001b[31m","date":"21-12-2026",
         "vaccine":"COVAXIN","doses":7,"open_seconds":42.5},
        {"opened":"20-12-2026 23:15:05","centre":"A \"quoted\"\tcentre\u001b[31m","date":"21-12-2026",
         "vaccine":"COVAXIN","doses":7,"open_seconds":null}])");
    EXPECT_EQ(json["last"], expected_last);
}

TEST(history_report_forms, a_place_without_openings_has_null_figures) {
    history::place_report place;
    place.where = {history::place_kind::district, "140"};
    const auto json = nlohmann::json::parse(history::report_json_lines(one_place(place)));
    for (const char* member : {"open_seconds_median", "open_seconds_p90", "doses_median"}) {
        SCOPED_TRACE(member);
        EXPECT_TRUE(json[member].is_null());
    }
    EXPECT_EQ(json["openings"], 0);
    EXPECT_TRUE(json["last"].empty());
}

TEST(history_report_forms, shades_part_the_counts_in_four_with_a_legend) {
    history::place_report place;
    place.where = {history::place_kind::district, "140"};
    for (int hour = 0; hour < 7; ++hour) {
        place.by_hour[2][10 + hour] = hour;  // 0 to 6 on Wednesday from 10:00
        place.watched_minutes[2][10 + hour] = 60;
        place.openings += hour;
    }
    const std::string text = history::report_text(one_place(place));
    const std::string dot = "\u00B7", light = "\u2591", medium = "\u2592", dark = "\u2593", full = "\u2588";
    auto cell = [](const std::string& shade) { return shade + shade; };
    EXPECT_NE(text.find("\n   Wed " + std::string(20, ' ') + cell(dot) + cell(light) + cell(medium) +
                        cell(medium) + cell(dark) + cell(full) + cell(full) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("blank: not watched   " + cell(dot) + ": watched, none opened   " + light + " 1   " +
                        medium + " 2-3   " + dark + " 4   " + full + " 5-6\n"),
              std::string::npos)
        << text;
}

TEST(history_report_forms, the_text_tells_durations_doses_and_the_last_openings_in_IST) {
    history::place_report place;
    place.where = {history::place_kind::district, "140"};
    place.openings = 2;
    place.by_hour[6][23] = 2;
    place.open_seconds = {45, 130};
    place.open_seconds_median = 87.5;
    place.open_seconds_p90 = 121.5;
    place.doses_median = 12;
    history::opening o;
    o.opened = QDateTime(QDate(2026, 12, 20), QTime(17, 45, 5), QTimeZone::utc());
    o.centre = "Line\nbreak";
    o.date = "21-12-2026";
    o.vaccine = "COVAXIN";
    o.doses = 12;
    o.open_seconds = 130;
    place.last = {o};
    o.open_seconds.reset();
    place.last.push_back(o);
    place.watched_minutes[6][23] = 30;
    const std::string text = history::report_text(one_place(place));
    for (const char* line : {
             "140 (district), the 28 days to 20-12-2026 17:30 IST: 2 openings in 30 min watched\n",
             "  Open for 1 min 28 s at the median, 2 min 2 s at the 90th percentile (2 seen from opening to "
             "filled or "
             "gone)\n",
             "  An opening offered 12 doses at the median\n",
             "   20-12-2026 23:15:05  Line break  21-12-2026  COVAXIN  12 doses  open 2 min 10 s\n",
             "   20-12-2026 23:15:05  Line break  21-12-2026  COVAXIN  12 doses  end not seen\n",
         }) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

TEST(history_report_forms, the_last_openings_line_up_their_columns_by_the_width_a_terminal_gives) {
    struct shown {
        const char* centre;
        int columns;  // that a terminal gives it
        const char* vaccine;
        double doses;
        std::optional<double> open_seconds;
    };
    const std::vector<shown> rows{
        {"Ward Clinic", 11, "COVAXIN", 12, 130},
        {"\u6771\u4eac\u8a3a\u7642\u6240", 10, "COVISHIELD", 1, std::nullopt},  // five wide characters
        {"Cafe\u0301 Centre", 11, "COVAXIN", 150, 45},                          // a combining accent
        {"\u0915\u0947\u0902\u0926\u094d\u0930", 3, "SPUTNIK V", 2, 8},         // Devanagari's marks
    };
    history::place_report place;
    place.where = {history::place_kind::district, "140"};
    place.openings = int(rows.size());
    place.by_hour[6][23] = place.openings;
    place.watched_minutes[6][23] = 60;
    for (const shown& row : rows) {
        history::opening o;
        o.opened = QDateTime(QDate(2026, 12, 20), QTime(17, 45, 5), QTimeZone::utc());
        o.centre = row.centre;
        o.date = "21-12-2026";
        o.vaccine = row.vaccine;
        o.doses = row.doses;
        o.open_seconds = row.open_seconds;
        place.last.push_back(o);
    }
    const std::string text = history::report_text(one_place(place));
    const char* doses[] = {"12 doses", "1 dose", "150 doses", "2 doses"};
    const char* ends[] = {"open 2 min 10 s", "end not seen", "open 45 s", "open 8 s"};
    for (size_t i = 0; i < rows.size(); ++i) {
        const shown& row = rows[i];
        const std::string line = "   20-12-2026 23:15:05  " + std::string(row.centre) +
                                 std::string(size_t(11 - row.columns), ' ') + "  21-12-2026  " + row.vaccine +
                                 std::string(10 - std::string(row.vaccine).size(), ' ') + "  " + doses[i] +
                                 std::string(9 - std::string(doses[i]).size(), ' ') + "  " + ends[i] + "\n";
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

}  // namespace
