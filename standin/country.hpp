#pragma once

// A made-up country of 750 districts whose sessions open and fill on a script, for benchmarks of a watch
// that covers many districts. Its ids are clear of the samples' places (and of the service's own, which
// stay under 1000), so that a country and the samples are served side by side.
#include <nlohmann/json.hpp>

#include <QDate>

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

inline constexpr int country_first_state = 101;  // states 101 to 120
inline constexpr int country_states = 20;
inline constexpr int country_first_district = 1001;  // districts 1001 to 1750, state by state
inline constexpr int country_districts = 750;
// A district's sessions a day: three centres, the second with two vaccines, the third paid.
inline constexpr int country_sessions_a_day = 4;

struct country_district {
    int id;
    std::string name;
};
struct country_state {
    int id;
    std::string name;
    std::vector<country_district> districts;
};

// One step of the script: a session opening, half of its doses taken, or the last of them taken.
struct country_event {
    enum class kind { opens, half_full, full };
    kind what;
    std::int64_t ms;  // since the stand-in's start
    int district_id;
    int center_id;
    std::string date;  // DD-MM-YYYY
    std::string session_id;
    int capacity;  // the doses left from this moment
};

const char* event_name(country_event::kind what);  // "opens", "half_full", "full"

// The script: every district opens one of its sessions of the coming seven days once a period, at a time of
// the period's first half that the seed chooses, with 4 to 50 doses; half of them are taken a quarter of a
// period later, and the rest at half a period. Nothing is open at the start. The same seed, first day and
// period give the same country and the same script.
class country {
  public:
    // `first_day` is the day the script's days count from (the stand-in's today in IST when it starts).
    country(std::uint64_t seed, QDate first_day, std::int64_t period_ms = default_period_ms);

    static constexpr std::int64_t default_period_ms = 600'000;

    const std::vector<country_state>& states() const { return states_; }
    // The state of a district of the country, or nullptr.
    const country_state* state_of(int district_id) const;
    std::int64_t period_ms() const { return period_ms_; }

    // The district's sessions on `date` (DD-MM-YYYY) at `ms` since the start, each a session as
    // findByDistrict lists it, with its centre's members and its session_id.
    nlohmann::ordered_json sessions(int district_id, const std::string& date, std::int64_t ms) const;

    // The script's steps with from <= ms < to, in time order (and by district within one millisecond).
    std::vector<country_event> events(std::int64_t from, std::int64_t to) const;

  private:
    struct opening {
        std::int64_t opens_ms;
        int session;  // of the day's country_sessions_a_day
        int day;      // from first_day
        int capacity;
    };
    opening opening_of(int district_id, std::int64_t period) const;
    // The doses left of an opening at `ms`: its capacity, half of it, or none (also before it opens).
    int doses_at(const opening& o, std::int64_t ms) const;
    nlohmann::ordered_json session_of(int district_id, int session, const std::string& date, int doses) const;

    std::uint64_t seed_;
    QDate first_day_;
    std::int64_t period_ms_;
    std::vector<country_state> states_;
};

}  // namespace standin
