#include "search/session_cells.hpp"

namespace search {
namespace {

std::string text_of(const member_value& value, const char* name) {
    if (value.kind != value_kind::text)
        throw wrong_kind(std::string("\"") + name + "\" is not text but " + kind_name(value.kind));
    return one_line(value.text);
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

std::string dose_text(const member_value& value, const char* name) {
    if (value.kind == value_kind::text) return one_line(value.text);
    if (value.kind == value_kind::number) return value.text;
    throw wrong_kind(std::string("\"") + name + "\" is neither a number nor text but " +
                     kind_name(value.kind));
}

}  // namespace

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

size_t code_points(const std::string& utf8) {
    size_t count = 0;
    for (const unsigned char byte : utf8) count += (byte & 0xC0) != 0x80;
    return count;
}

void append_session_cells(const session& s, column_texts& columns) {
    if (s.kind != value_kind::object)
        throw wrong_kind(std::string("a session is not an object but ") + kind_name(s.kind));
    // All eight members are looked for before anything of this session is written.
    for (const auto& [name, member] : session_members)
        if ((s.*member).kind == value_kind::absent)
            throw missing_member("a session has no \"" + std::string(name) + "\"");

    if (s.available_capacity.kind != value_kind::number)
        throw wrong_kind(std::string("\"available_capacity\" is not a number but ") +
                         kind_name(s.available_capacity.kind));
    const bool available = s.available_capacity.number > 0;
    const bool age_45 = s.min_age_limit.kind == value_kind::number && s.min_age_limit.number == 45;

    columns[0] += available ? "Available\n" : "  NA  \n";
    if (s.name.kind != value_kind::text)
        throw wrong_kind(std::string("\"name\" is not text but ") + kind_name(s.name.kind));
    append_left(columns[1], one_line(s.name.text.substr(0, prefix_bytes(s.name.text, 29))), 30);
    append_left(columns[2], age_45 ? "45+" : "18-44", 6);
    append_left(columns[3], text_of(s.vaccine, "vaccine"), 8);
    append_right(columns[4], dose_text(s.available_capacity_dose1, "available_capacity_dose1"), 5);
    append_right(columns[5], dose_text(s.available_capacity_dose2, "available_capacity_dose2"), 5);
    append_left(columns[6], s.available_capacity.text, 5);
}

listing list_sessions(const sessions_answer& answer) {
    listing result;
    try {
        if (answer.kind != value_kind::object)
            throw wrong_kind(std::string("the answer is not an object but ") + kind_name(answer.kind));
        if (answer.sessions_kind == value_kind::absent)
            throw missing_member("the answer has no \"sessions\"");
        if (answer.sessions_kind != value_kind::array)
            throw wrong_kind(std::string("\"sessions\" is not an array but ") +
                             kind_name(answer.sessions_kind));
        if (answer.sessions.empty()) result.end = listing::outcome::no_sessions;
        for (const session& s : answer.sessions) append_session_cells(s, result.columns);
    } catch (const missing_member&) {
        result.end = listing::outcome::missing_member;
    } catch (...) {
        result.failure = std::current_exception();
    }
    return result;
}

}  // namespace search
