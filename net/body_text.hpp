#pragma once

#include <QString>

#include <atomic>
#include <string>
#include <string_view>

namespace net {

// The charset named in a Content-Type value ("text/plain; charset=ISO-8859-1"), lower case, or empty.
std::string declared_charset(const std::string& content_type);

// The body decoded with the charset the answer declares; UTF-8 when it declares none or one we don't know.
QString body_text(const std::string& body, const std::string& content_type);

// The body as UTF-8 bytes: unchanged when it is valid UTF-8 and declares UTF-8 or nothing; otherwise decoded
// with its charset and re-encoded, each invalid sequence becoming U+FFFD.
// Pass the body in by move to spare a copy of it. With `stop`, throws net::cancelled_error once it is set
// (looked at every mebibyte).
std::string body_utf8(std::string body, const std::string& content_type,
                      const std::atomic<bool>* stop = nullptr);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF). With
// `stop`, throws net::cancelled_error once it is set (looked at every mebibyte).
bool is_valid_utf8(std::string_view text, const std::atomic<bool>* stop = nullptr);

}  // namespace net
