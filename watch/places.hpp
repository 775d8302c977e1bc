#pragma once

#include "net/https_get.hpp"
#include "net/kept_answers.hpp"
#include "search/answer_decoding.hpp"
#include "search/sessions_request.hpp"
#include "watch/watch_options.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace watch {

// One GET of the sessions service, paced; throws net::transport_error and its kinds.
using ask_fn = std::function<net::http_response(const search::service_query&)>;

// A place the watch asks about: a pincode, or a whole district by its number.
struct place {
    bool district = false;
    std::string id;
    bool operator==(const place&) const = default;
};

// How a line names a place: "110001", or "district 140".
std::string place_name(const place& where);

// An entry of the service's place lists.
struct listed_place {
    std::string id, name;
};

// A state or district named on the command line is not known; the message lists the names it could be.
struct unknown_place : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A place list could not be had from the service; the message says why.
struct place_list_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The entry whose name is `name`, ignoring case and surrounding spaces; throws unknown_place listing
// every name of `list` after `what` ("no state \"X\"; the states are: ...").
const listed_place& find_named(const std::vector<listed_place>& list, const std::string& name,
                               const std::string& what);

// The service's place lists for one watch, in the service's order: each asked at most once, and with `kept`,
// read from the lists kept on disk while their "ttl" lasts, so that a restart asks nothing. A name not found
// in a kept list asks once again, since the list may have changed; so does a kept list that holds no list.
class place_lists {
  public:
    explicit place_lists(ask_fn ask, const net::kept_answers* kept = nullptr)
        : ask_(std::move(ask)), kept_(kept) {}

    // The state named `name` (ignoring case and surrounding spaces), or, with `by_number`, the state of
    // that number first; throws unknown_place listing the states, place_list_error.
    listed_place state(const std::string& name, bool by_number = false);
    // The district named `name` in the state; throws unknown_place listing its districts.
    listed_place district(const listed_place& state, const std::string& name);
    const std::vector<listed_place>& states();
    const std::vector<listed_place>& districts(const std::string& state_id);

    // How many requests state(state_name) and then district() of `district_name` in it would make now: each
    // list neither held nor kept, or kept without the name (asked again). Where the state is known only once
    // its list is asked, its districts count as asked too.
    size_t requests_for(const std::string& state_name, const std::string& district_name);

  private:
    struct list {
        std::vector<listed_place> entries;
        bool kept = false;  // read from the disk, not asked in this run
    };
    list& fetched(std::optional<list>& slot, const search::service_query& query, const char* name,
                  const char* id, const char* entry_name, bool ask_again);
    // The list held, or else kept on disk (then held), without asking; null when there is none.
    const list* held(std::optional<list>& slot, const std::string& path, const char* name, const char* id,
                     const char* entry_name);

    ask_fn ask_;
    const net::kept_answers* kept_;
    std::optional<list> states_;
    std::map<std::string, std::optional<list>> districts_;  // by state id
};

// Every place of the options, each once: pincodes, then districts by name and by number, then the
// pincode of `here` when given. Names are looked up through the place lists, each list asked once; before
// a district's lookups ask anything, `say` is told what is asked and how many requests it takes at the
// pace ("looking up the district \"delhi/new delhi\" (2 requests at the pace)").
std::vector<place> watched_places(const watch_options& options, place_lists& lists,
                                  const std::optional<std::string>& here = std::nullopt,
                                  const std::function<void(const std::string&)>& say = {});
std::vector<place> watched_places(const watch_options& options, const ask_fn& ask,
                                  const std::optional<std::string>& here = std::nullopt);

// What --list-districts prints: one "ID NAME" line per state, or per district of the named state.
std::string place_list_text(const std::string& state, place_lists& lists);
std::string place_list_text(const std::string& state, const ask_fn& ask);

// The pincode of where this machine is, from the location service's answer; throws place_list_error
// when the answer is not a pincode.
std::string pincode_from_location(const std::string& answer);

// One request of a round: a place on one day, or seven days from a first one.
struct watch_request {
    place where;
    bool calendar = false;
    std::vector<std::string> dates;  // the asked dates it covers (DD-MM-YYYY)
    search::service_query query;
    // Names it in failure lines: "110001 18-12-2026", "district 140 from 18-12-2026".
    std::string name() const;
};

// The requests of one round for these places and dates. All dates within seven days of the earliest: one
// calendar request per place; a single date: that day's search; dates further apart: one calendar request
// per seven-day span. `by_day`: each date's search alone (findByPin, findByDistrict), the fresher answer
// at a request a day. Repeated dates count once.
std::vector<watch_request> plan_requests(const std::vector<place>& places,
                                         const std::vector<std::string>& dates, bool by_day = false);

// The most a round keeps of its answers, all its requests and the rows each profile makes of them together:
// a round's rows live on beside the next round's until its changes are told, so this, not the size of an
// answer, bounds the watch's memory. Ten times the largest answer known (10,000 sessions, 5.5 MB), so a
// real answer never meets it; an answer that would take more fails as a request does, changing nothing.
inline constexpr size_t most_sessions_a_round = 100'000;
inline constexpr size_t most_text_bytes_a_round = 32 * 1024 * 1024;

// One request's outcome: the answer, or why there is none ("the service answered with status 403", ...).
struct fetch_outcome {
    bool answered = false;
    bool stopped = false;  // ended because the watch is stopping
    search::sessions_answer answer;
    std::string failure;
};

// Asks for one request's sessions, and turns every way it can fail into its one-line cause. With `stop`,
// ends as stopped when it is set while the request is under way or its answer decoded. An answer that holds
// more than `cap` (the round's share of what it keeps) fails, as one past what a round keeps.
fetch_outcome fetch_sessions(const watch_request& request, const ask_fn& ask,
                             const std::atomic<bool>* stop = nullptr, const search::keep_at_most& cap = {});

}  // namespace watch
