/*
 * Builds the lookup's address and fetches it; an empty host yields an empty address, which
 * fill_pincode_with_radio tests before sending anything.
 */
#include "inputs/location.hpp"

#include "net/body_text.hpp"

namespace inputs {

std::string location_url(const std::string& host) {
    return host.empty() ? std::string() : "https://" + host + "/postal";
}

QString get_pincode_ip_service(const std::string& url, const net::service_endpoint& service) {
    const net::http_response answer = net::https_get(url, {}, service);
    return net::body_text(answer.body, answer.content_type);
}

}  // namespace inputs
