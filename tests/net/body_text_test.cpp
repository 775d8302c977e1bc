/*
 * Checks how received bytes become text: body_text decodes to a QString by the charset in the
 * content type, body_utf8 gives UTF-8 bytes, and is_valid_utf8 judges bytes as they are. The
 * long-body test holds the first two against each other, since a body decoded in parts must not
 * show where it was cut. The last test sets a stop flag, which ends the work with cancelled_error.
 */
#include "net/body_text.hpp"
#include "net/https_get.hpp"

#include <gtest/gtest.h>

namespace {

TEST(body_text, is_decoded_with_the_declared_charset_and_utf8_otherwise) {
    struct charset_case {
        std::string content_type, body;
        QString text;
    };
    // An unknown charset name falls back to UTF-8 just as a missing one does. The parameter is
    // found whatever its letter case, with or without quotes round its value.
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
    // A byte that can't be UTF-8 becomes U+FFFD (EF BF BD), and the text after it is kept.
    EXPECT_EQ(net::body_utf8("\xff raw", "application/json"), "\xef\xbf\xbd raw");
}

TEST(body_text, only_well_formed_utf8_is_valid) {
    // The refused sequences each break a different rule: FF never occurs, C0 AF is an overlong
    // slash, ED A0 80 is a surrogate, E0 A4 is cut short, F4 90 80 80 lies past U+10FFFF, and 80
    // has no lead byte. The explicit length of 3 keeps the NUL in the valid one.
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
        // Anywhere in a run of ASCII, which is read eight bytes at a time.
        for (size_t before = 0; before < 17; ++before) {
            SCOPED_TRACE(before);
            EXPECT_EQ(net::is_valid_utf8(std::string(before, 'a') + text + std::string(9, 'b')), valid);
        }
    }
}

TEST(body_text, a_large_body_is_decoded_a_part_at_a_time_as_it_is_whole) {
    // Characters, and sequences that are none, across the end of the first mebibyte, where the first part
    // ends: each must come out as it does when the whole body is decoded at once.
    struct straddle_case {
        std::string content_type, sequence;
    };
    const std::vector<straddle_case> cases{
        {"application/json", "\xe0\xa4\xa6"},
        {"application/json", "\xf0\x9f\x92\x89"},
        {"application/json", "\xe0\xa4"},          // cut short
        {"application/json", "\x80\x80\x80\x80"},  // continuation bytes alone
        {"application/json", "\xff\xfe"},
        {"application/json", "\xf0\x9f\x92\x89\x80"},
        {"application/json; charset=utf-16le", std::string("a\0\x3d\xd8\x89\xdc", 6)},
        {"application/json; charset=shift_jis", "\x82\xa0\x82\xa2"},
        {"application/json; charset=iso-8859-1", "caf\xe9"},
    };
    const size_t part = size_t(1) << 20;
    for (const straddle_case& c : cases) {
        // Each step starts the sequence at or before the boundary, at an even distance so that
        // UTF-16 units stay aligned. For three bytes, back = 1 fills up to part - 2 and the cut
        // falls after the second byte; back = 3 fills up to part - 4 and the cut falls inside the
        // second copy.
        for (size_t back = 0; back <= c.sequence.size() + 1; ++back) {
            SCOPED_TRACE(c.content_type + " " + testing::PrintToString(c.sequence) + " " +
                         std::to_string(back));
            // The body's length is even, for UTF-16.
            std::string body(part - back - (back % 2), 'a');
            body += c.sequence + c.sequence + std::string(64 + (c.sequence.size() % 2), 'b');
            const std::string in_parts = net::body_utf8(body, c.content_type),
                              whole = net::body_text(body, c.content_type).toStdString();
            // Compared inside EXPECT_TRUE so that a failure prints only the text from just before
            // the boundary, not two whole strings of over a mebibyte.
            EXPECT_TRUE(in_parts == whole) << testing::PrintToString(in_parts.substr(part - 16)) << " and "
                                           << testing::PrintToString(whole.substr(part - 16));
        }
    }
}

TEST(body_text, a_set_stop_ends_the_reading_of_a_body) {
    const std::atomic<bool> stopped{true};
    // The second body is wrong from its first byte, yet is_valid_utf8 must throw and not answer
    // false: the stop is looked at before any verdict is given.
    for (const std::string& body : {std::string(3 << 20, 'a'), std::string(3 << 20, '\xff')}) {
        EXPECT_THROW(net::is_valid_utf8(body, &stopped), net::cancelled_error);
        for (const char* content_type : {"application/json", "application/json; charset=iso-8859-1"})
            EXPECT_THROW(net::body_utf8(body, content_type, &stopped), net::cancelled_error);
    }
}

}  // namespace
