#pragma once

#include "search/answer_decoding.hpp"
#include "search/session_cells.hpp"
#include "watch/watch_options.hpp"

#include <array>
#include <string>
#include <vector>

namespace watch {

// A session as the watcher shows it: the seven cells of the window's row (without their line breaks) and
// what a notification and a JSON line say of it.
struct session_row {
    std::string pincode, date;  // of the request
    std::array<std::string, 7> cells;
    std::string centre;   // the whole name, line breaks as spaces
    std::string min_age;  // as a JSON value: a number, or a string when it was not a number
    std::string vaccine;
    std::string dose1, dose2, total;  // as JSON values
    std::string key;                  // tells this session apart from the others of its pincode and date
    bool matching = false;            // passes the filters and has enough doses
};

// The doses a session counts under the options: one dose's capacity or "available_capacity". A dose sent
// as text counts when it is a number written out; otherwise as none.
double counted_doses(const search::session& s, const watch_options& options);

// Whether a session passes the filters and has at least --min doses.
bool matches(const search::session& s, const watch_options& options);

// The sessions of one answer as rows, in the service's order, each marked whether it matches. A session that
// the window could not list (a member missing or of the wrong kind) is left out and counted in `unreadable`,
// with the first reason.
struct matched_sessions {
    std::vector<session_row> rows;
    size_t unreadable = 0;
    std::string first_reason;
};
matched_sessions match_answer(const search::sessions_answer& answer, const std::string& pincode,
                              const std::string& date, const watch_options& options);

// The header line and one line per session, aligned like the window's columns; `mark` is ' ', '+' or '-'.
std::string header_line();
std::string text_line(const session_row& row, char mark);
// One JSON object; `change` is "listed", "new" or "gone".
std::string json_line(const session_row& row, const char* change);

// A JSON string literal of UTF-8 text. Control characters, DEL and the C1 controls are escaped, so that a
// line is safe to show on a terminal too.
std::string json_string(const std::string& text);

// Text from the service made safe to print on a terminal or show in a notification: a tab becomes a space,
// and every other control character (C0, DEL, C1), which could drive the terminal, becomes U+FFFD.
std::string printable(const std::string& text);

}  // namespace watch
