#pragma once

#include "net/settings.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace watch {

// The command line can't be used: a bad option, a bad value or a pincode that is not six digits.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The [watch] section of the settings file can't be used, or no place is named there nor on the command
// line: told in one line.
struct watch_setting_error : usage_error {
    using usage_error::usage_error;
};

struct watch_options {
    std::vector<std::string> pincodes;      // six digits each, in the order given, each once
    std::vector<std::string> districts;     // "STATE/DISTRICT" as given, each once
    std::vector<std::string> district_ids;  // digits, each once
    bool here = false;                      // also the pincode the location service gives
    bool list_districts = false;            // print the states, or `list_state`'s districts, and exit
    std::string list_state;
    std::vector<std::string> dates;     // DD-MM-YYYY as given, each once; empty means by `days`
    int days = 1;                       // today and the next days-1, by the IST calendar
    std::optional<double> age;          // sessions whose age limits hold this age
    std::vector<std::string> vaccines;  // any of these, ignoring case; empty means any
    int dose = 0;                       // 1 or 2: count only that dose's capacity; 0: "available_capacity"
    double min = 1;                     // doses a session needs to match
    std::string fee;                    // "Free" or "Paid": only sessions of that fee type; empty: any
    int every_seconds = 60;
    bool by_day = false;                // each day asked alone, not in the week's calendar
    std::vector<std::string> commands;  // --exec: run for each session listed first or newly matching
    bool json = false;
    bool once = false;
    bool notify = true;
    bool quiet = false;  // no status line on a terminal, and no hourly line off one
    bool help = false;
    bool version = false;
    // The history: `history` in the [watch] section names its file, or "off" (empty: not given there);
    // `history_days` the days of rows it keeps (0: all).
    std::string history;
    int history_days = 180;
    // --report: what the history says of these places (none: every place in it), over the last
    // `since_days` days, as text or with --json; --plot also draws it into a PNG or SVG file.
    bool report = false;
    int since_days = 28;
    std::string plot;
    // --history-copy FROM TO: copies the history FROM into TO, each a value of the history setting; with
    // --append into a TO that holds rows already.
    bool history_copy = false;
    std::string copy_from, copy_to;
    bool append = false;
    // A group watch: the group's name (empty: none), this machine's name in it (empty: the host's name and
    // the process id), and --status, which tells of the group and exits. `budget`: the requests in 5 minutes
    // that the machine allows itself, for a service that has lowered its limit.
    std::string group, member;
    bool status = false;
    int budget = 100;
    // What the command line gave: places or filters (it is then the watch's one profile), and --profile.
    bool command_line_watch = false;
    std::vector<std::string> profile_names;
};

// The options that choose sessions, by name without "--": with any of them (or a place) on the command line,
// the command line is the one profile the watch runs.
inline constexpr const char* filter_options[] = {"age", "vaccine", "dose", "min", "fee"};

// Which section of the settings file a watch is read from.
struct watch_section {
    std::string name = "watch";  // or "watch.NAME", a profile's
    bool profile = false;        // a profile's: the keys shared by every profile (every, by_day) are refused
    bool needs_place = true;     // false: a watch with no place is no error (its shared keys are read)
};

// Reads the arguments after the program's name, GNU style ("--every 30" or "--every=30", "--" ends the
// options), over the watch in `file`, the section `section` names: places on the command line replace the
// file's places, and each option given replaces its key (--date and --days both keys of the dates). Throws
// usage_error for the command line, watch_setting_error naming the file, the section and the key for the
// file.
watch_options parse_options(const std::vector<std::string>& args, const net::settings_section& file = {},
                            const watch_section& section = {});

inline constexpr const char* usage_line =
    "usage: jabtrack-watch [OPTIONS] [PINCODE...]\n"
    "       jabtrack-watch [OPTIONS] [--profile NAME...]\n"
    "       jabtrack-watch --list-districts [STATE]\n"
    "       jabtrack-watch --report [PINCODE...] [--district-id N] [--since DAYS] [--json] [--plot FILE]\n"
    "       jabtrack-watch --history-copy FROM TO [--append]";

// Whether text is a pincode: six digits.
bool is_pincode(std::string_view text);

// A state's or district's number as the service writes it ("0140" is 140), or nothing when `text` is not
// one to nine digits; it goes into requests, a path among them.
std::optional<std::string> place_number(std::string_view text);

// What --help prints.
std::string help_text();

}  // namespace watch
