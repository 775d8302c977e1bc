#include "search/session_cells.hpp"

#include "search/answer_decoding.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace search {
namespace {

using json = nlohmann::json;

const json& member(const json& object, std::string_view name) {
    if (!object.is_object())
        throw wrong_kind(std::string("a session is not an object but ") + object.type_name());
    const auto found = object.find(name);
    if (found == object.end()) throw missing_member("a session has no \"" + std::string(name) + "\"");
    return *found;
}

// Booleans are not numbers here, and integers too large for 64 bits are.
bool is_number(const json& value) {
    return value.is_number() || is_big_integer(value);
}

// A line break inside a text would push the rest of its column down a line and out of step with the
// other six, so each one becomes a space: every character that ends a line for the toolkit's layout or a
// block for its text document.
std::string one_line(std::string text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f') {
            text[i] = ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            text.replace(i, 2, " ");  // NEL
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            text.replace(i, 3, " ");  // line and paragraph separators
        } else if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB7 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0x90 ||
                    static_cast<unsigned char>(text[i + 2]) == 0x91)) {
            text.replace(i, 3, " ");  // U+FDD0 and U+FDD1, which the text document takes as frame marks
        }
    }
    return text;
}

std::string text_of(const json& value, const char* name) {
    if (!value.is_string())
        throw wrong_kind(std::string("\"") + name + "\" is not text but " + value.type_name());
    return one_line(value.get<std::string>());
}

bool greater_than_zero(const json& value) {
    if (is_big_integer(value)) return big_integer_text(value)[0] != '-';  // too large to be zero
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
    return value.get<double>() > 0.0;
}

bool equals_45(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 45;
    if (value.is_number_integer()) return value.get<std::int64_t>() == 45;
    if (value.is_number_float()) return value.get<double>() == 45.0;
    return false;
}

// Byte offset just past the first `count` code points.
size_t prefix_bytes(const std::string& utf8, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (seen == count) return i;
            ++seen;
        }
    }
    return utf8.size();
}

void append_left(std::string& column, const std::string& text, size_t width) {
    column += text;
    const size_t length = code_points(text);
    if (length < width) column.append(width - length, ' ');
    column += '\n';
}

void append_right(std::string& column, const std::string& text, size_t width) {
    const size_t length = code_points(text);
    if (length < width) column.append(width - length, ' ');
    column += text;
    column += '\n';
}

std::string dose_text(const json& value, const char* name) {
    if (value.is_string()) return one_line(value.get<std::string>());
    if (is_number(value)) return number_text(value);
    throw wrong_kind(std::string("\"") + name + "\" is neither a number nor text but " + value.type_name());
}

}  // namespace

size_t code_points(const std::string& utf8) {
    size_t count = 0;
    for (const unsigned char byte : utf8) count += (byte & 0xC0) != 0x80;
    return count;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits and exponent, laid out in fixed notation from 1e-4 up to 1e16 and with a
    // signed two-digit exponent beyond.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const size_t e_at = scientific.find('e');
    std::string mantissa = scientific.substr(0, e_at);
    const int exponent = std::atoi(scientific.c_str() + e_at + 1);

    std::string sign;
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;

    if (exponent < -4 || exponent >= 16) {
        std::string text = sign + digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        text += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) text += '0';
        return text + std::to_string(magnitude);
    }
    if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string number_text(const json& number) {
    if (is_big_integer(number)) return big_integer_text(number);
    if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
    if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
    if (number.is_number_float()) return float_text(number.get<double>());
    throw wrong_kind(std::string("expected a number, not ") + number.type_name());
}

const json& sessions_of(const json& answer) {
    if (!answer.is_object())
        throw wrong_kind(std::string("the answer is not an object but ") + answer.type_name());
    const auto found = answer.find("sessions");
    if (found == answer.end()) throw missing_member("the answer has no \"sessions\"");
    if (!found->is_array())
        throw wrong_kind(std::string("\"sessions\" is not an array but ") + found->type_name());
    return *found;
}

void append_session_cells(const json& session, column_texts& columns) {
    // All eight members are looked up before anything of this session is written.
    const json* members[8];
    for (size_t i = 0; i < 8; ++i) members[i] = &member(session, session_member_names[i]);
    const json& min_age_limit = *members[0];
    const json& name = *members[1];
    const json& vaccine = *members[3];
    const json& available_capacity = *members[4];
    const json& dose1 = *members[5];
    const json& dose2 = *members[6];

    if (!is_number(available_capacity))
        throw wrong_kind(std::string("\"available_capacity\" is not a number but ") +
                         available_capacity.type_name());
    const bool available = greater_than_zero(available_capacity);
    const char* age_grp = equals_45(min_age_limit) ? "45+" : "18-44";

    columns[0] += available ? "Available\n" : "  NA  \n";
    const std::string centre = text_of(name, "name");
    append_left(columns[1], centre.substr(0, prefix_bytes(centre, 29)), 30);
    append_left(columns[2], age_grp, 6);
    append_left(columns[3], text_of(vaccine, "vaccine"), 8);
    append_right(columns[4], dose_text(dose1, "available_capacity_dose1"), 5);
    append_right(columns[5], dose_text(dose2, "available_capacity_dose2"), 5);
    append_left(columns[6], number_text(available_capacity), 5);
}

listing list_sessions(const json& answer) {
    listing result;
    try {
        const json& sessions = sessions_of(answer);
        if (sessions.empty()) result.end = listing::outcome::no_sessions;
        for (const json& session : sessions) append_session_cells(session, result.columns);
    } catch (const missing_member&) {
        result.end = listing::outcome::missing_member;
    } catch (...) {
        result.failure = std::current_exception();
    }
    return result;
}

}  // namespace search
