#include "search/answer_decoding.hpp"

#include "net/body_text.hpp"
#include "net/https_get.hpp"
#include "search/session_cells.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

namespace search {
namespace {

// Where `key` is among the members a row reads (0 to 7), or the watcher's extras (8 to 11), or -1. Most
// keys of a session are not, and their length alone says so.
int member_index(std::string_view key, read_members members) {
    const bool watching = members == read_members::watching;
    switch (key.size()) {
        case 4:
            return key == "name" ? 1 : key == "date" ? 7 : -1;
        case 7:
            return key == "pincode" ? 2 : key == "vaccine" ? 3 : -1;
        case 8:
            return watching && key == "fee_type" ? 11 : -1;
        case 9:
            return watching && key == "center_id" ? 9 : -1;
        case 10:
            return watching && key == "session_id" ? 8 : -1;
        case 13:
            return key == "min_age_limit" ? 0 : watching && key == "max_age_limit" ? 10 : -1;
        case 18:
            return key == "available_capacity" ? 4 : -1;
        case 24:
            return key == "available_capacity_dose1" ? 5 : key == "available_capacity_dose2" ? 6 : -1;
        default:
            return -1;
    }
}

// The members of a calendar's centre that its sessions take: name, pincode, center_id and fee_type.
bool is_centre_member(int i) {
    return i == 1 || i == 2 || i == 9 || i == 11;
}

int centre_member_index(std::string_view key, read_members members) {
    const int i = member_index(key, members);
    return is_centre_member(i) ? i : -1;
}

// The members a session's own object gives: in a calendar, not those its centre replaces.
int session_member_index(std::string_view key, read_members members, answer_shape shape) {
    const int i = member_index(key, members);
    return shape == answer_shape::calendar && is_centre_member(i) ? -1 : i;
}

member_value& member_at(session& s, session_extras* extras, int i) {
    if (i < 8) return s.*session_members[i].member;
    return i == 8    ? extras->session_id
           : i == 9  ? extras->center_id
           : i == 10 ? extras->max_age_limit
                     : extras->fee_type;
}

// What a calendar's centre gives each of its sessions.
struct centre_members {
    member_value name, pincode, center_id, fee_type;
    member_value& at(int i) { return i == 1 ? name : i == 2 ? pincode : i == 9 ? center_id : fee_type; }
    void give(session& s, session_extras* extras) const {
        if (s.kind != value_kind::object) return;  // any other element keeps just its kind
        s.name = name;
        s.pincode = pincode;
        if (!extras) return;
        extras->center_id = center_id;
        extras->fee_type = fee_type;
    }
};

// Ends the decoding with net::cancelled_error once the stop flag is set: looked at between the fast
// reader's stages, and every few thousand elements of a list (a few milliseconds of reading at most).
class stop_watch {
  public:
    explicit stop_watch(const std::atomic<bool>* stop) : stop_(stop) {}

    void look() const {
        if (stop_ && stop_->load(std::memory_order_relaxed))
            throw net::cancelled_error("the request was stopped");
    }
    void element() {
        if (stop_ && ++elements_ % every == 0) look();
    }

  private:
    static constexpr size_t every = 4096;
    const std::atomic<bool>* stop_;
    size_t elements_ = 0;
};

// Where the elements of the list go, one at a time: for the listing, every session up to the first it
// can't list and that one, and past it nothing (the rest are still read, for what they can say of the
// answer: that it is not JSON, or holds a number no double holds); for the watcher, every session it can
// list up to its cap, the others counted. An object is read into a slot, at the end of the list when
// `in_place` (the fast reader's, which nearly always keeps it) and otherwise, or once the cap is reached,
// into a scratch session moved onto the list once it is kept; nothing else of an element is stored.
class session_keeper {
  public:
    session_keeper(sessions_answer& answer, read_members members, bool in_place,
                   const std::atomic<bool>* stop, const keep_at_most& cap)
        : answer_(answer),
          watching_(members == read_members::watching),
          in_place_(in_place),
          stop_(stop),
          cap_(cap) {}

    // One more element of a list (or a calendar's centre) is to be read: the decoding ends here once the
    // stop flag is set.
    void next_element() { stop_.element(); }

    // A slot for the next object, all its members absent; `extras` is set when the watcher's are read.
    session& slot(session_extras*& extras) {
        placed_ = in_place_ && !stopped_ && !full();
        if (!placed_) return scratch(extras);
        extras = watching_ ? &answer_.extras.emplace_back() : nullptr;
        return answer_.sessions.emplace_back();
    }

    // Keeps the object just read into its slot, or lets it go.
    void settle() {
        if (stopped_) return;
        if (watching_) return settle_watched();
        if (placed_ && can_list(answer_.sessions.back())) return;
        settle(find_fault(placed_ ? answer_.sessions.back() : scratch_));
    }

