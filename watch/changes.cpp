#include "watch/changes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace watch {
namespace {

std::string day_key(const place& where, const std::string& date) {
    return place_name(where) + '\n' + date;
}

// A row as the round's comparison holds it: the round's or the state's own shared row, never a copy.
using row_ref = const shared_row*;

using cells = std::array<std::string, 7>;

size_t equal_cells(const cells& a, const cells& b) {
    size_t equal = 0;
    for (size_t c = 0; c < a.size(); ++c) equal += a[c] == b[c];
    return equal;
}

// The cells of each row, made for a comparison and let go after it.
std::vector<cells> cells_of(const std::vector<row_ref>& rows) {
    std::vector<cells> made;
    made.reserve(rows.size());
    for (const row_ref row : rows) made.push_back(row_cells(**row));
    return made;
}

// Past this many comparisons of cells, leftovers are paired in the answer's order: an answer of a great many
// look-alikes must not take the square of its length.
constexpr size_t most_comparisons = size_t(1) << 16;

// Of the candidates not yet taken, the one whose cells are most like `row` (the first of equals), or npos.
// Without `row`, nothing is compared: the first not taken, found from `next` on, since those before it are
// all taken.
size_t most_alike(const cells* row, const std::vector<cells>& candidates, const std::vector<bool>& taken,
                  size_t& next) {
    if (!row) {
        while (next < taken.size() && taken[next]) ++next;
        return next < taken.size() ? next : std::string::npos;
    }
    size_t best = std::string::npos, best_equal = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (taken[i]) continue;
        const size_t equal = equal_cells(*row, candidates[i]);
        if (best == std::string::npos || equal > best_equal) best = i, best_equal = equal;
    }
    return best;
}

// Sessions of one key, alike in all but their cells: those that matched last round and those of now.
struct alike_sessions {
    std::vector<row_ref> before;  // matched last round
    std::vector<row_ref> now, now_unmatched;
    size_t before_unmatched = 0;
};

