#pragma once

#include "search/answer_decoding.hpp"
#include "watch/places.hpp"
#include "watch/watch_options.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace watch {

// A session as the watcher shows it: what the seven cells of the window's row are made of (see row_cells)
// and what a notification and a JSON line say of it.
struct session_row {
    place where;                // the place whose request listed it
    std::string pincode, date;  // the session's own
    std::string centre;         // the whole name, line breaks as spaces
    std::string min_age;        // as a JSON value: a number, or a string otherwise
    std::string min_age_text;   // as a person reads it
    std::string vaccine;
    std::string dose1, dose2, total;     // as JSON values
    std::string dose1_text, dose2_text;  // as a person reads them: a dose sent as text is that text
    std::string session_id;              // empty when the service sent none
    std::string centre_id;               // empty when the service sent none
    std::string max_age;                 // a number as sent, or empty
    std::string fee_type;                // "Free" or "Paid" as sent (a calendar's from its centre), or empty
    // With an id: the sessions of its id, date and centre (one, unless the service reused the id). Without:
    // the sessions alike to it in all but their cells (place, centre, date, vaccine and age). Their cells
    // then tell apart the sessions of one key.
    std::string key;
    bool matching = false;   // passes the filters and has enough doses
    bool available = false;  // has doses at all: its status cell says "Available"
    bool age_45 = false;     // its minimum age is the number 45: its age cell says "45+"
    size_t index = 0;        // its place among the answer's sessions, for what the row leaves out
};

// The seven cells of the window's row of the session (without their line breaks), as its columns show
// them. Made when asked for rather than kept, since a large answer's rows are most of a round's memory.
std::array<std::string, 7> row_cells(const session_row& row);

// A row as a round, its changes and the state of the watch all hold it: once, however many hold it, since
// a large answer's rows are most of a round's memory.
using shared_row = std::shared_ptr<const session_row>;

// The doses a session counts under the options: one dose's capacity or "available_capacity". A dose sent
// as text counts when it is a number written out; otherwise as none.
double counted_doses(const search::session& s, const watch_options& options);

// Whether a session passes the filters and has at least --min doses; `extras` may be null.
bool matches(const search::session& s, const search::session_extras* extras, const watch_options& options);

// The sessions of one answer on the request's dates as rows, in the service's order, each marked whether
// it matches. A session that the window could not list (a member missing or of the wrong kind) is left
// out and counted in `unreadable`, with the first reason. With `stop`, ends within a few thousand sessions
// of its being set, marked `stopped`.
struct matched_sessions {
    std::vector<shared_row> rows;
    size_t unreadable = 0;
    std::string first_reason;
    bool stopped = false;
};
matched_sessions match_answer(const search::sessions_answer& answer, const watch_request& request,
                              const watch_options& options, const std::atomic<bool>* stop = nullptr);

}  // namespace watch
