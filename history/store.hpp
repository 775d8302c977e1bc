#pragma once

#include "history/location.hpp"

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace history {

enum class place_kind : std::uint8_t { pincode, district };

// How the history and the report name a kind of place: "pincode" or "district".
const char* kind_name(place_kind kind);

// A watched place: a pincode, or a district by its number, both as text.
struct place {
    place_kind kind = place_kind::pincode;
    std::string id;
    bool operator==(const place&) const = default;
};

// A session as one answer listed it. Doses that are not finite numbers count as none. A session is its
// session_id (without one, the caller's key), its date and its centre (its centre_id, without one its
// pincode and name) together: the service has reused an id on other dates and at other centres.
struct listed_session {
    std::string session_id;  // as the service sent it; empty when it sent none
    std::string key;         // the caller's stable key for a session without a session_id (unused otherwise)
    std::string centre_id, centre, pincode, district, date, vaccine, fee_type;
    std::optional<double> min_age, max_age;
    double dose1 = 0, dose2 = 0, total = 0;
};

// One request of a round, and what came of it.
struct request_record {
    QDateTime started;               // when it was sent, in UTC
    place where;                     // the place it asked about
    std::vector<std::string> dates;  // the dates it asked (DD-MM-YYYY), and so the dates its answer covers
    std::string request;             // its kind: "findByPin", "calendarByDistrict", ...
    bool answered = false;
    std::string failure;  // why it got no answer, when it did not
    std::int64_t milliseconds = 0;
    // What an answered request listed on its dates. A session on another date is left out, and a session
    // listed twice in one answer counts once, as first listed.
    std::vector<listed_session> sessions;
};

struct round_record {
    std::vector<request_record> requests;
};

struct store_options {
    // Rows older than this many days before the newest request made a day or more before now are removed
    // at open; 0 or less keeps everything.
    int keep_days = 180;
    // How long a round waits for another writer, and on a server the longest its write takes: past it, what
    // runs is ended here, whatever the server does, and the round is kept for the next (see record_round).
    std::chrono::milliseconds busy_timeout{5000};
    // On a server: open returns at once, and the server is connected to beside the caller; the first round's
    // write takes the connection, waiting for it within busy_timeout. Otherwise open waits for the connect.
    bool connect_beside = false;
    // A round that another writer holds up past the busy timeout waits in memory and is written with the
    // next round, before it. The rounds waiting hold at most this many requests and sessions together
    // (twice the sessions of the watcher's largest round, about 90 MiB); past it the oldest are dropped.
    std::size_t most_held = 200000;
    // While it waits for another writer, a stop (true) ends the wait within about 100 ms: the round, and
    // those waiting, are then not recorded, and nothing is said. Null: none. Must outlive the store.
    const std::atomic<bool>* stop = nullptr;
    // Answers of a place and date at most this far apart join into one watched span: a change seen in an
    // answer is timed (it happened since the answer before) only within it. Longer than the watcher's
    // longest wait between rounds (15 minutes).
    std::chrono::minutes watched_gap{20};
    // The current time (UTC): the moment a round is written, and at open, unless `now` is valid, the time
    // old rows are removed by. Null: the system clock.
    std::function<QDateTime()> clock;
    QDateTime now;                                 // for the removal of old rows; invalid: the clock's time
    std::string line_prefix = "jabtrack-watch: ";  // starts every line the store writes
    // One round, then the end (--once): a server that can't be reached is told without the promise that
    // rounds wait for it.
    bool one_round = false;
    // A server that can't be reached, and its answering again, are said by the store's owner, of the same
    // server (a group's member): the store says neither.
    bool server_loss_said_elsewhere = false;
    // For tests: called inside each round's transaction, after its writes and before its commit.
    std::function<void()> before_commit;
    // For a group's member, on a server: called inside each round's transaction before its requests are
    // written, with them (those of the rounds held first) and a way to run a bound statement there; says
    // for each whether its answer is written. One that is not is written as a request whose answer another
    // member of the group tells: its sessions are left to that member.
    using statement_fn = std::function<std::vector<std::vector<QVariant>>(
        const QString& sql, const std::vector<QVariant>& values)>;
    std::function<std::vector<bool>(const statement_fn& query,
                                    const std::vector<const request_record*>& requests)>
        written_whole;
};

// What a request written as another member's answer says in place of its failure.
inline constexpr const char* answered_by_another_member = "another member of the group holds the place";

// The history of what the watcher asked and saw, in one SQLite file. Only changes are stored: a session
// when first seen by a place, and each change of its doses there (gone from a successful answer of its
// place and date included). A store that meets a damaged, locked or unwritable file writes one line and
// turns itself off; a full disk fails only that round, with one line. Needs a QCoreApplication (Qt SQL
// loads its driver as a plug-in), and is used from the thread that opened it.
class store {
  public:
    // Opens or creates the history at `path` (missing folders 0700, the file 0600), moving its schema
    // forward and removing old rows. On a fault, writes one line to `err` and returns a store that is off.
    // `err` must outlive the store.
    static store open(const QString& path, std::ostream& err, const store_options& options = {});
    // The same for a file or a server. A server that can't be reached is said in one line, and the store
    // stays on: rounds wait in memory (within options.most_held) and each round asks the server again,
    // until it answers and they are written, in order. A connection the server closed is made again once,
    // quietly, before the server is called unreachable. Off for an off or refused location.
    static store open(const location& where, std::ostream& err, const store_options& options = {});

    // A store that records nothing, for the `off` setting.
    static store off();

    store(store&&) noexcept;
    store& operator=(store&&) noexcept;
    ~store();

    // Whether rounds are recorded.
    bool is_on() const;

    // Records one round in one transaction, after the rounds another writer held up (each at its own
    // times); false when it was not recorded now: the store is off, this round failed and said so in one
    // line, or another writer holds it up (it is then written with the next round, within the bound). On a
    // server it takes at most options.busy_timeout (and a little), however the server answers or doesn't:
    // a server silent past it is unreachable, and the round waits in memory for the next.
    bool record_round(const round_record& round);
    // The same, taking the round without a copy when it is held up.
    bool record_round(round_record&& round);

    // At the end of a watch: one line for the rounds that were held and so never written (given up at a
    // stop included), if any; nothing when every round was written or told lost already.
    void end_watch();

  private:
    struct impl;
    explicit store(std::unique_ptr<impl> d);
    std::unique_ptr<impl> d_;
};

}  // namespace history
