#pragma once

#include <functional>
#include <utility>

namespace window {

// Runs `handler`; an exception it throws is written to stderr as one line naming `name`, and swallowed,
// so that nothing ever unwinds through Qt's frames.
void run_guarded(const char* name, const std::function<void()>& handler) noexcept;

// Wraps a handler for connecting to a signal or timer.
template <typename Handler>
auto guarded(const char* name, Handler handler) {
    return [name, handler = std::move(handler)]() { run_guarded(name, handler); };
}

}  // namespace window
