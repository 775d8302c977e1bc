#pragma once

// The watch's side of the history: its rounds as the history records them, the file the settings name,
// and --report.
#include "history/store.hpp"
#include "net/settings.hpp"
#include "watch/matching.hpp"
#include "watch/places.hpp"
#include "watch/status_report.hpp"
#include "watch/watch_options.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace watch {

// When a request sent its first exchange, and how long it took to its last (redirects included).
struct request_timing {
    QDateTime started;  // UTC
    std::int64_t milliseconds = 0;
};

// How the history names a request's kind: "findByPin", "findByDistrict", "calendarByPin" or
// "calendarByDistrict".
const char* request_kind(const watch_request& request);

// One request of a round as the history keeps it: its place, dates, kind, outcome and time, and for an
// answer every session `rows` hold (each on an asked date, matching or not: the history is of the place,
// not of the filters), read from `outcome.answer`. With `stop`, throws net::cancelled_error within a
// thousand sessions of its being set.
history::request_record history_request(const watch_request& request, const fetch_outcome& outcome,
                                        const std::vector<shared_row>& rows, const request_timing& timing,
                                        const std::atomic<bool>* stop = nullptr);

// The `history` setting: JABTRACK_HISTORY when it is set, else `history` in [watch] (empty when neither),
// and where it came from, for a line that names it.
struct history_setting {
    QString value;
    std::string source;
    history::setting_origin origin = history::setting_origin::settings_file;
};
history_setting history_setting_of(const watch_options& options,
                                   const net::lookup_fn& environment = net::environment_lookup);

// Where the setting keeps the history; a refused one says why and where it was set, after "history ".
history::location history_location_of(const history_setting& setting);

// Two answers of a place further apart than this are a gap in its watch: twice the longest a round of
// these requests waits between them (--every, or the requests' pace when that is longer), and at least
// the 20 minutes a round that keeps failing may wait.
std::chrono::minutes watched_gap(const watch_options& options, size_t requests_a_round);

// The history the settings name, opened for the watch: a store that is off for "off" or a refused setting
// (which the program refuses before), or after one line among the watcher's `lines` when the file or
// server can't be used; each line the store says later goes there too.
// A `stop` ends its waits for another program that holds the file. `lines` and `stop` must outlive it.
class watch_history {
  public:
    // `written_whole`: a group's member's check of its leases as each round is written (see
    // history::store_options).
    watch_history(const watch_options& options, size_t requests_a_round, stderr_lines& lines,
                  const net::lookup_fn& environment = net::environment_lookup,
                  const std::atomic<bool>* stop = nullptr,
                  decltype(history::store_options::written_whole) written_whole = {});
    watch_history(const watch_history&) = delete;
    watch_history& operator=(const watch_history&) = delete;

    history::store& store() { return store_; }

  private:
    // Each line written to it becomes one said line.
    class said_lines : public std::streambuf {
      public:
        explicit said_lines(stderr_lines& lines) : lines_(lines) {}

      protected:
        int overflow(int c) override;

      private:
        stderr_lines& lines_;
        std::string line_;
    };
    said_lines said_;
    std::ostream err_{&said_};
    history::store store_ = history::store::off();
};

// --report: the history's report of the options' places on `out`, and with --plot its picture (which
// needs a QGuiApplication). Returns the exit status: 0, or 2 after one line on `err` when the history is
// off, missing or damaged, or the picture can't be written. `now` (UTC) is for tests; invalid: the
// current time.
int report_history(const watch_options& options, std::ostream& out, std::ostream& err,
                   const QDateTime& now = {});

// --history-copy FROM TO: copies one history into the other, saying on `out` in one line what was copied.
// Returns the exit status: 0; 2 after one line on `err` for a refused FROM or TO (a URI with a password
// among them), or a TO that holds rows without --append; 3 after one line when nothing was copied, for a
// fault of either history or a `stop`.
int copy_history(const watch_options& options, std::ostream& out, std::ostream& err,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace watch
