#pragma once

#include "net/https_get.hpp"
#include "net/user_message.hpp"
#include "search/session_cells.hpp"

#include <QLineEdit>
#include <QPlainTextEdit>

#include <array>

namespace search {

inline constexpr const char* no_sessions_text = "Vaccine not yet arrived for the given date";
inline constexpr const char* missing_member_text = "No Available center(s) for the given Pincode and date";
inline constexpr const char* too_large_text =
    "The sessions service sent a larger answer than Jabtrack accepts (64 MiB). Please try again later.";

// What the search reads and writes: the two fields, the seven columns in the window's order, the service
// and the way messages reach the user.
struct search_widgets {
    QLineEdit* pincode_textbox = nullptr;
    QLineEdit* date_textbox = nullptr;
    std::array<QPlainTextEdit*, 7> result_boxes{};
    net::service_endpoint sessions_service;
    net::show_message_fn show_message;
};

// Empties the seven columns, first to last.
void clear_result_box(const search_widgets& widgets);

// Appends each column's text to its result box, outside the undo history, freeing each text as soon as its
// box holds it (move the columns in to spare a copy).
void append_to_result_boxes(const search_widgets& widgets, column_texts columns);

// The search button: clears the columns, asks the service, and lists every session or says why not.
// Failures other than a missing member or a timeout are passed on to the caller.
void search_vaccine_avl(const search_widgets& widgets);

}  // namespace search
