/*
 * Splits a watch's places among the members of a group and keeps account of what this member has
 * told of them. The options and the plan's cost give the group its settings and the plan line. In
 * a round, share_round narrows the plan to the claimed places, and keep_held later drops the
 * changes of places lost meanwhile. The places it returns go to told_marks::add; mark_started
 * hands their marks to the member as commands start, and cut yields those to set back after a
 * stop. Places given up are let go in the household too, so that it stays in step with the leases.
 */
#include "watch/group_share.hpp"

#include "watch/command_queue.hpp"

#include <QString>

#include <algorithm>
#include <charconv>
#include <map>
#include <thread>

namespace watch {
namespace {

history::place group_place(const place& where) {
    return {where.district ? history::place_kind::district : history::place_kind::pincode, where.id};
}

// The inverse of group_place: a district kind sets the flag, and any other kind reads as a
// pincode.
place watch_place(const history::place& where) {
    return {where.kind == history::place_kind::district, where.id};
}

bool holds(const std::vector<history::place>& places, const place& where) {
    return std::find(places.begin(), places.end(), group_place(where)) != places.end();
}

// The places of a round's requests, each once, in their order.
std::vector<place> places_of(const std::vector<watch_request>& requests) {
    std::vector<place> places;
    for (const watch_request& request : requests)
        if (std::find(places.begin(), places.end(), request.where) == places.end())
            places.push_back(request.where);
    return places;
}

search::member_value text_value(const std::string& text) {
    return {search::value_kind::text, text, 0};
}

// A number as the service's answers are read: an integer with its digits, else its shortest form.
search::member_value number_value(double number) {
    // The shortest form of a double takes at most 24 characters, so 32 hold any value and the
    // error code needs no look. 45.0 gives "45".
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    return {search::value_kind::number, std::string(digits, end), number};
}

// Ends each value with a comma, so {"a", "b"} gives "a,b," and an empty list gives an empty text.
// The order counts: the same values listed otherwise give another text.
std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += value + ',';
    return text;
}

}  // namespace

std::vector<history::place> group_places(const std::vector<watched_profile>& profiles) {
    std::vector<history::place> places;
    for (const watched_profile& p : profiles)
        for (const place& where : p.places)
            if (!holds(places, where)) places.push_back(group_place(where));
    return places;
}

std::size_t places_a_round(const watch_options& options, const watch_plan& cost,
                           const net::request_ledger::others_share& others) {
    // At --every, what the budget allows, less the requests the others made in the last 5 minutes (the
    // service counts them, whether their programs still run or not); and what the pace does, one request
    // every 3 s, shared with the others asking now.
    const std::size_t budget = std::size_t(options.budget);
    // Others that used up the budget leave 0 here instead of an unsigned wrap to a huge number;
    // the floor of 1 below still lets this member ask.
    const std::size_t free = budget > others.requests ? budget - others.requests : 0;
    const std::size_t by_budget = free * std::size_t(options.every_seconds) / 300;
    const std::size_t by_pace = std::size_t(options.every_seconds) / 3 / (1 + others.contending);
    // With a budget of 100, 40 requests by others, one other contending and --every 60, the 60
    // free give 60 * 60 / 300 = 12 and the pace gives 60 / 3 / 2 = 10, so 10 requests.
    const std::size_t requests = std::max<std::size_t>(1, std::min(by_budget, by_pace));
    // Rounded up, so that uneven costs are not underestimated: 5 requests for 2 places count as 3
    // a place, and 10 requests then cover 3 places.
    const std::size_t a_place =
        std::max<std::size_t>(1, (cost.requests + cost.places - 1) / std::max<std::size_t>(1, cost.places));
    return std::max<std::size_t>(1, requests / a_place);
}

