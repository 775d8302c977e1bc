#include "watch/session_lines.hpp"

#include "watch/terminal_text.hpp"

#include <algorithm>

namespace watch {
namespace {

// Each cell padded to the width of its column in the window, in terminal columns, so that lines align.
constexpr size_t widths[7] = {9, 30, 9, 10, 6, 6, 6};
constexpr bool right_aligned[7] = {false, false, false, false, true, true, false};
constexpr size_t name_width = 29;  // as wide as the window's cut, in terminal columns

// The profile column is as wide as the longest name, and its header; none without a width.
size_t profile_column(size_t profile_width) {
    return profile_width == 0 ? 0 : std::max<size_t>(profile_width, 7);
}

std::string trimmed(const std::string& cell) {
    const size_t first = cell.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return cell.substr(first, cell.find_last_not_of(' ') + 1 - first);
}

// `name` is the whole centre's name, cut here to its column; `cells[1]` (the window's cut) is not shown.
std::string joined(const std::string& time, const std::string& profile, size_t profile_width, char mark,
                   const std::string& pincode, const std::string& date,
                   const std::array<std::string, 7>& cells, const std::string& name) {
    // What the service sends may be wider than its column: cut, so the columns after it hold.
    std::string line = padded(time, 8) + ' ';
    if (profile_width > 0) line += padded(printable(profile), profile_width) + ' ';
    line += std::string(1, mark) + ' ' + padded(cut_with_mark(printable(pincode), 7), 7) + "  " +
            padded(cut_with_mark(printable(date), 10), 10);
    for (size_t i = 0; i < 7; ++i) {
        // The status cell keeps the window's centring of "NA"; the rest are laid out anew.
        std::string cell = i == 1   ? cut_with_mark(printable(trimmed(name)), name_width)
                           : i == 0 ? printable(cells[i])
                                    : printable(trimmed(cells[i]));
        if (i >= 2) cell = cut_with_mark(cell, widths[i]);
        line += "  " + padded(cell, widths[i], right_aligned[i]);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

}  // namespace

std::string header_line(size_t profile_width) {
    return joined("Time", "Profile", profile_column(profile_width), ' ', "Pincode", "Date",
                  {"Status", "Centre-Name", "Age-Group", "Vaccine", "Dose_1", "Dose_2", "Total"},
                  "Centre-Name");
}

std::string text_line(const session_row& row, const std::string& time, char mark, const std::string& profile,
                      size_t profile_width) {
    return joined(time, profile, profile_column(profile_width), mark, row.pincode, row.date, row_cells(row),
                  row.centre);
}

std::string json_line(const session_row& row, const char* change, const std::string& profile,
                      const std::string& time) {
    std::string line = std::string("{\"change\":\"") + change + "\",";
    if (!time.empty()) line += "\"time\":" + json_string(time) + ",";
    if (!profile.empty()) line += "\"profile\":" + json_string(profile) + ",";
    line += "\"pincode\":" + json_string(row.pincode) + ",\"date\":" + json_string(row.date) +
            ",\"centre\":" + json_string(row.centre) + ",\"min_age\":" + row.min_age +
            ",\"vaccine\":" + json_string(row.vaccine) + ",\"dose1\":" + row.dose1 +
            ",\"dose2\":" + row.dose2 + ",\"total\":" + row.total +
            ",\"session_id\":" + json_string(row.session_id) + ",\"fee_type\":" + json_string(row.fee_type);
    if (row.where.district) line += ",\"district_id\":" + row.where.id;  // digits
    return line + "}";
}

}  // namespace watch
