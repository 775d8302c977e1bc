#pragma once

// A TCP proxy of the test's own on 127.0.0.1 in front of its PostgreSQL server, for connects that stall:
// the first connection it takes goes through to the server, every later one is held, taken and never
// answered, until the test lets it through or closes it. Linux only, like the tests that use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

class pg_proxy {
  public:
    explicit pg_proxy(int server_port) : server_port_(server_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { accept_each(); });
    }
    ~pg_proxy() {
        ending_ = true;
        if (accepting_.joinable()) accepting_.join();
        for (std::thread& relay : relays_) relay.join();
        close_held();
        ::close(listener_);
    }
    pg_proxy(const pg_proxy&) = delete;
    pg_proxy& operator=(const pg_proxy&) = delete;

    // The port it listens on, 0 when it couldn't.
    int port() const { return port_; }
    // How many connections it took.
    int taken() const { return taken_; }
    // How many it holds now.
    size_t holding() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }

    // Ends the connections that went through, as a server that went away.
    void cut() { ++cuts_; }
    // Passes no more bytes on the connections that went through, and keeps them open: a server frozen, or
    // a NAT that forgot them. Later connections are held.
    void go_silent() {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_ = true;
        held_go_through_ = false;
    }
    // The connections held go through to the server, from now on as any other.
    void let_held_through() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const int client : held_) relays_.emplace_back([this, client] { relay(client); });
        held_.clear();
        held_go_through_ = true;
    }
    // Each chunk it passes on, either way, waits `one_way` first: a server far away.
    void delay_each(std::chrono::milliseconds one_way) { delay_ms_ = int(one_way.count()); }
    // The connections held are closed unanswered.
    void close_held() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const int client : held_) ::close(client);
        held_.clear();
    }

  private:
    void accept_each() {
        while (!ending_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if ((++taken_ == 1 && !silent_) || held_go_through_)
                relays_.emplace_back([this, client] { relay(client); });
            else
                held_.push_back(client);
        }
    }

    // Passes bytes both ways until either side closes, a cut or the end.
    void relay(int client) {
        const int cuts = cuts_;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(server_port_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[16384];
            bool open = true;
            while (open && !ending_ && cuts_ == cuts) {
                if (silent_ || ::poll(ends, 2, 20) <= 0) {
                    if (silent_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                for (int from = 0; from < 2 && open; ++from) {
                    if (ends[from].revents == 0) continue;
                    const ssize_t got = ::read(ends[from].fd, buffer, sizeof buffer);
                    open = got > 0;
                    if (open && delay_ms_ > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
                    for (ssize_t sent = 0; open && sent < got;) {
                        const ssize_t wrote =
                            ::send(ends[1 - from].fd, buffer + sent, size_t(got - sent), MSG_NOSIGNAL);
                        open = wrote > 0;
                        sent += wrote;
                    }
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    int server_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> ending_{false}, silent_{false};
    std::atomic<int> taken_{0}, cuts_{0}, delay_ms_{0};
    mutable std::mutex mutex_;
    std::vector<int> held_;
    bool held_go_through_ = false;
    std::vector<std::thread> relays_;
    std::thread accepting_;
};

}  // namespace test_support
