#include "net/body_text.hpp"

#include <QStringDecoder>

#include <algorithm>
#include <cctype>

namespace net {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\"");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\"");
    return text.substr(first, last - first + 1);
}

bool is_utf8_name(const std::string& charset) {
    return charset.empty() || charset == "utf-8" || charset == "utf8";
}

}  // namespace

std::string declared_charset(const std::string& content_type) {
    const std::string lowered = lower(content_type);
    size_t start = lowered.find(';');
    while (start != std::string::npos) {
        const size_t end = lowered.find(';', start + 1);
        const std::string parameter =
            trim(lowered.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        if (parameter.rfind("charset=", 0) == 0) return trim(parameter.substr(8));
        start = end;
    }
    return {};
}

QString body_text(const std::string& body, const std::string& content_type) {
    const std::string charset = declared_charset(content_type);
    if (!is_utf8_name(charset)) {
        QStringDecoder decoder(charset.c_str());
        if (decoder.isValid()) return decoder.decode(QByteArrayView(body.data(), qsizetype(body.size())));
    }
    return QString::fromUtf8(body.data(), qsizetype(body.size()));
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        char32_t code;
        if ((byte & 0xE0) == 0xC0) {
            length = 2, code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3, code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4, code = byte & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string body_utf8(std::string body, const std::string& content_type) {
    // Bytes that are not UTF-8 become U+FFFD, so one bad byte in a name costs that character, not the answer.
    if (is_utf8_name(declared_charset(content_type)) && is_valid_utf8(body)) return body;
    return body_text(body, content_type).toStdString();
}

}  // namespace net
