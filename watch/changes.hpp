#pragma once

#include "watch/matching.hpp"

#include <string>
#include <vector>

namespace watch {

// What one request of a round brought: its rows, or nothing known when it failed.
struct request_rows {
    std::string request;  // the request's name, the same from round to round
    bool answered = false;
    std::vector<session_row> rows;
};

// A line's worth of change: a session listed in the first round, newly matching, or no longer matching
// (shown as it is now, or as it was last seen when it is gone).
struct change {
    enum class kind { listed, opened, closed } what;
    session_row row;
};

// How a JSON line and a command's JABTRACK_CHANGE name a change: "listed", "new" or "gone".
const char* change_name(change::kind what);

// What matched last round, to tell what changed since.
class watch_state {
  public:
    // The changes of a round: first the sessions that newly match, then those that no longer do, each in
    // the order of the requests and of the service's answers. A session is told apart by its id, so a
    // session listed twice (by its pincode and its district) counts once, and a reordered answer changes
    // nothing. A failed request changes nothing of what it listed; a session on a date no longer asked
    // is let go without a line.
    std::vector<change> next_round(const std::vector<request_rows>& round,
                                   const std::vector<std::string>& dates);

    // Whether anything matches now.
    bool any_matching() const;

  private:
    bool first_round_ = true;
    std::vector<request_rows> matching_;  // per request, the rows that matched when last known
};

}  // namespace watch
