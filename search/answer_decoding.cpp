#include "search/answer_decoding.hpp"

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

}  // namespace

json decode_answer(std::string_view body) {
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
