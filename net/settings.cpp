#include "net/settings.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace net {
namespace {

std::string host_setting(const lookup_fn& lookup, const char* name, const char* built_in) {
    const std::string host = lookup(name).value_or(built_in);
    if (!host.empty() && !is_valid_host(host))
        throw settings_error(std::string(name) +
                             " must be a host or host:port with no scheme, path or spaces, not \"" + host +
                             "\"");
    return host;
}

// A directory opens as a stream on some systems; only a regular file whose first byte reads will do.
bool is_readable_file(const std::string& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) return false;
    std::ifstream file(path, std::ios::binary);
    return file.good() && file.peek() != std::ifstream::traits_type::eof();
}

}  // namespace

std::optional<std::string> environment_lookup(const char* name) {
    // std::getenv is portable; the strings are copied before anything else touches the environment.
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

bool is_valid_host(const std::string& host) {
    static const std::regex pattern(
        R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:([0-9]{1,5}))?$)");
    std::smatch match;
    if (!std::regex_match(host, match, pattern)) return false;
    if (match[4].matched) {
        const int port = std::stoi(match[4].str());
        if (port < 1 || port > 65535) return false;
    }
    return true;
}

program_settings read_settings(const lookup_fn& lookup) {
    program_settings settings;
    settings.sessions.host = host_setting(lookup, "JABTRACK_SESSIONS_HOST", JABTRACK_DEFAULT_SESSIONS_HOST);
    settings.location.host = host_setting(lookup, "JABTRACK_LOCATION_HOST", JABTRACK_DEFAULT_LOCATION_HOST);
    const std::string ca_bundle = lookup("JABTRACK_CA_BUNDLE").value_or("");
    if (!ca_bundle.empty() && !is_readable_file(ca_bundle))
        throw settings_error("JABTRACK_CA_BUNDLE must name a readable file of certificates, not \"" +
                             ca_bundle + "\"");
    settings.sessions.ca_bundle = ca_bundle;
    settings.location.ca_bundle = ca_bundle;
    return settings;
}

}  // namespace net
