#include "net/body_text.hpp"

#include "net/https_get.hpp"

#include <QStringDecoder>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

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

// How many bytes go between looks at the stop: a mebibyte, a millisecond or so of checking.
constexpr size_t look_every = 1024 * 1024;

void look_stop(const std::atomic<bool>* stop) {
    if (stop && stop->load(std::memory_order_relaxed)) throw cancelled_error("the request was stopped");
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

bool is_valid_utf8(std::string_view text, const std::atomic<bool>* stop) {
    size_t i = 0;
    for (size_t look_at = 0; i < text.size();) {
        if (i >= look_at) {
            look_stop(stop);
            look_at = i + look_every;
        }
        // Eight bytes at a time while they are ASCII, as nearly all of an answer is.
        for (const size_t end = std::min(text.size(), look_at); i + 8 <= end;) {
            std::uint64_t eight;
            std::memcpy(&eight, text.data() + i, 8);
            if (eight & 0x8080808080808080u) break;
            i += 8;
        }
        if (i == text.size()) break;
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

std::string body_utf8(std::string body, const std::string& content_type, const std::atomic<bool>* stop) {
    // Bytes that are not UTF-8 become U+FFFD, so one bad byte in a name costs that character, not the answer.
    const std::string charset = declared_charset(content_type);
    const bool utf8 = is_utf8_name(charset);
    if (utf8 && is_valid_utf8(body, stop)) return body;
    // As body_text() decodes it, a mebibyte at a time: a declared charset's decoder carries what a part
    // leaves unfinished into the next, and UTF-8's parts are cut before a byte that begins a character (or
    // is part of none), so that each invalid sequence is replaced as it is when the whole is decoded.
    std::optional<QStringDecoder> declared;
    if (!utf8) declared.emplace(charset.c_str());
    if (declared && !declared->isValid()) declared.reset();
    std::string text;
    text.reserve(body.size());
    QString high_half;  // a part's last character when it is the first half of a pair, for the next part
    for (size_t at = 0; at < body.size();) {
        look_stop(stop);
        size_t end = std::min(body.size(), at + look_every);
        if (declared) {
            QString part =
                high_half + declared->decode(QByteArrayView(body.data() + at, qsizetype(end - at)));
            high_half.clear();
            if (end < body.size() && !part.isEmpty() && part.back().isHighSurrogate()) {
                high_half = part.back();
                part.chop(1);
            }
            text += part.toStdString();
        } else {
            while (end < body.size() && end > at && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80)
                --end;
            if (end == at) end = std::min(body.size(), at + look_every);  // continuation bytes alone
            text += QString::fromUtf8(body.data() + at, qsizetype(end - at)).toStdString();
        }
        at = end;
    }
    return text;
}

}  // namespace net
