#pragma once

#include <string>

namespace watch {

// Text from the service made safe to print on a terminal or show in a notification: a tab becomes a space,
// and every other control character (C0, DEL, C1) and every format character that reorders or hides text
// (U+061C, U+200B to U+200F, U+202A to U+202E, U+2066 to U+2069, U+FEFF) becomes U+FFFD.
std::string printable(const std::string& text);

// A JSON string literal of UTF-8 text. The characters printable() replaces are escaped, so that a line is
// safe to show on a terminal too.
std::string json_string(const std::string& text);

// How many columns a terminal gives UTF-8 text: two for a wide or full-width character, none for a
// combining mark or a format character, one for the rest.
size_t display_width(const std::string& utf8);

// The longest start of `utf8` that takes at most `columns` columns, never ending inside a character.
std::string cut_to_width(const std::string& utf8, size_t columns);

// `utf8` when it takes at most `columns` columns; otherwise its start cut to `columns` - 1 (trailing
// spaces dropped) and "…", so that the mark fits too.
std::string cut_with_mark(const std::string& utf8, size_t columns);

// Pads text with spaces to `columns` columns, on the right or, when `right_aligned`, on the left.
std::string padded(const std::string& text, size_t columns, bool right_aligned = false);

}  // namespace watch
