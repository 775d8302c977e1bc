#pragma once

// The path from an answer's bytes to the listing, with what must hold whatever the bytes are: read as a
// day's list or as a calendar, for the listing or for the watcher, the fast and the strict reader decode
// alike, and so does a second decoding of our own over nlohmann/json, keeping the same sessions, counting
// the same left out and ending the same way; and the listing ends in one of its defined ways with columns
// that agree.
#include "net/body_text.hpp"
#include "search/answer_decoding.hpp"
#include "search/session_cells.hpp"

#include <nlohmann/json.hpp>

#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace answer_check {

using nlohmann::json;

inline size_t lines(const std::string& column) {
    return size_t(std::count(column.begin(), column.end(), '\n'));
}

// ---- The oracle: nlohmann/json's parser, with a document builder of our own that keeps an integer too
// large for 64 bits as its digits (the library would hold it as a float).

inline constexpr std::uint8_t big_integer_subtype = 0x49;

class oracle_builder : public nlohmann::json_sax<json> {
  public:
    json root;
    int error_id = 0;  // the library's error: 101 not JSON (or an unpaired surrogate), 406 a number too large
    std::string error_text;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t& literal) override {
        if (literal.find_first_of(".eE") != std::string::npos) return put(value);
        return put(
            json::binary_t(std::vector<std::uint8_t>(literal.begin(), literal.end()), big_integer_subtype));
    }
    bool string(string_t& value) override { return put(value); }
    bool binary(binary_t& value) override { return put(value); }
    bool start_object(std::size_t) override {
        open.push_back(slot(json::object()));
        return true;
    }
    bool key(string_t& name) override {
        member = &(*open.back())[name];  // a repeated key keeps its last value
        return true;
    }
    bool end_object() override {
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        open.push_back(slot(json::array()));
        return true;
    }
    bool end_array() override {
        open.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& error) override {
        error_id = error.id;
        error_text = error.what();
        return false;
    }

  private:
    std::vector<json*> open;
    json* member = nullptr;

    json* slot(json value) {
        if (open.empty()) return &(root = std::move(value));
        json& container = *open.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        return &(*member = std::move(value));
    }
    bool put(json value) {
        slot(std::move(value));
        return true;
    }
};

inline bool is_big_integer(const json& value) {
    return value.is_binary() && value.get_binary().subtype() == big_integer_subtype;
}

inline search::value_kind oracle_kind(const json& value) {
    using search::value_kind;
    if (value.is_object()) return value_kind::object;
    if (value.is_array()) return value_kind::array;
    if (value.is_string()) return value_kind::text;
    if (value.is_number() || is_big_integer(value)) return value_kind::number;
    if (value.is_boolean()) return value_kind::boolean;
    return value_kind::null;
}

