#pragma once

#include "net/https_get.hpp"
#include "search/answer_decoding.hpp"

#include <string>

namespace search {

inline constexpr const char* sessions_path = "/api/v2/appointment/sessions/public/findByPin";
inline constexpr const char* sessions_user_agent = "Chrome/84.0.4147.105 Safari/537.36";
// The same service's other answers: a district's day, seven days of a pincode or a district, and the
// names of the states and of a state's districts.
inline constexpr const char* district_sessions_path = "/api/v2/appointment/sessions/public/findByDistrict";
inline constexpr const char* pincode_calendar_path = "/api/v2/appointment/sessions/public/calendarByPin";
inline constexpr const char* district_calendar_path =
    "/api/v2/appointment/sessions/public/calendarByDistrict";
inline constexpr const char* states_path = "/api/v2/admin/location/states";
inline constexpr const char* districts_path = "/api/v2/admin/location/districts/";  // then the state's id

// One GET of the sessions service: a path and the query's names and values, in the order they are sent.
struct service_query {
    std::string path;
    std::vector<std::pair<std::string, std::string>> values;
};

// The address of a query; each value is percent-encoded so it can't add or change a parameter.
std::string service_link(const std::string& host, const service_query& query);

// Sends a query with the search's one User-Agent, over the endpoint's kept connection and limits.
net::http_response request_service(const service_query& query, const net::service_endpoint& service);

// The address of one sessions request; each value is percent-encoded so it can't add or change a parameter.
std::string sessions_request_link(const std::string& host, const std::string& PINCODE,
                                  const std::string& DATE);

// One sessions request, the answer as it came, for callers that judge its status too. Throws
// net::transport_error (or timeout_error, size_limit_error).
net::http_response request_sessions(const std::string& PINCODE, const std::string& DATE,
                                    const net::service_endpoint& service);

// An answer's body decoded, in the charset it declares. Throws not_json and number_out_of_range.
sessions_answer decode_sessions(net::http_response answer);

// Asks the sessions service for the sessions of one pincode on one date and returns the answer decoded,
// whatever its HTTP status. Throws net::transport_error (or timeout_error), not_json and number_out_of_range.
sessions_answer refresh_api_call(const std::string& PINCODE, const std::string& DATE,
                                 const net::service_endpoint& service);

}  // namespace search
