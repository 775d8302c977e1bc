#pragma once

#include "net/https_get.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <thread>

namespace test_support {

// A local HTTPS service whose authority the client trusts through its CA bundle setting.
struct local_service {
    test_support::test_authority authority;
    temp_dir scratch;
    std::string ca_file = scratch.path("ca.pem");
    test_support::https_server server{authority.issue()};

    local_service() { authority.write_certificate(ca_file); }

    net::service_endpoint endpoint() const {
        net::service_endpoint service;
        service.host = server.host();
        service.ca_bundle = ca_file;
        return service;
    }

    // Holds a handler until `how_long` passes or the server stops.
    void stall(std::chrono::milliseconds how_long) const {
        const auto until = std::chrono::steady_clock::now() + how_long;
        while (!server.stopping() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

}  // namespace test_support
