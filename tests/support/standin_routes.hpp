#pragma once

// The stand-in's two services (every route of them) on a test's own HTTPS server, for tests and benchmarks
// that want the stand-in's answers in process.
#include "search/sessions_request.hpp"
#include "standin/standin_routes.hpp"
#include "tests/support/https_server.hpp"

#include <cstring>

namespace test_support {

inline void add_standin_routes(httplib::Server& server,
                               std::map<std::string, nlohmann::ordered_json> samples) {
    auto answers = std::make_shared<standin::services>(std::move(samples));
    const auto handler = [answers](const httplib::Request& request, httplib::Response& response) {
        standin::query_values values;
        for (const auto& [name, value] : request.params) values.emplace(name, value);  // the first of a name
        const standin::reply reply = answers->answer(request.path, values);
        response.status = reply.status;
        if (!reply.endless) {
            response.set_content(*reply.body, reply.content_type);
            return;
        }
        // Without end, until the client hangs up (or 4 GiB, so that this stops by itself).
        response.set_chunked_content_provider(reply.content_type, [](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(standin::endless_start, std::strlen(standin::endless_start));
            const std::string& chunk = standin::endless_chunk();
            return offset < (size_t(4) << 30) && sink.write(chunk.data(), chunk.size());
        });
    };
    for (const char* path :
         {search::sessions_path, standin::district_sessions_path, standin::pin_calendar_path,
          standin::district_calendar_path, standin::states_path, "/postal"})
        server.Get(path, handler);
    server.Get(std::string(standin::districts_path) + "[^/]*", handler);
}

}  // namespace test_support
