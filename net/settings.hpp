#pragma once

#include "net/https_get.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// The settings file a desktop user can edit: INI in the user's configuration folder
// ($XDG_CONFIG_HOME/jabtrack/jabtrack.ini on Linux), read with QSettings.
std::string settings_file_path();

// Looks the file's keys up; `path` empty means settings_file_path().
lookup_fn file_lookup(const std::string& path = {});

// One [section] of the settings file: its keys, each with its values. A comma list
// (as QSettings writes one) gives each item, a single value a list of one, an empty value none. A key
// with a slash ("a/b", also written "a\b" or "a%2Fb", or a key b of a section [section/a]) is among them,
// as QSettings names it ("a/b"), so that a caller can refuse it.
struct settings_section {
    std::string path;  // the file read; empty when none was
    std::vector<std::pair<std::string, std::vector<std::string>>> keys;
    // The file's other sections whose names differ from this one's only in case ("Watch" for "watch"):
    // QSettings reads none of their keys as this section's.
    std::vector<std::string> case_twins;
};

// Reads `section` of the file at `path` (empty: settings_file_path()); a missing file or section has no keys.
settings_section read_settings_section(const std::string& section, const std::string& path = {});

// The names of the file's sections, in the file's order as QSettings gives them; none for a missing file.
std::vector<std::string> settings_section_names(const std::string& path = {});

// Each setting's variable in the environment and its key in the settings file.
inline constexpr const char* sessions_host_variable = "JABTRACK_SESSIONS_HOST";
inline constexpr const char* sessions_host_key = "sessions_host";
inline constexpr const char* location_host_variable = "JABTRACK_LOCATION_HOST";
inline constexpr const char* location_host_key = "location_host";
inline constexpr const char* ca_bundle_variable = "JABTRACK_CA_BUNDLE";
inline constexpr const char* ca_bundle_key = "ca_bundle";

// Reads JABTRACK_SESSIONS_HOST, JABTRACK_LOCATION_HOST and JABTRACK_CA_BUNDLE from the environment, then
// what the environment leaves unset from the settings file (sessions_host, location_host, ca_bundle), then
// the hosts built in at configure time. Throws settings_error naming the variable, or the file and its
// key, when a value is unusable.
program_settings read_settings(const lookup_fn& environment = environment_lookup,
                               const lookup_fn& file = file_lookup());

// What to tell a user whose host setting is missing: the variable, or the key in the settings file.
std::string how_to_set(const char* variable, const char* key);

// The longest host name DNS allows, and the longest IPv6 address in text (one with an IPv4 tail).
inline constexpr std::size_t max_host_name_length = 253;
inline constexpr std::size_t max_ipv6_length = 45;

// True for "host" or "host:port" (a name of at most 253 characters, or IPv6 in brackets; a port from 1 to
// 65535); false for anything carrying a scheme, path or space. Takes time in proportion to the host's length.
bool is_valid_host(const std::string& host);

}  // namespace net
