#pragma once

#include "tests/support/https_server.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace test_support {

// Makes `response` an answer that never ends of its own accord: either a declared Content-Length of
// `declared` bytes (when not zero) or a chunked body, both filled with `filler` until the client hangs up,
// the server stops, or `at_most` bytes have gone.
inline void flood(const test_support::https_server& server, httplib::Response& response, std::size_t declared,
                  std::size_t at_most = std::size_t(1) << 32, char filler = ' ') {
    const auto chunk = std::make_shared<std::string>(std::size_t(1) << 20, filler);
    auto provide = [&server, chunk, at_most](std::size_t offset, httplib::DataSink& sink) {
        if (server.stopping() || offset >= at_most) return false;
        return sink.write(chunk->data(), chunk->size());
    };
    if (declared != 0)
        response.set_content_provider(declared, "application/json",
                                      [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          return provide(offset, sink);
                                      });
    else
        response.set_chunked_content_provider("application/json", provide);
}

}  // namespace test_support