    // An element that is no object, of this kind: all there is of it, so it needs no slot.
    void add_kind(value_kind kind) {
        if (stopped_) return;
        if (watching_) {
            if (answer_.left_out++ == 0) {
                session s;
                s.kind = kind;
                answer_.first_left_out = find_fault(s).text();
            }
            return;
        }
        answer_.sessions.emplace_back().kind = kind;
        stopped_ = true;
    }

    // Makes room for `elements` sessions at once when each of them could be one: a body of `bytes` holds
    // at most bytes / smallest of the sessions the listing takes, so a list of more elements than that
    // (0,0,0...) grows with what it keeps instead.
    void expect(size_t elements, size_t bytes, size_t smallest) {
        // Room for the sessions of the dates asked is not made for those of every date.
        if (watching_ && !cap_.dates.empty()) return;
        if (elements > bytes / smallest) return;
        const size_t room = answer_.sessions.size() + (watching_ ? std::min(elements, cap_.most) : elements);
        answer_.sessions.reserve(room);
        if (watching_) answer_.extras.reserve(room);
    }

    // False once the listing's last session is kept: no element after it is.
    bool storing() const { return !stopped_; }

    // A point in the list to come back to: a repeated list replaces what came before it.
    struct mark {
        size_t sessions = 0, left_out = 0, past_most = 0, kept_text_bytes = 0;
        bool stopped = false;
    };
    mark here() const {
        return {answer_.sessions.size(), answer_.left_out, answer_.past_most, answer_.kept_text_bytes,
                stopped_};
    }
    void back_to(const mark& m) {
        answer_.sessions.resize(m.sessions);
        if (watching_) answer_.extras.resize(m.sessions);
        answer_.left_out = m.left_out;
        answer_.past_most = m.past_most;
        answer_.kept_text_bytes = m.kept_text_bytes;
        if (m.left_out == 0) answer_.first_left_out.clear();
        stopped_ = m.stopped;
    }

  private:
    static void clear(member_value& m) {
        m.kind = value_kind::absent;
        m.text.clear();
        m.number = 0;
    }

    session& scratch(session_extras*& extras) {
        for (const auto& named : session_members) clear(scratch_.*named.member);
        for (member_value* m : {&scratch_extras_.session_id, &scratch_extras_.center_id,
                                &scratch_extras_.max_age_limit, &scratch_extras_.fee_type})
            clear(*m);
        extras = watching_ ? &scratch_extras_ : nullptr;
        return scratch_;
    }

    // The rest of settle() for the listing, for one read into the scratch slot or the last it lists.
    void settle(const session_fault& fault) {
        if (!placed_) answer_.sessions.push_back(std::move(scratch_));
        stopped_ = bool(fault);
    }

    // The watcher keeps a session it can list, on a date asked, within its most; the others are counted, but
    // for those of other dates, which it never asked about.
    void settle_watched() {
        const session& s = placed_ ? answer_.sessions.back() : scratch_;
        const session_extras& extras = placed_ ? answer_.extras.back() : scratch_extras_;
        const auto let_go = [this] {
            if (!placed_) return;
            answer_.sessions.pop_back();
            answer_.extras.pop_back();
        };
        if (!can_list(s)) {
            if (answer_.left_out++ == 0) answer_.first_left_out = find_fault(s).text();
            return let_go();
        }
        if (!cap_.dates.empty() &&
            std::find(cap_.dates.begin(), cap_.dates.end(), s.date.text) == cap_.dates.end())
            return let_go();
        size_t bytes = 0;
        for (const auto& named : session_members) bytes += (s.*named.member).text.size();
        for (const member_value* m :
             {&extras.session_id, &extras.center_id, &extras.max_age_limit, &extras.fee_type})
            bytes += m->text.size();
        const size_t kept = answer_.sessions.size() - (placed_ ? 1 : 0);
        if (kept >= cap_.most ||
            bytes > cap_.most_text_bytes - std::min(cap_.most_text_bytes, answer_.kept_text_bytes)) {
            ++answer_.past_most;
            return let_go();
        }
        answer_.kept_text_bytes += bytes;
        if (placed_) return;
        answer_.sessions.push_back(std::move(scratch_));
        answer_.extras.push_back(std::move(scratch_extras_));
    }

    // Only the watcher's sessions have a most.
    bool full() const { return watching_ && answer_.sessions.size() >= cap_.most; }

