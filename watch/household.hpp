#pragma once

#include "watch/changes.hpp"
#include "watch/profiles.hpp"
#include "watch/watch_notes.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace watch {

class status_report;
struct watch_world;

// Each profile's dates at `utc_now`.
std::vector<std::vector<std::string>> dates_of(const std::vector<watched_profile>& profiles,
                                               const QDateTime& utc_now, const QTimeZone& IST);

// What a round asks: each profile's dates, the requests that share its places, and what the watch holds now
// of each request's place and dates, which a failed request keeps.
struct round_plan {
    std::vector<std::vector<std::string>> dates;  // profile i's are dates[i]
    std::vector<watch_request> requests;
    std::vector<watch_state::held> held;  // held[r] is requests[r]'s, over every profile
};

// What one profile makes of a round: its dates, and its rows of the requests for its places.
struct profile_round {
    std::vector<std::string> dates;
    std::vector<request_rows> rows;
};

class command_runner;

// Commands one runner queued: those between its queue marks `from` and `to` (command_runner::queued_mark).
struct queued_span {
    const command_runner* runner = nullptr;
    std::uint64_t from = 0, to = 0;
};

// What a round's changes of one place handed to the commands: the spans of each runner's queue they took,
// and whether one was left out (a full queue, a stop), or its lines were cut by a stop.
struct handed_commands {
    place where;
    std::vector<queued_span> spans;
    bool dropped = false;
};

// How a watch of several profiles names one in its lines, commands and notifications; with one, nothing.
struct profile_label {
    std::string name;
    size_t width = 0;  // of the text lines' profile column; 0: no column
};

// The profiles of one watch and what each keeps from round to round: what matched, the notes it told, how
// many matches it saw, and how its lines name it. Each round's steps go through every profile in turn.
class household {
  public:
    // `profiles` outlives the household; the whole watch's options are alike in each.
    explicit household(const std::vector<watched_profile>& profiles);

    // Of the text lines' profile column: 0, no column, for a watch of one profile.
    size_t label_width() const { return members_.front().label.width; }

    // Before a round at `utc_now`: each profile's watched dates that have passed, told once.
    void note_past_dates(const QDateTime& utc_now, const QTimeZone& IST, status_report& report);

    // What a round at `utc_now` asks.
    round_plan plan_round(const QDateTime& utc_now, const QTimeZone& IST) const;

    // For a group's member taking `where` from another: each profile that watches it knows it, on the
    // round's `dates` (profile i's are dates[i]), as `answer` lists it (what the group last saw), and tells
    // only what changes since.
    void seed(const place& where, const search::sessions_answer& answer,
              const std::vector<std::vector<std::string>>& dates);
    // Forgets `where` in every profile, without a line: another member asks it now.
    void let_go(const place& where);
    // For a group's member that watches alone without the database, starting `where` with no word of what
    // the group saw: the next answer of it is taken as known, without a line, since its holder told what
    // it lists. Only what changes after is told.
    void hear_quietly(const place& where);

    // Each profile's changes since its last round; changes[i] are profile i's.
    std::vector<std::vector<change>> next_round(const std::vector<profile_round>& round);

    // Each profile's changes as its lines on stdout, each timed by the answer that told it, its commands and
    // its notifications, and one bell on a terminal when something opened for anyone. With `handed`, what
    // each place's changes handed to the commands.
    void tell(const std::vector<std::vector<change>>& changes, watch_world& world,
              std::vector<handed_commands>* handed = nullptr);

    // After a round: the --vaccine values that no answer of a profile's holds, told once.
    void note_unheld_vaccines(const std::vector<profile_round>& round, status_report& report);

    // How many sessions match now, over every profile.
    size_t open_count() const;
    // Whether anything matches now for anyone.
    bool any_matching() const;
    // Returns once every profile's commands have ended, or soon after `stop` is set.
    void wait_for_commands(const std::atomic<bool>& stop) const;
    // Starts no more commands: those queued are dropped, and those running are being ended. Returns at once.
    void stop_commands() const;
    // "5 matches (kids 2, mum 3)": the matches seen over the watch, each profile's named when there are
    // several.
    std::string matches_text() const;

  private:
    struct member {
        watch_state state;
        watch_notes notes;
        size_t matches_seen = 0;
        profile_label label;
    };
    // Each profile's note of the moment; one that every profile says alike is said once, for the watch.
    void say_notes(const std::vector<std::optional<std::string>>& lines, status_report& report) const;

    const std::vector<watched_profile>& profiles_;
    std::vector<member> members_;
    std::vector<place> quiet_;  // places whose next answer tells nothing
};

}  // namespace watch
