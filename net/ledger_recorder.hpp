#pragma once

#include "net/request_ledger.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

// Writes the window's requests into the machine's ledger on a thread of its own, so that neither the window's
// start nor any search waits for the ledger's folder, its lock or its file. The ledger is opened (and its
// folder checked) on that thread as soon as the recorder is made. What can't be opened or written is one
// line to `say`, once for each new fault: a fault that goes on is not said again until a record is written.
class ledger_recorder {
  public:
    using open_fn = std::function<std::shared_ptr<request_ledger>()>;  // throws ledger_error
    using say_fn = std::function<void(const std::string& line)>;

    ledger_recorder(open_fn open, say_fn say);
    ledger_recorder(const ledger_recorder&) = delete;
    ledger_recorder& operator=(const ledger_recorder&) = delete;
    // Writes what is still waiting, all at once within the ledger's second for its lock, then ends the
    // thread.
    ~ledger_recorder();

    // Queues one ended request for writing; returns at once.
    void record(wall_time start, wall_time end, bool refused);

  private:
    void work();
    bool opened();
    void say_once(const std::string& line);

    open_fn open_;
    say_fn say_;
    std::shared_ptr<request_ledger> ledger_;  // the thread's own
    std::string last_said_;                   // the thread's own
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<ended_request> waiting_;  // written together: a lock held elsewhere costs one wait for all
    bool ending_ = false;
    std::thread thread_;  // last: started once everything it uses is made
};

// The window's use of the ledger: each request goes at once and is handed to `recorder` once it has ended.
std::shared_ptr<ledger_use> recorded_ledger(std::shared_ptr<ledger_recorder> recorder);

}  // namespace net
