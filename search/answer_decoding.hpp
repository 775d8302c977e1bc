#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace search {

// Decodes an answer's body (UTF-8) as JSON. Integers keep their kind: those too large for 64 bits, which
// the JSON library would turn into floats, are kept as big integers with their digits (see below).
// Throws nlohmann::json::parse_error when the body is not JSON, and out_of_range for a number no double
// can hold (1e400).
//
// The members of a session that the listing never reads are left out: an answer of 10,000 sessions then
// decodes about five times faster (simdjson reads it, and only what is kept is built). Anything that fast
// reader refuses (a number too large for it, nesting deeper than 1,024, a byte-order mark, invalid JSON)
// is decoded whole by decode_answer_whole, which gives the same listing and the library's own errors.
nlohmann::json decode_answer(std::string_view body);

// The whole document, every member kept, through nlohmann/json alone.
nlohmann::json decode_answer_whole(std::string_view body);

// A big integer is held as a binary value with this subtype; JSON text never produces binary values.
inline constexpr std::uint8_t big_integer_subtype = 0x49;

bool is_big_integer(const nlohmann::json& value);
// The digits of a big integer as they were sent, with a leading '-' when negative.
std::string big_integer_text(const nlohmann::json& value);

}  // namespace search