    sessions_answer& answer_;
    const bool watching_, in_place_;
    stop_watch stop_;
    const keep_at_most& cap_;
    bool stopped_ = false;
    bool placed_ = false;  // the object being read is in its slot at the end of the list, not the scratch
    session scratch_;
    session_extras scratch_extras_;
};

// The fewest bytes of a session the listing takes, and a comma: its eight members' names and the shortest
// values of their kinds ({"min_age_limit":0,"name":"",...}); a calendar's session has no name or pincode.
constexpr size_t smallest_session = 145, smallest_calendar_session = 123;

const char* list_key(answer_shape shape) {
    return shape == answer_shape::calendar ? "centers" : "sessions";
}

member_value integer_value(std::string text, double number) {
    return {value_kind::number, std::move(text), number};
}

member_value float_value(double number) {
    return {value_kind::number, float_text(number), number};
}

// ---- The fast reader: simdjson's document, for every body it takes.

value_kind kind_of(simdjson::dom::element_type type) {
    using type_t = simdjson::dom::element_type;
    switch (type) {
        case type_t::OBJECT:
            return value_kind::object;
        case type_t::ARRAY:
            return value_kind::array;
        case type_t::STRING:
            return value_kind::text;
        case type_t::INT64:
        case type_t::UINT64:
        case type_t::DOUBLE:
            return value_kind::number;
        case type_t::BOOL:
            return value_kind::boolean;
        case type_t::NULL_VALUE:
            break;
    }
    return value_kind::null;
}

member_value value_of(simdjson::dom::element element) {
    using type_t = simdjson::dom::element_type;
    switch (element.type()) {
        case type_t::STRING:
            return {value_kind::text, std::string(element.get_string().value_unsafe()), 0};
        case type_t::INT64: {
            const std::int64_t value = element.get_int64().value_unsafe();
            return integer_value(std::to_string(value), double(value));
        }
        case type_t::UINT64: {
            const std::uint64_t value = element.get_uint64().value_unsafe();
            return integer_value(std::to_string(value), double(value));
        }
        case type_t::DOUBLE:
            return float_value(element.get_double().value_unsafe());
        default:
            return {kind_of(element.type()), {}, 0};
    }
}

// The parser's buffers are kept from one answer to the next: allocating and faulting them in anew costs
// more than the parse itself. They follow the size of the last answer, so a large answer's buffers go with
// the next ordinary one, and past three times the largest answer we know of (16 MiB) they are not kept.
constexpr size_t kept_parser_limit = 16 * 1024 * 1024;
constexpr size_t small_parser = 1024 * 1024;

// The parser, and a copy of the body with the padding simdjson reads past its end when the body's own
// string has too little room after it.
struct fast_parser {
    simdjson::dom::parser parser;
    std::unique_ptr<char[]> padded;
    size_t padded_capacity = 0;

