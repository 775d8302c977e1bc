#include "watch/changes.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace watch {
namespace {

std::string day_key(const place& where, const std::string& date) {
    return place_name(where) + '\n' + date;
}

size_t equal_cells(const session_row& a, const session_row& b) {
    size_t equal = 0;
    for (size_t c = 0; c < a.cells.size(); ++c) equal += a.cells[c] == b.cells[c];
    return equal;
}

// Past this many comparisons of cells, leftovers are paired in the answer's order: an answer of a great many
// look-alikes must not take the square of its length.
constexpr size_t most_comparisons = size_t(1) << 16;

// Of `candidates` not yet taken, the one with the most cells like `row`'s (the first of equals), or npos.
// Without comparing, the first not taken, found from `next` on: those before it are all taken.
size_t most_alike(const session_row& row, const std::vector<const session_row*>& candidates,
                  const std::vector<bool>& taken, bool compare, size_t& next) {
    if (!compare) {
        while (next < candidates.size() && taken[next]) ++next;
        return next < candidates.size() ? next : std::string::npos;
    }
    size_t best = std::string::npos, best_equal = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (taken[i]) continue;
        const size_t equal = equal_cells(row, *candidates[i]);
        if (best == std::string::npos || equal > best_equal) best = i, best_equal = equal;
    }
    return best;
}

// Sessions without an id, alike in all but their cells: those that matched last round and those of now.
struct alike_sessions {
    std::vector<const session_row*> before;  // matched last round
    std::vector<const session_row*> now, now_unmatched;
    size_t before_unmatched = 0;
};

// Pairs last round's look-alikes with this round's: first those whose cells are all the same, then each
// left over with the one most like it. What is left of now newly matches; what is left of before no longer
// does, shown as one of now's that don't match as far as there are more of those than before.
void pair_alike(const alike_sessions& alike, std::vector<const session_row*>& opened,
                std::unordered_map<const session_row*, const session_row*>& closed) {
    const auto by_cells = [](const std::array<std::string, 7>* a, const std::array<std::string, 7>* b) {
        return *a < *b;
    };
    std::map<const std::array<std::string, 7>*, std::vector<size_t>, decltype(by_cells)> unpaired(by_cells);
    for (size_t i = alike.now.size(); i-- > 0;) unpaired[&alike.now[i]->cells].push_back(i);  // first last
    std::vector<bool> paired(alike.now.size());
    std::vector<const session_row*> before_left;
    for (const session_row* was : alike.before) {
        const auto same = unpaired.find(&was->cells);
        if (same == unpaired.end() || same->second.empty()) {
            before_left.push_back(was);
            continue;
        }
        paired[same->second.back()] = true;
        same->second.pop_back();
    }
    std::vector<const session_row*> now_left;
    for (size_t i = 0; i < alike.now.size(); ++i)
        if (!paired[i]) now_left.push_back(alike.now[i]);

    std::vector<bool> taken(now_left.size());
    std::vector<const session_row*> gone;
    const bool compare = before_left.size() * now_left.size() <= most_comparisons;
    size_t next = 0;
    for (const session_row* was : before_left) {
        const size_t like = most_alike(*was, now_left, taken, compare, next);
        if (like == std::string::npos)
            gone.push_back(was);
        else
            taken[like] = true;
    }
    for (size_t i = 0; i < now_left.size(); ++i)
        if (!taken[i]) opened.push_back(now_left[i]);

    size_t shown_now = alike.now_unmatched.size() > alike.before_unmatched
                           ? alike.now_unmatched.size() - alike.before_unmatched
                           : 0;
    std::vector<bool> shown(alike.now_unmatched.size());
    const bool compare_unmatched = gone.size() * alike.now_unmatched.size() <= most_comparisons;
    size_t next_unmatched = 0;
    for (const session_row* was : gone) {
        const size_t like =
            shown_now > 0 ? most_alike(*was, alike.now_unmatched, shown, compare_unmatched, next_unmatched)
                          : std::string::npos;
        if (like == std::string::npos) {
            closed[was] = was;
            continue;
        }
        shown[like] = true;
        --shown_now;
        closed[was] = alike.now_unmatched[like];
    }
}

}  // namespace

const char* change_name(change::kind what) {
    switch (what) {
        case change::kind::listed:
            return "listed";
        case change::kind::opened:
            return "new";
        case change::kind::closed:
            break;
    }
    return "gone";
}

