#include "watch/stderr_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

namespace watch {

struct detached_writer::state : std::streambuf {
    std::ostream& out;
    const std::atomic<bool>& stop;
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::string held;
    size_t writing = 0;  // bytes being written, taken out of `held`
    bool closing = false;

    state(std::ostream& out, const std::atomic<bool>& stop, size_t capacity)
        : out(out), stop(stop), capacity(capacity) {}

    bool idle() const { return held.empty() && writing == 0; }

    std::streamsize xsputn(const char* text, std::streamsize size) override {
        std::unique_lock lock(mutex);
        // Beyond the capacity, a writer waits its turn, as it would for the stream itself; in short steps,
        // for a signal handler sets `stop` and can't wake a condition variable.
        while (!idle() && held.size() + writing + size_t(size) > capacity) {
            if (stop) return size;  // dropped: a stop waits for no reader
            changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        held.append(text, size_t(size));
        changed.notify_all();
        return size;
    }
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        xsputn(&one, 1);
        return c;
    }
    // A flush waits until what was handed over has been written, as with the stream itself: so that, say,
    // a terminal's status line is off it before stdout is written to. Never once the watch stops.
    int sync() override {
        std::unique_lock lock(mutex);
        while (!idle() && !stop) changed.wait_for(lock, std::chrono::milliseconds(20));
        return 0;
    }

    void write_all() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !held.empty() || closing; });
            if (held.empty()) return;  // closing, and everything written
            std::string text;
            text.swap(held);
            writing = text.size();
            lock.unlock();
            out.write(text.data(), std::streamsize(text.size()));
            out.flush();
            lock.lock();
            writing = 0;
            changed.notify_all();
        }
    }
};

detached_writer::detached_writer(std::ostream& out, const std::atomic<bool>& stop, size_t capacity)
    : state_(std::make_shared<state>(out, stop, capacity)) {
    thread_ = std::thread([state = state_] { state->write_all(); });
}

detached_writer::~detached_writer() {
    finish(std::chrono::seconds(1));
}

std::streambuf& detached_writer::buffer() {
    return *state_;
}

bool detached_writer::finish(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return state_->idle();
    auto until = std::chrono::steady_clock::now() + limit;
    bool stop_seen = false;
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
    while (!state_->idle()) {
        const auto now = std::chrono::steady_clock::now();
        if (state_->stop && !stop_seen) {
            stop_seen = true;
            until = std::min(until, now + std::chrono::milliseconds(100));
        }
        if (now >= until) {
            lock.unlock();
            thread_.detach();  // in a write that may never return
            return false;
        }
        state_->changed.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    lock.unlock();
    thread_.join();
    return true;
}

}  // namespace watch
