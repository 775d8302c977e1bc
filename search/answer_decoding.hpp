#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace search {

// Decodes an answer's body (UTF-8) as JSON. Integers keep their kind: those too large for 64 bits, which
// the JSON library would turn into floats, are kept as big integers with their digits (see below).
// Throws nlohmann::json::parse_error when the body is not JSON, and out_of_range for a number no double
// can hold (1e400).
nlohmann::json decode_answer(std::string_view body);

// A big integer is held as a binary value with this subtype; JSON text never produces binary values.
inline constexpr std::uint8_t big_integer_subtype = 0x49;

bool is_big_integer(const nlohmann::json& value);
// The digits of a big integer as they were sent, with a leading '-' when negative.
std::string big_integer_text(const nlohmann::json& value);

}  // namespace search
