/*
 * Computes a made-up country and its timetable of vaccine openings from a seed. The constructor
 * lays out the states and their districts once; after that the queries only read. For each
 * district and period, opening_of derives one opening by hashing and doses_at gives its doses at a
 * moment. Both the session lists and the event list are built from these two, so an event's time
 * and doses agree with what a listing taken at that moment shows.
 */
#include "standin/country.hpp"

#include "standin/standin_routes.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>

namespace standin {
namespace {

using json = nlohmann::ordered_json;

// splitmix64's finaliser: every step of the script is a pure function of the seed and its coordinates.
std::uint64_t mixed(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}
// Chained rather than combined in one go, so swapping a and b gives another value.
std::uint64_t mixed(std::uint64_t seed, std::uint64_t a, std::uint64_t b) {
    return mixed(mixed(mixed(seed) ^ a) ^ b);
}

// Made-up names: 25 beginnings by 30 endings give the 750 districts a name each.
constexpr std::array<const char*, 25> beginnings{"Ama",  "Bhava", "Chara", "Dhara", "Ela",  "Gira",  "Hema",
                                                 "Indu", "Jala",  "Kanta", "Lava",  "Mani", "Neela", "Oja",
                                                 "Pala", "Rava",  "Sara",  "Tana",  "Uda",  "Vana",  "Yava",
                                                 "Zara", "Kesha", "Mira",  "Suva"};
constexpr std::array<const char*, 30> endings{
    "pur",  "garh", "nagar", "kot",  "wadi", "ganj",   "pally", "halli", "gaon", "pet",
    "khed", "tal",  "gudi",  "vara", "sar",  "dih",    "padu",  "mala",  "kund", "bad",
    "ner",  "uru",  "giri",  "van",  "tir",  "kuppam", "ghat",  "dwar",  "chak", "kheda"};
// The constructor splits a name's number by 30 to index both tables, so their sizes must multiply
// to the number of districts.
static_assert(beginnings.size() * endings.size() == country_districts);
constexpr std::array<const char*, country_states> state_names{
    "Varunadesh", "Suryanchal",  "Meghapradesh", "Nadikhand",    "Parvatbhumi", "Kamalrashtra",  "Himadri",
    "Sagarkul",   "Vindhyadesh", "Tarangini",    "Chandrakhand", "Aranyabhumi", "Dhanyapradesh", "Kesarkhand",
    "Mayurdesh",  "Neelanchal",  "Pushpabhumi",  "Ratnapradesh", "Shantikhand", "Vasantdesh"};

// Sessions refer to these by index. Two kinds share centre 1, so a district's four sessions have
// only three center_ids.
struct kind_of_session {
    int centre;  // of the district's three
    const char* vaccine;
    int min_age;
};
constexpr std::array<kind_of_session, country_sessions_a_day> kinds{
    {{0, "COVISHIELD", 45}, {1, "COVAXIN", 18}, {1, "COVISHIELD", 45}, {2, "SPUTNIK V", 18}}};
constexpr std::array<const char*, 3> centre_kinds{"Primary Health Centre", "Civil Hospital", "Care Hospital"};

}  // namespace

const char* event_name(country_event::kind what) {
    switch (what) {
        case country_event::kind::opens:
            return "opens";
        case country_event::kind::half_full:
            return "half_full";
        case country_event::kind::full:
            return "full";
    }
    return "";
}

// A period is at least 4 ms: opening_of takes a remainder by period_ms_ / 2 - 1, which would be
// zero for 2 or 3, and a quarter of the period must not round down to nothing.
country::country(std::uint64_t seed, QDate first_day, std::int64_t period_ms)
    : seed_(seed), first_day_(first_day), period_ms_(std::max<std::int64_t>(period_ms, 4)) {
    // 20 states of 30 to 45 districts, 750 in all.
    std::array<int, country_states> sizes;
    sizes.fill(30);
    // The 150 districts left after 20 times 30 are dealt out one by one. A state already at 45
    // takes none, but step still advances, so the next draw differs; 20 times 45 leaves room for
    // them all.
    for (int extra = 0, step = 0; extra < country_districts - 30 * country_states; ++step) {
        int& size = sizes[mixed(seed, 1, std::uint64_t(step)) % country_states];
        if (size < 45) ++size, ++extra;
    }
    std::vector<int> names(country_districts);
    std::iota(names.begin(), names.end(), 0);
    // A seeded shuffle that swaps each place with one at or before it, so every name is still used
    // exactly once.
    for (size_t i = names.size() - 1; i > 0; --i) std::swap(names[i], names[mixed(seed, 2, i) % (i + 1)]);
    int next = 0;
    // next runs on across the states, which gives each state an unbroken range of district ids;
    // state_of and session_of rely on that. Name 31 is beginnings[1] and endings[1], "Bhavagarh".
    for (int s = 0; s < country_states; ++s) {
        country_state state{country_first_state + s, state_names[size_t(s)], {}};
        for (int d = 0; d < sizes[size_t(s)]; ++d, ++next) {
            const int name = names[size_t(next)];
            state.districts.push_back(
                {country_first_district + next,
                 std::string(beginnings[size_t(name) / 30]) + endings[size_t(name) % 30]});
        }
        states_.push_back(std::move(state));
    }
}

// Compares only with a state's first and last ids. An id outside the country gives nullptr;
// otherwise the pointer is into states_.
const country_state* country::state_of(int district_id) const {
    for (const country_state& s : states_)
        if (!s.districts.empty() && district_id >= s.districts.front().id &&
            district_id <= s.districts.back().id)
            return &s;
    return nullptr;
}

// Different shifts of one hash pick the session, the day (0 to 6 after the first), the moment and
// the capacity (4 to 50). With a period of 1000 ms the opening comes 1 to 499 ms in and lasts 500,
// so it is over by 999.
country::opening country::opening_of(int district_id, std::int64_t period) const {
    const std::uint64_t h = mixed(seed_, std::uint64_t(district_id), std::uint64_t(period));
    opening o;
    o.session = int(h % country_sessions_a_day);
    o.day = int((h >> 8) % 7);
    // Within the period's first half, never at its very start: nothing is open when the stand-in starts.
    o.opens_ms = period * period_ms_ + 1 + std::int64_t((h >> 16) % std::uint64_t(period_ms_ / 2 - 1));
    o.capacity = 4 + int((h >> 40) % 47);
    return o;
}

// Full capacity for a quarter of the period, the larger half for the next quarter, then none: a
// capacity of 7 gives 7, 4 and 0. The start counts as open, the end as closed.
int country::doses_at(const opening& o, std::int64_t ms) const {
    if (ms < o.opens_ms || ms >= o.opens_ms + period_ms_ / 2) return 0;
    return ms < o.opens_ms + period_ms_ / 4 ? o.capacity : o.capacity - o.capacity / 2;
}

// The district must exist, since the state found is used unchecked: sessions() tests for it first
// and events() walks only existing ids.
json country::session_of(int district_id, int session, const std::string& date, int doses) const {
    const country_state* state = state_of(district_id);
    const std::string& district = state->districts[size_t(district_id - state->districts.front().id)].name;
    const kind_of_session& kind = kinds[size_t(session)];
    const int index = district_id - country_first_district;
    const bool paid = kind.centre == 2;
    // The first dose takes the odd one: 7 doses split into 4 and 3, and the two always add up to
    // available_capacity.
    const int dose1 = (doses + 1) / 2;
    json s{{"center_id", district_id * 10 + kind.centre + 1},
           {"name", district + ' ' + centre_kinds[size_t(kind.centre)]},
           {"address", "Ward " + std::to_string(kind.centre + 1) + ", " + district},
           {"state_name", state->name},
           {"district_name", district},
           {"block_name", district + " Block"},
           {"pincode", 500000 + index * 3 + kind.centre},
           {"from", "09:00:00"},
           {"to", "17:00:00"},
           {"lat", 10 + index % 25},
           {"long", 70 + index % 20},
           {"fee_type", paid ? "Paid" : "Free"},
           {"fee", paid ? "1145" : "0"},
           {"session_id", ""},
           {"date", date},
           {"available_capacity", doses},
           {"available_capacity_dose1", dose1},
           {"available_capacity_dose2", doses - dose1},
           {"min_age_limit", kind.min_age}};
    // The object keeps the order of insertion, so these two land between min_age_limit and
    // vaccine.
    if (kind.min_age != 45) {
        s["max_age_limit"] = 44;
        s["allow_all_age"] = false;
    }
    s["vaccine"] = kind.vaccine;
    s["slots"] = {"09:00AM-11:00AM", "11:00AM-01:00PM", "01:00PM-03:00PM", "03:00PM-05:00PM"};
    // The key was inserted above, so it keeps its place; its value is set last, from a session
    // with all its other members filled in.
    s["session_id"] = session_id_of(s);
    return s;
}

// An unknown district gives an empty array. A known one lists all its sessions on any date, with
// doses only for the session that is open at ms, and only if date is the opening's day.
json country::sessions(int district_id, const std::string& date, std::int64_t ms) const {
    json sessions = json::array();
    if (!state_of(district_id)) return sessions;
    // Openings never outlast their period, so the period's own is the only one that can be open.
    const std::optional<opening> o =
        ms < 0 ? std::nullopt : std::optional<opening>(opening_of(district_id, ms / period_ms_));
    // Compared as text, so a date written in another form than dd-MM-yyyy matches no opening and
    // shows zero doses.
    const bool its_day =
        o && first_day_.addDays(o->day).toString(QStringLiteral("dd-MM-yyyy")).toStdString() == date;
    for (int s = 0; s < country_sessions_a_day; ++s)
        sessions.push_back(
            session_of(district_id, s, date, its_day && o->session == s ? doses_at(*o, ms) : 0));
    return sessions;
}

// Covers from up to but not including to. Each period's steps all fall inside it, so only periods
// touching the range are walked: with periods of 1000 ms, 1500 to 2000 needs period 1 alone, hence
// the to - 1.
std::vector<country_event> country::events(std::int64_t from, std::int64_t to) const {
    std::vector<country_event> steps;
    if (to <= from || to <= 0) return steps;
    for (std::int64_t period = std::max<std::int64_t>(from, 0) / period_ms_; period <= (to - 1) / period_ms_;
         ++period)
        for (int d = country_first_district; d < country_first_district + country_districts; ++d) {
            const opening o = opening_of(d, period);
            const std::string date =
                first_day_.addDays(o.day).toString(QStringLiteral("dd-MM-yyyy")).toStdString();
            // Built only for its center_id and session_id; the event's doses come from doses_at.
            const json session = session_of(d, o.session, date, 0);
            const std::pair<country_event::kind, std::int64_t> moments[] = {
                {country_event::kind::opens, o.opens_ms},
                {country_event::kind::half_full, o.opens_ms + period_ms_ / 4},
                {country_event::kind::full, o.opens_ms + period_ms_ / 2}};
            for (const auto& [what, ms] : moments)
                if (ms >= from && ms < to)
                    steps.push_back({what, ms, d, session.at("center_id").get<int>(), date,
                                     session.at("session_id").get<std::string>(), doses_at(o, ms)});
        }
    // One district never has two steps in the same millisecond, so time and district settle the
    // order fully and an unstable sort still gives the same list each run.
    std::sort(steps.begin(), steps.end(), [](const country_event& a, const country_event& b) {
        return a.ms != b.ms ? a.ms < b.ms : a.district_id < b.district_id;
    });
    return steps;
}

}  // namespace standin
