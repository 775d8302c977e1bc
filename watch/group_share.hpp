#pragma once

// The watch's side of a group (group/): its settings as the group compares them, the round's share of the
// places, and what a member tells of them.
#include "group/member.hpp"
#include "net/request_ledger.hpp"
#include "watch/household.hpp"
#include "watch/profiles.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace watch {

// The watch's places as the group keeps them, each once.
std::vector<history::place> group_places(const std::vector<watched_profile>& profiles);

// How many places a member asks a round at most: what its budget allows at --every (and the pace of one
// request every 3 s), less what the machine's other programs take of them now, at `cost`'s requests a place.
std::size_t places_a_round(const watch_options& options, const watch_plan& cost,
                           const net::request_ledger::others_share& others);

// The group's settings of this watch: its parts as every member must run them alike (the profiles, their
// places, their filters and --every; not the member, its budget or the history), and what it can ask.
group::member_settings group_settings(const std::vector<watched_profile>& profiles, const watch_plan& cost,
                                      const net::request_ledger::others_share& others);

// The round's share of a group's member, before it asks: of `plan`, only the requests of the places it
// asks this round. A place it takes from another member (or from none) it knows as the group last saw it,
// so its first answer tells only what changed since; the places it no longer asks are let go.
void share_round(round_plan& plan, household& home, group::member& member,
                 std::chrono::steady_clock::duration last_round);

// Before a round's changes are told: those of the places whose lease another member took meanwhile are
// dropped, and those places let go. Returns the places whose changes are told.
std::vector<history::place> keep_held(std::vector<std::vector<change>>& changes,
                                      const std::vector<watch_request>& asked, household& home,
                                      group::member& member);

// The told marks a member owes the group, kept until what it told has gone out: a place is marked told
// through a round once every command of its changes in that round, and in its rounds before, has started.
// One whose command was dropped (a full queue, a stop) stays untold while this member holds it, so that its
// next holder tells it; so does one whose command a stop ended while it ran: its mark is set back.
class told_marks {
  public:
    // After a round's changes of `told` (the places it still holds) were told, with what `handed` says of
    // their commands; `mark` is the history's from before they were told (none: nothing is marked).
    void add(const std::vector<history::place>& told, std::optional<std::int64_t> mark,
             const std::vector<handed_commands>& handed);
    // Marks told what has gone out, waiting up to `within` for the commands to start, or until `stop`. At a
    // stop, nothing more is marked.
    void mark_started(group::member& member, std::chrono::milliseconds within, const std::atomic<bool>& stop);
    // Once the commands were stopped: the marks to set back, of each place a command of which the stop cut
    // after it was marked, to what it was before this member marked that command's round.
    std::vector<group::told_change> cut() const;

  private:
    struct owed {
        history::place where;
        std::int64_t mark = 0;
        std::vector<queued_span> spans;
    };
    // Marked told while its commands run: the place's mark before, and the latest this member wrote.
    struct marked {
        history::place where;
        std::optional<std::int64_t> before;
        std::int64_t wrote = 0;
        std::vector<queued_span> spans;  // those not ended yet
    };
    std::deque<owed> owed_;                // in the order told
    std::vector<marked> marked_;           // in the order marked; each has a command still running
    std::vector<history::place> dropped_;  // held since a command of theirs was dropped
};

// The plan line of a group's member, said once at start.
std::string group_plan_text(const watch_plan& cost, const watch_options& options,
                            const group::member& member);

// What the group last saw of a place, as an answer that lists it.
search::sessions_answer answer_of(const std::vector<history::listed_session>& seen);

}  // namespace watch
