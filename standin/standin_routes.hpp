#pragma once

#include "standin/country.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace standin {

inline constexpr const char* sample_postal_code = "110001";
// The place lists and the searches by district and by week, beside findByPin (search::sessions_path).
inline constexpr const char* states_path = "/api/v2/admin/location/states";
inline constexpr const char* districts_path = "/api/v2/admin/location/districts/";  // then the state's id
inline constexpr const char* district_sessions_path = "/api/v2/appointment/sessions/public/findByDistrict";
inline constexpr const char* pin_calendar_path = "/api/v2/appointment/sessions/public/calendarByPin";
inline constexpr const char* district_calendar_path =
    "/api/v2/appointment/sessions/public/calendarByDistrict";
// For benchmarks: the largest answer a client accepts, made of the smallest sessions; and one without end.
inline constexpr const char* largest_answer_pincode = "800064";
inline constexpr const char* endless_answer_pincode = "800000";
// Sessions that open and fill as requests come in, the same script every six requests, for the watcher.
inline constexpr const char* opening_sessions_pincode = "700001";

// The district (Kolkata) whose sessions are the opening pincode's, on a script of its own.
inline constexpr int opening_sessions_district = 725;

// The answer of the opening pincode to its `request`-th request (from 1).
nlohmann::ordered_json opening_sessions(unsigned request, const std::string& date);

// A session's "session_id": a UUID made from its centre, date, vaccine and minimum age, so that the same
// session has the same one in every answer and every route.
std::string session_id_of(const nlohmann::ordered_json& session);

// A sample answer that can't be served; what() names the file and what is wrong with it.
struct bad_sample : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The sample answers: one file per pincode, "<pincode>.json", each holding {"sessions": [...]} whose
// sessions have every member the window reads, of its kind. Throws bad_sample for the first file that
// isn't so, and std::filesystem::filesystem_error for a folder that can't be read.
std::map<std::string, nlohmann::ordered_json> load_samples(const std::filesystem::path& folder);

// The sessions a pincode has on a date, each carrying that date and its session_id; a pincode "9NNNNN" gets
// NNNNN sessions made from the samples, for benchmarks. Nothing for an unknown pincode.
std::optional<nlohmann::ordered_json> answer_for(const std::map<std::string, nlohmann::ordered_json>& samples,
                                                 const std::string& pincode, const std::string& date);

// One answer of the stand-in, whatever server carries it.
struct reply {
    int status = 200;
    std::string content_type = "application/json";
    std::shared_ptr<const std::string> body;  // shared: the largest answer is made once and sent many times
    bool endless = false;  // a chunked body without end instead: endless_chunk() after "{"sessions":["
};

// A chunk of the endless answer: 1 MiB of the smallest sessions, each followed by a comma.
const std::string& endless_chunk();
inline constexpr const char* endless_start = "{\"sessions\":[";

// A request's query values by name, decoded; the first value of a name that comes twice.
using query_values = std::map<std::string, std::string>;

// A made-up country served beside the samples, and the clock its script runs on: milliseconds since the
// stand-in's start.
struct served_country {
    std::shared_ptr<const country> places;
    std::function<std::int64_t()> now_ms;
};

// The two services, answered from the samples: the sessions searches (by pincode or district, for a day
// or a week), the place lists, and "/postal"; with a country, its states and districts too, by district
// only. Safe to call from several threads at once.
class services {
  public:
    explicit services(std::map<std::string, nlohmann::ordered_json> samples,
                      std::optional<served_country> country = std::nullopt);

    // The answer to GET `path` with these query values; 404 for a path the services don't have, 400 with
    // the service's error JSON for a query value it would refuse.
    reply answer(const std::string& path, const query_values& query);

  private:
    reply sessions_answer(const std::string& path, const query_values& query);
    reply country_answer(bool calendar, int district_id, const std::vector<std::string>& dates);

    std::map<std::string, nlohmann::ordered_json> samples_;
    std::optional<served_country> country_;
    std::shared_ptr<const std::string> states_;  // the states' list, made once
    // Answers are kept once made, so that a benchmark measures the client and not our JSON writer.
    std::mutex mutex_;
    std::map<std::string, reply> cache_;
    // The opening places' requests so far: the pincode's and the district's are counted apart.
    std::atomic<unsigned> opening_pincode_requests_{0};
    std::atomic<unsigned> opening_district_requests_{0};
};

}  // namespace standin
