#pragma once

// Inside the history library: text from the file made safe for a terminal and for JSON, and numbers as
// the report writes them.
#include <string>

namespace history::detail {

// Text safe to print on a terminal: a tab or line break becomes a space, and every other control character
// (C0, DEL, C1) and every format character that reorders or hides text becomes U+FFFD.
std::string printable(const std::string& text);

// A JSON string literal, with the characters printable() replaces escaped.
std::string json_string(const std::string& text);

// A number in at most `decimals` decimals, without trailing zeros ("12", "0.5", "12.375").
std::string number_text(double value, int decimals = 3);

// A duration as the report tells it: "4.5 s", "45 s", "2 min 10 s", "3 h 5 min", "2 d 4 h".
std::string duration_text(double seconds);

// "1 dose", "12 doses", "2.5 doses".
std::string doses_text(double doses);

}  // namespace history::detail
