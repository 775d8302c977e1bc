#pragma once

#include "search/answer_decoding.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace search {

// The answer or a session lacks a member the listing reads. The one failure the search turns into a box.
struct missing_member : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A member is there but of a kind the listing can't show (a "name" that is not text, a null dose...).
struct wrong_kind : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The most code points of its text that a vaccine, dose or total cell shows: a longer text is cut there and
// ends in "…" (U+2026). Real vaccine names and dose counts are a dozen characters at most, so whatever a real
// service sends is shown whole; yet the toolkit lays a whole line out at once, and one text of 60 MiB cost
// it 15 s and 3 GiB. A thousand is laid out for next to nothing, and 64 MiB of sessions that all reach it
// list in 2 s and half a gigabyte.
inline constexpr size_t longest_cell_text = 1000;

// The seven columns' texts, in the order of the window's columns; every cell ends with '\n'.
using column_texts = std::array<std::string, 7>;

// Why a session can't be listed: what append_session_cells throws for it, found without throwing, so that
// an answer of a million such elements costs no more than reading it.
struct session_fault {
    enum class kind : std::uint8_t { none, not_object, missing_member, wrong_kind };
    kind what = kind::none;
    std::uint8_t member = 0;                // the member at fault, an index into session_members
    value_kind found = value_kind::absent;  // the kind of the member, or of the element that is no object
    std::uint8_t cells = 0;                 // how many of the seven cells are written before it
    explicit operator bool() const { return what != kind::none; }
    // The message: "a session has no \"date\"", "\"name\" is not text but number"...
    std::string text() const;
};

// The first thing that keeps the session out of the listing, or none.
session_fault find_fault(const session& s);

// Whether find_fault finds nothing, said in one go: nearly every session is listed.
inline bool can_list(const session& s) {
    const auto text_or_number = [](value_kind found) {
        return found == value_kind::text || found == value_kind::number;
    };
    return s.kind == value_kind::object && s.min_age_limit.kind != value_kind::absent &&
           s.pincode.kind != value_kind::absent && s.date.kind != value_kind::absent &&
           s.available_capacity.kind == value_kind::number && s.name.kind == value_kind::text &&
           s.vaccine.kind == value_kind::text && text_or_number(s.available_capacity_dose1.kind) &&
           text_or_number(s.available_capacity_dose2.kind);
}

// Checks that the session has all eight members, then appends its seven cells to `columns` in column order.
// Throws missing_member before appending anything; wrong_kind at the cell it can't write, leaving the
// cells before it appended.
void append_session_cells(const session& s, column_texts& columns);

// A listing of a whole answer: what the columns hold and how it ended.
struct listing {
    enum class outcome { listed, no_sessions, missing_member };
    column_texts columns;
    outcome end = outcome::listed;
    std::exception_ptr failure;  // any other failure, to be passed on once the columns are written
};

// Lists every session in array order, stopping at the first one that fails.
listing list_sessions(const sessions_answer& answer);

// A text as one line of a column: each character that would end a line or a block there becomes a space.
std::string one_line(std::string text);

// Number of Unicode code points in a UTF-8 string.
size_t code_points(const std::string& utf8);

// Byte offset just past the first `count` code points of a UTF-8 string (its size when it has fewer).
size_t prefix_bytes(const std::string& utf8, size_t count);

}  // namespace search
