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
std::string largest_answer() {
    const std::string tail = "]}";
    std::string text = "{\"sessions\":[";
    text.reserve(net::max_body_bytes);
    const size_t one = std::char_traits<char>::length(smallest_session) + 1;
    while (text.size() + one + tail.size() <= net::max_body_bytes) {
        if (text.back() != '[') text += ',';
        text += smallest_session;
    }
    return text + tail;
}

// What is wrong with a sample answer, or nothing: checked once at start, so that no request finds out.
std::string sample_fault(const json& answer) {
    if (!answer.is_object() || !answer.contains("sessions") || !answer["sessions"].is_array())
        return "holds no \"sessions\" list";
    struct member {
        const char* name;
        bool (json::*is_kind)() const noexcept;
        const char* kind;
    };
    // What the window reads, and the centre that names each session.
    static constexpr member members[] = {
        {"center_id", &json::is_number_unsigned, "a whole number from 0"},
        {"name", &json::is_string, "text"},
        {"pincode", &json::is_number_unsigned, "a whole number from 0"},
        {"date", &json::is_string, "text"},
        {"available_capacity", &json::is_number_unsigned, "a whole number from 0"},
        {"available_capacity_dose1", &json::is_number_unsigned, "a whole number from 0"},
        {"available_capacity_dose2", &json::is_number_unsigned, "a whole number from 0"},
        {"min_age_limit", &json::is_number_unsigned, "a whole number from 0"},
        {"vaccine", &json::is_string, "text"},
    };
    size_t number = 0;
    for (const json& session : answer["sessions"]) {
        const std::string which = "session " + std::to_string(++number);
        if (!session.is_object()) return which + " is not an object";
        for (const member& m : members) {
            const auto found = session.find(m.name);
            if (found == session.end()) return which + ": \"" + m.name + "\" is missing";
            if (!((*found).*m.is_kind)()) return which + ": \"" + m.name + "\" is not " + m.kind;
        }
        if (const auto max_age = session.find("max_age_limit");
            max_age != session.end() && !max_age->is_number_unsigned())
            return which + ": \"max_age_limit\" is not a whole number from 0";
    }
    return {};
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
        const auto refuse = [&entry](const std::string& what) {
            return bad_sample(entry.path().string() + ": " + what);
        };
        const std::string pincode = entry.path().stem().string();
        if (pincode.size() != 6 || pincode.find_first_not_of("0123456789") != std::string::npos)
            throw refuse("a sample's name is a pincode of six digits");
        std::ifstream file(entry.path(), std::ios::binary);
        if (!file) throw refuse("can't read it");
        json answer;
        try {
            answer = json::parse(file);
        } catch (const json::parse_error& failure) {
            // Without the library's "[json.exception.parse_error.101] " in front.
            const std::string what = failure.what();
            throw refuse("not JSON: " +
                         what.substr(what.find("] ") == std::string::npos ? 0 : what.find("] ") + 2));
        }
        if (const std::string fault = sample_fault(answer); !fault.empty()) throw refuse(fault);
        samples[pincode] = std::move(answer);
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

const std::string& endless_chunk() {
    static const std::string sessions = [] {
        std::string text;
        while (text.size() < 1 << 20) text += std::string(smallest_session) + ",";
        return text;
    }();
    return sessions;
}

services::services(std::map<std::string, json> samples) : samples_(std::move(samples)) {}

reply services::answer(const std::string& path, const std::string& pincode, const std::string& date) {
    const auto json_reply = [](int status, std::string body) {
        return reply{status, "application/json", std::make_shared<const std::string>(std::move(body)), false};
    };
    if (path == "/postal")
        return {200, "text/plain",
                std::make_shared<const std::string>(std::string(sample_postal_code) + "\n"), false};
    if (path != search::sessions_path)
        return {404, "text/plain", std::make_shared<const std::string>("not found\n"), false};
    if (pincode == largest_answer_pincode) {
        static const auto largest = std::make_shared<const std::string>(largest_answer());
        return {200, "application/json", largest, false};
    }
    if (pincode == endless_answer_pincode) return {200, "application/json", {}, true};
    if (pincode == opening_sessions_pincode)
        return json_reply(200, opening_sessions(++opening_requests_, date).dump());

    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(pincode, date);
    auto found = cache_.find(key);
    if (found == cache_.end()) {
        if (cache_.size() >= 64) cache_.clear();
        const auto sessions = answer_for(samples_, pincode, date);
        found = cache_
                    .emplace(key, json_reply(sessions ? 200 : 400,
                                             (sessions ? *sessions : invalid_pincode()).dump()))
                    .first;
    }
    return found->second;
}

}  // namespace standin
