#include "net/body_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(body_text, is_decoded_with_the_declared_charset_and_utf8_otherwise) {
    struct charset_case {
        std::string content_type, body;
        QString text;
    };
    const std::vector<charset_case> cases{
        {"text/plain", "110001\n", QStringLiteral("110001\n")},
        {"", "\xe0\xa4\xa6", QString::fromUtf8("\xe0\xa4\xa6")},
        {"text/plain; charset=ISO-8859-1", "caf\xe9", QString::fromUtf8("caf\xc3\xa9")},
        {"text/plain;Charset=\"UTF-8\"", "caf\xc3\xa9", QString::fromUtf8("caf\xc3\xa9")},
        {"text/plain; charset=no-such-charset", "110001", QStringLiteral("110001")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(net::body_text(c.body, c.content_type), c.text);
    }
    EXPECT_EQ(net::body_utf8("caf\xe9", "application/json; charset=iso-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(net::body_utf8("caf\xc3\xa9", "application/json"), "caf\xc3\xa9");
    EXPECT_EQ(net::body_utf8("\xff raw", "application/json"), "\xef\xbf\xbd raw");
}

TEST(body_text, only_well_formed_utf8_is_valid) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"plain", true},
        {"\xe0\xa4\xa6", true},
        {"\xf0\x9f\x92\x89", true},
        {std::string("a\0b", 3), true},
        {"\xff", false},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xe0\xa4", false},
        {"\xf4\x90\x80\x80", false},
        {"\x80", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(net::is_valid_utf8(text), valid);
    }
}

}  // namespace
