#include "net/https_get.hpp"
#include "tests/support/local_service.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using test_support::local_service;

namespace {

// Serves /hop/N, which redirects to /hop/N-1, down to /hop/0, which answers "arrived".
void add_redirect_chain(local_service& service) {
    service.server.routes().Get(
        R"(/hop/(\d+))", [&service](const httplib::Request& request, httplib::Response& response) {
            const int left = std::stoi(request.matches[1]);
            if (left == 0) {
                response.set_content("arrived", "text/plain");
                return;
            }
            response.set_redirect(service.server.url("/hop/" + std::to_string(left - 1)), 302);
        });
}

TEST(https_get, redirects_are_followed_up_to_thirty_in_a_row) {
    local_service service;
    add_redirect_chain(service);
    service.server.start();

    for (const int hops : {3, 30}) {
        SCOPED_TRACE(hops);
        const auto answer =
            net::https_get(service.server.url("/hop/" + std::to_string(hops)), {}, service.endpoint());
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "arrived");
    }
    EXPECT_THROW(net::https_get(service.server.url("/hop/31"), {}, service.endpoint()), net::transport_error);
}

TEST(https_get, redirect_to_plain_http_is_refused) {
    local_service service;
    service.server.routes().Get("/downgrade", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://127.0.0.1:9/elsewhere", 302);
    });
    service.server.start();
    EXPECT_THROW(net::https_get(service.server.url("/downgrade"), {}, service.endpoint()),
                 net::transport_error);
    EXPECT_EQ(service.server.requests().size(), 1u);
}

TEST(https_get, error_status_still_returns_the_body_and_content_type) {
    local_service service;
    service.server.routes().Get("/bad", [](const httplib::Request&, httplib::Response& response) {
        response.status = 400;
        response.set_content(R"({"error":"Invalid Pincode"})", "application/json");
    });
    service.server.start();
    const auto answer = net::https_get(service.server.url("/bad"), {}, service.endpoint());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"Invalid Pincode"})");
    EXPECT_EQ(answer.content_type, "application/json");
}

TEST(https_get, certificate_from_an_authority_not_in_the_bundle_is_refused) {
    local_service service;
    test_support::test_authority stranger("Someone else's CA");
    test_support::https_server impostor(stranger.issue());
    impostor.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("should never be read", "text/plain");
    });
    impostor.start();
    EXPECT_THROW(net::https_get(impostor.url("/"), {}, service.endpoint()), net::transport_error);
}

TEST(https_get, a_stalling_server_is_ended_by_the_time_limit) {
    local_service service;
    service.server.routes().Get("/slow", [&service](const httplib::Request&, httplib::Response& response) {
        service.stall(10s);
        response.set_content("late", "text/plain");
    });
    service.server.start();
    auto endpoint = service.endpoint();
    endpoint.total_timeout = 300ms;
    EXPECT_THROW(net::https_get(service.server.url("/slow"), {}, endpoint), net::timeout_error);
}

TEST(https_get, unreachable_service_is_a_transport_failure) {
    net::service_endpoint nowhere;
    // Port 1 on loopback: nothing listens there.
    EXPECT_THROW(net::https_get("https://127.0.0.1:1/postal", {}, nowhere), net::transport_error);
}

TEST(encode_query_value, reserved_and_non_ascii_bytes_are_percent_encoded) {
    struct encoding_case {
        std::string value, encoded;
    };
    const std::vector<encoding_case> cases{
        {"110001", "110001"},
        {"a&b=c", "a%26b%3Dc"},
        {" 18-05-2021 ", "%2018-05-2021%20"},
        {"+#?/", "%2B%23%3F%2F"},
        {"\xe0\xa4\xa6", "%E0%A4%A6"},  // Devanagari DA
        {"", ""},
        {"-._~", "-._~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(net::encode_query_value(c.value), c.encoded);
    }
}

}  // namespace
