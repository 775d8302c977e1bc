#include "net/https_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace net {
namespace {

struct curl_easy_deleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct curl_slist_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void check(CURLcode code) {
    if (code != CURLE_OK)
        throw transport_error(std::string("curl setup failed: ") + curl_easy_strerror(code));
}

}  // namespace

void init_http() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string encode_query_value(const std::string& value) {
    init_http();
    std::unique_ptr<CURL, curl_easy_deleter> curl(curl_easy_init());
    if (!curl) throw transport_error("curl_easy_init failed");
    char* escaped = curl_easy_escape(curl.get(), value.data(), static_cast<int>(value.size()));
    if (!escaped) throw transport_error("curl_easy_escape failed");
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

http_response https_get(const std::string& url, const std::vector<std::string>& headers,
                        const service_endpoint& endpoint) {
    init_http();
    std::unique_ptr<CURL, curl_easy_deleter> curl(curl_easy_init());
    if (!curl) throw transport_error("curl_easy_init failed");
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, curl_slist_deleter> header_list;
    for (const auto& header : headers) {
        curl_slist* grown = curl_slist_append(header_list.get(), header.c_str());
        if (!grown) throw transport_error("curl_slist_append failed");
        header_list.release();
        header_list.reset(grown);
    }

    http_response response;
    char error_text[CURL_ERROR_SIZE] = {};
    check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
    check(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
    check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
    check(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
    check(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L));
    // A 301/302/303 answer to our GET stays a GET; never re-send anything else.
    check(curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L));
    check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!endpoint.ca_bundle.empty()) check(curl_easy_setopt(c, CURLOPT_CAINFO, endpoint.ca_bundle.c_str()));
    check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    check(
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoint.connect_timeout.count())));
    check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.total_timeout.count())));
    if (header_list) check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()));
    check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body));
    check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body));
    check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text));

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        std::string what = curl_easy_strerror(code);
        if (error_text[0] != '\0') what += std::string(": ") + error_text;
        if (code == CURLE_OPERATION_TIMEDOUT) throw timeout_error(what);
        throw transport_error(what);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        response.content_type = content_type;
    return response;
}

}  // namespace net
