#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace net {

struct ledger_use;  // net/request_ledger.hpp

// The most of an answer's body we read: over ten times the largest answer we know of (10,000 sessions are
// about 5.5 MB), and little enough that even the worst answer under it fits in a laptop's memory.
inline constexpr std::size_t max_body_bytes = std::size_t(64) * 1024 * 1024;

// One libcurl handle kept from one request to the next, and with it the open connections and TLS sessions,
// so that a second request to a service costs one round trip, not three. Made by the first request.
struct kept_connection {
    std::shared_ptr<void> handle;
    std::shared_ptr<void> multi;  // drives the handle when a request can be stopped; holds its connections
};

// Where a service lives and how long we wait for it. Copies share one kept connection; use them from one
// thread at a time.
struct service_endpoint {
    std::string host;       // host or host:port; the scheme is always https
    std::string ca_bundle;  // PEM file of trusted authorities; empty means the system's set
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{20'000};
    std::size_t body_limit = max_body_bytes;
    std::shared_ptr<kept_connection> kept = std::make_shared<kept_connection>();
    // When set, a request under way ends within a tenth of a second of it becoming true (cancelled_error).
    const std::atomic<bool>* stop = nullptr;
    // When false, a redirect is not followed: its answer comes back with its status and redirect_url, so
    // that a caller can make each hop a request of its own.
    bool follow_redirects = true;
    // When set, each request takes its turn at the machine's request ledger first (redirects followed within
    // the request are of its turn), and an answer of status 403 is written there as the service's refusal.
    // Every Jabtrack program sets it on its sessions service, so that the service's budget is the machine's.
    std::shared_ptr<ledger_use> ledger;
};

struct http_response {
    long status = 0;
    std::string content_type;  // as the last answer declared it, possibly empty
    std::string body;
    // A redirect not followed: the absolute address it points to (its Location resolved against the
    // request's). Empty when the answer is no redirect, or it was followed.
    std::string redirect_url;
};

// The request could not be completed: name resolution, connection, certificate, too many redirects...
struct transport_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The service did not answer within the endpoint's time limits.
struct timeout_error : transport_error {
    using transport_error::transport_error;
};

// The answer's body is larger than the endpoint's body limit, declared or counted.
struct size_limit_error : transport_error {
    using transport_error::transport_error;
};

// The request was ended because the endpoint's stop flag was set.
struct cancelled_error : transport_error {
    using transport_error::transport_error;
};

// Sends one GET to `url` and returns the last answer of the redirect chain, whatever its status. With the
// endpoint's ledger, the request waits for its turn there (or, recording only, is written down and goes)
// and a 403 makes every program of the ledger wait; throws cancelled_error when the stop comes first, and
// ledger_error when the ledger can't be written.
// Redirects are followed up to 30 in a row, and only to https; with the endpoint's follow_redirects off,
// the first answer is the last. Throws transport_error, timeout_error or
// size_limit_error; running out of memory for the body is a transport_error too, raised once libcurl has
// returned.
http_response https_get(const std::string& url, const std::vector<std::string>& headers,
                        const service_endpoint& endpoint);

// Percent-encodes one query value (UTF-8 bytes in, RFC 3986 unreserved characters kept).
std::string encode_query_value(const std::string& value);

// Calls curl_global_init once; safe to call again.
void init_http();

}  // namespace net