inline search::member_value oracle_member(const json& value) {
    search::member_value member{oracle_kind(value), {}, 0};
    if (value.is_string()) {
        member.text = value.get<std::string>();
    } else if (is_big_integer(value)) {
        member.text.assign(value.get_binary().begin(), value.get_binary().end());
        member.number = std::strtod(member.text.c_str(), nullptr);  // the nearest double, or infinity
    } else if (value.is_number_unsigned()) {
        member.text = std::to_string(value.get<std::uint64_t>());
        member.number = double(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        member.text = std::to_string(value.get<std::int64_t>());
        member.number = double(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        member.number = value.get<double>();
        member.text = search::float_text(member.number);
    }
    return member;
}

inline void read_member(const json& object, std::string_view name, search::member_value& member) {
    if (const auto found = object.find(name); found != object.end()) member = oracle_member(*found);
}

// Whether the listing can show a session, said again over the oracle's own reading.
inline bool listable(const search::session& s) {
    using search::value_kind;
    if (s.kind != value_kind::object) return false;
    for (const auto& [name, member] : search::session_members)
        if ((s.*member).kind == value_kind::absent) return false;
    const auto text_or_number = [](const search::member_value& m) {
        return m.kind == value_kind::text || m.kind == value_kind::number;
    };
    return s.available_capacity.kind == value_kind::number && s.name.kind == value_kind::text &&
           s.vaccine.kind == value_kind::text && text_or_number(s.available_capacity_dose1) &&
           text_or_number(s.available_capacity_dose2);
}

// What the listing says of a session it can't show.
inline std::string why_not_listed(const search::session& s) {
    search::column_texts columns;
    try {
        search::append_session_cells(s, columns);
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "it was listed";
}

// The answer as the decoder is meant to give it: every element of the list (a calendar's, each centre's
// sessions with their centre's name, pincode, center_id and fee_type), then only those kept.
inline search::sessions_answer oracle_answer(const json& document, search::answer_shape shape,
                                             search::read_members members) {
    const bool calendar = shape == search::answer_shape::calendar;
    const bool watching = members == search::read_members::watching;
    search::sessions_answer answer;
    answer.kind = oracle_kind(document);
    if (!document.is_object()) return answer;
    const auto list = document.find(calendar ? "centers" : "sessions");
    if (list == document.end()) return answer;
    answer.sessions_kind = oracle_kind(*list);
    if (!list->is_array()) return answer;

    std::vector<std::pair<search::session, search::session_extras>> elements;
    const auto add = [&](const json& element, const json* centre) {
        auto& [s, extras] = elements.emplace_back();
        s.kind = oracle_kind(element);
        if (!element.is_object()) return;
        for (const auto& [name, member] : search::session_members)
            if (!centre || (name != "name" && name != "pincode")) read_member(element, name, s.*member);
        if (centre) {
            read_member(*centre, "name", s.name);
            read_member(*centre, "pincode", s.pincode);
        }
        if (!watching) return;
        read_member(element, "session_id", extras.session_id);
        read_member(element, "max_age_limit", extras.max_age_limit);
        read_member(centre ? *centre : element, "center_id", extras.center_id);
        read_member(centre ? *centre : element, "fee_type", extras.fee_type);
    };
    for (const json& element : *list) {
        if (!calendar) {
            add(element, nullptr);
            continue;
        }
        if (!element.is_object()) {
            elements.emplace_back().first.kind = oracle_kind(element);
            continue;
        }
        const auto sessions = element.find("sessions");
        if (sessions == element.end()) continue;
        if (!sessions->is_array()) {
            elements.emplace_back().first.kind = oracle_kind(*sessions);
            continue;
        }
        for (const json& session : *sessions) add(session, &element);
    }
    // The listing's: up to the first it can't show, that one too. The watcher's: all it can show.
    for (auto& [s, extras] : elements) {
        if (listable(s) || !watching) {
            answer.sessions.push_back(s);
            if (watching) answer.extras.push_back(extras);
            if (!listable(s)) break;
            continue;
        }
        if (answer.left_out++ == 0) answer.first_left_out = why_not_listed(s);
    }
    return answer;
}

// ---- The checks.

enum class ending { decoded, not_json, out_of_range };

template <typename Decode>
ending decoded(Decode decode, const std::string& text, search::sessions_answer& answer) {
    try {
        answer = decode(text);
    } catch (const search::not_json&) {
        return ending::not_json;
    } catch (const search::number_out_of_range&) {
        return ending::out_of_range;
    }
    return ending::decoded;
}

inline bool same(const search::member_value& a, const search::member_value& b) {
    return a.kind == b.kind && a.text == b.text &&
           (a.number == b.number || (std::isnan(a.number) && std::isnan(b.number))) &&
           std::signbit(a.number) == std::signbit(b.number);
}

inline bool same(const search::sessions_answer& a, const search::sessions_answer& b) {
    if (a.kind != b.kind || a.sessions_kind != b.sessions_kind || a.sessions.size() != b.sessions.size() ||
        a.extras.size() != b.extras.size() || a.left_out != b.left_out ||
        a.first_left_out != b.first_left_out)
        return false;
    for (size_t i = 0; i < a.extras.size(); ++i)
        if (!same(a.extras[i].session_id, b.extras[i].session_id) ||
            !same(a.extras[i].center_id, b.extras[i].center_id) ||
            !same(a.extras[i].max_age_limit, b.extras[i].max_age_limit) ||
            !same(a.extras[i].fee_type, b.extras[i].fee_type))
            return false;
    for (size_t i = 0; i < a.sessions.size(); ++i) {
        if (a.sessions[i].kind != b.sessions[i].kind) return false;
        for (const auto& [name, member] : search::session_members)
            if (!same(a.sessions[i].*member, b.sessions[i].*member)) return false;
    }
    return true;
}

inline std::string failure_text(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
}

inline bool same(const search::listing& a, const search::listing& b) {
    return a.columns == b.columns && a.end == b.end && failure_text(a.failure) == failure_text(b.failure);
}

// What the oracle makes of the text, or nothing where it can't be asked: nlohmann/json refuses a number
// beyond a double's range and an unpaired surrogate, both of which the program is meant to take.
inline std::optional<ending> oracle(const std::string& text, json& document) {
    // The library takes a NUL byte as the end of its input; JSON has no place for one.
    if (text.find('\0') != std::string::npos) return ending::not_json;
    oracle_builder builder;
    if (json::sax_parse(text, &builder)) {
        document = std::move(builder.root);
        return ending::decoded;
    }
    if (builder.error_id == 406 || builder.error_text.find("surrogate") != std::string::npos)
        return std::nullopt;
    return ending::not_json;
}

inline const char* reading_name(search::answer_shape shape, search::read_members members) {
    const bool calendar = shape == search::answer_shape::calendar;
    if (members == search::read_members::watching)
        return calendar ? "a calendar for the watcher" : "a day for the watcher";
    return calendar ? "a calendar for the listing" : "a day for the listing";
}

// Returns an empty string when all is well, or what went wrong.
inline std::string check(const std::string& body) {
    const std::string text = net::body_utf8(body, "application/json");
    json document;
    const std::optional<ending> oracle_ended = oracle(text, document);
    // Every reading, a day's list or a calendar, for the listing or for the watcher: the two readers and the
    // oracle decode alike, and end alike.
    search::sessions_answer answer;
    for (const auto shape : {search::answer_shape::sessions, search::answer_shape::calendar})
        for (const auto members : {search::read_members::listing, search::read_members::watching}) {
            const std::string reading = reading_name(shape, members);
            search::sessions_answer fast, slow;
            const ending fast_end = decoded(
                [&](const std::string& t) { return search::decode_answer(t, shape, members); }, text, fast);
            const ending slow_end = decoded(
                [&](const std::string& t) { return search::decode_answer_strictly(t, shape, members); }, text,
                slow);
            if (fast_end != slow_end) return "the two readers end differently for " + reading;
            if (fast_end == ending::decoded && !same(fast, slow))
                return "the two readers decode differently for " + reading;
            if (oracle_ended && *oracle_ended != fast_end)
                return "the oracle ends differently for " + reading;
            if (oracle_ended == ending::decoded && !same(fast, oracle_answer(document, shape, members)))
                return "the oracle decodes differently for " + reading;
            if (members == search::read_members::watching && fast.sessions.size() != fast.extras.size())
                return "a session has no extras";
            if (shape == search::answer_shape::sessions && members == search::read_members::listing) {
                if (fast_end != ending::decoded) return {};
                answer = std::move(fast);
            }
        }

    const search::listing listed = search::list_sessions(answer);
    const size_t rows = lines(listed.columns[0]);
    for (const auto& column : listed.columns) {
        if (!column.empty() && column.back() != '\n') return "a column does not end with a line break";
        // What a column's own text document makes of it: one block per line, and the empty one after.
        QTextDocument document;
        QTextCursor(&document).insertText(QString::fromStdString(column));
        if (size_t(document.blockCount()) != lines(column) + 1)
            return "a cell splits into more than one block";
        // A failure in the middle of a session leaves its first cells only: one line more at most.
        if (lines(column) > rows || lines(column) + 1 < rows) return "columns differ by more than one line";
        if (!listed.failure && lines(column) != rows) return "columns differ after a clean listing";
    }
    if (listed.end == search::listing::outcome::listed && !listed.failure && rows != answer.sessions.size())
        return "not every session was listed";
    size_t start = 0;
    while (start < listed.columns[1].size()) {
        const size_t end = listed.columns[1].find('\n', start);
        if (search::code_points(listed.columns[1].substr(start, end - start)) != 30)
            return "a centre name cell is not 30 characters";
        start = end + 1;
    }
    // The vaccine, the doses and the total show at most the bound's code points of a text, then the mark.
    for (size_t column = 3; column < 7; ++column) {
        const std::string& text = listed.columns[column];
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            const std::string cell = text.substr(at, text.find('\n', at) - at);
            const size_t length = search::code_points(cell);
            if (length > search::longest_cell_text + 1 ||
                (length == search::longest_cell_text + 1 && !cell.ends_with("\xE2\x80\xA6")))
                return "a cell shows more of its text than the bound";
        }
    }
    for (size_t at = 0; at < listed.columns[0].size(); at = listed.columns[0].find('\n', at) + 1) {
        const std::string cell = listed.columns[0].substr(at, listed.columns[0].find('\n', at) - at);
        if (cell != "Available" && cell != "  NA  ") return "a status cell is neither Available nor NA";
    }
    return {};
}

}  // namespace answer_check
