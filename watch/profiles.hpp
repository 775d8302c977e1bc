#pragma once

#include "net/settings.hpp"
#include "watch/places.hpp"
#include "watch/watch_options.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace watch {

class command_runner;

// The watch the settings file holds: its [watch] section, and each [watch.NAME] section, a profile's.
struct watch_file {
    std::string path;
    net::settings_section watch;
    std::vector<std::pair<std::string, net::settings_section>> profiles;  // by name, sorted
};

// Whether text may name a profile: letters, digits, '-' and '_', at most 40 of them.
bool is_profile_name(const std::string& name);

// Reads the watch of the file at `path` (empty: the settings file). Throws watch_setting_error, in one line,
// for a section named [watch.NAME] but for the case of "watch", a profile's name that is not one, and two
// profiles whose names differ only in case.
watch_file read_watch_file(const std::string& path = {});

// One watch of the household's: its name (empty for [watch]'s and the command line's) and its options. Its
// places, dates, filters, commands and notify are its own; the options of the whole watch (every, by_day,
// json, once) are alike in every profile.
struct profile {
    std::string name;
    watch_options options;
};

// What the command line asks for, over the file's watch.
struct watch_profiles {
    watch_options shared;           // the whole watch's options; help, version and --list-districts
    std::vector<profile> profiles;  // those that run; none for help, version and --list-districts
};

// With places or filters on the command line, the command line (over [watch]) is the one profile; else each
// profile of the file runs: [watch] when it holds a place, and every [watch.NAME], or with --profile only
// those named. The other options of the command line apply to every profile, each replacing its key.
// Throws usage_error for the command line, watch_setting_error in one line for the file and for a
// --profile that names none ("no profile \"dad\"; the profiles are: kids, mum").
watch_profiles parse_profiles(const std::vector<std::string>& args, const watch_file& file);

// A profile as the rounds serve it: its places found, and the runner of its own commands (none: no --exec).
struct watched_profile {
    std::string name;
    watch_options options;
    std::vector<place> places;
    command_runner* commands = nullptr;
};

// One place of a round and the dates any profile wants there, each once, in the order first wanted.
struct place_dates {
    place where;
    std::vector<std::string> dates;
};

// Each place of the profiles once, in the order the profiles name them, with the union of the dates of
// the profiles that watch it; `dates[i]` are profile i's dates this round.
std::vector<place_dates> union_of_dates(const std::vector<watched_profile>& profiles,
                                        const std::vector<std::vector<std::string>>& dates);

// The requests of a round that asks each place once for all the dates it is wanted on.
std::vector<watch_request> shared_requests(const std::vector<place_dates>& places, bool by_day);

// What the watch costs, said once at start: "3 places, 7 days, 2 profiles: 3 requests a round, 6 s at the
// pace, every 60 s, 15 % of the service's 100 requests in 5 minutes", and when other Jabtrack programs
// share that budget, sharing_text() of them. `calendar_requests` is what the round would cost by the week's
// calendar, told beside a --by-day round's cost.
struct watch_plan {
    size_t places = 0, days = 0, profiles = 0, requests = 0, calendar_requests = 0;
    size_t other_programs = 0;  // at the machine's request ledger now
};
std::string plan_text(const watch_plan& plan, const watch_options& shared);

// ", shared with 2 other programs now", or nothing when there is none.
std::string sharing_text(size_t other_programs);

}  // namespace watch
