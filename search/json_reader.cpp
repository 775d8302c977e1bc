/*
 * Reads JSON strictly and in place, one value at a time, with the caller choosing what to read and
 * what to skip. One position, `at_`, moves forward through the text, and each reading step skips
 * white space, checks what stands there and moves past it. To walk a container the caller begins
 * it, then asks for the next member or element until told there is none, reading or skipping each
 * value in between; `first_` remembers, per open container, whether a comma is due. Malformed text
 * throws `not_json`, and a set stop flag throws `net::cancelled_error` out of long loops. A final
 * `end()` confirms that nothing but white space follows.
 */
#include "search/json_reader.hpp"

#include "net/https_get.hpp"

#include <algorithm>

namespace search {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Appends a code point as one to four UTF-8 bytes, the lead byte telling the length and each
// further byte carrying six bits: 0xE9 becomes C3 A9. Callers have to replace surrogate halves
// beforehand, since nothing here rejects them.
void append_utf8(std::string& text, char32_t code) {
    if (code < 0x80) {
        text += char(code);
    } else if (code < 0x800) {
        text += char(0xC0 | (code >> 6));
        text += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += char(0xE0 | (code >> 12));
        text += char(0x80 | ((code >> 6) & 0x3F));
        text += char(0x80 | (code & 0x3F));
    } else {
        text += char(0xF0 | (code >> 18));
        text += char(0x80 | ((code >> 12) & 0x3F));
        text += char(0x80 | ((code >> 6) & 0x3F));
        text += char(0x80 | (code & 0x3F));
    }
}

constexpr char32_t replacement_character = 0xFFFD;

// How many values (or escapes in a text, or containers closed) go between looks at the stop flag: well under
// a millisecond of reading.
constexpr size_t stop_check_every = 4096;
// And how many bytes of one run of white space, of a text or of a number's digits: a single value may be
// most of a large answer.
constexpr size_t stop_check_bytes = 1024 * 1024;

}  // namespace

// A leading byte-order mark is stepped over but still counted in the byte positions that errors
// report.
json_reader::json_reader(std::string_view text, const std::atomic<bool>* stop) : text_(text), stop_(stop) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
}

// Never returns, which `peek_value` relies on for having no value to give after it. The position
// named is wherever the reader stands, so callers that have moved on may step back first.
void json_reader::fail(const char* what) const {
    throw not_json("the answer is not JSON: " + std::string(what) + " at byte " + std::to_string(at_));
}

void json_reader::look_at_stop() const {
    // Relaxed order is enough because nothing but the flag itself is read on the strength of it.
    if (stop_ && stop_->load(std::memory_order_relaxed))
        throw net::cancelled_error("the request was stopped");
}

void json_reader::skip_space() {
    for (;;) {
        const size_t end = std::min(text_.size(), at_ + stop_check_bytes);
        while (at_ < end &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
        // Stopping short of `end` means another character was met; reaching it before the text's
        // end means that just this stretch is used up, so the flag is looked at and the run goes
        // on.
        if (at_ < end || at_ == text_.size()) return;
        look_at_stop();
    }
}

void json_reader::skip_digits() {
    for (;;) {
        const size_t end = std::min(text_.size(), at_ + stop_check_bytes);
        while (at_ < end && is_digit(text_[at_])) ++at_;
        if (at_ < end || at_ == text_.size()) return;
        look_at_stop();
    }
}

bool json_reader::consume(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
        ++at_;
        return true;
    }
    return false;
}

void json_reader::expect(char c, const char* what) {
    if (!consume(c)) fail(what);
}

void json_reader::expect_word(std::string_view word) {
    // At the end of the text `substr` gives an empty view, so a missing word fails like a wrong
    // one. What follows the word is left to the next step: in "nullx" the x is refused there.
    if (text_.substr(at_, word.size()) != word) fail("an unknown word");
    at_ += word.size();
}

