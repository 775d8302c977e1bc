#pragma once

#include <QString>

#include <string>

namespace net {

// The charset named in a Content-Type value ("text/plain; charset=ISO-8859-1"), lower case, or empty.
std::string declared_charset(const std::string& content_type);

// The body decoded with the charset the answer declares; UTF-8 when it declares none or one we don't know.
QString body_text(const std::string& body, const std::string& content_type);

// The body as UTF-8 bytes: unchanged when it declares UTF-8 or nothing, re-encoded otherwise.
std::string body_utf8(const std::string& body, const std::string& content_type);

}  // namespace net