std::vector<change> watch_state::next_round(const std::vector<request_rows>& round,
                                            const std::vector<std::string>& dates) {
    // A place not heard from yet awaits the first answer for each of its dates.
    for (const request_rows& request : round)
        if (!heard_.count(place_name(request.where)))
            for (const std::string& date : request.dates) awaited_.insert(day_key(request.where, date));

    // This round's rows by place and date: the answer's, or what that place and date listed when last known.
    struct day_now {
        const request_rows* request;
        std::string date;
        size_t kept = std::string::npos;  // the day of days_ that a failed request keeps
        std::vector<const session_row*> rows;
    };
    std::vector<day_now> now_days;
    for (const request_rows& request : round)
        for (const std::string& date : request.dates) {
            day_now& day = now_days.emplace_back(day_now{&request, date, std::string::npos, {}});
            if (request.answered) {
                for (const session_row& row : request.rows)
                    if (row.date == date) day.rows.push_back(&row);
                continue;
            }
            const auto was = std::find_if(days_.begin(), days_.end(), [&](const place_day& known) {
                return known.where == request.where && known.date == date;
            });
            if (was == days_.end()) continue;  // nothing known yet
            day.kept = size_t(was - days_.begin());
            for (const session_row& row : was->matching) day.rows.push_back(&row);
        }

    // A session with an id counts once: as an answer has it rather than as a failed request kept it.
    std::unordered_map<std::string, const session_row*> by_id;
    for (const bool answered : {true, false})
        for (const day_now& day : now_days)
            if (day.request->answered == answered)
                for (const session_row* row : day.rows)
                    if (!row->session_id.empty()) by_id.emplace(row->key, row);

    std::unordered_map<std::string, const session_row*> matched_by_id;
    std::unordered_map<std::string_view, alike_sessions> alike;  // keys into the rows, which outlive it
    for (const session_row* was : matching_)
        if (was->session_id.empty())
            alike[was->key].before.push_back(was);
        else
            matched_by_id.emplace(was->key, was);
    for (const place_day& day : days_)
        for (const auto& [key, count] : day.unmatched_alike) alike[key].before_unmatched += count;
    for (const day_now& day : now_days)
        for (const session_row* row : day.rows)
            if (row->session_id.empty())
                (row->matching ? alike[row->key].now : alike[row->key].now_unmatched).push_back(row);
    std::vector<const session_row*> opened_alike;
    std::unordered_map<const session_row*, const session_row*> closed_alike;
    for (const auto& [key, sessions] : alike) pair_alike(sessions, opened_alike, closed_alike);
    std::sort(opened_alike.begin(), opened_alike.end());

    // Only an answer opens anything: a failed request's rows are kept only as far as they matched.
    std::vector<change> changes;
    for (const request_rows& request : round) {
        if (!request.answered) continue;
        for (const session_row& row : request.rows) {
            if (!row.matching) continue;
            const bool opened = row.session_id.empty()
                                    ? std::binary_search(opened_alike.begin(), opened_alike.end(), &row)
                                    : by_id.at(row.key) == &row && !matched_by_id.count(row.key);
            if (opened)
                changes.push_back({awaited_.count(day_key(request.where, row.date)) ? change::kind::listed
                                                                                    : change::kind::opened,
                                   row});
        }
    }
    for (const session_row* was : matching_) {
        if (std::find(dates.begin(), dates.end(), was->date) == dates.end()) continue;  // let go
        if (was->session_id.empty()) {
            const auto gone = closed_alike.find(was);
            if (gone != closed_alike.end()) changes.push_back({change::kind::closed, *gone->second});
            continue;
        }
        const auto now = by_id.find(was->key);
        if (now == by_id.end())
            changes.push_back({change::kind::closed, *was});
        else if (!now->second->matching)
            changes.push_back({change::kind::closed, *now->second});
    }

    // Keep each place's dates as answered, or as kept; what matches now is each session once, as chosen
    // above.
    std::vector<place_day> days;
    for (const day_now& day : now_days) {
        if (day.kept != std::string::npos) {
            days.push_back(std::move(days_[day.kept]));
            continue;
        }
        if (!day.request->answered) continue;
        place_day& known = days.emplace_back(place_day{day.request->where, day.date, {}, {}});
        for (const session_row* row : day.rows)
            if (row->matching)
                known.matching.push_back(*row);
            else if (row->session_id.empty())
                ++known.unmatched_alike[row->key];
    }
    days_ = std::move(days);
    std::unordered_map<std::string, const session_row*> chosen;
    for (const bool answered : {true, false})
        for (size_t d = 0, k = 0; d < now_days.size(); ++d) {
            const day_now& day = now_days[d];
            if (!day.request->answered && day.kept == std::string::npos) continue;
            const place_day& known = days_[k++];
            if (day.request->answered != answered) continue;
            for (const session_row& row : known.matching)
                if (!row.session_id.empty() && by_id.at(row.key)->matching &&
                    (answered || matched_by_id.count(row.key)))
                    chosen.emplace(row.key, &row);
        }
    matching_.clear();
    for (const place_day& known : days_)
        for (const session_row& row : known.matching)
            if (row.session_id.empty() || chosen[row.key] == &row) matching_.push_back(&row);

    std::set<std::string> awaited;
    for (const request_rows& request : round) {
        if (request.answered) {
            heard_.insert(place_name(request.where));
            continue;
        }
        for (const std::string& date : request.dates)
            if (awaited_.count(day_key(request.where, date))) awaited.insert(day_key(request.where, date));
    }
    awaited_ = std::move(awaited);
    return changes;
}

bool watch_state::any_matching() const {
    return !matching_.empty();
}

}  // namespace watch
