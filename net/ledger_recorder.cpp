/*
 * Passes ended requests from the threads that made them to one worker that writes them to the
 * ledger. record() only appends under the mutex and wakes the worker; work() takes the whole queue
 * and writes it with the mutex released. The destructor sets the ending flag, and the worker
 * empties the queue before join() returns.
 */
#include "net/ledger_recorder.hpp"

namespace net {

ledger_recorder::ledger_recorder(open_fn open, say_fn say)
    : open_(std::move(open)), say_(std::move(say)), thread_([this] { work(); }) {}

ledger_recorder::~ledger_recorder() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ledger_recorder::record(wall_time start, wall_time end, bool refused) {
    {
        const std::lock_guard lock(mutex_);
        waiting_.push_back({start, end, refused});
    }
    wake_.notify_one();
}

void ledger_recorder::say_once(const std::string& line) {
    if (line == last_said_) return;
    last_said_ = line;
    if (say_) say_(line);
}

// Tried again for each batch while no ledger is open, so a fault that passes needs no restart.
bool ledger_recorder::opened() {
    if (ledger_) return true;
    try {
        ledger_ = open_();
        return true;
    } catch (const std::exception& failure) {
        say_once(std::string(failure.what()) + "; searches go unrecorded");
        return false;
    }
}

void ledger_recorder::work() {
    opened();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // ending, with nothing left to write
        // Taken out before the write: a batch that fails is dropped, not tried again.
        const std::vector<ended_request> next = std::exchange(waiting_, {});
        lock.unlock();
        if (opened()) {
            try {
                ledger_->record_done(next);
                // A success forgets the last fault, so the same one is said again if it returns.
                last_said_.clear();
            } catch (const std::exception& failure) {
                say_once(std::string(failure.what()) + "; this search went unrecorded");
            }
        }
        lock.lock();
    }
}

std::shared_ptr<ledger_use> recorded_ledger(std::shared_ptr<ledger_recorder> recorder) {
    auto use = std::make_shared<ledger_use>();
    use->how = ledger_use::mode::record_only;
    use->record = [recorder](wall_time start, wall_time end, bool refused) {
        recorder->record(start, end, refused);
    };
    return use;
}

}  // namespace net
