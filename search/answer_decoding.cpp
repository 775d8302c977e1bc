#include "search/answer_decoding.hpp"

#include "search/session_cells.hpp"

#include <simdjson.h>

#include <algorithm>
#include <optional>

namespace search {
namespace {

using json = nlohmann::json;

bool is_integer_literal(const std::string& literal) {
    const size_t digits = literal.find_first_not_of('-');
    return digits != std::string::npos &&
           literal.find_first_not_of("0123456789", digits) == std::string::npos;
}

// The library's own DOM builder, except that an integer literal it could only hold as a float stays an
// integer: it arrives here as a float together with its text.
class answer_builder : public nlohmann::detail::json_sax_dom_parser<json> {
  public:
    using json_sax_dom_parser::json_sax_dom_parser;

    bool number_float(double value, const std::string& literal) {
        if (!is_integer_literal(literal)) return json_sax_dom_parser::number_float(value, literal);
        json::binary_t digits(std::vector<std::uint8_t>(literal.begin(), literal.end()), big_integer_subtype);
        return binary(digits);
    }
};

json converted(simdjson::dom::element element);

json converted_object(simdjson::dom::object object, bool only_read_members) {
    json result = json::object();
    for (const auto field : object) {
        if (only_read_members && std::find(session_member_names.begin(), session_member_names.end(),
                                           field.key) == session_member_names.end())
            continue;
        result[std::string(field.key)] = converted(field.value);  // a repeated key keeps its last value
    }
    return result;
}

json converted(simdjson::dom::element element) {
    using type = simdjson::dom::element_type;
    switch (element.type()) {
        case type::OBJECT:
            return converted_object(element.get_object().value_unsafe(), false);
        case type::ARRAY: {
            json result = json::array();
            const simdjson::dom::array items = element.get_array().value_unsafe();
            for (const auto item : items) result.push_back(converted(item));
            return result;
        }
        case type::INT64: {
            // Like nlohmann/json, hold what is not negative as unsigned.
            const std::int64_t value = element.get_int64().value_unsafe();
            return value >= 0 ? json(std::uint64_t(value)) : json(value);
        }
        case type::UINT64:
            return element.get_uint64().value_unsafe();
        case type::DOUBLE:
            return element.get_double().value_unsafe();
        case type::STRING:
            return std::string(element.get_string().value_unsafe());
        case type::BOOL:
            return element.get_bool().value_unsafe();
        case type::NULL_VALUE:
            break;
    }
    return nullptr;
}

// The fast path, or nothing where simdjson refuses the body.
std::optional<json> decode_fast(std::string_view body) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(simdjson::padded_string(body)).get(root) != simdjson::SUCCESS) return std::nullopt;
    if (!root.is_object()) return converted(root);
    json answer = json::object();
    const simdjson::dom::object members = root.get_object().value_unsafe();
    for (const auto field : members) {
        json& member = answer[std::string(field.key)];
        if (field.key != "sessions" || !field.value.is_array()) {
            member = converted(field.value);
            continue;
        }
        member = json::array();
        const simdjson::dom::array sessions = field.value.get_array().value_unsafe();
        for (const auto session : sessions)
            member.push_back(session.is_object() ? converted_object(session.get_object().value_unsafe(), true)
                                                 : converted(session));
    }
    return answer;
}

}  // namespace

json decode_answer(std::string_view body) {
    if (auto answer = decode_fast(body)) return std::move(*answer);
    return decode_answer_whole(body);
}

json decode_answer_whole(std::string_view body) {
    json answer;
    answer_builder builder(answer);
    json::sax_parse(body, &builder);
    return answer;
}

bool is_big_integer(const json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == big_integer_subtype;
}

std::string big_integer_text(const json& value) {
    const auto& digits = value.get_binary();
    return std::string(digits.begin(), digits.end());
}

}  // namespace search
