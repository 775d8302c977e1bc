#pragma once

// A whole history moved from one store to another: a file to a server, a server to a file, a file to a file.
#include "history/location.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace history {

struct copy_options {
    // Adds to a target that already holds rows rather than refusing it: places, texts and sessions are
    // matched by what tells them apart (a place's kind and number, a text, a session's key), a session's
    // current state and changes by their keys; requests and spans are added, with new ids.
    bool append = false;
    // A stop (true) ends the copy within about 100 ms, leaving the target as it was. Null: none. Must
    // outlive the copy.
    const std::atomic<bool>* stop = nullptr;
    // The longest the copy waits for a server between two of its steps (a batch of rows, a statement):
    // past it, what runs is ended here, whatever the server does, and the copy fails with one line.
    std::chrono::milliseconds longest_wait{60000};
    // For tests: called inside the target's transaction, after its writes and before its commit.
    std::function<void()> before_commit;
};

struct copy_result {
    enum class outcome {
        copied,
        refused,  // the two are one history, or the target holds rows and append was not asked
        failed,   // a fault of either store
        stopped,
    };
    outcome is = outcome::failed;
    // One line, naming each store without its password: what was copied, or why nothing was.
    std::string line;
    struct table_rows {
        std::string table;
        std::int64_t copied = 0;
        std::int64_t already = 0;  // with append: rows the target held already, left as they were
    };
    std::vector<table_rows> tables;  // in the order copied
};

// Copies every row of the history `from` into `to`, in one transaction on `to`, reading `from` as of one
// moment without changing it (a file of an older version is moved forward in a copy of its own). Memory
// holds a batch of rows at a time, and with append the ids of the places, texts and sessions that `to`
// held already. On a fault or a stop `to` is left as it was (a file made for it is removed again). Needs a
// QCoreApplication, and is used from one thread.
copy_result copy_history(const location& from, const location& to, const copy_options& options = {});

// The tables copy_history copies, each after those it refers to.
std::vector<std::string> copied_tables();

}  // namespace history
