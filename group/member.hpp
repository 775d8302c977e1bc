#pragma once

// One machine's part in a group watch: its row among the group's members, its leases on the group's places
// and the marks of what it told, all in the database of the history on a PostgreSQL server, by the
// server's clock. Plain values in and out: it knows neither the watch nor the service.
#include "history/location.hpp"
#include "history/server_link.hpp"
#include "history/store.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace group {

// What one member runs.
struct member_settings {
    std::string group, member;
    // The watch, part by part ("profiles", "places", each filter as "filter --age", "--every"): each part's
    // text is the same in every member that runs the same watch. Neither the member, its budget nor the
    // history's URI are parts.
    std::vector<std::pair<std::string, std::string>> watch;
    std::chrono::seconds every{60};
    // The places this member can ask in a round at --every: what its budget allows, at least 1.
    std::size_t can_ask = 1;
};

// A group's or a member's name in a line: quoted, printable and at most 80 columns, whoever wrote it.
std::string quoted(const std::string& name);

// The member's digest of a watch: "profiles=HEX;places=HEX;..." of its parts, in order.
std::string digest_of(const std::vector<std::pair<std::string, std::string>>& watch);

// What a claim gives: the places to ask this round, and those of them that this member did not ask the
// round before (another member, or none, watched them meanwhile).
struct claimed {
    std::vector<history::place> ask;
    std::vector<history::place> taken;
    // Without the database: `taken` are started with no word of what the group saw of them.
    bool alone = false;
};

// A told mark this member wrote of a place: its told_through before (none: not yet told) and as written.
struct told_change {
    history::place where;
    std::optional<std::int64_t> before;
    std::int64_t now = 0;
};

// A member refused at its start: its watch differs from that of the members alive. One line, naming what
// differs.
struct refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A member of a group. While the database answers, it asks only the places it holds a lease on; when it
// doesn't, the member asks those it held until their leases would have ended, then every place alone, and
// takes its share again once the database answers. Used from one thread; `say` is told each line (without
// the program's name), and with `stop` set a statement under way is cancelled.
class member {
  public:
    // Joins the group on `server` with the watch's `places`: the group's tables made on first use, its
    // watch checked against the members alive, or set anew when none is. Throws refused, and
    // history::server_fault when the database can't be had.
    member(const history::server_address& server, const std::string& shown, member_settings settings,
           std::vector<history::place> places, const std::atomic<bool>* stop,
           std::function<void(const std::string&)> say);
    ~member();
    member(const member&) = delete;
    member& operator=(const member&) = delete;

    const member_settings& settings() const;
    // From its next claim on, this member asks at most `places` a round: what its budget allows now, as the
    // machine's ledger tells.
    void set_can_ask(std::size_t places);

    // How many members are alive, this one with them, as last read.
    std::size_t members_alive() const { return alive_; }
    // The places the members alive can ask together a round, as their rows said at its start.
    std::size_t can_ask_together() const { return can_ask_together_; }

    // This round's places, of `planned` (the watch's places): those this member holds a lease on now,
    // claimed again and renewed for twice --every (or `last_round` when longer), and what it can take of
    // the places whose lease ran out, within its share; the rest released.
    claimed claim(const std::vector<history::place>& planned, std::chrono::steady_clock::duration last_round);

    // Of `asked`, whether this member still holds each one's lease, by the server's clock. When the database
    // can't be had: each it held until its lease would have ended, and then every one.
    std::vector<bool> still_held(const std::vector<history::place>& asked);

    // The history's mark of what it holds now, for told(): its latest request, in the order the server wrote
    // them. None when the database can't be had.
    std::optional<std::int64_t> told_mark();
    // After the changes of `places` were told: the openings the history held of them at `mark` (or now)
    // are marked told, while this member holds them. Returns the marks it changed.
    std::vector<told_change> told(const std::vector<history::place>& places, std::int64_t mark);
    std::vector<told_change> told(const std::vector<history::place>& places);
    // At a stop that cut the commands of what was told: as this member leaves, before its leases go, each
    // of `back` is set back to its `before`, where this process still holds the place and its mark is still
    // `now`. So the next holder tells those openings.
    void untell(std::vector<told_change> back);

    // What the group last saw of `where` on `dates`, from the history: the sessions its last answers listed,
    // but those whose opening is still untold (told then by this member, as new). None when the group's
    // watch has not seen the place since it was set, or the database can't be had.
    std::optional<std::vector<history::listed_session>> last_seen(const history::place& where,
                                                                  const std::vector<std::string>& dates);

    // For the history's store (store_options::written_whole): a request's answer is written when its place
    // is this member's by the server's clock, inside the round's transaction.
    std::vector<bool> written_whole(const history::store_options::statement_fn& query,
                                    const std::vector<const history::request_record*>& requests) const;

    // Releases every lease and leaves the group, the marks given to untell() set back first, within
    // `within` however the server answers; nothing while the database is lost, where its leases end by
    // themselves.
    void leave(std::chrono::milliseconds within);

  private:
    struct impl;
    std::unique_ptr<impl> d_;
    std::size_t alive_ = 1;
    std::size_t can_ask_together_ = 0;
};

// --status: the group's members, when each started and last began a round, whether it is alive, and the
// places each holds; the places no member holds. Throws history::server_fault.
std::string status_text(const history::server_address& server, const std::string& group);

// The plan line of a member: `group "state-33": 3 members, 38 places, 7 days: 13 requests a round each (at
// least 39 s at the pace), every 60 s, 65 % of this member's budget`; when the members can't ask every place
// within --every, how long a round of the group takes instead of "every 60 s". Only this member's budget is
// known for sure (members on one machine share its budget): the others count by what their rows say.
struct group_plan {
    std::string group;
    std::size_t members = 1, places = 0, days = 0;
    std::size_t requests_a_place = 1;  // a round
    std::size_t can_ask = 1;           // requests a member asks a round at --every, at most
    int every_seconds = 60;
    std::size_t budget = 100;  // requests in 5 minutes
    // Requests a round the members alive can ask together at --every, as their rows say; 0: this member's
    // only.
    std::size_t can_ask_together = 0;
};
std::string plan_text(const group_plan& plan);

}  // namespace group
