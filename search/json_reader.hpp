#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// What a value is; `absent` for a member that is not there.
enum class value_kind : std::uint8_t { absent, null, boolean, number, text, array, object };

// The body is not JSON.
struct not_json : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A strict JSON reader (RFC 8259) that walks UTF-8 text front to back, with no limit on nesting. The
// caller asks for what it expects next; anything else throws not_json. Strings are unescaped, an unpaired
// surrogate escape becoming U+FFFD; numbers are handed over as written, once checked against the grammar.
class json_reader {
  public:
    // A leading byte-order mark is skipped. The text must outlive the reader. With `stop`, a value being
    // read or skipped ends in net::cancelled_error once it is set (looked at every few thousand values, and
    // every mebibyte of one text, number or run of white space): one value may be most of a large answer.
    explicit json_reader(std::string_view text, const std::atomic<bool>* stop = nullptr);

    // The kind of the value that starts here, without reading it.
    value_kind peek_value();

    // An object: begin_object(), then while (next_member(key)) read or skip the member's value.
    void begin_object();
    bool next_member(std::string& key);
    // An array: begin_array(), then while (next_element()) read or skip the element.
    void begin_array();
    bool next_element();

    void read_string(std::string& text);
    std::string_view read_number();
    bool read_boolean();
    void read_null();
    // Reads a whole value of any kind and depth, keeping nothing.
    void skip_value();

    // Only white space may follow the value.
    void end();

  private:
    [[noreturn]] void fail(const char* what) const;
    void look_at_stop() const;
    void skip_space();
    void skip_digits();
    bool consume(char c);
    void expect(char c, const char* what);
    void expect_word(std::string_view word);
    unsigned read_hex4();
    bool container_ends(char closing);
    // A member's name and the colon after it.
    void read_key(std::string& key);

    std::string_view text_;
    const std::atomic<bool>* stop_;
    size_t at_ = 0;
    std::vector<bool> first_;  // per open container read through next_member/next_element: nothing read yet
    std::string scratch_;
};

}  // namespace search
