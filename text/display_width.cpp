/*
 * Measures, cuts and pads UTF-8 text by terminal columns, not bytes. One decoder walks the text
 * and hands each character with its bytes to a callback; measuring adds up the widths, and cutting
 * copies bytes until the columns are used up. The cut with a mark and the padding build on these,
 * so they agree on how wide a character is.
 */
#include "text/display_width.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace text {
namespace {

// Calls `each(code point, its bytes)` for every character of UTF-8 text, a bad sequence as U+FFFD, until
// `each` says false.
template <typename Each>
void for_each_character(const std::string& utf8, Each each) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves `i` past at least one byte even on a bad sequence, so the loop always ends, and
        // sets `c` negative for one.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) c = 0xFFFD;
        // Passes the bytes as they came: a bad sequence is measured as U+FFFD but copied
        // unchanged.
        if (!each(c, std::string_view(utf8.data() + start, size_t(i - start)))) return;
    }
}

size_t width_of(UChar32 c) {
    const auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

size_t display_width(const std::string& utf8) {
    size_t columns = 0;
    for_each_character(utf8, [&](UChar32 c, std::string_view) {
        columns += width_of(c);
        return true;
    });
    return columns;
}

std::string cut_to_width(const std::string& utf8, size_t columns) {
    std::string cut;
    size_t used = 0;
    for_each_character(utf8, [&](UChar32 c, std::string_view bytes) {
        // Added before the test, so a combining mark after the last character that fits is kept.
        used += width_of(c);
        if (used > columns) return false;
        cut += bytes;
        return true;
    });
    return cut;
}

std::string cut_with_mark(const std::string& utf8, size_t columns) {
    if (display_width(utf8) <= columns) return utf8;
    if (columns == 0) return {};
    std::string cut = cut_to_width(utf8, columns - 1);
    // "Gole Market …" reads as a word left out; "Gole Market…" as a name cut short.
    cut.erase(cut.find_last_not_of(' ') + 1);
    return cut + "\xE2\x80\xA6";  // U+2026, one column
}

std::string padded(const std::string& text, size_t columns, bool right_aligned) {
    const size_t width = display_width(text);
    // Text too wide comes back uncut, and the subtraction below can't wrap around.
    if (width >= columns) return text;
    const std::string fill(columns - width, ' ');
    return right_aligned ? fill + text : text + fill;
}

}  // namespace text
