/*
 * Turns the settings file and the command line into the profiles to watch, and works out the
 * requests they share and what those cost. read_watch_file() checks the section names and reads
 * the sections; parse_profiles() takes its result and sets each chosen section under the same
 * arguments. union_of_dates() then merges the profiles' places, so that one asked for by several
 * is listed once, and shared_requests() plans requests from that list. plan_text() puts the
 * resulting counts into a sentence. Nothing is kept between calls: each step works on what it is
 * passed.
 */
#include "watch/profiles.hpp"

#include <QLocale>
#include <QString>

#include <algorithm>
#include <cmath>

namespace watch {
namespace {

// Counted in bytes. The error text in read_watch_file() spells the 40 out, so the two must change
// together.
constexpr size_t longest_profile_name = 40;
// The name the watch of [watch] goes by beside other profiles, and so a name no [watch.NAME] may take.
constexpr const char* watch_profile_name = "watch";
// The service's budget for one address, as its users report it.
constexpr int budget_requests = 100;
constexpr int budget_seconds = 5 * 60;

bool same_ignoring_case(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

bool has_place(const watch_options& options) {
    return !options.pincodes.empty() || !options.districts.empty() || !options.district_ids.empty() ||
           options.here;
}

// Keeps the order of first appearance, which sorting the list to drop duplicates would lose.
void add_once(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// The ranges are spelled out, so the locale has no say in what a letter is. "watch" passes here;
// read_watch_file() refuses it itself.
bool is_profile_name(const std::string& name) {
    return !name.empty() && name.size() <= longest_profile_name &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// Sections after the first are read from the path that the first read reports, not from the
// argument, and error messages name that path too.
watch_file read_watch_file(const std::string& path) {
    watch_file file;
    file.watch = net::read_settings_section("watch", path);
    file.path = file.watch.path;
    const std::string prefix = std::string(watch_profile_name) + ".";
    for (const std::string& section : net::settings_section_names(file.path)) {
        // Matched without regard to case so that [Watch.home] is refused below rather than
        // silently skipped. [watch] itself, 5 characters against the prefix's 6, is passed over
        // here.
        if (section.size() < prefix.size() || !same_ignoring_case(section.substr(0, prefix.size()), prefix))
            continue;
        const std::string not_read = "[" + section + "] in " + file.path + " is not read: ";
        if (section.substr(0, prefix.size()) != prefix)
            throw watch_setting_error(not_read +
                                      "a profile's section is [watch.NAME], \"watch\" in lower case");
        const std::string name = section.substr(prefix.size());
        if (!is_profile_name(name) || name == watch_profile_name)
            throw watch_setting_error(not_read +
                                      "a profile's name is of letters, digits, - and _, at most 40 of them, "
                                      "and not \"watch\"");
        // Only the sections already taken are compared, so the message names the earlier one
        // first: [watch.Home], then [watch.home].
        for (const auto& [earlier, keys] : file.profiles)
            if (same_ignoring_case(earlier, name))
                throw watch_setting_error("[watch." + earlier + "] and [" + section + "] in " + file.path +
                                          " differ only in case: give the profiles names apart");
        file.profiles.emplace_back(name, net::read_settings_section(section, file.path));
    }
    return file;
}

watch_profiles parse_profiles(const std::vector<std::string>& args, const watch_file& file) {
    watch_profiles found;
    // [watch] under the command line: the whole watch's options, and [watch]'s own profile if it has a place.
    found.shared = parse_options(args, file.watch, {watch_profile_name, false, false});
    const watch_options& shared = found.shared;
    // These need no profile, so the list stays empty and a file without places raises no complaint
    // here.
    if (shared.help || shared.version || shared.list_districts || shared.report || shared.history_copy ||
        shared.status)
        return found;
    if (shared.command_line_watch) {
        if (!shared.profile_names.empty())
            throw usage_error(
                "--profile can't be used with places or filters on the command line, which are the one "
                "profile then");
        found.profiles.push_back({"", parse_options(args, file.watch)});
        return found;
    }

    std::vector<std::string> names;
    if (has_place(shared)) names.push_back(watch_profile_name);
    for (const auto& [name, section] : file.profiles) names.push_back(name);
    // Checked before any profile is built: a misspelled --profile stops the start, where the
    // filter below would just drop it. The match is exact, case included.
    for (const std::string& wanted : shared.profile_names)
        if (std::find(names.begin(), names.end(), wanted) == names.end()) {
            std::string there;
            for (const std::string& name : names) there += (there.empty() ? "" : ", ") + name;
            throw watch_setting_error(
                "no profile \"" + wanted + "\"; " +
                (there.empty() ? "there are none in " + file.path : "the profiles are: " + there));
        }
    const auto runs = [&](const std::string& name) {
        return shared.profile_names.empty() ||
               std::find(shared.profile_names.begin(), shared.profile_names.end(), name) !=
                   shared.profile_names.end();
    };
    // The options parsed first serve again as this profile's own; its name stays empty unless
    // other profiles run beside it.
    if (has_place(shared) && runs(watch_profile_name)) found.profiles.push_back({"", shared});
    for (const auto& [name, section] : file.profiles) {
        if (!runs(name)) continue;
        watch_options options =
            parse_options(args, section, {std::string(watch_profile_name) + "." + name, true, true});
        // How often, by day or not, and quiet hold for the watch as a whole, so a value parsed for
        // this profile gives way to the shared one.
        options.every_seconds = shared.every_seconds;
        options.by_day = shared.by_day;
        options.quiet = shared.quiet;
        found.profiles.push_back({name, std::move(options)});
    }
    // Nothing to watch: said as for a watch of [watch] alone.
    if (found.profiles.empty()) parse_options(args, file.watch);
    // Beside others, [watch]'s profile goes by a name too.
    if (found.profiles.size() > 1)
        for (profile& p : found.profiles)
            if (p.name.empty()) p.name = watch_profile_name;
    return found;
}

// `dates` runs parallel to `profiles`: entry i holds the dates of profile i. If one profile wants
// a place on days 1 and 2 and another on 2 and 3, the place comes out once, with 1, 2 and 3.
std::vector<place_dates> union_of_dates(const std::vector<watched_profile>& profiles,
                                        const std::vector<std::vector<std::string>>& dates) {
    std::vector<place_dates> places;
    for (size_t i = 0; i < profiles.size(); ++i)
        for (const place& where : profiles[i].places) {
            auto found = std::find_if(places.begin(), places.end(),
                                      [&](const place_dates& p) { return p.where == where; });
            // insert() returns the new element's position, so `found` is valid even when the
            // vector had to move its elements.
            if (found == places.end()) found = places.insert(places.end(), {where, {}});
            for (const std::string& date : dates.at(i)) add_once(found->dates, date);
        }
    return places;
}

std::vector<watch_request> shared_requests(const std::vector<place_dates>& places, bool by_day) {
    std::vector<watch_request> requests;
    for (const place_dates& p : places) {
        // One call for each place, as each has its own dates: planning them together would ask for
        // every place on the dates of all.
        std::vector<watch_request> asked = plan_requests({p.where}, p.dates, by_day);
        requests.insert(requests.end(), std::make_move_iterator(asked.begin()),
                        std::make_move_iterator(asked.end()));
    }
    return requests;
}

std::string plan_text(const watch_plan& plan, const watch_options& shared) {
    std::string text = counted(plan.places, "place", "places") + ", " + counted(plan.days, "day", "days") +
                       ", " + counted(plan.profiles, "profile", "profiles") + ": " +
                       counted(plan.requests, "request", "requests") + (shared.once ? "" : " a round");
    if (shared.by_day)
        text += " by day (" + std::to_string(plan.calendar_requests) + " by the week's calendar)";
    // Each request starts 3 s after the last one ended: a round of R requests takes 3 (R - 1) s at least,
    // and the next round's first request waits 3 s more.
    const long least = 3 * (long(plan.requests) - 1);
    if (plan.requests > 1) text += " (at least " + std::to_string(least) + " s at the pace)";
    double share = 0;
    if (shared.once) {
        text += ", once";
        share = 100.0 * double(plan.requests) / budget_requests;
    } else {
        // With 30 requests and --every 60, a round needs 3 * 30 = 90 s, so 90 is the period shown
        // and counted with.
        const long period = std::max<long>(shared.every_seconds, 3 * long(plan.requests));
        text += ", every " + std::to_string(period) + " s";
        if (period > shared.every_seconds)
            text += " (the pace allows no sooner than that, for --every " +
                    std::to_string(shared.every_seconds) + " s)";
        // Requests a round, scaled to the budget's 300 s: 10 requests every 60 s make 50 in that
        // time, 50 %. As the period is at least 3 s a request, this can't pass 100 %.
        share = 100.0 * double(plan.requests) * budget_seconds / double(period) / budget_requests;
    }
    // One request an hour is a share of about 0.08 %, which rounds to 0; "under 1" keeps it from
    // reading as no load at all.
    const long percent = std::lround(share);
    text += ", " + (percent == 0 && share > 0 ? std::string("under 1") : std::to_string(percent)) +
            " % of the service's " + std::to_string(budget_requests) + " requests in " +
            std::to_string(budget_seconds / 60) + " minutes" + sharing_text(plan.other_programs);
    return text;
}

// Brings its own leading comma, so plan_text() can append it as it is, and is empty when no other
// program shares the budget.
std::string sharing_text(size_t other_programs) {
    if (other_programs == 0) return {};
    return ", shared with " + counted(other_programs, "other program", "other programs") + " now";
}

}  // namespace watch
