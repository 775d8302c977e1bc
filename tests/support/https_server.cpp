#include "tests/support/https_server.hpp"

#include <stdexcept>

namespace test_support {

https_server::https_server(const key_and_cert& identity) : server_(identity.cert.get(), identity.key.get()) {
    if (!server_.is_valid()) throw std::runtime_error("https_server: invalid TLS identity");
    // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add 40 ms a request.
    server_.set_tcp_nodelay(true);
    // Clients keep their connections; stopping waits for each idle one to time out, so keep that short.
    server_.set_keep_alive_timeout(1);
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        const auto at = std::chrono::system_clock::now();
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.target, request.headers, request.remote_port, at});
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

https_server::~https_server() {
    stop();
}

void https_server::start(int port) {
    if (port == 0) {
        port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0) throw std::runtime_error("can't listen on 127.0.0.1:" + std::to_string(port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

void https_server::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

std::vector<seen_request> https_server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace test_support
