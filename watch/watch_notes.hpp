#pragma once

#include "watch/changes.hpp"
#include "watch/watch_options.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace watch {

// Lines that say once what the watch can't find as asked: a date that has passed, a vaccine that no
// answer holds. Each is a line for stderr, without the program's name.
class watch_notes {
  public:
    explicit watch_notes(const watch_options& options) : options_(options) {}

    // Before a round at `utc_now`: the watched dates before today in IST that were not told yet.
    std::optional<std::string> past_dates(const QDateTime& utc_now, const QTimeZone& IST);

    // After a round: at the first round whose answers hold sessions, the --vaccine values that none of
    // them is of, with the vaccines they are of.
    std::optional<std::string> unheld_vaccines(const std::vector<request_rows>& round);

  private:
    const watch_options& options_;
    std::set<std::string> told_dates_;
    bool vaccines_checked_ = false;
};

}  // namespace watch