// Writes the profiles' names, places and filters out as labelled texts. `profiles` must not be
// empty: the group, the member, --every, --by-day and the budget are taken from the first one.
group::member_settings group_settings(const std::vector<watched_profile>& profiles, const watch_plan& cost,
                                      const net::request_ledger::others_share& others) {
    const watch_options& shared = profiles.front().options;
    std::string names, places;
    // Each filter a part of its own, so that a refusal can name the one that differs.
    std::vector<std::pair<std::string, std::string>> filters{
        {"filter --date", ""}, {"filter --days", ""}, {"filter --age", ""}, {"filter --vaccine", ""},
        {"filter --dose", ""}, {"filter --min", ""},  {"filter --fee", ""}};
    for (const watched_profile& p : profiles) {
        const watch_options& o = p.options;
        names += p.name + ',';
        places += p.name + ':';
        for (const place& where : p.places) places += place_name(where) + ',';
        places += ';';
        // These stand in the order of `filters` above, since the loop below pairs the two by
        // index; a new filter needs an entry in both, at the same position.
        const std::string values[] = {joined(o.dates),
                                      std::to_string(o.days),
                                      o.age ? std::to_string(*o.age) : "-",
                                      joined(o.vaccines),
                                      std::to_string(o.dose),
                                      std::to_string(o.min),
                                      o.fee};
        for (size_t i = 0; i < filters.size(); ++i) filters[i].second += p.name + ": " + values[i] + ';';
    }
    // Added after the loop, which runs to filters.size(): one more entry before it would read past
    // the end of `values`.
    filters.emplace_back("filter --by-day", shared.by_day ? "by day" : "by calendar");
    group::member_settings settings;
    settings.group = shared.group;
    settings.member = shared.member;
    settings.watch = {{"profiles", names}, {"places", places}};
    settings.watch.insert(settings.watch.end(), filters.begin(), filters.end());
    settings.watch.emplace_back("--every", std::to_string(shared.every_seconds));
    settings.every = std::chrono::seconds(shared.every_seconds);
    // Kept apart from the `watch` texts, because it depends on the budget and on the machine's
    // other programs, which may differ between members.
    settings.can_ask = places_a_round(shared, cost, others);
    return settings;
}

// Claims the plan's places, lets go of those not granted, and rebuilds the plan from the rest.
// Places newly taken are then primed in the household from the group's last sight of them, before
// their first answer comes in.
void share_round(round_plan& plan, household& home, group::member& member,
                 std::chrono::steady_clock::duration last_round) {
    // Copied out before the requests are moved from below, as the places are needed after the
    // claim.
    const std::vector<place> planned = places_of(plan.requests);
    std::vector<history::place> asked;
    for (const place& where : planned) asked.push_back(group_place(where));
    const group::claimed claimed = member.claim(asked, last_round);
    for (const place& where : planned)
        if (!holds(claimed.ask, where)) home.let_go(where);
    // Replaces `plan` whole at the end, so whatever the round still needs has to be copied here.
    // `requests` and `held` are parallel: both take the same index, or neither does.
    round_plan mine;
    mine.dates = plan.dates;
    for (size_t r = 0; r < plan.requests.size(); ++r)
        if (holds(claimed.ask, plan.requests[r].where)) {
            mine.requests.push_back(std::move(plan.requests[r]));
            mine.held.push_back(plan.held[r]);
        }
    for (const history::place& taken : claimed.taken) {
        // The dates this member will ask of the place, each once, so that the last sight is looked
        // up for just those.
        std::vector<std::string> dates;
        for (const watch_request& request : mine.requests)
            if (group_place(request.where) == taken)
                for (const std::string& date : request.dates)
                    if (std::find(dates.begin(), dates.end(), date) == dates.end()) dates.push_back(date);
        if (const auto seen = member.last_seen(taken, dates))
            home.seed(watch_place(taken), answer_of(*seen), mine.dates);
        else if (claimed.alone)
            home.hear_quietly(watch_place(taken));  // its holder told what it lists
    }
    plan = std::move(mine);
}

// Asks the member about the leases once for the whole round, then filters the changes of all
// profiles by the answer. The result keeps the order in which the places were asked.
std::vector<history::place> keep_held(std::vector<std::vector<change>>& changes,
                                      const std::vector<watch_request>& asked, household& home,
                                      group::member& member) {
    const std::vector<place> places = places_of(asked);
    std::vector<history::place> as_group;
    for (const place& where : places) as_group.push_back(group_place(where));
    // One flag for each place, read below by the same index as `places` and `as_group`.
    const std::vector<bool> held = member.still_held(as_group);
    std::vector<history::place> told;
    for (size_t i = 0; i < places.size(); ++i) {
        if (held[i]) {
            told.push_back(as_group[i]);
            continue;
        }
        // Its new holder tells it, from what the history holds.
        home.let_go(places[i]);
        for (std::vector<change>& profile_changes : changes)
            std::erase_if(profile_changes, [&](const change& c) { return c.row->where == places[i]; });
    }
    return told;
}

