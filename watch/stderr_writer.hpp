#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>
#include <thread>

namespace watch {

// Text for a stream that can block for ever (a pipe nobody reads, a stopped terminal): a thread of its own
// writes it to `out`, so that no stop waits on a write. Until `stop` is set, writers wait as they would for
// the stream itself: while `capacity` bytes are held, and at a flush until all is written; from then on,
// nothing waits, and what does not fit is dropped.
class detached_writer {
  public:
    detached_writer(std::ostream& out, const std::atomic<bool>& stop, size_t capacity = 256 * 1024);
    // As finish(1 s).
    ~detached_writer();
    detached_writer(const detached_writer&) = delete;
    detached_writer& operator=(const detached_writer&) = delete;

    // For the streams of any number of threads: each write reaches `out` whole, and in order.
    std::streambuf& buffer();

    // Waits until everything handed over has been written, for up to `limit` (a tenth of a second once
    // `stop` is set); true if it was. Otherwise the writer is left to itself, to end with the process.
    bool finish(std::chrono::milliseconds limit);

    struct state;

  private:
    std::shared_ptr<state> state_;
    std::thread thread_;
};

}  // namespace watch