// Tells the kind from the first character alone and leaves `at_` on it, so the value can still be
// read or skipped; `skip_value` counts on this to step over an opening bracket. A word such as
// "txt" passes here and fails when read.
value_kind json_reader::peek_value() {
    skip_space();
    if (at_ == text_.size()) fail("a value was expected");
    switch (text_[at_]) {
        case '{':
            return value_kind::object;
        case '[':
            return value_kind::array;
        case '"':
            return value_kind::text;
        case 't':
        case 'f':
            return value_kind::boolean;
        case 'n':
            return value_kind::null;
        default:
            if (text_[at_] == '-' || is_digit(text_[at_])) return value_kind::number;
            fail("a value was expected");
    }
}

void json_reader::begin_object() {
    skip_space();
    expect('{', "an object was expected");
    first_.push_back(true);
}

void json_reader::begin_array() {
    skip_space();
    expect('[', "an array was expected");
    first_.push_back(true);
}

// True past the end of the innermost open container; otherwise false, past the comma before its next item.
bool json_reader::container_ends(char closing) {
    skip_space();
    if (consume(closing)) {
        first_.pop_back();
        return true;
    }
    // The first item has no comma before it, and every later one must. A comma before a closing
    // bracket, as in [1,], is accepted here and refused by the caller, which then finds no key or
    // value.
    if (first_.back())
        first_.back() = false;
    else
        expect(',', "a comma was expected");
    return false;
}

bool json_reader::next_member(std::string& key) {
    if (container_ends('}')) return false;
    read_key(key);
    return true;
}

void json_reader::read_key(std::string& key) {
    skip_space();
    if (at_ == text_.size() || text_[at_] != '"') fail("a member name was expected");
    read_string(key);
    skip_space();
    expect(':', "a colon was expected");
}

bool json_reader::next_element() {
    if (container_ends(']')) return false;
    // Called for its check, not its answer: it refuses a missing element straight after the comma.
    peek_value();
    return true;
}

unsigned json_reader::read_hex4() {
    // `at_` never passes the end of the text, so this subtraction can't wrap around.
    if (text_.size() - at_ < 4) fail("a \\u escape is cut short");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text_[at_++];
        value <<= 4;
        if (is_digit(c))
            value |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= unsigned(c - 'A' + 10);
        else
            fail("a \\u escape has a character that is not hexadecimal");
    }
    return value;
}

void json_reader::read_string(std::string& text) {
    skip_space();
    expect('"', "a string was expected");
    // Clearing first lets a caller pass the same string again and again, reusing its storage.
    text.clear();
    for (size_t pieces = 1;; ++pieces) {
        if (pieces % stop_check_every == 0) look_at_stop();
        // Copy the plain run up to the next quote, escape or control character in one go, a mebibyte at most.
        const size_t end = std::min(text_.size(), at_ + stop_check_bytes);
        size_t run = at_;
        while (run < end && text_[run] != '"' && text_[run] != '\\' &&
               static_cast<unsigned char>(text_[run]) >= 0x20)
            ++run;
        text.append(text_.data() + at_, run - at_);
        at_ = run;
        // The stretch ran out with text remaining, so the string may still go on; the next turn
        // carries on from here, even if the closing quote comes first.
        if (at_ == end && end < text_.size()) {
            look_at_stop();
            continue;
        }
        if (at_ == text_.size()) fail("a string does not end");
        const char c = text_[at_++];
        if (c == '"') return;
        if (c != '\\') {
            // Step back so that the error names the control character's own position.
            --at_;
            fail("a control character inside a string");
        }
        if (at_ == text_.size()) fail("a string does not end");
        switch (text_[at_++]) {
            case '"':
                text += '"';
                break;
            case '\\':
                text += '\\';
                break;
            case '/':
                text += '/';
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'u': {
                const unsigned code = read_hex4();
                if (code >= 0xDC00 && code <= 0xDFFF) {
                    append_utf8(text, replacement_character);  // a low half with no high half before it
                } else if (code >= 0xD800 && code <= 0xDBFF) {
                    // A high half joins the low half that follows it; alone, it is shown as U+FFFD.
                    if (text_.substr(at_, 2) == "\\u") {
                        const size_t before = at_;
                        at_ += 2;
                        const unsigned low = read_hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            // Each half carries ten bits, added above 0x10000: D83D and DE00 give
                            // 0x10000 + 0xF400 + 0x200 = 0x1F600. The largest pair gives 0x10FFFF,
                            // so four bytes suffice.
                            append_utf8(text, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
                            break;
                        }
                        at_ = before;
                    }
                    append_utf8(text, replacement_character);
                } else {
                    append_utf8(text, code);
                }
                break;
            }
            default:
                fail("an unknown escape");
        }
    }
}

