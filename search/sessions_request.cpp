#include "search/sessions_request.hpp"

#include "net/body_text.hpp"

namespace search {

std::string sessions_request_link(const std::string& host, const std::string& PINCODE,
                                  const std::string& DATE) {
    return "https://" + host + sessions_path + "?pincode=" + net::encode_query_value(PINCODE) +
           "&date=" + net::encode_query_value(DATE);
}

net::http_response request_sessions(const std::string& PINCODE, const std::string& DATE,
                                    const net::service_endpoint& service) {
    const std::string request_link = sessions_request_link(service.host, PINCODE, DATE);
    const std::vector<std::string> header{std::string("User-Agent: ") + sessions_user_agent};
    return net::https_get(request_link, header, service);
}

sessions_answer decode_sessions(net::http_response answer) {
    return decode_answer(net::body_utf8(std::move(answer.body), answer.content_type));
}

sessions_answer refresh_api_call(const std::string& PINCODE, const std::string& DATE,
                                 const net::service_endpoint& service) {
    return decode_sessions(request_sessions(PINCODE, DATE, service));
}

}  // namespace search
