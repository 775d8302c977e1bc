/*
 * Sends real requests through search::refresh_api_call to a local server and checks both ends:
 * what the server received, and what the call returned or threw. Each test builds its own
 * sessions_service, changes the canned answer where it needs to, and passes service.endpoint() to
 * the call. The server's record of requests then shows the target and headers as sent.
 */
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::local_service;

// The handler captures this and reads status, body and content_type when a request comes, so a
// test may set them after construction, and the object must stay where it was built.
struct sessions_service : local_service {
    std::string body = R"({"sessions":[]})";
    int status = 200;
    std::string content_type = "application/json";

    sessions_service() {
        server.routes().Get(search::sessions_path,
                            [this](const httplib::Request&, httplib::Response& response) {
                                response.status = status;
                                response.set_content(body, content_type);
                            });
        server.start();
    }
};

TEST(refresh_api_call, sends_one_get_with_the_query_in_order_and_encoded) {
    struct request_case {
        std::string pincode, date, target;
    };
    // An unencoded & would start a second parameter, + could be read as a space and # would end
    // the query, so x+y#z goes out as x%2By%23z. Empty values still send both names.
    const std::vector<request_case> cases{
        {"110001", "18-12-2026", "?pincode=110001&date=18-12-2026"},
        {"a&b=c", "18-12-2026", "?pincode=a%26b%3Dc&date=18-12-2026"},
        {"110001", " 18-12-2026 ", "?pincode=110001&date=%2018-12-2026%20"},
        {"\xe0\xa5\xa7\xe0\xa5\xa6", "x+y#z", "?pincode=%E0%A5%A7%E0%A5%A6&date=x%2By%23z"},
        {"", "", "?pincode=&date="},
    };
    sessions_service service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        search::refresh_api_call(c.pincode, c.date, service.endpoint());
        const auto seen = service.server.requests().back();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, std::string(search::sessions_path) + c.target);
    }
    // One service takes all five cases, so a retry or extra request in any of them shows up here.
    EXPECT_EQ(service.server.requests().size(), cases.size());
}

TEST(refresh_api_call, sets_exactly_one_header_of_its_own) {
    sessions_service service;
    search::refresh_api_call("110001", "18-12-2026", service.endpoint());
    const auto headers = service.server.requests().at(0).headers;
    EXPECT_EQ(headers.count("User-Agent"), 1u);
    EXPECT_EQ(headers.find("User-Agent")->second, "Chrome/84.0.4147.105 Safari/537.36");
    EXPECT_EQ(headers.count("Cookie"), 0u);
    EXPECT_EQ(headers.count("Authorization"), 0u);
    // Whatever else arrives is curl's own (Host, Accept) or the server's bookkeeping.
    for (const auto& [name, value] : headers)
        EXPECT_TRUE(name == "User-Agent" || name == "Host" || name == "Accept" ||
                    name.rfind("REMOTE_", 0) == 0 || name.rfind("LOCAL_", 0) == 0)
            << name;
}

TEST(refresh_api_call, decodes_the_body_whatever_the_status_and_keeps_integers_apart_from_floats) {
    sessions_service service;
    service.status = 400;
    service.body = R"({"error":"Invalid Pincode","sessions":[{"available_capacity":5,"min_age_limit":5.0}]})";
    const auto answer = search::refresh_api_call("1", "x", service.endpoint());
    ASSERT_EQ(answer.sessions.size(), 1u);
    // The text keeps the number as written: 5 stays "5" and 5.0 stays "5.0", though they are equal
    // as numbers.
    EXPECT_EQ(answer.sessions[0].available_capacity.text, "5");
    EXPECT_EQ(answer.sessions[0].min_age_limit.text, "5.0");
}

TEST(refresh_api_call, a_body_that_is_not_json_fails) {
    sessions_service service;
    service.body = "<html><body>Service Unavailable</body></html>";
    service.content_type = "text/html";
    EXPECT_THROW(search::refresh_api_call("110001", "18-12-2026", service.endpoint()), search::not_json);
}

}  // namespace
