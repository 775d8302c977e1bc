#include "net/https_get.hpp"

#include "net/request_ledger.hpp"

#include <curl/curl.h>

#include <exception>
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

// Where the body goes, and why the write stopped when it did.
struct body_sink {
    std::string* body;
    std::size_t limit;
    const std::atomic<bool>* stop;
    bool over_limit = false;
    bool stopped = false;
    std::exception_ptr failure;
};

// Called from C: nothing may leave it by an exception, so a failure is kept for after curl has returned.
size_t append_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& sink = *static_cast<body_sink*>(user);
    // libcurl may hand over many pieces of a fast answer before it returns: each is a place to stop.
    if (sink.stop && sink.stop->load(std::memory_order_relaxed)) {
        sink.stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    const size_t bytes = size * count;
    if (bytes > sink.limit - sink.body->size()) {
        sink.over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        sink.body->append(data, bytes);
    } catch (...) {
        sink.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

void check(CURLcode code) {
    if (code != CURLE_OK)
        throw transport_error(std::string("curl setup failed: ") + curl_easy_strerror(code));
}

// Runs the transfer, through the kept multi handle when it may be stopped: curl_easy_perform would look at
// a progress callback only about once a second while the server is silent.
CURLcode perform(CURL* c, kept_connection& kept, const std::atomic<bool>* stop) {
    if (!stop) return curl_easy_perform(c);
    if (!kept.multi) {
        CURLM* made = curl_multi_init();
        if (!made) throw transport_error("curl_multi_init failed");
        kept.multi = std::shared_ptr<void>(made, [](void* m) { curl_multi_cleanup(m); });
    }
    CURLM* m = static_cast<CURLM*>(kept.multi.get());
    if (curl_multi_add_handle(m, c) != CURLM_OK) throw transport_error("curl_multi_add_handle failed");
    struct detach {
        CURLM* multi;
        CURL* handle;
        ~detach() { curl_multi_remove_handle(multi, handle); }
    } detach_on_exit{m, c};
    for (int running = 1;;) {
        if (const CURLMcode failed = curl_multi_perform(m, &running); failed != CURLM_OK)
            throw transport_error(curl_multi_strerror(failed));
        if (!running) break;
        if (*stop) throw cancelled_error("the request was stopped");
        if (const CURLMcode failed = curl_multi_poll(m, nullptr, 0, 100, nullptr); failed != CURLM_OK)
            throw transport_error(curl_multi_strerror(failed));
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(m, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == c) return message->data.result;
    return CURLE_OK;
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

namespace {

// One exchange (or the chain of redirects libcurl follows), with no ledger.
http_response fetch(const std::string& url, const std::vector<std::string>& headers,
                    const service_endpoint& endpoint) {
    // An endpoint without a kept connection gets one for this request alone.
    const auto kept = endpoint.kept ? endpoint.kept : std::make_shared<kept_connection>();
    if (!kept->handle) {
        CURL* made = curl_easy_init();
        if (!made) throw transport_error("curl_easy_init failed");
        kept->handle = std::shared_ptr<void>(made, [](void* h) { curl_easy_cleanup(h); });
    }
    CURL* c = static_cast<CURL*>(kept->handle.get());

    // The options point into this call's frame, so they go when it ends, however it ends; a reset keeps the
    // handle's connections and TLS sessions. Every option is set again below.
    struct options_reset {
        CURL* handle;
        ~options_reset() { curl_easy_reset(handle); }
    } reset_on_exit{c};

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
    check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, endpoint.follow_redirects ? 1L : 0L));
    check(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L));
    // A 301/302/303 answer to our GET stays a GET; never re-send anything else.
    check(curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L));
    check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!endpoint.ca_bundle.empty()) {
        // The bundle replaces the system's authorities: Debian's libcurl would also trust its built-in
        // folder.
        check(curl_easy_setopt(c, CURLOPT_CAINFO, endpoint.ca_bundle.c_str()));
        check(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
    }
    check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    check(
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoint.connect_timeout.count())));
    check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.total_timeout.count())));
    if (header_list) check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()));
    // A declared length over the limit ends the transfer before the body; a chunked one is counted as it
    // comes.
    check(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(endpoint.body_limit)));
    body_sink sink{&response.body, endpoint.body_limit, endpoint.stop, false, false, {}};
    check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body));
    check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
    check(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text));

    const CURLcode code = perform(c, *kept, endpoint.stop);
    if (sink.stopped) throw cancelled_error("the request was stopped");
    if (sink.failure) {
        try {
            std::rethrow_exception(sink.failure);
        } catch (const std::exception& failure) {
            throw transport_error(std::string("the answer could not be held in memory: ") + failure.what());
        }
    }
    if (code == CURLE_FILESIZE_EXCEEDED || sink.over_limit)
        throw size_limit_error("the answer is larger than " + std::to_string(endpoint.body_limit) + " bytes");
    if (code != CURLE_OK) {
        // libcurl's detail often ends with the code's own text already: name the cause once.
        const std::string cause = curl_easy_strerror(code);
        const std::string detail = error_text;
        std::string what = detail.empty()                            ? cause
                           : detail.find(cause) != std::string::npos ? detail
                                                                     : cause + ": " + detail;
        if (code == CURLE_OPERATION_TIMEDOUT) throw timeout_error(what);
        throw transport_error(what);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        response.content_type = content_type;
    char* redirect_url = nullptr;
    if (!endpoint.follow_redirects &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK && redirect_url)
        response.redirect_url = redirect_url;
    return response;
}

// The window's request: sent at once, and written in the ledger only once it has ended (failed or not,
// it was asked), so that nothing of the ledger's stands between a click and its answer.
http_response fetch_then_record(const std::string& url, const std::vector<std::string>& headers,
                                const service_endpoint& endpoint, const ledger_use& use) {
    const auto now = [&] { return use.ledger ? use.ledger->now() : std::chrono::system_clock::now(); };
    const wall_time start = now();
    const auto record = [&](bool refused) {
        if (use.record) {
            use.record(start, std::max(start, now()), refused);
            return;
        }
        if (!use.ledger) return;
        try {
            use.ledger->record_done(start, std::max(start, now()));
            if (refused) use.ledger->record_refusal();
        } catch (const ledger_error&) {
            // Unwritten: the watchers find out about the service from their own requests.
        }
    };
    http_response answer;
    try {
        answer = fetch(url, headers, endpoint);
    } catch (...) {
        record(false);
        throw;
    }
    record(answer.status == 403);
    return answer;
}

}  // namespace

http_response https_get(const std::string& url, const std::vector<std::string>& headers,
                        const service_endpoint& endpoint) {
    init_http();
    if (!endpoint.ledger) return fetch(url, headers, endpoint);
    const ledger_use& use = *endpoint.ledger;
    if (use.how == ledger_use::mode::record_only) return fetch_then_record(url, headers, endpoint, use);
    if (!use.ledger) return fetch(url, headers, endpoint);
    request_ledger::turn turn = use.ledger->take_turn(endpoint.stop, use.wait, use.on_pause);
    if (use.on_turn) use.on_turn();
    http_response answer = fetch(url, headers, endpoint);  // a failure ends the turn as it unwinds
    turn.ended();
    if (answer.status == 403) {
        try {
            use.ledger->record_refusal(endpoint.stop);
        } catch (const ledger_error&) {
            // Not written: the others learn of the refusal from their own 403s.
        }
    }
    return answer;
}

}  // namespace net