// Queues one owed mark for a place and round, oldest first, which mark_started relies on. An empty
// `told` clears all three lists.
void told_marks::add(const std::vector<history::place>& told, std::optional<std::int64_t> mark,
                     const std::vector<handed_commands>& handed) {
    const auto in = [](const std::vector<history::place>& places, const history::place& where) {
        return std::find(places.begin(), places.end(), where) != places.end();
    };
    // What this member no longer holds is its next holder's to tell, from the history.
    std::erase_if(owed_, [&](const owed& o) { return !in(told, o.where); });
    std::erase_if(marked_, [&](const marked& m) { return !in(told, m.where); });
    std::erase_if(dropped_, [&](const history::place& where) { return !in(told, where); });
    for (const history::place& where : told) {
        const auto of = std::find_if(handed.begin(), handed.end(),
                                     [&](const handed_commands& h) { return group_place(h.where) == where; });
        // Stays set through later rounds, until the place is missing from `told`. Marks of this
        // and later rounds are then not queued, as marking a later round would also cover the
        // dropped change; entries owed from earlier rounds remain.
        if (of != handed.end() && of->dropped && !in(dropped_, where)) dropped_.push_back(where);
        if (!mark || in(dropped_, where)) continue;
        const bool waits = of != handed.end() && !of->spans.empty();
        // A round that started no command waits for what the rounds before it wait for.
        const auto last =
            std::find_if(owed_.rbegin(), owed_.rend(), [&](const owed& o) { return o.where == where; });
        // A quiet round moves the place's latest entry forward instead of adding one: if mark 10
        // waits for a command and the next round brings 12 with none, the entry becomes 12 and
        // still waits for that command.
        if (!waits && last != owed_.rend()) {
            last->mark = *mark;
            continue;
        }
        // With no command and nothing owed before, the spans are empty, which counts as started,
        // so the next mark_started can mark it at once.
        owed_.push_back({where, *mark, waits ? of->spans : std::vector<queued_span>{}});
    }
}

// Polls until all owed commands have started, the time is up or `stop` is set, then marks whatever
// is ready. What is not ready stays in `owed_` for a later call.
void told_marks::mark_started(group::member& member, std::chrono::milliseconds within,
                              const std::atomic<bool>& stop) {
    const auto started = [](const owed& o) {
        return std::all_of(o.spans.begin(), o.spans.end(),
                           [](const queued_span& s) { return s.runner->started(s.to); });
    };
    const auto ended = [](const queued_span& s) { return s.runner->ended(s.from, s.to); };
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!stop && !std::all_of(owed_.begin(), owed_.end(), started) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The stop ends the commands: what they tell is not marked, and a mark that the stop cuts on its way
    // might be written unseen, and never set back.
    if (stop) return;
    // Ended commands can no longer be cut by a stop, so their marks need no setting back and are
    // forgotten before new ones are added.
    for (marked& m : marked_) std::erase_if(m.spans, ended);
    std::erase_if(marked_, [](const marked& m) { return m.spans.empty(); });
    // Each place through its latest round whose commands, and those of its rounds before, have started;
    // with the commands of those rounds that still run.
    struct through_mark {
        history::place where;
        std::int64_t mark = 0;
        std::vector<queued_span> running;
    };
    std::vector<through_mark> through;
    std::vector<history::place> waiting;
    for (auto o = owed_.begin(); o != owed_.end();) {
        // An entry behind a waiting one of the same place waits too, even if its own commands have
        // started. With marks 10 started, 11 not and 12 started, the place is marked through 10,
        // and 11 and 12 stay owed.
        const bool behind = std::find(waiting.begin(), waiting.end(), o->where) != waiting.end();
        if (behind || !started(*o)) {
            if (!behind) waiting.push_back(o->where);
            ++o;
            continue;
        }
        auto known = std::find_if(through.begin(), through.end(),
                                  [&](const through_mark& t) { return t.where == o->where; });
        if (known == through.end()) known = through.insert(through.end(), {o->where, 0, {}});
        // Entries come oldest first, so the last one to get here leaves the highest round reached,
        // while `running` gathers the commands of all of them.
        known->mark = o->mark;
        for (const queued_span& s : o->spans)
            if (!ended(s)) known->running.push_back(s);
        o = owed_.erase(o);
    }
    // Grouped so that places sharing a mark go to the member in one call.
    std::map<std::int64_t, std::vector<history::place>> by_mark;
    for (const through_mark& t : through) by_mark[t.mark].push_back(t.where);
    for (const auto& [mark, places] : by_mark)
        for (const group::told_change& c : member.told(places, mark)) {
            // Earlier entries of the place must carry the latest value written, since cut reports
            // it beside the older `before`.
            for (marked& m : marked_)
                if (m.where == c.where) m.wrote = c.now;
            const auto t = std::find_if(through.begin(), through.end(),
                                        [&](const through_mark& t) { return t.where == c.where; });
            // A place whose commands have all ended gets no entry, as a stop has nothing left to
            // cut there.
            if (t != through.end() && !t->running.empty())
                marked_.push_back({c.where, c.before, c.now, std::move(t->running)});
        }
}