    size_t capacity() const { return std::max(parser.capacity(), padded_capacity); }
    // Lets go of the buffers.
    void reset() {
        parser = simdjson::dom::parser();
        padded.reset();
        padded_capacity = 0;
    }
};

enum class first_reading { parsed, refused, too_dense };

// simdjson's document costs up to 12 bytes of index and tape per byte of the body: "0,0,0..." is a
// structural character a byte, and each number two words of tape. So the body's structure is counted
// before its tape is written (simdjson's two stages, which its parser leaves open for benchmarks, run one
// at a time), and a body of more than one structural character in three, which no real answer comes near
// (a session of the fewest bytes the listing takes is one in four, a real one one in seven), goes to the
// strict reader instead. A body under 64 KiB is too small for its index to matter, and may be as dense as
// {"sessions":[]}.
constexpr size_t bytes_per_structural = 3;
constexpr size_t dense_from = 64 * 1024;

// Makes the parser's buffers hold a body of `size` bytes; false when there is no memory for them.
bool make_capacity(fast_parser& fast, size_t size) {
    simdjson::dom::parser& parser = fast.parser;
    const size_t capacity = std::max(size, simdjson::dom::MINIMAL_DOCUMENT_CAPACITY);
    return (parser.capacity() >= capacity || parser.allocate(capacity) == simdjson::SUCCESS) &&
           (parser.doc.capacity() >= capacity || parser.doc.allocate(capacity) == simdjson::SUCCESS);
}

// Parses `size` bytes at `text`, followed by simdjson's padding, in the parser's buffers; with
// `dense_check`, a body too dense for them is told apart from one that is not JSON.
first_reading parse_text(fast_parser& fast, const char* text, size_t size, simdjson::dom::element& root,
                         const stop_watch& stop, bool dense_check) {
    simdjson::dom::parser& parser = fast.parser;
    if (!make_capacity(fast, size)) return first_reading::refused;
    auto& stages = *parser.implementation;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    if (stages.stage1(bytes, size, simdjson::stage1_mode::regular) != simdjson::SUCCESS)
        return first_reading::refused;
    stop.look();
    if (dense_check && size >= dense_from && stages.n_structural_indexes > size / bytes_per_structural)
        return first_reading::too_dense;
    if (stages.stage2(parser.doc) != simdjson::SUCCESS) return first_reading::refused;
    stop.look();
    root = parser.doc.root();
    return first_reading::parsed;
}

// Room in the parser's own copy for `size` bytes and the padding after them; false when there is none.
bool make_room(fast_parser& fast, size_t size) {
    if (fast.padded && fast.padded_capacity >= size) return true;
    fast.padded.reset(new (std::nothrow) char[size + simdjson::SIMDJSON_PADDING]);
    fast.padded_capacity = fast.padded ? size : 0;
    return bool(fast.padded);
}

first_reading parse_fast(fast_parser& fast, const std::string& body, simdjson::dom::element& root,
                         const stop_watch& stop) {
    const char* text = body.data();
    if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
        if (!make_room(fast, body.size())) return first_reading::refused;
        std::copy(body.begin(), body.end(), fast.padded.get());
        std::fill_n(fast.padded.get() + body.size(), simdjson::SIMDJSON_PADDING, '\0');
        text = fast.padded.get();
    }
    return parse_text(fast, text, body.size(), root, stop, true);
}

// Reads the members of one session object into `s` and its extras.
template <answer_shape shape>
void read_session_fast(simdjson::dom::object fields, session& s, session_extras* extras,
                       read_members members) {
    s.kind = value_kind::object;
    for (const auto field : fields)
        if (const int i = session_member_index(field.key, members, shape); i >= 0)
            member_at(s, extras, i) = value_of(field.value);
}

// Reads a list of sessions, a day's or a centre's, into the keeper; a centre gives its members.
template <answer_shape shape>
void read_sessions_fast(simdjson::dom::array elements, session_keeper& keeper, read_members members,
                        const centre_members* given) {
    for (const auto element : elements) {
        // The document is whole and its numbers all in range: nothing past the last kept element matters.
        if (!keeper.storing()) return;
        keeper.next_element();
        const simdjson::dom::element_type type = element.type();
        if (type != simdjson::dom::element_type::OBJECT) {
            keeper.add_kind(kind_of(type));
            continue;
        }
        session_extras* extras = nullptr;
        session& s = keeper.slot(extras);
        read_session_fast<shape>(element.get_object().value_unsafe(), s, extras, members);
        if (shape == answer_shape::calendar) given->give(s, extras);
        keeper.settle();
    }
}

// Reads the elements of an answer's list (its sessions, or a calendar's centres) into the keeper. With
// `body_bytes`, room is made first for the sessions that the body's size allows.
void read_list_fast(simdjson::dom::array elements, answer_shape shape, session_keeper& keeper,
                    read_members members, size_t body_bytes) {
    if (shape == answer_shape::sessions) {
        if (body_bytes > 0) keeper.expect(elements.size(), body_bytes, smallest_session);
        read_sessions_fast<answer_shape::sessions>(elements, keeper, members, nullptr);
        return;
    }
    if (body_bytes > 0) {
        size_t calendar_elements = 0;
        for (const auto centre : elements) {
            keeper.next_element();
            simdjson::dom::array sessions;
            if (centre.type() == simdjson::dom::element_type::OBJECT) {
                const simdjson::dom::object centre_fields = centre.get_object().value_unsafe();
                for (const auto field : centre_fields)
                    if (field.key == "sessions" && field.value.get_array().get(sessions) == simdjson::SUCCESS)
                        calendar_elements += sessions.size();
            }
        }
        keeper.expect(calendar_elements, body_bytes, smallest_calendar_session);
    }
    for (const auto centre : elements) {
        if (!keeper.storing()) break;
        keeper.next_element();
        if (centre.type() != simdjson::dom::element_type::OBJECT) {
            keeper.add_kind(kind_of(centre.type()));
            continue;
        }
        centre_members given;
        std::optional<simdjson::dom::element> sessions;
        const simdjson::dom::object centre_fields = centre.get_object().value_unsafe();
        for (const auto field : centre_fields) {
            if (field.key == "sessions")
                sessions = field.value;
            else if (const int i = centre_member_index(field.key, members); i >= 0)
                given.at(i) = value_of(field.value);
        }
        if (!sessions) continue;
        if (sessions->type() != simdjson::dom::element_type::ARRAY)
            keeper.add_kind(kind_of(sessions->type()));
        else
            read_sessions_fast<answer_shape::calendar>(sessions->get_array().value_unsafe(), keeper, members,
                                                       &given);
    }
}

// The parser kept from one answer to the next on this thread.
fast_parser& kept_parser() {
    thread_local fast_parser kept;
    return kept;
}

std::optional<sessions_answer> decode_fast(const std::string& body, answer_shape shape, read_members members,
                                           const std::atomic<bool>* stop, const keep_at_most& cap) {
    fast_parser one_off_parser;
    const bool keep = body.size() <= kept_parser_limit;
    if (keep && kept_parser().capacity() > std::max(2 * body.size(), small_parser)) kept_parser().reset();
    fast_parser& parser = keep ? kept_parser() : one_off_parser;
    simdjson::dom::element root;
    const first_reading reading = parse_fast(parser, body, root, stop_watch(stop));
    if (reading == first_reading::too_dense)
        parser.reset();  // its index of the body goes before the strict read
    if (reading != first_reading::parsed) return std::nullopt;
    sessions_answer answer;
    answer.kind = kind_of(root.type());
    if (answer.kind != value_kind::object) return answer;

    std::optional<simdjson::dom::element> list;
    const simdjson::dom::object members_of_root = root.get_object().value_unsafe();
    for (const auto field : members_of_root)
        if (field.key == list_key(shape)) list = field.value;  // a repeated key keeps its last value
    if (!list) return answer;
    answer.sessions_kind = kind_of(list->type());
    if (answer.sessions_kind != value_kind::array) return answer;

    session_keeper keeper(answer, members, true, stop, cap);
    read_list_fast(list->get_array().value_unsafe(), shape, keeper, members, body.size());
    return answer;
}

// ---- A large answer, a part at a time.

// simdjson's stages can't be stopped, and over the whole of a large body they take long: past the kept
// parser's limit its buffers are new, and faulting them in costs more than the parse itself (0.4 s for 60 MiB
// of "0,"). So the list of a larger answer is cut between its elements into parts of about a mebibyte,
// each parsed as an array of its own in the kept parser's buffers, and the stop is looked at between them.
// What is cut off around the list (the keys, the other members) is parsed too, so that the body is taken
// only if simdjson would take it whole; what the cutting can't follow (an escaped key, many members, an
// element larger than a part may be) goes to the strict reader.
constexpr size_t read_in_parts_from = kept_parser_limit;
constexpr size_t part_bytes = 1024 * 1024;
constexpr size_t largest_part = 8 * 1024 * 1024;
constexpr size_t most_root_members = 16;

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Finds where the values of a body begin and end, by its strings and brackets alone: what they hold is
// simdjson's to check.
class body_cutter {
  public:
    static constexpr size_t npos = std::string_view::npos;

