#include "watch/terminal_text.hpp"

#include <unicode/utf8.h>

#include <cstdio>

namespace watch {
namespace {

// A character that can reorder a line or hide what follows on a terminal (bidi marks, embeddings,
// overrides and isolates, zero-width spaces and joiners, the byte-order mark).
bool is_hidden_format(UChar32 c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_replaced(UChar32 c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c < 0xA0) || is_hidden_format(c);
}

// Calls `each(code point, its bytes)` for every character of valid UTF-8 text.
template <typename Each>
void for_each_character(const std::string& utf8, Each each) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) c = 0xFFFD;
        if (!each(c, std::string_view(utf8.data() + start, size_t(i - start)))) return;
    }
}

}  // namespace

std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for_each_character(text, [&](UChar32 c, std::string_view bytes) {
        if (c == '\t')
            shown += ' ';
        else if (is_replaced(c))
            shown += "\xEF\xBF\xBD";
        else
            shown += bytes;
        return true;
    });
    return shown;
}

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for_each_character(text, [&](UChar32 c, std::string_view bytes) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
        } else if (c == '\t' || is_replaced(c)) {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            quoted += escape;
        } else {
            quoted += bytes;
        }
        return true;
    });
    return quoted + "\"";
}

}  // namespace watch
