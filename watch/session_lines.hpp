#pragma once

#include "watch/matching.hpp"

#include <string>

namespace watch {

// The header line and one line per session, aligned like the window's columns as a terminal draws them;
// `time` is the round's HH:MM:SS in IST and `mark` is ' ', '+' or '-'. A centre's name wider than its
// column ends in "…" where it is cut.
std::string header_line();
std::string text_line(const session_row& row, const std::string& time, char mark);

// One JSON object; `change` is "listed", "new" or "gone".
std::string json_line(const session_row& row, const char* change);

}  // namespace watch
