/*
 * Runs a callback and turns an escaping exception into a single stderr line, so the caller carries
 * on either way.
 */
#include "window/guard.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace window {
namespace {

// One line, whatever the message holds.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

void run_guarded(const char* name, const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "jabtrack: %s failed: %s\n", name, one_line(failure.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "jabtrack: %s failed: unknown error\n", name);
    }
    // Reached after success and after a caught exception alike, since neither catch block
    // rethrows.
    std::fflush(stderr);
}

}  // namespace window
