#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace standin {

inline constexpr const char* sample_postal_code = "110001";
// For benchmarks: the largest answer a client accepts, made of the smallest sessions; and one without end.
inline constexpr const char* largest_answer_pincode = "800064";
inline constexpr const char* endless_answer_pincode = "800000";
// Sessions that open and fill as requests come in, the same script every six requests, for the watcher.
inline constexpr const char* opening_sessions_pincode = "700001";

// The answer of the opening pincode to its `request`-th request (from 1).
nlohmann::ordered_json opening_sessions(unsigned request, const std::string& date);

// The sample answers: one file per pincode, "<pincode>.json", each holding {"sessions": [...]}.
std::map<std::string, nlohmann::ordered_json> load_samples(const std::filesystem::path& folder);

// The sessions a pincode has on a date, each carrying that date; a pincode "9NNNNN" gets NNNNN sessions
// made from the samples, for benchmarks. Nothing for an unknown pincode.
std::optional<nlohmann::ordered_json> answer_for(const std::map<std::string, nlohmann::ordered_json>& samples,
                                                 const std::string& pincode, const std::string& date);

// Adds the two services' routes: the sessions search and "/postal".
void add_routes(httplib::Server& server, std::map<std::string, nlohmann::ordered_json> samples);

}  // namespace standin
