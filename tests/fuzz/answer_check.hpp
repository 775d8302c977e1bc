#pragma once

// The path from an answer's bytes to the listing, with what must hold whatever the bytes are:
// either the body is not JSON, or the listing ends in one of its defined ways with columns that agree.
#include "net/body_text.hpp"
#include "search/answer_decoding.hpp"
#include "search/session_cells.hpp"

#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <string>

namespace answer_check {

inline size_t lines(const std::string& column) {
    return size_t(std::count(column.begin(), column.end(), '\n'));
}

// Decodes with `decode`; the name of the exception it threw, or empty.
template <typename Decode>
std::string decoded(Decode decode, const std::string& text, nlohmann::json& answer) {
    try {
        answer = decode(text);
    } catch (const nlohmann::json::parse_error&) {
        return "parse_error";  // not JSON
    } catch (const nlohmann::json::out_of_range&) {
        return "out_of_range";  // a number no double can hold, such as 1e400
    }
    return {};
}

inline std::string failure_text(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Returns an empty string when all is well, or what went wrong.
inline std::string check(const std::string& body) {
    const std::string text = net::body_utf8(body, "application/json");
    nlohmann::json answer, whole;
    const std::string failed = decoded(search::decode_answer, text, answer);
    if (failed != decoded(search::decode_answer_whole, text, whole))
        return "the two decodings fail differently";
    if (!failed.empty()) return {};
    const search::listing listed = search::list_sessions(answer);
    const search::listing listed_whole = search::list_sessions(whole);
    if (listed.columns != listed_whole.columns || listed.end != listed_whole.end ||
        failure_text(listed.failure) != failure_text(listed_whole.failure))
        return "the fast decoding lists differently from the whole one";
    const size_t rows = lines(listed.columns[0]);
    for (const auto& column : listed.columns) {
        if (!column.empty() && column.back() != '\n') return "a column does not end with a line break";
        // What a column's own text document makes of it: one block per line, and the empty one after.
        QTextDocument document;
        QTextCursor(&document).insertText(QString::fromStdString(column));
        if (size_t(document.blockCount()) != lines(column) + 1)
            return "a cell splits into more than one block";
        // A failure in the middle of a session leaves its first cells only: one line more at most.
        if (lines(column) > rows || lines(column) + 1 < rows) return "columns differ by more than one line";
        if (!listed.failure && lines(column) != rows) return "columns differ after a clean listing";
    }
    if (listed.end == search::listing::outcome::listed && !listed.failure &&
        rows != search::sessions_of(answer).size())
        return "not every session was listed";
    size_t start = 0;
    while (start < listed.columns[1].size()) {
        const size_t end = listed.columns[1].find('\n', start);
        if (search::code_points(listed.columns[1].substr(start, end - start)) != 30)
            return "a centre name cell is not 30 characters";
        start = end + 1;
    }
    for (size_t at = 0; at < listed.columns[0].size(); at = listed.columns[0].find('\n', at) + 1) {
        const std::string cell = listed.columns[0].substr(at, listed.columns[0].find('\n', at) - at);
        if (cell != "Available" && cell != "  NA  ") return "a status cell is neither Available nor NA";
    }
    return {};
}

}  // namespace answer_check
