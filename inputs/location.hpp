#pragma once

#include "net/https_get.hpp"

#include <QString>

#include <string>

namespace inputs {

// The lookup's address for a host: https, the host, "/postal", no query. Empty when the host is.
std::string location_url(const std::string& host);

// Sends one GET with no header of our own and returns the body exactly as received, decoded with the
// charset the answer declares (UTF-8 when none). The status is not examined. Throws net::transport_error.
QString get_pincode_ip_service(const std::string& url, const net::service_endpoint& service);

}  // namespace inputs
