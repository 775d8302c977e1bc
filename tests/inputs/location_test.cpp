/*
 * Runs the pincode lookup against a local server and checks both directions: the text the caller
 * gets for an answer, and what the request carried. Routes are registered before the server
 * starts, and the lookup takes its host and its endpoint from the same local_service.
 */
#include "inputs/location.hpp"
#include "tests/support/local_service.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::local_service;

TEST(get_pincode_ip_service, returns_the_body_as_received_whatever_the_status) {
    struct answer_case {
        int status;
        std::string body, content_type;
        QString text;
    };
    // Whitespace and a 429 come through untouched. The last body's byte A0 is a no-break space in
    // ISO-8859-1 and C2 A0 in UTF-8; its literal is split because the hex escape would swallow the
    // digits after it.
    const std::vector<answer_case> cases{
        {200, "110001\n", "text/plain", QStringLiteral("110001\n")},
        {200, "  560001 ", "text/plain; charset=utf-8", QStringLiteral("  560001 ")},
        {429, "Too many requests", "text/plain", QStringLiteral("Too many requests")},
        {200,
         "\xa0"
         "400001",
         "text/plain; charset=iso-8859-1",
         QString::fromUtf8("\xc2\xa0"
                           "400001")},
    };
    local_service service;
    // The handler reads this by reference, and the loop moves it on only once the answer is back,
    // so the case served is the case compared.
    size_t next = 0;
    service.server.routes().Get("/postal", [&](const httplib::Request&, httplib::Response& response) {
        response.status = cases[next].status;
        response.set_content(cases[next].body, cases[next].content_type);
    });
    service.server.start();
    for (; next < cases.size(); ++next) {
        SCOPED_TRACE(next);
        EXPECT_EQ(
            inputs::get_pincode_ip_service(inputs::location_url(service.server.host()), service.endpoint()),
            cases[next].text);
    }
}

TEST(get_pincode_ip_service, sends_no_header_of_its_own) {
    local_service service;
    service.server.routes().Get("/postal", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("110001\n", "text/plain");
    });
    service.server.start();
    inputs::get_pincode_ip_service(inputs::location_url(service.server.host()), service.endpoint());
    const auto seen = service.server.requests().at(0);
    EXPECT_EQ(seen.target, "/postal");
    EXPECT_EQ(seen.headers.count("User-Agent"), 0u);
}

}  // namespace
