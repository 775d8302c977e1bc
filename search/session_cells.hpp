#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace search {

// The answer or a session lacks a member the listing reads. The one failure the search turns into a box.
struct missing_member : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A member is there but of a kind the listing can't show (a "name" that is not text, a null dose...).
struct wrong_kind : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The eight members of a session that its row reads, in the order they are read.
inline constexpr std::array<std::string_view, 8> session_member_names{"min_age_limit",
                                                                      "name",
                                                                      "pincode",
                                                                      "vaccine",
                                                                      "available_capacity",
                                                                      "available_capacity_dose1",
                                                                      "available_capacity_dose2",
                                                                      "date"};

// The seven columns' texts, in the order of the window's columns; every cell ends with '\n'.
using column_texts = std::array<std::string, 7>;

// The "sessions" array of a decoded answer. Throws missing_member when it is absent, wrong_kind when the
// answer is not an object or "sessions" is not an array.
const nlohmann::json& sessions_of(const nlohmann::json& answer);

// Reads the session's eight members, then appends its seven cells to `columns` in column order.
// Throws missing_member before appending anything; wrong_kind at the cell it can't write, leaving the
// cells before it appended.
void append_session_cells(const nlohmann::json& session, column_texts& columns);

// A listing of a whole answer: what the columns hold and how it ended.
struct listing {
    enum class outcome { listed, no_sessions, missing_member };
    column_texts columns;
    outcome end = outcome::listed;
    std::exception_ptr failure;  // any other failure, to be passed on once the columns are written
};

// Lists every session in array order, stopping at the first one that fails.
listing list_sessions(const nlohmann::json& answer);

// A JSON number as the columns show it: integers with their digits, floats in shortest round-trip form.
std::string number_text(const nlohmann::json& number);
std::string float_text(double value);

// Number of Unicode code points in a UTF-8 string.
size_t code_points(const std::string& utf8);

}  // namespace search
