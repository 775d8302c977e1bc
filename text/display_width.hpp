#pragma once

// How wide text is on a terminal, for every program's lines that line up in columns.
#include <cstddef>
#include <string>

namespace text {

// How many columns a terminal gives UTF-8 text: two for a wide or full-width character, none for a
// combining mark or a format character, one for the rest.
std::size_t display_width(const std::string& utf8);

// The longest start of `utf8` that takes at most `columns` columns, never ending inside a character.
std::string cut_to_width(const std::string& utf8, std::size_t columns);

// `utf8` when it takes at most `columns` columns; otherwise its start cut to `columns` - 1 (trailing
// spaces dropped) and "…", so that the mark fits too.
std::string cut_with_mark(const std::string& utf8, std::size_t columns);

// Pads text with spaces to `columns` columns, on the right or, when `right_aligned`, on the left.
std::string padded(const std::string& text, std::size_t columns, bool right_aligned = false);

}  // namespace text
