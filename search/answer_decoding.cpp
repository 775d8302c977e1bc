#include "search/answer_decoding.hpp"

#include "net/body_text.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace search {
namespace {

// Where `key` is among the members a row reads (0 to 7), or the watcher's extras (8 to 11), or -1. Most
// keys of a session are not, and their length alone says so.
int member_index(std::string_view key, read_members members) {
    const bool watching = members == read_members::watching;
    switch (key.size()) {
        case 4:
            return key == "name" ? 1 : key == "date" ? 7 : -1;
        case 7:
            return key == "pincode" ? 2 : key == "vaccine" ? 3 : -1;
        case 8:
            return watching && key == "fee_type" ? 11 : -1;
        case 9:
            return watching && key == "center_id" ? 9 : -1;
        case 10:
            return watching && key == "session_id" ? 8 : -1;
        case 13:
            return key == "min_age_limit" ? 0 : watching && key == "max_age_limit" ? 10 : -1;
        case 18:
            return key == "available_capacity" ? 4 : -1;
        case 24:
            return key == "available_capacity_dose1" ? 5 : key == "available_capacity_dose2" ? 6 : -1;
        default:
            return -1;
    }
}

// The members of a calendar's centre that its sessions take: name, pincode, center_id and fee_type.
int centre_member_index(std::string_view key, read_members members) {
    const int i = member_index(key, members);
    return i == 1 || i == 2 || i == 9 || i == 11 ? i : -1;
}

member_value& member_at(session& s, session_extras* extras, int i) {
    if (i < 8) return s.*session_members[i].member;
    return i == 8    ? extras->session_id
           : i == 9  ? extras->center_id
           : i == 10 ? extras->max_age_limit
                     : extras->fee_type;
}

// Adds a session, and its extras when the watcher's members are read.
session& add_session(sessions_answer& answer, read_members members, session_extras*& extras) {
    extras = members == read_members::watching ? &answer.extras.emplace_back() : nullptr;
    return answer.sessions.emplace_back();
}

// What a calendar's centre gives each of its sessions.
struct centre_members {
    member_value name, pincode, center_id, fee_type;
    member_value& at(int i) { return i == 1 ? name : i == 2 ? pincode : i == 9 ? center_id : fee_type; }
    void give(sessions_answer& answer, size_t first) const {
        for (size_t i = first; i < answer.sessions.size(); ++i) {
            answer.sessions[i].name = name;
            answer.sessions[i].pincode = pincode;
            if (answer.extras.empty()) continue;
            answer.extras[i].center_id = center_id;
            answer.extras[i].fee_type = fee_type;
        }
    }
};

const char* list_key(answer_shape shape) {
    return shape == answer_shape::calendar ? "centers" : "sessions";
}

member_value integer_value(std::string text, double number) {
    return {value_kind::number, std::move(text), number};
}

member_value float_value(double number) {
    return {value_kind::number, float_text(number), number};
}

// ---- The fast reader: simdjson's document, for every body it takes.

value_kind kind_of(simdjson::dom::element_type type) {
    using type_t = simdjson::dom::element_type;
    switch (type) {
        case type_t::OBJECT:
            return value_kind::object;
        case type_t::ARRAY:
            return value_kind::array;
        case type_t::STRING:
            return value_kind::text;
        case type_t::INT64:
        case type_t::UINT64:
        case type_t::DOUBLE:
            return value_kind::number;
        case type_t::BOOL:
            return value_kind::boolean;
        case type_t::NULL_VALUE:
            break;
    }
    return value_kind::null;
}

member_value value_of(simdjson::dom::element element) {
    using type_t = simdjson::dom::element_type;
    switch (element.type()) {
        case type_t::STRING:
            return {value_kind::text, std::string(element.get_string().value_unsafe()), 0};
        case type_t::INT64: {
            const std::int64_t value = element.get_int64().value_unsafe();
            return integer_value(std::to_string(value), double(value));
        }
        case type_t::UINT64: {
            const std::uint64_t value = element.get_uint64().value_unsafe();
            return integer_value(std::to_string(value), double(value));
        }
        case type_t::DOUBLE:
            return float_value(element.get_double().value_unsafe());
        default:
            return {kind_of(element.type()), {}, 0};
    }
}

// The parser's buffers are kept from one answer to the next: allocating and faulting them in anew costs
// more than the parse itself. They follow the size of the last answer, so a large answer's buffers go with
// the next ordinary one, and past three times the largest answer we know of (16 MiB) they are not kept.
constexpr size_t kept_parser_limit = 16 * 1024 * 1024;
constexpr size_t small_parser = 1024 * 1024;

// Reads the members of one session object into `s` and its extras.
void read_session_fast(simdjson::dom::element element, session& s, session_extras* extras,
                       read_members members) {
    s.kind = kind_of(element.type());
    if (s.kind != value_kind::object) return;
    const simdjson::dom::object fields = element.get_object().value_unsafe();
    for (const auto field : fields)
        if (const int i = member_index(field.key, members); i >= 0)
            member_at(s, extras, i) = value_of(field.value);
}

std::optional<sessions_answer> decode_fast(const std::string& body, answer_shape shape,
                                           read_members members) {
    thread_local simdjson::dom::parser kept_parser;
    simdjson::dom::parser one_off_parser;
    const bool keep = body.size() <= kept_parser_limit;
    if (keep && kept_parser.capacity() > std::max(2 * body.size(), small_parser))
        kept_parser = simdjson::dom::parser();
    simdjson::dom::parser& parser = keep ? kept_parser : one_off_parser;
    simdjson::dom::element root;
    // The body is copied only when its string has too little room after it for simdjson's padding.
    if (parser.parse(body).get(root) != simdjson::SUCCESS) return std::nullopt;
    sessions_answer answer;
    answer.kind = kind_of(root.type());
    if (answer.kind != value_kind::object) return answer;

    std::optional<simdjson::dom::element> list;
    const simdjson::dom::object members_of_root = root.get_object().value_unsafe();
    for (const auto field : members_of_root)
        if (field.key == list_key(shape)) list = field.value;  // a repeated key keeps its last value
    if (!list) return answer;
    answer.sessions_kind = kind_of(list->type());
    if (answer.sessions_kind != value_kind::array) return answer;

    const simdjson::dom::array elements = list->get_array().value_unsafe();
    session_extras* extras = nullptr;
    if (shape == answer_shape::sessions) {
        answer.sessions.reserve(elements.size());
        for (const auto element : elements) {
            session& s = add_session(answer, members, extras);
            read_session_fast(element, s, extras, members);
        }
        return answer;
    }
    for (const auto centre : elements) {
        if (centre.type() != simdjson::dom::element_type::OBJECT) {
            add_session(answer, members, extras).kind = kind_of(centre.type());
            continue;
        }
        centre_members given;
        std::optional<simdjson::dom::element> sessions;
        const simdjson::dom::object centre_fields = centre.get_object().value_unsafe();
        for (const auto field : centre_fields) {
            if (field.key == "sessions")
                sessions = field.value;
            else if (const int i = centre_member_index(field.key, members); i >= 0)
                given.at(i) = value_of(field.value);
        }
        if (!sessions) continue;
        const size_t first = answer.sessions.size();
        if (sessions->type() != simdjson::dom::element_type::ARRAY)
            add_session(answer, members, extras).kind = kind_of(sessions->type());
        else {
            const simdjson::dom::array centre_sessions = sessions->get_array().value_unsafe();
            for (const auto element : centre_sessions) {
                session& s = add_session(answer, members, extras);
                read_session_fast(element, s, extras, members);
            }
        }
        given.give(answer, first);
    }
    return answer;
}

// ---- The strict reader, for whatever the fast one refuses.

// Whether a number literal that overflowed a double is huge (true) or merely tiny: the decimal exponent of
// its leading digit decides, since a double holds everything from about 1e-308 to 1e308.
bool is_huge(std::string_view literal) {
    const size_t exponent_at = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = literal.substr(exponent_at + 1);
        const bool negative = digits[0] == '-';
        if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
        for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;  // all zeros
    const long long leading = first < point ? (long long)(point - first) - 1 : -(long long)(first - point);
    return leading + exponent > 0;
}

// A number member as written; false when it is a float no double holds.
bool number_value(std::string_view literal, member_value& member) {
    const bool integer = literal.find_first_of(".eE") == std::string_view::npos;
    double number = 0;
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), number);
    (void)end;
    const bool negative = literal[0] == '-';
    if (error == std::errc::result_out_of_range) {
        const bool huge = is_huge(literal);
        if (huge && !integer) return false;
        number = huge ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) number = -number;
    }
    if (integer)  // digits as sent, however many; "-0" is the integer 0
        member = integer_value(literal == "-0" ? std::string("0") : std::string(literal),
                               number == 0 ? 0.0 : number);
    else
        member = float_value(number);
    return true;
}

