#pragma once

#include "watch/matching.hpp"

#include <QDateTime>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace watch {

// What one request of a round brought: its rows, or nothing known when it failed.
struct request_rows {
    place where;
    std::vector<std::string> dates;  // the asked dates it covers
    bool answered = false;
    std::vector<shared_row> rows;
    QDateTime answered_at{};  // when the answer came, in UTC
};

// A line's worth of change: a session listed when its place and date are first heard from, newly matching,
// or no longer matching (shown as it is now, or as it was last seen when it is gone).
struct change {
    enum class kind { listed, opened, closed } what;
    shared_row row;           // the round's, or the state's when it is gone
    QDateTime answered_at{};  // when the answer that told it came, in UTC: the time its line shows
};

// How a JSON line and a command's JABTRACK_CHANGE name a change: "listed", "new" or "gone".
const char* change_name(change::kind what);

// What matched last round, to tell what changed since.
class watch_state {
  public:
    watch_state() = default;
    // What matched points into the state's own days: it moves, but is never copied.
    watch_state(const watch_state&) = delete;
    watch_state& operator=(const watch_state&) = delete;
    watch_state(watch_state&&) = default;
    watch_state& operator=(watch_state&&) = default;

    // The changes of a round: first the sessions that newly match, then those that no longer do, each in
    // the order of the requests and of the service's answers. A session with an id is its id, date and
    // centre, so a session listed twice (by its pincode and its district) counts once, and a reused id
    // hides nothing; sessions without one, and those one answer lists under the same id, date and centre,
    // are told apart by their cells and their count, so a reordered answer changes nothing. A failed request
    // changes nothing of what its place listed on its dates; where an answer and a failed request's last rows
    // disagree, the answer wins. The sessions of a place and date that had not yet been answered, from the
    // first round on, are listed rather than new; a session on a date no longer asked is let go without a
    // line. Each change is timed by the answer that told it: that of its place and date, or for a session
    // gone without one, the round's last answer.
    std::vector<change> next_round(const std::vector<request_rows>& round,
                                   const std::vector<std::string>& dates);

    // For a group's member: what it knows of `where` replaced by `rows`, as if an answer on `dates` had
    // listed them and its lines been told, so that the next answer tells only what changed since. A session
    // with an id that another place holds already counts once.
    void seed(const place& where, const std::vector<std::string>& dates, const std::vector<shared_row>& rows);
    // Forgets `where` without a line, as if it had never been answered: another member asks it now.
    void let_go(const place& where);

    // What the state holds of a place's dates: its matching rows as last answered, which a failed request
    // keeps, and the bytes of their texts.
    struct held {
        size_t rows = 0, text_bytes = 0;
    };
    held held_of(const place& where, const std::vector<std::string>& dates) const;

    // Whether anything matches now.
    bool any_matching() const;
    // How many sessions match now, each once.
    size_t open_count() const { return matching_.size(); }

  private:
    // A place's date as last answered.
    struct place_day {
        place where;
        std::string date;
        std::vector<shared_row> matching;               // shared with the round that listed them
        std::map<std::string, size_t> unmatched_alike;  // the sessions counted here that don't match, by key
    };
    std::vector<place_day> days_;
    std::vector<const shared_row*> matching_;  // what matched last round, each session once; into days_
    std::set<std::string> heard_;              // places that have answered once
    std::set<std::string> awaited_;            // places' dates whose first answer is still to come
};

}  // namespace watch