    explicit body_cutter(std::string_view text) : text_(text) {}

    size_t skip_space(size_t at) const {
        while (at < text_.size() && is_space(text_[at])) ++at;
        return at;
    }

    bool at(size_t where, char c) const { return where < text_.size() && text_[where] == c; }

    // Past the string whose quote is at `at`, or npos when it does not end.
    size_t string_end(size_t at) const {
        for (size_t from = at + 1;;) {
            const size_t quote = text_.find('"', from);
            if (quote == npos) return npos;
            size_t backslashes = 0;
            while (quote - backslashes > at + 1 && text_[quote - 1 - backslashes] == '\\') ++backslashes;
            if (backslashes % 2 == 0) return quote + 1;
            from = quote + 1;
        }
    }

    // Past the value that begins at `at`; npos when it does not end, or is larger than a part may be.
    size_t value_end(size_t at) const {
        size_t depth = 0;
        for (size_t i = at; i < text_.size(); ++i) {
            if (i - at > largest_part) return npos;
            const char c = text_[i];
            if (c == '"') {
                i = string_end(i);
                if (i == npos || depth == 0) return i;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return i;
                if (--depth == 0) return i + 1;
            } else if (depth == 0 && (c == ',' || is_space(c))) {
                return i;
            }
        }
        return depth == 0 ? text_.size() : npos;
    }

    // Where the part of a list that begins at `at` ends: at the first comma between its elements at least
    // part_bytes on, or at the list's closing bracket (`last`). None when the list does not end, or the part
    // would be larger than it may be.
    struct cut {
        size_t at;
        bool last;
    };
    std::optional<cut> next_cut(size_t at) const {
        size_t depth = 0;
        for (size_t i = at; i < text_.size(); ++i) {
            if (i - at > largest_part) return std::nullopt;
            switch (text_[i]) {
                case '"':
                    i = string_end(i);
                    if (i == npos) return std::nullopt;
                    --i;
                    break;
                case '{':
                case '[':
                    ++depth;
                    break;
                case '}':
                case ']':
                    if (depth == 0) {
                        if (text_[i] == ']') return cut{i, true};
                        return std::nullopt;
                    }
                    --depth;
                    break;
                case ',':
                    if (depth == 0 && i - at >= part_bytes) return cut{i, false};
                    break;
                default:
                    break;
            }
        }
        return std::nullopt;
    }

