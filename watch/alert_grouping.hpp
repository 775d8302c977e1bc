#pragma once

#include "watch/matching.hpp"
#include "watch/watcher.hpp"

#include <optional>
#include <string>
#include <vector>

namespace watch {

// One notification: its summary, its body, and where "Open in Jabtrack" leads.
struct centre_alert {
    std::string summary, body;
    std::optional<window_fields> open;
};

// Centres told one by one in a round; the rest are told in one more notification.
inline constexpr size_t most_centre_alerts = 5;

// Where the whole list is when stdout is not a terminal: the user service's journal.
inline constexpr const char* journal_command = "journalctl --user -u jabtrack-watch";

// The notifications of a round's opened sessions: one per centre (told by its id, or else by its pincode
// and name), in the order of its first session. Its summary is the centre and its dates ("Gole Market
// Dispensary — 19-12 to 25-12, 7 days"); its body the pincode, "Free" or "Paid", and a line for each age
// group and vaccine with the doses of its sessions; it opens the window at the pincode and the first date.
// Past 5 centres, one more says how many others opened, and that the full list is on the terminal or,
// when stdout is not one, in the journal.
std::vector<centre_alert> round_alerts(const std::vector<const session_row*>& opened, bool out_is_terminal);

// A session's age group: "18-44" from its minimum and maximum age, "45+" where the service gives no
// maximum; an age that is no number as the window shows it.
std::string age_group(const session_row& row);

}  // namespace watch