// Reads one member the listing reads; false when it is a float no double holds.
bool read_value(json_reader& reader, member_value& member) {
    member = {reader.peek_value(), {}, 0};
    switch (member.kind) {
        case value_kind::text:
            reader.read_string(member.text);
            return true;
        case value_kind::number:
            return number_value(reader.read_number(), member);
        default:
            reader.skip_value();
            return true;
    }
}

}  // namespace

const char* kind_name(value_kind kind) {
    switch (kind) {
        case value_kind::absent:
            return "absent";
        case value_kind::null:
            return "null";
        case value_kind::boolean:
            return "boolean";
        case value_kind::number:
            return "number";
        case value_kind::text:
            return "string";
        case value_kind::array:
            return "array";
        case value_kind::object:
            return "object";
    }
    return "?";
}

sessions_answer decode_answer(const std::string& body, answer_shape shape, read_members members) {
    if (auto answer = decode_fast(body, shape, members)) return std::move(*answer);
    return decode_answer_strictly(body, shape, members);
}

namespace {

// Reads one session object; true when one of its read members (their last values) is a float no double
// holds.
bool read_session_strictly(json_reader& reader, session& s, session_extras* extras, read_members members) {
    s.kind = reader.peek_value();
    if (s.kind != value_kind::object) {
        reader.skip_value();
        return false;
    }
    unsigned overflowed = 0;  // one bit per read member, for the value that counts: its last
    std::string key;
    reader.begin_object();
    while (reader.next_member(key)) {
        const int i = member_index(key, members);
        if (i < 0) {
            reader.skip_value();
            continue;
        }
        const unsigned bit = 1u << i;
        overflowed = read_value(reader, member_at(s, extras, i)) ? overflowed & ~bit : overflowed | bit;
    }
    return overflowed != 0;
}

// Reads the elements of a list of sessions onto the answer's; true when one overflowed.
bool read_sessions_strictly(json_reader& reader, sessions_answer& answer, read_members members) {
    bool out_of_range = false;
    session_extras* extras = nullptr;
    reader.begin_array();
    while (reader.next_element()) {
        session& s = add_session(answer, members, extras);
        out_of_range = read_session_strictly(reader, s, extras, members) || out_of_range;
    }
    return out_of_range;
}

// Reads one centre of a calendar, its sessions onto the answer's; true when a read member overflowed.
bool read_centre_strictly(json_reader& reader, sessions_answer& answer, read_members members) {
    session_extras* extras = nullptr;
    if (reader.peek_value() != value_kind::object) {
        add_session(answer, members, extras).kind = reader.peek_value();
        reader.skip_value();
        return false;
    }
    const size_t first = answer.sessions.size();
    centre_members given;
    unsigned overflowed = 0;
    bool sessions_overflowed = false;
    std::string key;
    reader.begin_object();
    while (reader.next_member(key)) {
        if (key == "sessions") {  // a repeated "sessions" replaces what came before it
            answer.sessions.resize(first);
            if (!answer.extras.empty()) answer.extras.resize(first);
            sessions_overflowed = false;
            if (reader.peek_value() == value_kind::array) {
                sessions_overflowed = read_sessions_strictly(reader, answer, members);
            } else {
                add_session(answer, members, extras).kind = reader.peek_value();
                reader.skip_value();
            }
            continue;
        }
        const int i = centre_member_index(key, members);
        if (i < 0) {
            reader.skip_value();
            continue;
        }
        const unsigned bit = 1u << i;
        overflowed = read_value(reader, given.at(i)) ? overflowed & ~bit : overflowed | bit;
    }
    given.give(answer, first);
    return sessions_overflowed || (overflowed != 0 && answer.sessions.size() > first);
}

}  // namespace

