#include "watch/changes.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace watch {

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
    // This round's rows, each session once: a failed request keeps what it matched the last time.
    std::vector<request_rows> now;
    std::set<std::string> seen;
    for (const request_rows& request : round) {
        request_rows& kept = now.emplace_back(request_rows{request.request, true, {}});
        const std::vector<session_row>* rows = &request.rows;
        if (!request.answered) {
            const auto before = std::find_if(matching_.begin(), matching_.end(), [&](const request_rows& r) {
                return r.request == request.request;
            });
            rows = before != matching_.end() ? &before->rows : nullptr;
        }
        if (!rows) continue;
        for (const session_row& row : *rows)
            if (seen.insert(row.key).second) kept.rows.push_back(row);
    }
    std::unordered_map<std::string, const session_row*> by_key;
    for (const request_rows& request : now)
        for (const session_row& row : request.rows) by_key.emplace(row.key, &row);

    std::set<std::string> matched_before;
    for (const request_rows& request : matching_)
        for (const session_row& row : request.rows) matched_before.insert(row.key);

    std::vector<change> changes;
    for (const request_rows& request : now)
        for (const session_row& row : request.rows)
            if (row.matching && !matched_before.count(row.key))
                changes.push_back({first_round_ ? change::kind::listed : change::kind::opened, row});
    std::set<std::string> closed;
    for (const request_rows& request : matching_)
        for (const session_row& was : request.rows) {
            const auto found = by_key.find(was.key);
            if (found != by_key.end() && found->second->matching) continue;
            if (std::find(dates.begin(), dates.end(), was.date) == dates.end()) continue;
            if (closed.insert(was.key).second)
                changes.push_back({change::kind::closed, found != by_key.end() ? *found->second : was});
        }

    matching_.clear();
    for (request_rows& request : now) {
        request.rows.erase(std::remove_if(request.rows.begin(), request.rows.end(),
                                          [](const session_row& row) { return !row.matching; }),
                           request.rows.end());
        matching_.push_back(std::move(request));
    }
    first_round_ = false;
    return changes;
}

bool watch_state::any_matching() const {
    return std::any_of(matching_.begin(), matching_.end(),
                       [](const request_rows& r) { return !r.rows.empty(); });
}

}  // namespace watch
