#include "watch/matching.hpp"

#include <QString>

#include <charconv>
#include <cstdio>
#include <map>

namespace watch {
namespace {

// Whether a C1 control character (U+0080 to U+009F) starts at byte `i`.
bool c1_at(const std::string& text, size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

double number_of(const search::member_value& value) {
    if (value.kind == search::value_kind::number) return value.number;
    if (value.kind == search::value_kind::text) {
        bool ok = false;
        const double number = QString::fromStdString(value.text).trimmed().toDouble(&ok);
        if (ok) return number;
    }
    return 0;
}

std::string json_value(const search::member_value& value) {
    if (value.kind == search::value_kind::number) return value.text;
    return json_string(search::one_line(value.text));
}

// Each cell padded to the width of its column in the window (counted in characters), so that lines align.
constexpr size_t widths[7] = {9, 30, 9, 10, 6, 6, 6};
constexpr bool right_aligned[7] = {false, false, false, false, true, true, false};

std::string padded(const std::string& cell, size_t column) {
    const size_t length = search::code_points(cell);
    if (length >= widths[column]) return cell;
    const std::string fill(widths[column] - length, ' ');
    return right_aligned[column] ? fill + cell : cell + fill;
}

std::string joined(const std::string& mark, const std::string& pincode, const std::string& date,
                   const std::array<std::string, 7>& cells) {
    std::string line =
        mark + " " + pincode + std::string(pincode.size() < 7 ? 7 - pincode.size() : 0, ' ') + "  " + date;
    for (size_t i = 0; i < 7; ++i) line += "  " + padded(printable(cells[i]), i);
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

}  // namespace

double counted_doses(const search::session& s, const watch_options& options) {
    if (options.dose == 1) return number_of(s.available_capacity_dose1);
    if (options.dose == 2) return number_of(s.available_capacity_dose2);
    return number_of(s.available_capacity);
}

bool matches(const search::session& s, const watch_options& options) {
    if (options.age &&
        !(s.min_age_limit.kind == search::value_kind::number && s.min_age_limit.number <= *options.age))
        return false;
    if (!options.vaccines.empty()) {
        const QString vaccine = QString::fromStdString(s.vaccine.text);
        bool any = false;
        for (const std::string& wanted : options.vaccines)
            any = any || vaccine.compare(QString::fromStdString(wanted), Qt::CaseInsensitive) == 0;
        if (!any) return false;
    }
    return counted_doses(s, options) >= options.min;
}

matched_sessions match_answer(const search::sessions_answer& answer, const std::string& pincode,
                              const std::string& date, const watch_options& options) {
    matched_sessions matched;
    std::map<std::string, int> seen;  // sessions alike in all we read are told apart by their place
    for (const search::session& s : answer.sessions) {
        search::column_texts columns;
        try {
            search::append_session_cells(s, columns);
        } catch (const std::exception& failure) {
            if (matched.unreadable++ == 0) matched.first_reason = failure.what();
            continue;
        }
        session_row row;
        row.matching = matches(s, options);
        row.pincode = pincode;
        row.date = date;
        for (size_t i = 0; i < 7; ++i) row.cells[i] = columns[i].substr(0, columns[i].size() - 1);
        row.centre = search::one_line(s.name.text);
        row.min_age = json_value(s.min_age_limit);
        row.vaccine = search::one_line(s.vaccine.text);
        row.dose1 = json_value(s.available_capacity_dose1);
        row.dose2 = json_value(s.available_capacity_dose2);
        row.total = s.available_capacity.text;
        const std::string identity = row.centre + '\n' + row.min_age + '\n' + row.vaccine;
        row.key = identity + '\n' + std::to_string(seen[identity]++);
        matched.rows.push_back(std::move(row));
    }
    return matched;
}

std::string header_line() {
    return joined(" ", "Pincode", "Date      ",
                  {"Status", "Centre-Name", "Age-Group", "Vaccine", "Dose_1", "Dose_2", "Total"});
}

std::string text_line(const session_row& row, char mark) {
    return joined(std::string(1, mark), row.pincode, row.date, row.cells);
}

std::string json_line(const session_row& row, const char* change) {
    return std::string("{\"change\":\"") + change + "\",\"pincode\":" + json_string(row.pincode) +
           ",\"date\":" + json_string(row.date) + ",\"centre\":" + json_string(row.centre) +
           ",\"min_age\":" + row.min_age + ",\"vaccine\":" + json_string(row.vaccine) +
           ",\"dose1\":" + row.dose1 + ",\"dose2\":" + row.dose2 + ",\"total\":" + row.total + "}";
}

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = c1_at(text, i);
        if (text[i] == '"' || text[i] == '\\') {
            quoted += '\\';
            quoted += text[i];
        } else if (byte < 0x20 || byte == 0x7F || c1) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          c1 ? static_cast<unsigned char>(text[++i]) : byte);
            quoted += escape;
        } else {
            quoted += text[i];
        }
    }
    return quoted + "\"";
}

std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\t') {
            shown += ' ';
        } else if (byte < 0x20 || byte == 0x7F) {
            shown += "\xEF\xBF\xBD";
        } else if (c1_at(text, i)) {
            shown += "\xEF\xBF\xBD";
            ++i;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

}  // namespace watch
