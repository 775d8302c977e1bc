#pragma once

#include "watch/matching.hpp"

#include <string>

namespace watch {

// The header line and one line per session, aligned like the window's columns as a terminal draws them;
// `time` is the HH:MM:SS in IST of the answer that told it and `mark` is ' ', '+' or '-'. A centre's name
// wider than its column ends in "…" where it is cut. With a `profile_width` (a watch of several profiles), a
// column of that width after the time names the line's `profile`.
std::string header_line(size_t profile_width = 0);
std::string text_line(const session_row& row, const std::string& time, char mark,
                      const std::string& profile = {}, size_t profile_width = 0);

// One JSON object; `change` is "listed", "new" or "gone"; "profile" only with a `profile`, "time" (the
// answer's, ISO 8601 in IST: "2026-12-18T10:00:10+05:30") only with a `time`.
std::string json_line(const session_row& row, const char* change, const std::string& profile = {},
                      const std::string& time = {});

}  // namespace watch
