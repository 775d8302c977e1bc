#pragma once

#include "search/json_reader.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// A member the listing reads holds a number that no double can hold (1e400).
struct number_out_of_range : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The name of a kind in a message: "null", "boolean", "number", "string", "array", "object".
const char* kind_name(value_kind kind);

// One member of a session, held as what a row and the watcher need of it.
struct member_value {
    value_kind kind = value_kind::absent;
    // A text as sent (unescaped, line breaks and all); a number as the columns show it: an integer with its
    // digits, however many, and a float in its shortest round-trip form. Empty for other kinds.
    std::string text;
    double number = 0;  // a number's value; the nearest double for an integer beyond 53 bits
};

// One element of "sessions". Only an object has members; any other element keeps just its kind.
struct session {
    value_kind kind = value_kind::object;
    member_value min_age_limit, name, pincode, vaccine, available_capacity, available_capacity_dose1,
        available_capacity_dose2, date;
};

// What the watcher reads of a session besides the listing's eight members.
struct session_extras {
    member_value session_id, center_id, max_age_limit, fee_type;
};

// A decoded answer: what the listing (or the watcher) reads of it, and nothing more.
struct sessions_answer {
    value_kind kind = value_kind::object;           // the answer itself
    value_kind sessions_kind = value_kind::absent;  // its "sessions" member, or its "centers" for a calendar
    std::vector<session> sessions;                  // the elements of "sessions" kept (see read_members)
    std::vector<session_extras> extras;             // one per session, when the watcher's members are read
    // For the watcher: how many elements were left out, as sessions the listing could not show, and why the
    // first of them could not be shown ("a session has no \"date\"").
    size_t left_out = 0;
    std::string first_left_out;
    // For the watcher's keep_at_most: the sessions it could keep past the most, and the text bytes kept.
    size_t past_most = 0;
    size_t kept_text_bytes = 0;
};

// How an answer holds its sessions: a list of them ({"sessions":[...]}, a day's search), or a list of
// centres each holding its own ({"centers":[{"name","pincode","center_id","sessions":[...]}]}, a calendar
// of seven days). A calendar's session takes its name, pincode, center_id and fee_type from its centre,
// and its own are never read.
enum class answer_shape : std::uint8_t { sessions, calendar };

// Which members are read, and which elements are kept; nothing is kept of an element before it is known
// to be kept, so an answer costs memory by what it holds, not by its length.
// - listing: the eight members a row reads; the elements in order up to the first that can't be listed
//   (find_fault), which is kept too, for the cells it gets before it fails; nothing after it.
// - watching: those and the watcher's extras; only the sessions that can be listed, the rest counted in
//   `left_out`.
enum class read_members : std::uint8_t { listing, watching };

// For the watcher: what of an answer's sessions it keeps at most. Each it could keep past that is counted in
// `past_most`, and nothing more is kept of it.
struct keep_at_most {
    size_t most = SIZE_MAX;             // sessions
    size_t most_text_bytes = SIZE_MAX;  // of their texts together, a calendar's centre's in each of its own
    std::vector<std::string> dates;     // those of the sessions kept, when any are given; others are let go
};

// Decodes an answer's body (valid UTF-8) in one pass. Members not read are checked as JSON and dropped;
// a repeated key keeps its last value. Throws not_json when the body is not JSON, and
// number_out_of_range for a read member whose number no double holds, in any element of the list. With
// `stop`, throws net::cancelled_error within a few milliseconds of its being set: a body past 16 MiB is read
// a mebibyte of its list at a time, and the strict reader looks every few thousand values.
sessions_answer decode_answer(const std::string& body, answer_shape shape = answer_shape::sessions,
                              read_members members = read_members::listing,
                              const std::atomic<bool>* stop = nullptr, const keep_at_most& cap = {});

// The same, through the strict reader alone: the way every body that the fast reader refuses is read
// (numbers beyond 64 bits or a double's range, unpaired surrogates, a byte-order mark, deep nesting).
sessions_answer decode_answer_strictly(std::string_view body, answer_shape shape = answer_shape::sessions,
                                       read_members members = read_members::listing,
                                       const std::atomic<bool>* stop = nullptr, const keep_at_most& cap = {});

// An entry of one of the service's place lists ({"states":[{"state_id":9,"state_name":"Delhi"}]}): its id
// as sent (a number as written, or a text) and its name.
struct place_entry {
    member_value id;
    std::string name;
};

// The entries of the list `list` whose `id` is a number or a text and whose `name` is a text, in order;
// none when the answer holds no such list. Read as the sessions are: a byte-order mark is skipped, an
// unpaired surrogate becomes U+FFFD, and a number is taken as written, however large. Throws not_json.
std::optional<std::vector<place_entry>> decode_place_list(std::string_view body, std::string_view list,
                                                          std::string_view id, std::string_view name);

// A float in its shortest round-trip form, as the columns show it ("5.0", "1e-07", "1e+16").
std::string float_text(double value);

// The members of a session in the order a row reads them, with their names.
struct named_member {
    std::string_view name;
    member_value session::*member;
};
inline constexpr named_member session_members[8]{
    {"min_age_limit", &session::min_age_limit},
    {"name", &session::name},
    {"pincode", &session::pincode},
    {"vaccine", &session::vaccine},
    {"available_capacity", &session::available_capacity},
    {"available_capacity_dose1", &session::available_capacity_dose1},
    {"available_capacity_dose2", &session::available_capacity_dose2},
    {"date", &session::date},
};
inline constexpr std::string_view extra_member_names[4]{"session_id", "center_id", "max_age_limit",
                                                        "fee_type"};

}  // namespace search