  private:
    std::string_view text_;
};

// Parses `piece` as a document of its own, between `before` and `after` when they are set ('[' and ']'
// around a part of a list).
bool parse_piece(fast_parser& fast, std::string_view piece, char before, char after,
                 simdjson::dom::element& root, const stop_watch& stop) {
    const size_t size = piece.size() + (before ? 1 : 0) + (after ? 1 : 0);
    if (!make_room(fast, size)) return false;
    char* text = fast.padded.get();
    if (before) *text++ = before;
    text = std::copy(piece.begin(), piece.end(), text);
    if (after) *text++ = after;
    std::fill_n(text, simdjson::SIMDJSON_PADDING, '\0');
    return parse_text(fast, fast.padded.get(), size, root, stop, false) == first_reading::parsed;
}

std::optional<sessions_answer> decode_in_parts(std::string_view body, answer_shape shape,
                                               read_members members, const std::atomic<bool>* stop,
                                               const keep_at_most& cap) {
    const body_cutter cutter(body);
    const stop_watch stopping(stop);
    fast_parser& parser = kept_parser();
    // Room for twice a part at once, so that a part a few bytes longer than the last does not make the
    // buffers anew.
    if (!make_capacity(parser, 2 * part_bytes) || !make_room(parser, 2 * part_bytes)) return std::nullopt;
    simdjson::dom::element root;
    size_t at = cutter.skip_space(0);
    if (!cutter.at(at, '{')) return std::nullopt;  // a byte-order mark too
    sessions_answer answer;
    answer.kind = value_kind::object;
    session_keeper keeper(answer, members, true, stop, cap);
    const session_keeper::mark none = keeper.here();
    at = cutter.skip_space(at + 1);
    for (size_t member = 0; !cutter.at(at, '}'); ++member) {
        if (member == most_root_members || !cutter.at(at, '"')) return std::nullopt;
        const size_t key_end = cutter.string_end(at);
        if (key_end == body_cutter::npos) return std::nullopt;
        const std::string_view key = body.substr(at + 1, key_end - at - 2);
        if (key.find('\\') != std::string_view::npos ||
            !parse_piece(parser, body.substr(at, key_end - at), 0, 0, root, stopping))
            return std::nullopt;
        at = cutter.skip_space(key_end);
        if (!cutter.at(at, ':')) return std::nullopt;
        at = cutter.skip_space(at + 1);
        const bool listed = key == list_key(shape);
        if (listed) keeper.back_to(none);  // a repeated list replaces what came before it
        if (listed && cutter.at(at, '[')) {
            answer.sessions_kind = value_kind::array;
            at = cutter.skip_space(at + 1);
            for (bool first = true; !(first && cutter.at(at, ']')); first = false) {
                stopping.look();
                const std::optional<body_cutter::cut> cut = cutter.next_cut(at);
                // An empty part is a comma before the closing bracket, or two together.
                if (!cut || cut->at == at ||
                    !parse_piece(parser, body.substr(at, cut->at - at), '[', ']', root, stopping))
                    return std::nullopt;
                // Past the listing's last session, the parts are only checked.
                if (keeper.storing())
                    read_list_fast(root.get_array().value_unsafe(), shape, keeper, members, 0);
                at = cut->last ? cut->at : cutter.skip_space(cut->at + 1);
                if (cut->last) break;
            }
            ++at;  // the closing bracket
        } else {
            const size_t end = cutter.value_end(at);
            if (end == body_cutter::npos || end == at ||
                !parse_piece(parser, body.substr(at, end - at), 0, 0, root, stopping))
                return std::nullopt;
            if (listed) answer.sessions_kind = kind_of(root.type());
            at = end;
        }
        at = cutter.skip_space(at);
        if (cutter.at(at, ',')) {
            at = cutter.skip_space(at + 1);
            if (cutter.at(at, '}')) return std::nullopt;  // a comma before the closing brace
        } else if (!cutter.at(at, '}')) {
            return std::nullopt;
        }
    }
    if (cutter.skip_space(at + 1) != body.size()) return std::nullopt;
    return answer;
}

// ---- The strict reader, for whatever the fast one refuses.

// Whether a number literal that overflowed a double is huge (true) or merely tiny: the decimal exponent of
// its leading digit decides, since a double holds everything from about 1e-308 to 1e308.
bool is_huge(std::string_view literal) {
    const size_t exponent_at = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = literal.substr(exponent_at + 1);
        const bool negative = digits[0] == '-';
        if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
        for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        if (negative) exponent = -exponent;
    }
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;  // all zeros
    const long long leading = first < point ? (long long)(point - first) - 1 : -(long long)(first - point);
    return leading + exponent > 0;
}

