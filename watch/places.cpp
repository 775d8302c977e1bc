/*
 * Turns the places a user names into requests of the sessions service, and each request into an
 * answer or a one-line cause. District names go through place_lists, which looks in memory, then
 * among the answers kept on disk, and then asks the service; the ids found join pincodes and
 * numbered districts in one list without repeats. plan_requests crosses that list with the dates,
 * and fetch_sessions runs one planned request and catches its failures as text. The place lookups
 * throw instead, as unknown_place or place_list_error.
 */
#include "watch/places.hpp"

#include "net/body_text.hpp"
#include "search/session_cells.hpp"
#include "watch/terminal_text.hpp"

#include <QDate>
#include <QString>

#include <algorithm>
#include <charconv>
#include <map>

namespace watch {
namespace {

// Calendar answers hold seven days from the date asked.
constexpr qint64 calendar_days = 7;

// Text that is no such date gives an invalid QDate, and daysTo counts 0 days from or to one.
QDate date_of(const std::string& text) {
    return QDate::fromString(QString::fromStdString(text), QStringLiteral("dd-MM-yyyy"));
}

// An entry's id as digits; empty for anything else, since an id goes into a request's path. A number is
// taken as the service's own ids are, a whole number of 64 bits at most.
std::string id_text(const search::member_value& id) {
    if (id.kind == search::value_kind::text) return place_number(id.text).value_or(std::string());
    std::uint64_t number = 0;
    // from_chars takes neither a sign nor a space, and `at == end` refuses digits with something
    // after them: "140" gives "140", while "14.5" stops at the point and gives an empty id, as
    // does a number past 64 bits.
    const char* end = id.text.data() + id.text.size();
    const auto [at, error] = std::from_chars(id.text.data(), end, number);
    return error == std::errc() && at == end ? std::to_string(number) : std::string();
}

// The entries of one of the service's place lists, {"<list>":[{"<id>":N,"<name>":"..."}],...}; nothing when
// the answer holds no such list.
std::optional<std::vector<listed_place>> read_place_list(net::http_response reply, const char* list,
                                                         const char* id, const char* name) {
    std::optional<std::vector<search::place_entry>> entries;
    try {
        // Just the body is moved from, so content_type can still be read in the same call.
        entries = search::decode_place_list(net::body_utf8(std::move(reply.body), reply.content_type), list,
                                            id, name);
    } catch (const search::not_json&) {  // no list either
    }
    if (!entries) return std::nullopt;
    std::vector<listed_place> places;
    // An entry without a usable id is dropped alone; a list that loses all its entries this way is
    // still a list, and so not the nullopt of an answer without one.
    for (const search::place_entry& entry : *entries)
        if (std::string entry_id = id_text(entry.id); !entry_id.empty())
            places.push_back({std::move(entry_id), search::one_line(entry.name)});
    return places;
}

// A name as an error line shows it: printable, and cut short, since the service's lists and the user's
// words are of any length.
constexpr size_t shown_name_columns = 40;
std::string shown_name(const std::string& name) {
    return cut_with_mark(printable(name), shown_name_columns);
}

// Enough names of a list to choose from, in one line of bounded length.
constexpr size_t most_shown_names = 20;

// One GET of a place list; what fails is a place_list_error naming the list's path.
net::http_response ask_for_list(const search::service_query& query, const ask_fn& ask) {
    try {
        return ask(query);
    } catch (const std::exception& failure) {
        // The path tells which list failed, since one lookup may ask for the states and then for a
        // state's districts.
        throw place_list_error(query.path + ": " + failure.what());
    }
}

// The entries of a place list's answer; a place_list_error when it is no such list.
std::vector<listed_place> list_of(const search::service_query& query, net::http_response reply,
                                  const char* list, const char* id, const char* name) {
    // Checked before the body is read, so that an error page is reported by its status and not as
    // an answer without a list.
    if (reply.status != 200)
        throw place_list_error(query.path + ": the service answered with status " +
                               std::to_string(reply.status));
    std::optional<std::vector<listed_place>> places = read_place_list(std::move(reply), list, id, name);
    if (!places) throw place_list_error(query.path + ": the answer holds no list of " + list);
    return std::move(*places);
}

// With 23 entries this gives the first 20 names and " and 3 more"; with no entries, "none".
std::string names_of(const std::vector<listed_place>& list) {
    std::string names;
    for (size_t i = 0; i < list.size() && i < most_shown_names; ++i)
        names += (i == 0 ? "" : ", ") + shown_name(list[i].name);
    if (list.size() > most_shown_names)
        names += " and " + std::to_string(list.size() - most_shown_names) + " more";
    return names.empty() ? "none" : names;
}

// The entry whose name is `name`, ignoring case and surrounding spaces, or null.
const listed_place* named(const std::vector<listed_place>& list, const std::string& name) {
    // The first of several equal names wins. The result points into `list`, so it lasts as long as
    // that vector stays unchanged.
    const QString wanted = QString::fromStdString(name).trimmed();
    for (const listed_place& entry : list)
        if (QString::fromStdString(entry.name).trimmed().compare(wanted, Qt::CaseInsensitive) == 0)
            return &entry;
    return nullptr;
}

// Keeps the order of first mention. A place is its flag and its id together, so a district and a
// pincode of the same digits are two places.
void add_once(std::vector<place>& places, place where) {
    if (std::find(places.begin(), places.end(), where) == places.end()) places.push_back(std::move(where));
}

}  // namespace

// match_answer puts this text into the key of a session without an id, so a change of wording
// changes those keys too; the word "district" keeps a district apart from a pincode of the same
// digits.
std::string place_name(const place& where) {
    return where.district ? "district " + where.id : where.id;
}

// Returns a reference into `list`, which must outlive its use. The message carries at most the
// first 20 names, each cut short.
const listed_place& find_named(const std::vector<listed_place>& list, const std::string& name,
                               const std::string& what) {
    if (const listed_place* found = named(list, name)) return *found;
    throw unknown_place(what + ": " + names_of(list));
}

const place_lists::list* place_lists::held(std::optional<list>& slot, const std::string& path,
                                           const char* name, const char* id, const char* entry_name) {
    // Memory comes before the disk, so a list asked in this run is never replaced by an older kept
    // one. A list from the disk is marked kept = true, which is what lets state() and district()
    // ask once more for a missing name. A kept answer that holds no list leaves the slot empty.
    if (slot) return &*slot;
    if (kept_)
        if (std::optional<net::http_response> found = kept_->kept(path))
            if (auto entries = read_place_list(std::move(*found), name, id, entry_name))
                return &slot.emplace(list{std::move(*entries), true});
    return nullptr;
}

place_lists::list& place_lists::fetched(std::optional<list>& slot, const search::service_query& query,
                                        const char* name, const char* id, const char* entry_name,
                                        bool ask_again) {
    // With `ask_again` both the slot and the disk are passed over, or the same list that lacked
    // the name would come back.
    if (!ask_again)
        if (held(slot, query.path, name, id, entry_name)) return *slot;
    // Asked (again), and kept for the next run when it is a list that may be kept.
    net::http_response reply = ask_for_list(query, ask_);
    // list_of consumes the reply, so the copy for the disk is made first, and made just when there
    // is somewhere to keep it.
    const net::http_response answer = kept_ ? reply : net::http_response{};
    // list_of throws on a bad status or an answer without a list, before anything is kept or the
    // slot is touched: a failed asking leaves the earlier list in place and writes nothing.
    list asked{list_of(query, std::move(reply), name, id, entry_name), false};
    if (kept_) kept_->keep(query.path, answer);
    // Replaces the list in the slot, so references and pointers into its former entries end here.
    return slot.emplace(std::move(asked));
}

const std::vector<listed_place>& place_lists::states() {
    return fetched(states_, {search::states_path, {}}, "states", "state_id", "state_name", false).entries;
}

const std::vector<listed_place>& place_lists::districts(const std::string& state_id) {
    // The map makes an empty slot for a state on first use; it stays empty if the asking fails, so
    // a later call tries again. Adding other states does not move this one's list.
    return fetched(districts_[state_id], {search::districts_path + state_id, {}}, "districts", "district_id",
                   "district_name", false)
        .entries;
}

listed_place place_lists::state(const std::string& name, bool by_number) {
    // A name is what the user sees of a state, so a state named "9" is that one, not state number 9.
    const std::optional<std::string> number =
        by_number ? place_number(QString::fromStdString(name).trimmed().toStdString()) : std::nullopt;
    // Two passes at most: the first may read a kept list, the second asks the service, and a list
    // just asked has kept = false, so that pass ends in a return or a throw. The entry is returned
    // as a copy, since the list may be replaced later.
    for (bool ask_again = false;; ask_again = true) {
        const list& found =
            fetched(states_, {search::states_path, {}}, "states", "state_id", "state_name", ask_again);
        if (const listed_place* entry = named(found.entries, name)) return *entry;
        // Reached when no state bears the name: "9" then means the state whose id is "9".
        if (number) {
            const auto entry = std::find_if(found.entries.begin(), found.entries.end(),
                                            [&](const listed_place& e) { return e.id == *number; });
            if (entry != found.entries.end()) return *entry;
        }
        if (!found.kept)
            throw unknown_place("no state \"" + shown_name(name) +
                                "\"; the states are: " + names_of(found.entries));
    }
}

size_t place_lists::requests_for(const std::string& state_name, const std::string& district_name) {
    // A list asked in this run that lacks the name is not asked again: the name is unknown.
    const auto asks = [](const list* found, const listed_place* entry) {
        // True when the lookup would have to ask: no list is at hand, or the name is missing from
        // one read from the disk.
        return !found || (!entry && found->kept);
    };
    // held() may read a list from the disk into its slot but asks nothing, so counting costs no
    // request, and the lookup that follows finds the list there.
    const list* states = held(states_, search::states_path, "states", "state_id", "state_name");
    const listed_place* state = states ? named(states->entries, state_name) : nullptr;
    // A missing states list, or a kept one without the state, counts 2: the states and then the
    // districts, whose id is not yet known.
    if (asks(states, state)) return 2;
    // The states were asked in this run and lack the name, so state() will throw without a
    // request.
    if (!state) return 0;
    const list* districts = held(districts_[state->id], search::districts_path + state->id, "districts",
                                 "district_id", "district_name");
    return asks(districts, districts ? named(districts->entries, district_name) : nullptr) ? 1 : 0;
}

listed_place place_lists::district(const listed_place& state, const std::string& name) {
    for (bool ask_again = false;; ask_again = true) {
        const list& found = fetched(districts_[state.id], {search::districts_path + state.id, {}},
                                    "districts", "district_id", "district_name", ask_again);
        // A miss in a kept list is swallowed and the loop asks afresh; a miss in a list asked in
        // this run goes on to the caller with its message. As in state(), the second pass is the
        // last.
        try {
            return find_named(found.entries, name,
                              "no district \"" + shown_name(name) + "\" in " + shown_name(state.name) +
                                  "; its districts are");
        } catch (const unknown_place&) {
            if (!found.kept) throw;
        }
    }
}

std::vector<place> watched_places(const watch_options& options, place_lists& lists,
                                  const std::optional<std::string>& here,
                                  const std::function<void(const std::string&)>& say) {
    std::vector<place> places;
    for (const std::string& pincode : options.pincodes) add_once(places, {false, pincode});
    for (const std::string& named : options.districts) {
        // Split at the first slash, so a district's name may hold one itself: "a/b/c" is the
        // district "b/c" of the state "a".
        const size_t slash = named.find('/');
        const std::string state_name = named.substr(0, slash), district_name = named.substr(slash + 1);
        // Each request waits its turn: a first start's lookups take seconds before the first round.
        if (const size_t requests = say ? lists.requests_for(state_name, district_name) : 0; requests > 0)
            say("looking up the district \"" +
                shown_name(QString::fromStdString(named).trimmed().toStdString()) + "\" (" +
                std::to_string(requests) + (requests == 1 ? " request" : " requests") + " at the pace)");
        // The state comes first, since its id is part of the path of its districts' list. A name
        // that is not found throws out of the whole call, with no partial list of places.
        const listed_place state = lists.state(state_name);
        // Added by its id, so a district given both by name and by number is watched once.
        add_once(places, {true, lists.district(state, district_name).id});
    }
    for (const std::string& id : options.district_ids) add_once(places, {true, id});
    if (here) add_once(places, {false, *here});
    return places;
}

std::vector<place> watched_places(const watch_options& options, const ask_fn& ask,
                                  const std::optional<std::string>& here) {
    // These lists live for this call and have no disk behind them, so each list needed is asked of
    // the service; the places returned are copies and outlive them.
    place_lists lists(ask);
    return watched_places(options, lists, here);
}

std::string place_list_text(const std::string& state, place_lists& lists) {
    // The reference is into `lists`, not into the temporary state whose id finds it, so it holds
    // through the loop below.
    const std::vector<listed_place>& list =
        state.empty() ? lists.states() : lists.districts(lists.state(state, true).id);
    std::string text;
    for (const listed_place& entry : list) text += entry.id + " " + printable(entry.name) + "\n";
    return text;
}

std::string place_list_text(const std::string& state, const ask_fn& ask) {
    place_lists lists(ask);
    return place_list_text(state, lists);
}

std::string pincode_from_location(const std::string& answer) {
    const std::string pincode = QString::fromStdString(answer).trimmed().toStdString();
    // The check is made on the trimmed text, so a line break at the end of the answer does no
    // harm. The message quotes 40 bytes at most, on one line, as the answer may be of any length.
    if (!is_pincode(pincode))
        throw place_list_error("the location service answered \"" +
                               printable(search::one_line(pincode.substr(0, 40))) + "\", not a pincode");
    return pincode;
}

std::string watch_request::name() const {
    // Reads the second pair of the query, which plan_requests makes the date; at() throws for a
    // request with fewer pairs.
    return place_name(where) + (calendar ? " from " : " ") + query.values.at(1).second;
}

std::vector<watch_request> plan_requests(const std::vector<place>& places,
                                         const std::vector<std::string>& dates, bool by_day) {
    // The dates keep their spelling, since match_answer compares them as text with each session's
    // date.
    std::vector<std::string> sorted;
    for (const std::string& date : dates)
        if (std::find(sorted.begin(), sorted.end(), date) == sorted.end()) sorted.push_back(date);
    // Sorted as dates, not as text, which would put "02-01-2027" before "18-12-2026". The spans
    // below rely on this order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return date_of(a) < date_of(b); });

    // Each span starts at its earliest date and holds the dates of the next seven days; by day, each date is
    // a span of its own.
    std::vector<std::vector<std::string>> spans;
    for (const std::string& date : sorted) {
        // Counted from the span's first date, not from the date before: after 18-12-2026,
        // 24-12-2026 is 6 days on and joins the span, while 25-12-2026 is 7 days on and starts
        // another.
        if (spans.empty() || by_day || date_of(spans.back().front()).daysTo(date_of(date)) >= calendar_days)
            spans.emplace_back();
        spans.back().push_back(date);
    }
    // Decided for the whole round: with dates far apart, a span of a single date is still asked as
    // a calendar, unless `by_day`.
    const bool one_day = sorted.size() == 1 || by_day;
    std::vector<watch_request> requests;
    for (const place& where : places)
        for (const auto& span : spans) {
            // The span goes along because a calendar answer may hold days nobody asked for;
            // match_answer drops sessions on dates outside it.
            watch_request request{where, !one_day, span, {}};
            const char* path =
                where.district ? (one_day ? search::district_sessions_path : search::district_calendar_path)
                               : (one_day ? search::sessions_path : search::pincode_calendar_path);
            // The date must stay the second pair, where name() reads it.
            request.query = {
                path, {{where.district ? "district_id" : "pincode", where.id}, {"date", span.front()}}};
            requests.push_back(std::move(request));
        }
    return requests;
}

fetch_outcome fetch_sessions(const watch_request& request, const ask_fn& ask, const std::atomic<bool>* stop,
                             const search::keep_at_most& cap) {
    fetch_outcome outcome;
    // A large answer takes a while to decode: a stop is not kept waiting for it.
    const auto check_stop = [stop] {
        // Throws what a cancelled request throws, so that a stop ends in the same catch below
        // wherever it is noticed.
        if (stop && *stop) throw net::cancelled_error("the request was stopped");
    };
    try {
        net::http_response reply = ask(request.query);
        if (reply.status != 200) {
            outcome.failure = "the service answered with status " + std::to_string(reply.status);
            return outcome;
        }
        check_stop();
        const auto shape = request.calendar ? search::answer_shape::calendar : search::answer_shape::sessions;
        search::sessions_answer answer =
            search::decode_answer(net::body_utf8(std::move(reply.body), reply.content_type, stop), shape,
                                  search::read_members::watching, stop, cap);
        // A stop set while decoding was ending still counts: the answer is dropped and the outcome
        // is stopped, not answered.
        check_stop();
        if (answer.kind != search::value_kind::object || answer.sessions_kind != search::value_kind::array) {
            outcome.failure = request.calendar ? "the answer holds no list of centres"
                                               : "the answer holds no list of sessions";
        } else if (answer.past_most > 0) {
            // An answer past the cap fails whole and is not cut to fit, as a shortened list would
            // look like sessions that had gone. The shift by 20 turns bytes into MiB: 32 * 1024 *
            // 1024 gives 32.
            outcome.failure = "the answer holds more than a round keeps (" +
                              std::to_string(most_sessions_a_round) + " sessions, or " +
                              std::to_string(most_text_bytes_a_round >> 20) +
                              " MiB of their text, all places and profiles together); it is left out";
        } else {
            // The one place that sets `answered`; on the other ways out it stays false and
            // `answer` stays empty.
            outcome.answered = true;
            outcome.answer = std::move(answer);
        }
    } catch (const net::cancelled_error&) {
        // The particular kinds are caught before std::exception, which would otherwise take them
        // and lose the `stopped` mark.
        outcome.stopped = true;
        outcome.failure = "stopped";
    } catch (const net::timeout_error&) {
        outcome.failure = "the service did not answer in time";
    } catch (const net::size_limit_error&) {
        outcome.failure = "the answer is larger than jabtrack-watch accepts (64 MiB)";
    } catch (const std::exception& failure) {
        outcome.failure = failure.what();
    }
    return outcome;
}

}  // namespace watch