// Pairs last round's look-alikes with this round's: first those whose cells are all the same, then each
// left over with the one most like it. What is left of now newly matches; what is left of before no longer
// does, shown as one of now's that don't match as far as there are more of those than before.
void pair_alike(const alike_sessions& alike, std::vector<const session_row*>& opened,
                std::unordered_map<const session_row*, row_ref>& closed) {
    // The common case, one session of a key in both rounds or in either, needs no pairing; nor does a key
    // that matched nothing last round, of which all that matches now is new.
    if (alike.before.empty() || alike.before.size() + alike.now.size() + alike.now_unmatched.size() <= 1 ||
        (alike.before.size() == 1 && alike.now.size() == 1)) {
        if (alike.before.empty())
            for (const row_ref row : alike.now) opened.push_back(row->get());
        if (!alike.before.empty() && alike.now.empty())
            closed[alike.before.front()->get()] = alike.before.front();
        return;
    }
    std::vector<cells> now_cells = cells_of(alike.now);
    const auto by_cells = [](const cells* a, const cells* b) { return *a < *b; };
    std::map<const cells*, std::vector<size_t>, decltype(by_cells)> unpaired(by_cells);
    for (size_t i = alike.now.size(); i-- > 0;) unpaired[&now_cells[i]].push_back(i);  // first last
    std::vector<bool> paired(alike.now.size());
    std::vector<row_ref> before_left;
    for (const row_ref was : alike.before) {
        const cells was_cells = row_cells(**was);
        const auto same = unpaired.find(&was_cells);
        if (same == unpaired.end() || same->second.empty()) {
            before_left.push_back(was);
            continue;
        }
        paired[same->second.back()] = true;
        same->second.pop_back();
    }
    unpaired.clear();
    std::vector<row_ref> now_left;
    std::vector<cells> now_left_cells;  // when compared
    size_t left = 0;
    for (size_t i = 0; i < alike.now.size(); ++i) left += !paired[i];
    const bool compare = before_left.size() * left <= most_comparisons;
    for (size_t i = 0; i < alike.now.size(); ++i) {
        if (paired[i]) continue;
        now_left.push_back(alike.now[i]);
        if (compare) now_left_cells.push_back(std::move(now_cells[i]));
    }
    now_cells.clear();

    std::vector<bool> taken(now_left.size());
    std::vector<row_ref> gone;
    size_t next = 0;
    for (const row_ref was : before_left) {
        const cells was_cells = compare ? row_cells(**was) : cells();
        const size_t like = most_alike(compare ? &was_cells : nullptr, now_left_cells, taken, next);
        if (like == std::string::npos)
            gone.push_back(was);
        else
            taken[like] = true;
    }
    for (size_t i = 0; i < now_left.size(); ++i)
        if (!taken[i]) opened.push_back(now_left[i]->get());

    size_t shown_now = alike.now_unmatched.size() > alike.before_unmatched
                           ? alike.now_unmatched.size() - alike.before_unmatched
                           : 0;
    std::vector<bool> shown(alike.now_unmatched.size());
    const bool compare_unmatched = gone.size() * alike.now_unmatched.size() <= most_comparisons;
    const std::vector<cells> unmatched_cells = compare_unmatched && shown_now > 0 && !gone.empty()
                                                   ? cells_of(alike.now_unmatched)
                                                   : std::vector<cells>();
    size_t next_unmatched = 0;
    for (const row_ref was : gone) {
        size_t like = std::string::npos;
        if (shown_now > 0) {
            const cells was_cells = compare_unmatched ? row_cells(**was) : cells();
            like =
                most_alike(compare_unmatched ? &was_cells : nullptr, unmatched_cells, shown, next_unmatched);
        }
        if (like == std::string::npos) {
            closed[was->get()] = was;
            continue;
        }
        shown[like] = true;
        --shown_now;
        closed[was->get()] = alike.now_unmatched[like];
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
        std::vector<row_ref> rows;
        std::vector<const alike_sessions*> groups;  // of each row, or null when heard from elsewhere
    };
    // A failed request keeps of its rows those that counted last round: what an answer closed since stays
    // closed.
    std::unordered_set<const session_row*> matched;
    for (const row_ref was : matching_) matched.insert(was->get());
    std::vector<day_now> now_days;
    for (const request_rows& request : round)
        for (const std::string& date : request.dates) {
            day_now& day = now_days.emplace_back(day_now{&request, date, std::string::npos, {}, {}});
            if (request.answered) {
                for (const shared_row& row : request.rows)
                    if (row->date == date) day.rows.push_back(&row);
                continue;
            }
            const auto was = std::find_if(days_.begin(), days_.end(), [&](const place_day& known) {
                return known.where == request.where && known.date == date;
            });
            if (was == days_.end()) continue;  // nothing known yet
            day.kept = size_t(was - days_.begin());
            for (const shared_row& row : was->matching)
                if (matched.count(row.get())) day.rows.push_back(&row);
        }

    // A session with an id is heard from once: from the first answer that lists its id, date and centre, or
    // else from the first failed request that kept it. All the sessions an answer lists under one id, date
    // and centre are then told apart by their cells, as look-alikes without an id are, never by their place.
    std::unordered_map<std::string_view, size_t> heard_from;  // by key, the index into now_days
    for (const bool answered : {true, false})
        for (size_t d = 0; d < now_days.size(); ++d)
            if (now_days[d].request->answered == answered)
                for (const row_ref row : now_days[d].rows)
                    if (!(*row)->session_id.empty()) heard_from.emplace((*row)->key, d);

    std::unordered_map<std::string_view, alike_sessions> alike;  // keys into the rows, which outlive it
    alike.reserve(heard_from.size() + matching_.size());
    for (const row_ref was : matching_) alike[(*was)->key].before.push_back(was);
    for (const place_day& day : days_)
        for (const auto& [key, count] : day.unmatched_alike) alike[key].before_unmatched += count;
    for (size_t d = 0; d < now_days.size(); ++d) {
        day_now& day = now_days[d];
        day.groups.resize(day.rows.size());
        for (size_t i = 0; i < day.rows.size(); ++i) {
            const session_row& row = **day.rows[i];
            if (!row.session_id.empty() && heard_from.at(row.key) != d) continue;
            alike_sessions& group = alike[row.key];
            (row.matching ? group.now : group.now_unmatched).push_back(day.rows[i]);
            day.groups[i] = &group;
        }
    }
    std::vector<const session_row*> opened;
    std::unordered_map<const session_row*, row_ref> closed;
    for (const auto& [key, sessions] : alike) pair_alike(sessions, opened, closed);
    std::sort(opened.begin(), opened.end());

    // Only an answer opens anything: a failed request's rows are kept only as far as they matched.
    std::vector<change> changes;
    for (const request_rows& request : round) {
        if (!request.answered) continue;
        for (const shared_row& row : request.rows)
            if (row->matching && std::binary_search(opened.begin(), opened.end(), row.get()))
                changes.push_back({awaited_.count(day_key(request.where, row->date)) ? change::kind::listed
                                                                                     : change::kind::opened,
                                   row, request.answered_at});
    }
    // A session gone is told by the answer of its place and date: the one that lists it as it is now, or
    // that no longer lists it. One that went because another place's answer told it (a session of an id heard
    // from there) was known gone only once the round's answers were in.
    QDateTime last_answer;
    for (const request_rows& request : round)
        if (request.answered && (!last_answer.isValid() || request.answered_at > last_answer))
            last_answer = request.answered_at;
    const auto answer_of = [&](const session_row& row) {
        for (const request_rows& request : round)
            if (request.answered && request.where == row.where &&
                std::find(request.dates.begin(), request.dates.end(), row.date) != request.dates.end())
                return request.answered_at;
        return last_answer;
    };
    for (const row_ref was : matching_) {
        if (std::find(dates.begin(), dates.end(), (*was)->date) == dates.end()) continue;  // let go
        const auto gone = closed.find(was->get());
        if (gone != closed.end())
            changes.push_back({change::kind::closed, *gone->second, answer_of(**gone->second)});
    }

    // Keep each place's dates as answered, or as kept; what matches now is each session once, as heard
    // from above. The rows are shared with the round, not copied, and what points at them points into the
    // days' own lists, which a move of a day keeps where they are.
    static_assert(std::is_nothrow_move_constructible_v<place_day>);
    std::vector<place_day> days;
    std::vector<row_ref> matching;
    for (size_t d = 0; d < now_days.size(); ++d) {
        const day_now& day = now_days[d];
        if (day.kept != std::string::npos) {
            place_day& known = days.emplace_back(std::move(days_[day.kept]));
            for (size_t i = 0; i < day.rows.size(); ++i)
                if (day.groups[i]) matching.push_back(day.rows[i]);
            // What an answer says of a session now is counted there.
            std::erase_if(known.unmatched_alike, [&](const auto& entry) {
                const auto heard = heard_from.find(entry.first);
                return heard != heard_from.end() && heard->second != d;
            });
            continue;
        }
        if (!day.request->answered) continue;
        place_day& known = days.emplace_back(place_day{day.request->where, day.date, {}, {}});
        std::vector<bool> counts;
        for (size_t i = 0; i < day.rows.size(); ++i) {
            const session_row& row = **day.rows[i];
            const alike_sessions* group = day.groups[i];
            if (row.matching) {
                known.matching.push_back(*day.rows[i]);
                counts.push_back(group);
            } else if (group &&
                       (row.session_id.empty() || group->now.size() + group->now_unmatched.size() > 1)) {
                // Those that don't match count only where one key holds several: where a session is alone
                // under its id, there is nothing to pair it with.
                ++known.unmatched_alike[row.key];
            }
        }
        for (size_t i = 0; i < known.matching.size(); ++i)
            if (counts[i]) matching.push_back(&known.matching[i]);
    }
    days_ = std::move(days);
    matching_ = std::move(matching);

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

void watch_state::seed(const place& where, const std::vector<std::string>& dates,
                       const std::vector<shared_row>& rows) {
    let_go(where);
    std::unordered_set<std::string> known;  // sessions with an id that match already
    for (const row_ref was : matching_)
        if (!(*was)->session_id.empty()) known.insert((*was)->key);
    const size_t first = days_.size();
    for (const std::string& date : dates) {
        place_day& day = days_.emplace_back(place_day{where, date, {}, {}});
        for (const shared_row& row : rows) {
            if (row->date != date) continue;
            if (row->matching)
                day.matching.push_back(row);
            else if (row->session_id.empty())
                ++day.unmatched_alike[row->key];
        }
    }
    // Only once every day is whole: what matches points into the days' own lists.
    for (size_t d = first; d < days_.size(); ++d)
        for (const shared_row& row : days_[d].matching)
            if (row->session_id.empty() || known.insert(row->key).second) matching_.push_back(&row);
    heard_.insert(place_name(where));
}

void watch_state::let_go(const place& where) {
    std::erase_if(matching_, [&](const row_ref row) { return (*row)->where == where; });
    std::erase_if(days_, [&](const place_day& day) { return day.where == where; });
    heard_.erase(place_name(where));
    const std::string prefix = day_key(where, "");
    std::erase_if(awaited_, [&](const std::string& key) { return key.rfind(prefix, 0) == 0; });
}

watch_state::held watch_state::held_of(const place& where, const std::vector<std::string>& dates) const {
    held found;
    for (const place_day& day : days_) {
        if (!(day.where == where) || std::find(dates.begin(), dates.end(), day.date) == dates.end()) continue;
        found.rows += day.matching.size();
        for (const shared_row& row : day.matching)
            for (const std::string* text :
                 {&row->pincode, &row->date, &row->centre, &row->min_age, &row->vaccine, &row->dose1,
                  &row->dose2, &row->total, &row->session_id, &row->centre_id, &row->max_age, &row->fee_type})
                found.text_bytes += text->size();
    }
    return found;
}

bool watch_state::any_matching() const {
    return !matching_.empty();
}

}  // namespace watch
