/*
 * Turns UTF-8 text and numbers into what the report prints and what goes into JSON. printable()
 * and json_string() walk the text by code points and share is_replaced(), so both pick out the
 * same characters, the one replacing them and the other escaping them. duration_text() and
 * doses_text() build on number_text(), which rounds and trims.
 */
#include "history/plain_text.hpp"

#include <QList>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace history::detail {
namespace {

// A character that can reorder a line or hide what follows on a terminal (bidi marks, embeddings,
// overrides and isolates, zero-width spaces and joiners, the byte-order mark), or a control character.
bool is_replaced(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string printable(const std::string& text) {
    QString shown;
    for (const char32_t c : QString::fromStdString(text).toUcs4()) {
        if (c == '\t' || c == '\n' || c == '\r')
            shown += u' ';
        else if (is_replaced(c))
            shown += QChar(0xFFFD);
        else
            shown += QString::fromUcs4(&c, 1);
    }
    return shown.toStdString();
}

std::string json_string(const std::string& text) {
    std::string literal = "\"";
    for (const char32_t c : QString::fromStdString(text).toUcs4()) {
        if (c == '"') {
            literal += "\\\"";
        } else if (c == '\\') {
            literal += "\\\\";
        } else if (is_replaced(c)) {
            char escaped[8];
            // The highest character replaced is U+FEFF, so four hex digits are enough, and the six
            // characters with their closing null fit the buffer.
            std::snprintf(escaped, sizeof escaped, "\\u%04X", unsigned(c));
            literal += escaped;
        } else {
            literal += QString::fromUcs4(&c, 1).toStdString();
        }
    }
    return literal + '"';
}

std::string number_text(double value, int decimals) {
    if (!std::isfinite(value)) return "0";
    // QString::number ignores the locale, as a JSON number must.
    std::string shown = QString::number(value, 'f', decimals).toStdString();
    // Zeros go only after a decimal point: 12.500 becomes 12.5, while 10 written with no decimals
    // keeps its zero.
    if (shown.find('.') != std::string::npos) {
        while (shown.back() == '0') shown.pop_back();
        if (shown.back() == '.') shown.pop_back();
    }
    // -0.0004 in three decimals is -0.000, trimmed to -0 by now.
    if (shown == "-0") shown = "0";
    return shown;
}

std::string duration_text(double seconds) {
    if (seconds < 10) return number_text(seconds, 1) + " s";
    const auto whole = std::int64_t(std::llround(seconds));
    if (whole < 60) return std::to_string(whole) + " s";
    auto two_units = [](std::int64_t big, const char* big_unit, std::int64_t small, const char* small_unit) {
        return std::to_string(big) + ' ' + big_unit +
               (small ? ' ' + std::to_string(small) + ' ' + small_unit : "");
    };
    if (whole < 3600) return two_units(whole / 60, "min", whole % 60, "s");
    // Rounding comes before the split, so that it carries into the larger unit: 7199 s is 120
    // minutes and reads 2 h, not 1 h 60 min.
    const std::int64_t minutes = (whole + 30) / 60;
    if (minutes < 24 * 60) return two_units(minutes / 60, "h", minutes % 60, "min");
    const std::int64_t hours = (minutes + 30) / 60;
    return two_units(hours / 24, "d", hours % 24, "h");
}

std::string doses_text(double doses) {
    return number_text(doses, 1) + (doses == 1 ? " dose" : " doses");
}

}  // namespace history::detail