// A number member as written; false when it is a float no double holds.
bool number_value(std::string_view literal, member_value& member) {
    const bool integer = literal.find_first_of(".eE") == std::string_view::npos;
    double number = 0;
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), number);
    (void)end;
    const bool negative = literal[0] == '-';
    if (error == std::errc::result_out_of_range) {
        const bool huge = is_huge(literal);
        if (huge && !integer) return false;
        number = huge ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) number = -number;
    }
    if (integer)  // digits as sent, however many; "-0" is the integer 0
        member = integer_value(literal == "-0" ? std::string("0") : std::string(literal),
                               number == 0 ? 0.0 : number);
    else
        member = float_value(number);
    return true;
}

// Reads one member the listing reads; false when it is a float no double holds.
bool read_value(json_reader& reader, member_value& member) {
    member = {reader.peek_value(), {}, 0};
    switch (member.kind) {
        case value_kind::text:
            reader.read_string(member.text);
            return true;
        case value_kind::number:
            return number_value(reader.read_number(), member);
        default:
            reader.skip_value();
            return true;
    }
}

}  // namespace

const char* kind_name(value_kind kind) {
    switch (kind) {
        case value_kind::absent:
            return "absent";
        case value_kind::null:
            return "null";
        case value_kind::boolean:
            return "boolean";
        case value_kind::number:
            return "number";
        case value_kind::text:
            return "string";
        case value_kind::array:
            return "array";
        case value_kind::object:
            return "object";
    }
    return "?";
}

sessions_answer decode_answer(const std::string& body, answer_shape shape, read_members members,
                              const std::atomic<bool>* stop, const keep_at_most& cap) {
    if (body.size() > read_in_parts_from) {
        if (auto answer = decode_in_parts(body, shape, members, stop, cap)) return std::move(*answer);
    } else if (auto answer = decode_fast(body, shape, members, stop, cap)) {
        return std::move(*answer);
    }
    return decode_answer_strictly(body, shape, members, stop, cap);
}

namespace {

// Reads one session object; true when one of its read members (their last values) is a float no double
// holds.
bool read_session_strictly(json_reader& reader, session& s, session_extras* extras, read_members members,
                           answer_shape shape) {
    s.kind = reader.peek_value();
    if (s.kind != value_kind::object) {
        reader.skip_value();
        return false;
    }
    unsigned overflowed = 0;  // one bit per read member, for the value that counts: its last
    std::string key;
    reader.begin_object();
    while (reader.next_member(key)) {
        const int i = session_member_index(key, members, shape);
        if (i < 0) {
            reader.skip_value();
            continue;
        }
        const unsigned bit = 1u << i;
        overflowed = read_value(reader, member_at(s, extras, i)) ? overflowed & ~bit : overflowed | bit;
    }
    return overflowed != 0;
}

// Reads the elements of a list of sessions into the keeper, counting them; a centre gives its members.
// True when a read member of one of them overflowed.
bool read_sessions_strictly(json_reader& reader, session_keeper& keeper, read_members members,
                            answer_shape shape, const centre_members* given, size_t& elements) {
    bool out_of_range = false;
    reader.begin_array();
    while (reader.next_element()) {
        keeper.next_element();
        ++elements;
        if (const value_kind kind = reader.peek_value(); kind != value_kind::object) {
            keeper.add_kind(kind);
            reader.skip_value();
            continue;
        }
        session_extras* extras = nullptr;
        session& s = keeper.slot(extras);
        out_of_range = read_session_strictly(reader, s, extras, members, shape) || out_of_range;
        if (given) given->give(s, extras);
        keeper.settle();
    }
    return out_of_range;
}

// Reads one centre of a calendar, its sessions into the keeper; true when a read member overflowed.
bool read_centre_strictly(json_reader& reader, session_keeper& keeper, read_members members) {
    if (reader.peek_value() != value_kind::object) {
        keeper.add_kind(reader.peek_value());
        reader.skip_value();
        return false;
    }
    // The centre's own members are read ahead, so that each of its sessions is whole, and kept or let go,
    // as it is read: the centre's name may come after its sessions.
    centre_members given;
    unsigned overflowed = 0;
    std::string key;
    {
        json_reader ahead = reader;
        ahead.begin_object();
        while (ahead.next_member(key)) {
            const int i = centre_member_index(key, members);
            if (i < 0) {
                ahead.skip_value();
                continue;
            }
            const unsigned bit = 1u << i;
            overflowed = read_value(ahead, given.at(i)) ? overflowed & ~bit : overflowed | bit;
        }
    }
    const session_keeper::mark first = keeper.here();
    size_t elements = 0;  // of its last "sessions"
    bool sessions_overflowed = false;
    reader.begin_object();
    while (reader.next_member(key)) {
        if (key != "sessions") {
            reader.skip_value();
            continue;
        }
        // A repeated "sessions" replaces what came before it.
        keeper.back_to(first);
        elements = 0;
        sessions_overflowed = false;
        if (reader.peek_value() == value_kind::array) {
            sessions_overflowed =
                read_sessions_strictly(reader, keeper, members, answer_shape::calendar, &given, elements);
        } else {
            keeper.add_kind(reader.peek_value());
            reader.skip_value();
            elements = 1;
        }
    }
    return sessions_overflowed || (overflowed != 0 && elements > 0);
}

}  // namespace