// Goes through the marks oldest first and takes the first cut one of a place. If a place went from
// 10 to 12 and then to 15, a cut in the first step gives back 10 and a cut in the second alone
// gives 12, both with 15 as the value written.
std::vector<group::told_change> told_marks::cut() const {
    std::vector<group::told_change> back;
    for (const marked& m : marked_) {
        if (std::any_of(back.begin(), back.end(),
                        [&](const group::told_change& c) { return c.where == m.where; }))
            continue;  // set back already to before an earlier round
        if (std::any_of(m.spans.begin(), m.spans.end(),
                        [](const queued_span& s) { return s.runner->cut_between(s.from, s.to); }))
            back.push_back({m.where, m.before, m.wrote});
    }
    return back;
}

std::string group_plan_text(const watch_plan& cost, const watch_options& options,
                            const group::member& member) {
    group::group_plan plan;
    plan.group = options.group;
    plan.members = member.members_alive();
    plan.places = cost.places;
    plan.days = cost.days;
    plan.requests_a_place =
        std::max<std::size_t>(1, (cost.requests + cost.places - 1) / std::max<std::size_t>(1, cost.places));
    // The settings count places, the plan line counts requests: 3 places at 3 requests each are 9.
    // The rounding above must match that of places_a_round, or the two would disagree.
    plan.can_ask = member.settings().can_ask * plan.requests_a_place;
    plan.every_seconds = options.every_seconds;
    plan.budget = std::size_t(options.budget);
    plan.can_ask_together = member.can_ask_together() * plan.requests_a_place;
    return group::plan_text(plan);
}

// Rebuilds the shape of a service answer from history rows, so that share_round can seed the
// household with it. A missing minimum age becomes an explicit null; missing extras keep their
// default.
search::sessions_answer answer_of(const std::vector<history::listed_session>& seen) {
    search::sessions_answer answer;
    answer.sessions_kind = search::value_kind::array;
    for (const history::listed_session& s : seen) {
        search::session& session = answer.sessions.emplace_back();
        session.name = text_value(s.centre);
        session.pincode = text_value(s.pincode);
        session.date = text_value(s.date);
        session.vaccine = text_value(s.vaccine);
        session.min_age_limit =
            s.min_age ? number_value(*s.min_age) : search::member_value{search::value_kind::null, {}, 0};
        session.available_capacity = number_value(s.total);
        session.available_capacity_dose1 = number_value(s.dose1);
        session.available_capacity_dose2 = number_value(s.dose2);
        // Added for each session, even when nothing fills it, because `extras` is matched to
        // `sessions` by index.
        search::session_extras& extras = answer.extras.emplace_back();
        if (!s.session_id.empty()) extras.session_id = text_value(s.session_id);
        if (!s.centre_id.empty()) extras.center_id = text_value(s.centre_id);
        if (s.max_age) extras.max_age_limit = number_value(*s.max_age);
        if (!s.fee_type.empty()) extras.fee_type = text_value(s.fee_type);
    }
    return answer;
}

}  // namespace watch