sessions_answer decode_answer_strictly(std::string_view body, answer_shape shape, read_members members) {
    if (!net::is_valid_utf8(body)) throw not_json("the answer is not JSON: it is not UTF-8");
    json_reader reader(body);
    sessions_answer answer;
    answer.kind = reader.peek_value();
    if (answer.kind != value_kind::object) {
        reader.skip_value();
        reader.end();
        return answer;
    }
    std::string key;
    bool out_of_range = false;  // in a member of a session of the last list
    reader.begin_object();
    while (reader.next_member(key)) {
        if (key != list_key(shape)) {
            reader.skip_value();
            continue;
        }
        // A repeated list replaces what came before it.
        answer.sessions.clear();
        answer.extras.clear();
        out_of_range = false;
        answer.sessions_kind = reader.peek_value();
        if (answer.sessions_kind != value_kind::array) {
            reader.skip_value();
            continue;
        }
        if (shape == answer_shape::sessions) {
            out_of_range = read_sessions_strictly(reader, answer, members);
            continue;
        }
        reader.begin_array();
        while (reader.next_element())
            out_of_range = read_centre_strictly(reader, answer, members) || out_of_range;
    }
    reader.end();
    if (out_of_range) throw number_out_of_range("a session holds a number no double can hold");
    return answer;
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

}  // namespace search
