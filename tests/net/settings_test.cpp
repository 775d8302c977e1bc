/*
 * Checks which host values are accepted and how settings are built from two lookups, the first
 * holding environment variables and the second the settings file's keys. lookup_in turns a map
 * into such a lookup, so a test can state its variables inline, while temp_dir supplies real files
 * where a path has to be read. Refused values are expected to surface as net::settings_error, and
 * the tests search its text for the variable or key at fault.
 */
#include "net/settings.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

net::lookup_fn lookup_in(std::map<std::string, std::string> values) {
    // The map is moved into the closure, so the lookup stays usable after lookup_in has returned.
    // An absent name gives nullopt, which keeps "unset" distinct from a variable set to an empty
    // string.
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

TEST(settings, host_values_are_accepted_only_as_host_or_host_and_port) {
    struct host_case {
        std::string host;
        bool valid;
    };
    // Several cases sit in pairs on a limit: port 65535 passes while 0 and 99999 do not, and 253
    // characters pass while 254 do not. "065535" is refused although its numeric value is in
    // range. The bracketed run of 46 colons is only 48 characters long, so the 253 limit alone
    // would not stop it.
    const std::vector<host_case> cases{
        {"cdn-api.example.org", true},
        {"127.0.0.1:4443", true},
        {"[::1]:8443", true},
        {"localhost", true},
        {"https://example.org", false},
        {"example.org/api", false},
        {"example.org ", false},
        {"exa mple.org", false},
        {"example.org:", false},
        {"example.org:99999", false},
        {"user@example.org", false},
        {"", false},
        {"example.org?x=1", false},
        {"-example.org", false},
        {"example.org:0", false},
        {"example.org:65535", true},
        {"example.org:065535", false},
        {"example.org:-1", false},
        {"[::1", false},
        {"[]", false},
        {"[::1]x", false},
        {"[::g]", false},
        {":443", false},
        {"a", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {std::string(1 << 20, 'a'), false},
        {"[" + std::string(46, ':') + "]", false},
    };
    for (const auto& c : cases) {
        // One host is 1,048,576 characters long, so the trace is cut to 80; substr accepts shorter
        // and empty strings as they are.
        SCOPED_TRACE(c.host.substr(0, 80));
        EXPECT_EQ(net::is_valid_host(c.host), c.valid);
    }
}

TEST(settings, are_read_from_the_environment_with_one_ca_bundle_for_both_services) {
    test_support::temp_dir scratch;
    const std::string ca = scratch.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    // The file lookup is empty, so the values checked below can come only from the first one.
    const auto settings = net::read_settings(lookup_in({{"JABTRACK_SESSIONS_HOST", "127.0.0.1:4443"},
                                                        {"JABTRACK_LOCATION_HOST", "localhost:4444"},
                                                        {"JABTRACK_CA_BUNDLE", ca}}),
                                             lookup_in({}));
    EXPECT_EQ(settings.sessions.host, "127.0.0.1:4443");
    EXPECT_EQ(settings.location.host, "localhost:4444");
    EXPECT_EQ(settings.sessions.ca_bundle, ca);
    EXPECT_EQ(settings.location.ca_bundle, ca);
    // Neither lookup mentions a timeout, so 10 and 20 seconds are what read_settings fills in by
    // itself.
    EXPECT_EQ(settings.sessions.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(settings.sessions.total_timeout, std::chrono::seconds(20));
}

TEST(settings, a_bad_value_is_refused_naming_its_variable) {
    test_support::temp_dir scratch;
    // Each pair is looked up alone with the other variables unset, so the error has to name this
    // variable and not complain first about a missing one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"JABTRACK_SESSIONS_HOST", "https://example.org"},
        {"JABTRACK_LOCATION_HOST", "example.org/postal"},
        {"JABTRACK_CA_BUNDLE", "/no/such/ca.pem"},
        {"JABTRACK_CA_BUNDLE", scratch.dir.path().toStdString()},  // a folder, not a file
        {"JABTRACK_CA_BUNDLE", scratch.write("empty.pem", "")},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name + "=" + value);
        try {
            net::read_settings(lookup_in({{name, value}}), lookup_in({}));
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted " << value;
        } catch (const net::settings_error& error) {
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
}

TEST(settings, a_huge_or_broken_value_is_refused_in_one_short_line) {
    // The last value starts with a complete two-byte UTF-8 character and goes on with stray
    // continuation bytes, so it is not valid UTF-8.
    const std::vector<std::string> values{std::string(1 << 20, 'a'), std::string(1 << 20, '/'), "bad\nhost",
                                          "\xC3\xA9" + std::string(1 << 20, '\xA9')};
    for (const auto& value : values) {
        SCOPED_TRACE(value.substr(0, 20));
        try {
            net::read_settings(lookup_in({{"JABTRACK_SESSIONS_HOST", value}}), lookup_in({}));
            ADD_FAILURE() << "accepted";
        } catch (const net::settings_error& error) {
            const std::string message = error.what();
            // A message under 300 bytes cannot repeat a value of a million bytes whole, yet it
            // must still name the variable.
            EXPECT_LT(message.size(), 300u) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            EXPECT_NE(message.find("JABTRACK_SESSIONS_HOST"), std::string::npos) << message;
        }
    }
}

TEST(settings, the_file_gives_what_the_environment_leaves_unset_and_is_checked_alike) {
    test_support::temp_dir scratch;
    const std::string ca = scratch.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    const std::string file = scratch.write("jabtrack.ini",
                                           "sessions_host=127.0.0.1:4443\nlocation_host=file.example\n"
                                           "ca_bundle=" +
                                               ca + "\n");
    // Only the location host is given by both sources, so it alone shows which one takes
    // precedence; the other two values have to come from the file.
    const auto settings = net::read_settings(
        lookup_in({{"JABTRACK_LOCATION_HOST", "environment.example:8443"}}), net::file_lookup(file));
    EXPECT_EQ(settings.sessions.host, "127.0.0.1:4443");
    EXPECT_EQ(settings.location.host, "environment.example:8443");  // the environment wins
    EXPECT_EQ(settings.sessions.ca_bundle, ca);

    const std::vector<std::pair<std::string, std::string>> bad{
        {"sessions_host", "https://example.org"}, {"location_host", "a b"}, {"ca_bundle", "/no/such/ca.pem"}};
    for (const auto& [key, value] : bad) {
        SCOPED_TRACE(key);
        const std::string broken = scratch.write("broken.conf", key + "=" + value + "\n");
        try {
            net::read_settings(lookup_in({}), net::file_lookup(broken));
            ADD_FAILURE() << "accepted " << value;
        } catch (const net::settings_error& error) {
            // The expected path is that of settings_file_path(), not of broken.conf, since
            // read_settings receives just a lookup and is not told which file lies behind it.
            EXPECT_NE(std::string(error.what()).find(key + " in " + net::settings_file_path()),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_TRUE(net::settings_file_path().ends_with("/jabtrack/jabtrack.ini")) << net::settings_file_path();
}

}  // namespace
