#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace net {

// Where a service lives and how long we wait for it.
struct service_endpoint {
    std::string host;       // host or host:port; the scheme is always https
    std::string ca_bundle;  // PEM file of trusted authorities; empty means the system's set
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{20'000};
};

struct http_response {
    long status = 0;
    std::string content_type;  // as the last answer declared it, possibly empty
    std::string body;
};

// The request could not be completed: name resolution, connection, certificate, too many redirects...
struct transport_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The service did not answer within the endpoint's time limits.
struct timeout_error : transport_error {
    using transport_error::transport_error;
};

// Sends one GET to `url` and returns the last answer of the redirect chain, whatever its status.
// Redirects are followed up to 30 in a row, and only to https. Throws transport_error or timeout_error.
http_response https_get(const std::string& url, const std::vector<std::string>& headers,
                        const service_endpoint& endpoint);

// Percent-encodes one query value (UTF-8 bytes in, RFC 3986 unreserved characters kept).
std::string encode_query_value(const std::string& value);

// Calls curl_global_init once; safe to call again.
void init_http();

}  // namespace net
