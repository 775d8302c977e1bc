#pragma once

#include "net/https_get.hpp"
#include "net/request_ledger.hpp"
#include "net/settings.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace net {

// How long an answer is kept when it gives no "ttl" (hours), and the longest it is kept whatever it gives.
inline constexpr std::chrono::hours default_keep_time{24};
inline constexpr std::chrono::hours longest_keep_time{7 * 24};

// Where answers are kept: $XDG_CACHE_HOME/jabtrack (when set to an absolute path), else ~/.cache/jabtrack.
// Makes nothing.
std::string default_cache_folder(const lookup_fn& environment = environment_lookup);

// Answers of one service kept on disk for the hours their "ttl" gives (the place lists say 24), so that a
// restart asks nothing. Each answer is a file of its own, named after the path asked, holding the raw body,
// its content type and when it was fetched; folders are made 0700 and files 0600. A kept file that can't be
// read is no answer, and is asked again.
class kept_answers {
  public:
    // `folder` holds one folder per host, so that answers of a stand-in are never taken for the service's.
    kept_answers(
        std::string folder, std::string host,
        wall_clock_fn now = [] { return std::chrono::system_clock::now(); });

    // The answer kept for `path` ("/api/v2/admin/location/states") while its time lasts: status 200, its
    // content type and body. Nothing when none is kept, it has run out, or its file can't be read.
    std::optional<http_response> kept(const std::string& path) const;

    // Keeps `answer` to `path`, fetched now, when it can be used again: status 200, a body that is a JSON
    // object and a "ttl" that is not 0. Returns whether it was kept; a folder or file that can't be written
    // keeps nothing, and says so only by that.
    bool keep(const std::string& path, const http_response& answer) const;

    struct answer {
        http_response response;
        bool kept = false;  // read from the kept file, not asked
    };

    // The kept answer to `path`, or when there is none, or `ask_again` (a name was not found in the kept
    // list, which may have changed), `ask()`'s, kept for next time. What `ask` throws goes through.
    answer get(const std::string& path, const std::function<http_response()>& ask,
               bool ask_again = false) const;

    // The file that keeps `path`'s answer; empty for a path too long to name a file after.
    std::string file_for(const std::string& path) const;

  private:
    std::string folder_;  // this host's
    wall_clock_fn now_;
};

}  // namespace net
