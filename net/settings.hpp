#pragma once

#include "net/https_get.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace net {

// The program's only settings: where the two services live and which authorities we trust.
struct program_settings {
    service_endpoint sessions;
    service_endpoint location;
};

struct settings_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Looks a variable up; returns nothing when it is not set.
using lookup_fn = std::function<std::optional<std::string>(const char* name)>;

// The environment of this process.
std::optional<std::string> environment_lookup(const char* name);

// Reads JABTRACK_SESSIONS_HOST, JABTRACK_LOCATION_HOST and JABTRACK_CA_BUNDLE, falling back to the
// hosts built in at configure time. Throws settings_error naming the variable when a value is unusable.
program_settings read_settings(const lookup_fn& lookup = environment_lookup);

// True for "host" or "host:port" (IPv6 in brackets); false for anything carrying a scheme, path or space.
bool is_valid_host(const std::string& host);

}  // namespace net
