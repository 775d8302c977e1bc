#pragma once

#include "text/display_width.hpp"

#include <string>

namespace watch {

// Text from the service made safe to print on a terminal or show in a notification: a tab becomes a space,
// and every other control character (C0, DEL, C1) and every format character that reorders or hides text
// (U+061C, U+200B to U+200F, U+202A to U+202E, U+2066 to U+2069, U+FEFF) becomes U+FFFD.
std::string printable(const std::string& text);

// A JSON string literal of UTF-8 text. The characters printable() replaces are escaped, so that a line is
// safe to show on a terminal too.
std::string json_string(const std::string& text);

// The widths of text on a terminal, as every program's lines count them.
using text::cut_to_width;
using text::cut_with_mark;
using text::display_width;
using text::padded;

}  // namespace watch