sessions_answer decode_answer_strictly(std::string_view body, answer_shape shape, read_members members,
                                       const std::atomic<bool>* stop, const keep_at_most& cap) {
    if (!net::is_valid_utf8(body, stop)) throw not_json("the answer is not JSON: it is not UTF-8");
    json_reader reader(body, stop);
    sessions_answer answer;
    answer.kind = reader.peek_value();
    if (answer.kind != value_kind::object) {
        reader.skip_value();
        reader.end();
        return answer;
    }
    session_keeper keeper(answer, members, false, stop, cap);
    const session_keeper::mark none = keeper.here();
    std::string key;
    bool out_of_range = false;  // in a member of a session of the last list
    reader.begin_object();
    while (reader.next_member(key)) {
        if (key != list_key(shape)) {
            reader.skip_value();
            continue;
        }
        // A repeated list replaces what came before it.
        keeper.back_to(none);
        out_of_range = false;
        answer.sessions_kind = reader.peek_value();
        if (answer.sessions_kind != value_kind::array) {
            reader.skip_value();
            continue;
        }
        if (shape == answer_shape::sessions) {
            size_t elements = 0;
            out_of_range = read_sessions_strictly(reader, keeper, members, shape, nullptr, elements);
            continue;
        }
        reader.begin_array();
        while (reader.next_element()) {
            keeper.next_element();
            out_of_range = read_centre_strictly(reader, keeper, members) || out_of_range;
        }
    }
    reader.end();
    if (out_of_range) throw number_out_of_range("a session holds a number no double can hold");
    return answer;
}

namespace {

// A member of a place list as sent: a text unescaped, a number as written.
void read_as_sent(json_reader& reader, member_value& member) {
    member = {reader.peek_value(), {}, 0};
    if (member.kind == value_kind::text)
        reader.read_string(member.text);
    else if (member.kind == value_kind::number)
        member.text = reader.read_number();
    else
        reader.skip_value();
}

}  // namespace

// Place lists are a few kilobytes, read once a watch: the strict reader alone takes all the sessions'
// decoder takes.
std::optional<std::vector<place_entry>> decode_place_list(std::string_view body, std::string_view list,
                                                          std::string_view id, std::string_view name) {
    if (!net::is_valid_utf8(body)) throw not_json("the answer is not JSON: it is not UTF-8");
    json_reader reader(body);
    std::optional<std::vector<place_entry>> entries;
    if (reader.peek_value() != value_kind::object) {
        reader.skip_value();
        reader.end();
        return entries;
    }
    std::string key;
    reader.begin_object();
    while (reader.next_member(key)) {
        if (key != list || reader.peek_value() != value_kind::array) {
            if (key == list) entries.reset();  // a repeated key keeps its last value
            reader.skip_value();
            continue;
        }
        entries.emplace();
        reader.begin_array();
        while (reader.next_element()) {
            if (reader.peek_value() != value_kind::object) {
                reader.skip_value();
                continue;
            }
            member_value entry_id, entry_name;
            reader.begin_object();
            while (reader.next_member(key)) {
                if (key == id)
                    read_as_sent(reader, entry_id);
                else if (key == name)
                    read_as_sent(reader, entry_name);
                else
                    reader.skip_value();
            }
            // Only an entry that can be used is kept, so that a list costs memory by what it names.
            if ((entry_id.kind == value_kind::number || entry_id.kind == value_kind::text) &&
                entry_name.kind == value_kind::text)
                entries->push_back({std::move(entry_id), std::move(entry_name.text)});
        }
    }
    reader.end();
    return entries;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits and exponent, laid out in fixed notation from 1e-4 up to 1e16 and with a
    // signed two-digit exponent beyond.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const size_t e_at = scientific.find('e');
    std::string mantissa = scientific.substr(0, e_at);
    const int exponent = std::atoi(scientific.c_str() + e_at + 1);

    std::string sign;
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;

    if (exponent < -4 || exponent >= 16) {
        std::string text = sign + digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        text += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) text += '0';
        return text + std::to_string(magnitude);
    }
    if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace search
