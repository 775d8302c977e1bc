#include "search/session_cells.hpp"

namespace search {
namespace {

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

// A vaccine, a dose or a total as its cell shows it, a text on one line and a number with its digits: at
// most longest_cell_text code points of it, a longer one cut between two of them and marked as cut. Only
// what is shown is copied, however long the text.
std::string cell_text(const std::string& text) {
    const size_t shown = prefix_bytes(text, longest_cell_text);
    if (shown == text.size()) return one_line(text);
    return one_line(text.substr(0, shown)) + "\xE2\x80\xA6";  // U+2026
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

size_t code_points(const std::string& utf8) {
    size_t count = 0;
    for (const unsigned char byte : utf8) count += (byte & 0xC0) != 0x80;
    return count;
}

std::string session_fault::text() const {
    const std::string name(session_members[member].name);
    switch (what) {
        case kind::none:
            break;
        case kind::not_object:
            return std::string("a session is not an object but ") + kind_name(found);
        case kind::missing_member:
            return "a session has no \"" + name + "\"";
        case kind::wrong_kind:
            if (member == 4) return "\"" + name + "\" is not a number but " + kind_name(found);
            if (member == 5 || member == 6)
                return "\"" + name + "\" is neither a number nor text but " + kind_name(found);
            return "\"" + name + "\" is not text but " + kind_name(found);
    }
    return {};
}

session_fault find_fault(const session& s) {
    using kind = session_fault::kind;
    if (can_list(s)) return {};
    if (s.kind != value_kind::object) return {kind::not_object, 0, s.kind, 0};
    // All eight members are looked for before anything of a session is written, in session_members' order.
    const value_kind kinds[8]{s.min_age_limit.kind,
                              s.name.kind,
                              s.pincode.kind,
                              s.vaccine.kind,
                              s.available_capacity.kind,
                              s.available_capacity_dose1.kind,
                              s.available_capacity_dose2.kind,
                              s.date.kind};
    for (std::uint8_t i = 0; i < 8; ++i)
        if (kinds[i] == value_kind::absent) return {kind::missing_member, i, {}, 0};
    const auto text_or_number = [](value_kind found) {
        return found == value_kind::text || found == value_kind::number;
    };
    const auto wrong = [](std::uint8_t member, value_kind found, std::uint8_t cells) {
        return session_fault{kind::wrong_kind, member, found, cells};
    };
    // In the order the cells are written: the status needs the capacity, then the centre, the vaccine and
    // the two doses each their own.
    if (s.available_capacity.kind != value_kind::number) return wrong(4, s.available_capacity.kind, 0);
    if (s.name.kind != value_kind::text) return wrong(1, s.name.kind, 1);
    if (s.vaccine.kind != value_kind::text) return wrong(3, s.vaccine.kind, 3);
    if (!text_or_number(s.available_capacity_dose1.kind)) return wrong(5, s.available_capacity_dose1.kind, 4);
    if (!text_or_number(s.available_capacity_dose2.kind)) return wrong(6, s.available_capacity_dose2.kind, 5);
    return {};
}

void append_session_cells(const session& s, column_texts& columns) {
    const session_fault fault = find_fault(s);
    // Stops before the cell the fault is in, the cells before it written.
    const auto stop_before = [&fault](std::uint8_t cell) {
        if (!fault || fault.cells != cell) return;
        if (fault.what == session_fault::kind::missing_member) throw missing_member(fault.text());
        throw wrong_kind(fault.text());
    };
    stop_before(0);
    const bool available = s.available_capacity.number > 0;
    const bool age_45 = s.min_age_limit.kind == value_kind::number && s.min_age_limit.number == 45;
    columns[0] += available ? "Available\n" : "  NA  \n";
    stop_before(1);
    append_left(columns[1], one_line(s.name.text.substr(0, prefix_bytes(s.name.text, 29))), 30);
    append_left(columns[2], age_45 ? "45+" : "18-44", 6);
    stop_before(3);
    append_left(columns[3], cell_text(s.vaccine.text), 8);
    stop_before(4);
    append_right(columns[4], cell_text(s.available_capacity_dose1.text), 5);
    stop_before(5);
    append_right(columns[5], cell_text(s.available_capacity_dose2.text), 5);
    append_left(columns[6], cell_text(s.available_capacity.text), 5);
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
