/*
 * Turns a pincode and a date into an HTTPS GET and decodes what comes back. The printable link and
 * the request that is sent are both built from the same query through service_link, so they can't
 * drift apart. Sending and decoding are separate steps; refresh_api_call chains them and doesn't
 * look at the HTTP status in between.
 */
#include "search/sessions_request.hpp"

#include "net/body_text.hpp"

namespace search {
namespace {

// The window's search: one pincode on one day.
service_query pincode_day(const std::string& PINCODE, const std::string& DATE) {
    return {sessions_path, {{"pincode", PINCODE}, {"date", DATE}}};
}

}  // namespace

std::string service_link(const std::string& host, const service_query& query) {
    std::string link = "https://" + host + query.path;
    // The binding refers to the element itself, so comparing addresses finds the first pair even
    // if a name repeats: "?pincode=...&date=...".
    for (const auto& [name, value] : query.values)
        link +=
            (&name == &query.values.front().first ? "?" : "&") + name + "=" + net::encode_query_value(value);
    return link;
}

std::string sessions_request_link(const std::string& host, const std::string& PINCODE,
                                  const std::string& DATE) {
    return service_link(host, pincode_day(PINCODE, DATE));
}

net::http_response request_service(const service_query& query, const net::service_endpoint& service) {
    const std::vector<std::string> header{std::string("User-Agent: ") + sessions_user_agent};
    return net::https_get(service_link(service.host, query), header, service);
}

net::http_response request_sessions(const std::string& PINCODE, const std::string& DATE,
                                    const net::service_endpoint& service) {
    return request_service(pincode_day(PINCODE, DATE), service);
}

sessions_answer decode_sessions(net::http_response answer) {
    // Moving the body leaves content_type, a separate member, intact for the same call.
    return decode_answer(net::body_utf8(std::move(answer.body), answer.content_type));
}

sessions_answer refresh_api_call(const std::string& PINCODE, const std::string& DATE,
                                 const net::service_endpoint& service) {
    return decode_sessions(request_sessions(PINCODE, DATE, service));
}

}  // namespace search
