#pragma once

#include "tests/support/certificates.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// One request as the server saw it.
struct seen_request {
    std::string method;
    std::string target;  // path and raw query, as sent
    httplib::Headers headers;
    int remote_port = -1;  // the client's side of the connection: one port a connection
    // When it arrived, on the clock every process of the machine reads alike (the request ledger's).
    std::chrono::system_clock::time_point at{};
};

// An HTTPS server on 127.0.0.1 with a port the system picks. Add routes through `routes()`, then `start()`.
class https_server {
  public:
    explicit https_server(const key_and_cert& identity);
    ~https_server();
    https_server(const https_server&) = delete;
    https_server& operator=(const https_server&) = delete;

    httplib::Server& routes() { return server_; }
    // Listens on 127.0.0.1:`port`; 0 lets the system pick one.
    void start(int port = 0);
    void stop();

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& target) const { return "https://" + host() + target; }

    std::vector<seen_request> requests() const;
    // Set while the server is stopping; long-running handlers should give up when it is.
    bool stopping() const { return stopping_; }

  private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<seen_request> requests_;
};

}  // namespace test_support
