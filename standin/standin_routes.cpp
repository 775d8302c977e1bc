#include "standin/standin_routes.hpp"

#include "search/sessions_request.hpp"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

namespace standin {
namespace {

using json = nlohmann::ordered_json;

json invalid_pincode() {
    return {{"errorCode", "APPOIN0018"}, {"error", "Invalid Pincode"}};
}

json synthetic_sessions(const std::map<std::string, json>& samples, size_t count) {
    json pool = json::array();
    for (const auto& [pincode, answer] : samples)
        for (const auto& session : answer.at("sessions")) pool.push_back(session);
    json sessions = json::array();
    if (pool.empty()) return sessions;
    for (size_t i = 0; i < count; ++i) {
        json session = pool[i % pool.size()];
        session["center_id"] = 800000 + i;
        session["session_id"] = "bench-" + std::to_string(i);
        sessions.push_back(std::move(session));
    }
    return sessions;
}

// The smallest session the listing accepts, as text: every member it reads, each as short as it can be.
constexpr const char* smallest_session =
    R"({"min_age_limit":0,"name":"","pincode":0,"vaccine":"","available_capacity":0,)"
    R"("available_capacity_dose1":0,"available_capacity_dose2":0,"date":0})";

// As many of the smallest sessions as fit in the largest answer a client accepts.
const std::string& largest_answer() {
    static const std::string body = [] {
        const std::string tail = "]}";
        std::string text = "{\"sessions\":[";
        text.reserve(net::max_body_bytes);
        const size_t one = std::char_traits<char>::length(smallest_session) + 1;
        while (text.size() + one + tail.size() <= net::max_body_bytes) {
            if (text.back() != '[') text += ',';
            text += smallest_session;
        }
        return text + tail;
    }();
    return body;
}

}  // namespace

json opening_sessions(unsigned request, const std::string& date) {
    // Doses of the three centres at each step: one opens, then the next, then they fill one by one.
    static constexpr int doses[6][3] = {{0, 0, 0}, {10, 0, 0}, {10, 5, 0}, {3, 5, 8}, {0, 5, 8}, {0, 0, 8}};
    struct centre {
        const char* name;
        int min_age;
        const char* vaccine;
    };
    static constexpr centre centres[3] = {{"Watch Street Dispensary", 45, "COVISHIELD"},
                                          {"Opening Hours Clinic", 45, "COVAXIN"},
                                          {"Late Slot Health Centre", 18, "COVISHIELD"}};
    const int* step = doses[(request - 1) % 6];
    json sessions = json::array();
    for (int i = 0; i < 3; ++i) {
        const int dose1 = (step[i] + 1) / 2;
        sessions.push_back({{"center_id", 700100 + i},
                            {"name", centres[i].name},
                            {"pincode", 700001},
                            {"date", date},
                            {"available_capacity", step[i]},
                            {"available_capacity_dose1", dose1},
                            {"available_capacity_dose2", step[i] - dose1},
                            {"min_age_limit", centres[i].min_age},
                            {"vaccine", centres[i].vaccine}});
    }
    return {{"sessions", sessions}};
}

std::map<std::string, json> load_samples(const std::filesystem::path& folder) {
    std::map<std::string, json> samples;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream file(entry.path());
        samples[entry.path().stem().string()] = json::parse(file);
    }
    return samples;
}

std::optional<json> answer_for(const std::map<std::string, json>& samples, const std::string& pincode,
                               const std::string& date) {
    json sessions;
    if (const auto found = samples.find(pincode); found != samples.end()) {
        sessions = found->second.at("sessions");
    } else if (pincode.size() == 6 && pincode[0] == '9' &&
               pincode.find_first_not_of("0123456789") == std::string::npos) {
        sessions = synthetic_sessions(samples, std::stoul(pincode.substr(1)));
    } else {
        return std::nullopt;
    }
    for (auto& session : sessions) session["date"] = date;
    return json{{"sessions", std::move(sessions)}};
}

void add_routes(httplib::Server& server, std::map<std::string, json> samples) {
    auto shared = std::make_shared<const std::map<std::string, json>>(std::move(samples));
    // Answers are kept once made, so that a benchmark measures the client and not our JSON writer.
    struct cached_answer {
        int status;
        std::string body;
    };
    auto cache = std::make_shared<std::map<std::pair<std::string, std::string>, cached_answer>>();
    auto cache_mutex = std::make_shared<std::mutex>();
    auto opening_requests = std::make_shared<std::atomic<unsigned>>(0);
    server.Get(search::sessions_path, [shared, cache, cache_mutex, opening_requests](
                                          const httplib::Request& request, httplib::Response& response) {
        const auto key = std::make_pair(request.get_param_value("pincode"), request.get_param_value("date"));
        if (key.first == opening_sessions_pincode) {
            response.set_content(opening_sessions(++*opening_requests, key.second).dump(),
                                 "application/json");
            return;
        }
        if (key.first == largest_answer_pincode) {
            response.set_content(largest_answer(), "application/json");
            return;
        }
        if (key.first == endless_answer_pincode) {
            // Sessions without end, until the client hangs up (or 4 GiB, so that this stops by itself).
            response.set_chunked_content_provider(
                "application/json", [](size_t offset, httplib::DataSink& sink) {
                    static const std::string sessions = [] {
                        std::string text;
                        while (text.size() < 1 << 20) text += std::string(smallest_session) + ",";
                        return text;
                    }();
                    if (offset == 0) return sink.write("{\"sessions\":[", 13);
                    return offset < (size_t(4) << 30) && sink.write(sessions.data(), sessions.size());
                });
            return;
        }
        std::lock_guard lock(*cache_mutex);
        auto found = cache->find(key);
        if (found == cache->end()) {
            if (cache->size() >= 64) cache->clear();
            const auto answer = answer_for(*shared, key.first, key.second);
            found = cache
                        ->emplace(key, cached_answer{answer ? 200 : 400,
                                                     (answer ? *answer : invalid_pincode()).dump()})
                        .first;
        }
        response.status = found->second.status;
        response.set_content(found->second.body, "application/json");
    });
    server.Get("/postal", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(sample_postal_code) + "\n", "text/plain");
    });
}

}  // namespace standin