// Checks the number's form without converting it, so its size and precision don't matter here. The
// result is a view into the reader's text and lasts no longer than that text does.
std::string_view json_reader::read_number() {
    skip_space();
    const size_t start = at_;
    consume('-');
    // A leading zero stands alone: "012" ends after the 0, and the 1 is refused by whatever step
    // comes next.
    if (consume('0')) {
    } else if (at_ < text_.size() && is_digit(text_[at_])) {
        skip_digits();
    } else {
        fail("a number has no digits");
    }
    if (consume('.')) {
        if (at_ == text_.size() || !is_digit(text_[at_])) fail("a number has no digits after its point");
        skip_digits();
    }
    if (consume('e') || consume('E')) {
        if (!consume('+')) consume('-');
        if (at_ == text_.size() || !is_digit(text_[at_])) fail("a number has no digits in its exponent");
        skip_digits();
    }
    return text_.substr(start, at_ - start);
}

bool json_reader::read_boolean() {
    skip_space();
    // Anything not starting with t is tried as "false", so a wrong word fails in `expect_word`.
    const bool value = at_ < text_.size() && text_[at_] == 't';
    expect_word(value ? "true" : "false");
    return value;
}

void json_reader::read_null() {
    skip_space();
    expect_word("null");
}

void json_reader::skip_value() {
    // Its own stack of open containers, so that nesting of any depth costs memory, not the call stack.
    std::string open;
    // Each turn reads one value or opens one container. For {"a":[1,2]} `open` grows to "}]"
    // before the 1, and both are closed after the 2. It holds the closing brackets awaited,
    // innermost last, and `first_` is left untouched.
    for (size_t values = 1;; ++values) {
        if (values % stop_check_every == 0) look_at_stop();
        switch (peek_value()) {
            case value_kind::object:
                ++at_;
                skip_space();
                if (!consume('}')) {
                    open += '}';
                    // The key is read here, and after each comma below, so that every turn of the
                    // outer loop begins at a value.
                    read_key(scratch_);
                    continue;
                }
                break;
            case value_kind::array:
                ++at_;
                skip_space();
                if (!consume(']')) {
                    open += ']';
                    continue;
                }
                break;
            case value_kind::text:
                read_string(scratch_);
                break;
            case value_kind::number:
                read_number();
                break;
            case value_kind::boolean:
                read_boolean();
                break;
            case value_kind::null:
            case value_kind::absent:  // peek_value never says so
                read_null();
                break;
        }
        // A value has ended: close what ends with it, and stop where the next value is due.
        for (size_t closed = 1;; ++closed) {
            // With no container open, the value that ended is the one to be skipped, and the
            // reader stands right after it.
            if (open.empty()) return;
            if (closed % stop_check_every == 0) look_at_stop();
            skip_space();
            if (consume(open.back())) {
                open.pop_back();
                // The container just closed was itself a value, so its parent may end here too.
                continue;
            }
            expect(',', "a comma was expected");
            if (open.back() == '}') read_key(scratch_);
            break;
        }
    }
}

// To be called after the outermost value, as the other methods stop right behind what they read
// and would leave trailing text unnoticed.
void json_reader::end() {
    skip_space();
    if (at_ != text_.size()) fail("something follows the value");
}

}  // namespace search
