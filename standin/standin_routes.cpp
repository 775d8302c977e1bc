/*
 * Turns a request path and its decoded query values into a `reply`, leaving the sending to whoever
 * calls it. services::answer chooses by path: the place lists come from a fixed table plus an
 * optional country, and the searches go on to sessions_answer. That one checks the query, then
 * tries the country, the benchmark pincodes, the opening script and the samples, in that order.
 * Sessions travel as one JSON array per date, and a week's arrays are regrouped by centre at the
 * end. load_samples checks the files beforehand, and later code reads members with at() on the
 * strength of that. Threads share a cache behind a mutex and two atomic counters.
 */
#include "standin/standin_routes.hpp"

#include "search/sessions_request.hpp"

#include <QDate>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace standin {
namespace {

using json = nlohmann::ordered_json;

// The service's refusals, in its own shape.
json invalid_pincode() {
    return {{"errorCode", "APPOIN0018"}, {"error", "Invalid Pincode"}};
}
json invalid_state_id() {
    return {{"errorCode", "APPOIN0011"}, {"error", "Invalid State Id"}};
}
json invalid_district_id() {
    return {{"errorCode", "APPOIN0012"}, {"error", "Invalid District Id"}};
}
json invalid_date() {
    return {{"errorCode", "APPOIN0013"}, {"error", "Invalid Date"}};
}

// The place lists: each district's sessions are those of its pincodes' samples.
struct district {
    int id;
    const char* name;
    // Looked up one by one among the loaded samples; a pincode that has no sample adds no sessions
    // and is not an error.
    std::vector<std::string> pincodes;
};
struct state {
    int id;
    const char* name;
    std::vector<district> districts;
};
// Built on the first call and constant from then on, so pointers into it, such as those
// find_district returns, stay valid while the program runs.
const std::vector<state>& places() {
    static const std::vector<state> states{
        {9, "Delhi", {{140, "New Delhi", {"110001", "110002"}}, {141, "Central Delhi", {"110006"}}}},
        {16, "Karnataka", {{265, "Bangalore Urban", {"560001"}}}},
        {36, "West Bengal", {{opening_sessions_district, "Kolkata", {opening_sessions_pincode}}}},
    };
    return states;
}

// A state's or a district's id as the service takes it: digits only, and few enough to be a number.
std::optional<int> place_id(const std::string& text) {
    // Nine digits at most keep the value to 999999999, which fits a 32-bit int, so stoi can't
    // throw. Leading zeros pass: "036" is 36. Empty text gives nothing, which is how a missing
    // district_id comes to be refused.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

// Null for an id that isn't in the table; the district search then answers with an empty list
// rather than a refusal.
const district* find_district(int id) {
    for (const state& s : places())
        for (const district& d : s.districts)
            if (d.id == id) return &d;
    return nullptr;
}

// The samples' states, then the country's.
json states_answer(const country* made_up) {
    // `made_up` may be null, meaning no country is served. Nothing removes duplicates here, so a
    // state id used by both the samples and the country would be listed twice.
    json states = json::array();
    for (const state& s : places()) states.push_back({{"state_id", s.id}, {"state_name", s.name}});
    if (made_up)
        for (const country_state& s : made_up->states())
            states.push_back({{"state_id", s.id}, {"state_name", s.name}});
    return {{"states", std::move(states)}, {"ttl", 24}};
}

// An unknown state has no districts, as the service answers.
json districts_answer(int state_id, const country* made_up) {
    // Both sources are searched to the end, so a state id found in each would get the districts of
    // both. With no match the array stays empty and is still a valid answer.
    json districts = json::array();
    for (const state& s : places())
        if (s.id == state_id)
            for (const district& d : s.districts)
                districts.push_back({{"district_id", d.id}, {"district_name", d.name}});
    if (made_up)
        for (const country_state& s : made_up->states())
            if (s.id == state_id)
                for (const country_district& d : s.districts)
                    districts.push_back({{"district_id", d.id}, {"district_name", d.name}});
    return {{"districts", std::move(districts)}, {"ttl", 24}};
}

// The seven dates from `first` (DD-MM-YYYY), or nothing if it isn't such a date.
std::optional<std::vector<std::string>> week_from(const std::string& first) {
    const QString format = QStringLiteral("dd-MM-yyyy");
    const QDate start = QDate::fromString(QString::fromStdString(first), format);
    // Formatting the parsed date back and comparing it turns away any text that parses but isn't
    // written exactly in this form. The dates given back are therefore spelt the same way as the
    // one received.
    if (!start.isValid() || start.toString(format).toStdString() != first) return std::nullopt;
    std::vector<std::string> dates;
    // addDays carries over month ends: "28-02-2021" gives that day, then "01-03-2021" and so on to
    // "06-03-2021".
    for (int day = 0; day < 7; ++day) dates.push_back(start.addDays(day).toString(format).toStdString());
    return dates;
}

// The calendar's shape: each centre once, in the order first met, holding its sessions of every day.
json calendar_of(const std::vector<json>& days) {
    // Copied from the first session met of a centre; later sessions of the same centre don't
    // change them. Members that session lacks are left out.
    static constexpr const char* centre_members[] = {"center_id",     "name",       "address", "state_name",
                                                     "district_name", "block_name", "pincode", "lat",
                                                     "long",          "from",       "to",      "fee_type"};
    // What differs from one session to the next. The fee is not among them because it goes into
    // the centre's "vaccine_fees" below.
    static constexpr const char* session_members[] = {"session_id",
                                                      "date",
                                                      "available_capacity",
                                                      "available_capacity_dose1",
                                                      "available_capacity_dose2",
                                                      "min_age_limit",
                                                      "max_age_limit",
                                                      "allow_all_age",
                                                      "vaccine",
                                                      "slots"};
    json centers = json::array();
    // Positions are kept rather than pointers, since adding to `centers` may move the centres
    // already in it.
    std::map<std::string, size_t> index;  // a centre's place in `centers`, by its id
    for (const json& sessions : days) {
        for (const json& session : sessions) {
            // The id's JSON text serves as the key, so the number 7 and the text "7" would be two
            // different centres.
            const std::string id = session.at("center_id").dump();
            auto found = index.find(id);
            if (found == index.end()) {
                json centre = json::object();
                for (const char* member : centre_members)
                    if (session.contains(member)) centre[member] = session[member];
                centre["sessions"] = json::array();
                // The size is read before the push below, so it is the very position the new
                // centre is about to take.
                found = index.emplace(id, centers.size()).first;
                centers.push_back(std::move(centre));
            }
            // Taken only after a possible push, which could have left an earlier reference
            // dangling.
            json& centre = centers[found->second];
            json entry = json::object();
            for (const char* member : session_members)
                if (session.contains(member)) entry[member] = session[member];
            // load_samples doesn't insist on "slots", so a calendar entry gets an empty list where
            // a sample has none.
            if (!entry.contains("slots")) entry["slots"] = json::array();
            centre["sessions"].push_back(std::move(entry));
            // A paid centre says what each of its vaccines costs.
            if (session.value("fee_type", "") == "Paid" && session.contains("fee")) {
                // operator[] adds the member as null the first time, and the next line makes it a
                // list. A centre without paid sessions thus has no "vaccine_fees" at all.
                json& fees = centre["vaccine_fees"];
                if (fees.is_null()) fees = json::array();
                const json fee{{"vaccine", session.at("vaccine")}, {"fee", session.at("fee")}};
                // The same vaccine at the same price comes up on each day of the week and is
                // listed once; the same vaccine at two prices is listed twice.
                if (std::find(fees.begin(), fees.end(), fee) == fees.end()) fees.push_back(fee);
            }
        }
    }
    return {{"centers", std::move(centers)}};
}

// Repeats the samples' sessions in turn until there are `count` of them. With two sessions in the
// pool and a count of 5, the picks are 0, 1, 0, 1, 0 and the centres 800000 to 800004. The map is
// sorted by pincode, so the same samples and count give the same list.
json synthetic_sessions(const std::map<std::string, json>& samples, size_t count) {
    json pool = json::array();
    for (const auto& [pincode, answer] : samples)
        for (const auto& session : answer.at("sessions")) pool.push_back(session);
    json sessions = json::array();
    // Besides having nothing to copy, an empty pool would make the remainder below a division by
    // zero.
    if (pool.empty()) return sessions;
    for (size_t i = 0; i < count; ++i) {
        json session = pool[i % pool.size()];
        // A centre id of its own keeps the copies apart: calendar_of would otherwise merge them
        // into one centre, and session_id_of would give them equal ids.
        session["center_id"] = 800000 + i;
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
    // One more for the comma. The first session has none, but every later one takes exactly this
    // many bytes, so when the loop stops not one more would fit and the limit is not passed.
    const size_t one = std::char_traits<char>::length(smallest_session) + 1;
    while (text.size() + one + tail.size() <= net::max_body_bytes) {
        // A session ends in '}', so the text ends in '[' only before the first one.
        if (text.back() != '[') text += ',';
        text += smallest_session;
    }
    return text + tail;
}

// What is wrong with a sample answer, or nothing: checked once at start, so that no request finds out.
std::string sample_fault(const json& answer) {
    // The order of the tests matters: the list may be looked up by name only once the answer is
    // known to be an object that has it.
    if (!answer.is_object() || !answer.contains("sessions") || !answer["sessions"].is_array())
        return "holds no \"sessions\" list";
    struct member {
        const char* name;
        // A pointer to one of the JSON type's own tests, so that a single loop can check members
        // of different kinds. is_number_unsigned holds for parsed whole numbers from 0, and fails
        // for -1 or 5.0.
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
        // Counted from 1, for a person looking through the file.
        const std::string which = "session " + std::to_string(++number);
        if (!session.is_object()) return which + " is not an object";
        for (const member& m : members) {
            const auto found = session.find(m.name);
            if (found == session.end()) return which + ": \"" + m.name + "\" is missing";
            if (!((*found).*m.is_kind)()) return which + ": \"" + m.name + "\" is not " + m.kind;
        }
        // Unlike the members in the table, this one may be absent; its kind matters only when it
        // is there.
        if (const auto max_age = session.find("max_age_limit");
            max_age != session.end() && !max_age->is_number_unsigned())
            return which + ": \"max_age_limit\" is not a whole number from 0";
    }
    return {};
}

}  // namespace

// Apart from `request` and `date` nothing varies, so the same arguments give the same answer; the
// counting of requests is left to the caller.
json opening_sessions(unsigned request, const std::string& date) {
    // Doses of the three centres at each step: one opens, then the next, then they fill one by one.
    static constexpr int doses[6][3] = {{0, 0, 0}, {10, 0, 0}, {10, 5, 0}, {3, 5, 8}, {0, 5, 8}, {0, 0, 8}};
    struct centre {
        const char* name;
        const char* street;
        int min_age;
        const char* vaccine;
    };
    static constexpr centre centres[3] = {{"Watch Street Dispensary", "Watch Street", 45, "COVISHIELD"},
                                          {"Opening Hours Clinic", "Park Street", 45, "COVAXIN"},
                                          {"Late Slot Health Centre", "College Street", 18, "COVISHIELD"}};
    // Request 1 takes row 0, request 6 row 5, and request 7 row 0 again. `request` has to start
    // from 1, because the subtraction is unsigned and 0 would wrap round to a huge number.
    const int* step = doses[(request - 1) % 6];
    json sessions = json::array();
    for (int i = 0; i < 3; ++i) {
        // An odd count gives its extra dose to the first: 5 becomes 3 and 2. The second is found
        // by subtraction, so the two always add up to the total.
        const int dose1 = (step[i] + 1) / 2;
        json session{{"center_id", 700100 + i},
                     {"name", centres[i].name},
                     {"address", centres[i].street},
                     {"state_name", "West Bengal"},
                     {"district_name", "Kolkata"},
                     {"block_name", "Kolkata Municipal Corporation"},
                     {"pincode", 700001},
                     {"from", "09:00:00"},
                     {"to", "17:00:00"},
                     {"lat", 22},
                     {"long", 88},
                     {"fee_type", "Free"},
                     {"fee", "0"},
                     {"session_id", ""},
                     {"date", date},
                     {"available_capacity", step[i]},
                     {"available_capacity_dose1", dose1},
                     {"available_capacity_dose2", step[i] - dose1},
                     {"min_age_limit", centres[i].min_age}};
        // The centre with minimum age 18 is for ages 18 to 44, while the two from 45 have no upper
        // limit and so no such member.
        if (centres[i].min_age != 45) {
            session["max_age_limit"] = 44;
            session["allow_all_age"] = false;
        }
        session["vaccine"] = centres[i].vaccine;
        session["slots"] = {"09:00AM-11:00AM", "11:00AM-01:00PM", "01:00PM-03:00PM", "03:00PM-05:00PM"};
        // Comes last because the id is made from the vaccine, which has only just been set. The
        // JSON keeps members in the order they were added, so the early entry above has already
        // fixed where "session_id" appears.
        session["session_id"] = session_id_of(session);
        sessions.push_back(std::move(session));
    }
    return {{"sessions", sessions}};
}

std::string session_id_of(const json& session) {
    // Our own namespace for these names: any fixed UUID would do.
    static const QUuid stand_in_namespace(QStringLiteral("3f1c2a5e-8d4b-4c7a-9e61-5b0d7c9a2e14"));
    // For example 700100/"01-05-2021"/"COVISHIELD"/45: text keeps its quotes, and an absent member
    // counts as null. Capacity is left out on purpose of stability: a session keeps its id while
    // its doses come and go. Changing this text changes every id.
    const std::string name =
        session.value("center_id", json()).dump() + '/' + session.value("date", json()).dump() + '/' +
        session.value("vaccine", json()).dump() + '/' + session.value("min_age_limit", json()).dump();
    return QUuid::createUuidV5(stand_in_namespace, QByteArray::fromStdString(name))
        .toString(QUuid::WithoutBraces)
        .toStdString();
}

// Looks at the folder itself and not at folders inside it. The order of the files is up to the
// file system, so with several bad ones, which is reported may vary.
std::map<std::string, json> load_samples(const std::filesystem::path& folder) {
    std::map<std::string, json> samples;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Other files may lie in the folder and are passed over, whereas a ".json" file with a
        // wrong name stops the loading.
        if (entry.path().extension() != ".json") continue;
        const auto refuse = [&entry](const std::string& what) {
            return bad_sample(entry.path().string() + ": " + what);
        };
        const std::string pincode = entry.path().stem().string();
        // The name becomes the key that searches are matched against, character for character.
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
            // If the marker isn't found, the library's message is kept whole.
            throw refuse("not JSON: " +
                         what.substr(what.find("] ") == std::string::npos ? 0 : what.find("] ") + 2));
        }
        // Past this point a sample has its "sessions" list and the members that answer_for and
        // calendar_of read with at().
        if (const std::string fault = sample_fault(answer); !fault.empty()) throw refuse(fault);
        samples[pincode] = std::move(answer);
    }
    return samples;
}

// A sample is looked for first, so a file named "9NNNNN.json" wins over the made sessions for that
// pincode.
std::optional<json> answer_for(const std::map<std::string, json>& samples, const std::string& pincode,
                               const std::string& date) {
    json sessions;
    if (const auto found = samples.find(pincode); found != samples.end()) {
        // A copy, so that the date and id written below don't touch the samples, which several
        // threads read without a lock.
        sessions = found->second.at("sessions");
    } else if (pincode.size() == 6 && pincode[0] == '9' &&
               pincode.find_first_not_of("0123456789") == std::string::npos) {
        // The five digits after the 9 are the count: "900250" asks for 250 sessions. "900000" asks
        // for none and gets an empty list, not a refusal.
        sessions = synthetic_sessions(samples, std::stoul(pincode.substr(1)));
    } else {
        return std::nullopt;
    }
    for (auto& session : sessions) {
        // The date has to be set before the id, which is made from it.
        session["date"] = date;
        session["session_id"] = session_id_of(session);
    }
    return json{{"sessions", std::move(sessions)}};
}

// Whole sessions are added until the text reaches 1048576 bytes, so it ends a little past that and
// after a comma. That lets the same chunk follow itself any number of times and still read as one
// list.
const std::string& endless_chunk() {
    static const std::string sessions = [] {
        std::string text;
        while (text.size() < 1 << 20) text += std::string(smallest_session) + ",";
        return text;
    }();
    return sessions;
}

// The states' list reads the member country_, as the parameter has been moved from by then. This
// relies on country_ being declared before states_ in the class, since members are initialised in
// that order.
services::services(std::map<std::string, json> samples, std::optional<served_country> country)
    : samples_(std::move(samples)),
      country_(std::move(country)),
      states_(std::make_shared<const std::string>(
          states_answer(country_ ? country_->places.get() : nullptr).dump())) {}

reply services::answer(const std::string& path, const query_values& query) {
    const auto json_reply = [](int status, const json& body) {
        return reply{status, "application/json", std::make_shared<const std::string>(body.dump()), false};
    };
    if (path == "/postal")
        return {200, "text/plain",
                std::make_shared<const std::string>(std::string(sample_postal_code) + "\n"), false};
    if (path == states_path) return {200, "application/json", states_, false};
    // rfind from position 0 can match only at the start, so this asks whether the path begins with
    // the prefix.
    if (path.rfind(districts_path, 0) == 0) {
        // All that follows the prefix must be the id: ".../districts/36" gives state 36, while
        // nothing after the slash, or "36/", is refused with 400.
        const auto state_id = place_id(path.substr(std::char_traits<char>::length(districts_path)));
        return state_id
                   ? json_reply(200, districts_answer(*state_id, country_ ? country_->places.get() : nullptr))
                   : json_reply(400, invalid_state_id());
    }
    if (path == search::sessions_path || path == pin_calendar_path || path == district_sessions_path ||
        path == district_calendar_path)
        return sessions_answer(path, query);
    return {404, "text/plain", std::make_shared<const std::string>("not found\n"), false};
}

// Refusals come in a fixed order: the district's id, then the date, and an unknown pincode last,
// once its sessions are looked for.
reply services::sessions_answer(const std::string& path, const query_values& query) {
    const auto json_reply = [](int status, const json& body) {
        return reply{status, "application/json", std::make_shared<const std::string>(body.dump()), false};
    };
    // A name that is absent and one with an empty value are treated alike.
    const auto value = [&query](const char* name) {
        const auto found = query.find(name);
        return found == query.end() ? std::string() : found->second;
    };
    const bool by_district = path == district_sessions_path || path == district_calendar_path;
    const bool calendar = path == pin_calendar_path || path == district_calendar_path;
    const std::string pincode = value("pincode");
    // Worked out for pincode searches too, where it is ignored; only the by_district paths may
    // dereference it.
    const std::optional<int> district_id = place_id(value("district_id"));
    if (by_district && !district_id) return json_reply(400, invalid_district_id());
    const std::string date = value("date");
    if (date.empty()) return json_reply(400, invalid_date());
    // A day's search carries any date it is given (a client's own checks are tested with odd ones); a
    // week's must be a real one, to count from.
    std::vector<std::string> dates{date};
    if (calendar) {
        const auto week = week_from(date);
        if (!week) return json_reply(400, invalid_date());
        dates = *week;
    }
    // A district the country knows is answered from it ahead of the samples and the opening
    // script, and its answer doesn't go into the cache.
    if (by_district && country_ && country_->places->state_of(*district_id))
        return country_answer(calendar, *district_id, dates);
    // These two pincodes are special only in a day's search by pincode; a week's search treats
    // them like any other.
    if (!calendar && !by_district) {
        if (pincode == largest_answer_pincode) {
            // Made at the first such request, and by one thread even if several ask at once; later
            // replies share the same text.
            static const auto largest = std::make_shared<const std::string>(largest_answer());
            return {200, "application/json", largest, false};
        }
        // The body pointer is null here, so a sender has to look at `endless` before it reads the
        // body.
        if (pincode == endless_answer_pincode) return {200, "application/json", {}, true};
    }

    // The sessions of the place on each date; nothing for an unknown pincode. The opening place takes
    // its next step once a request, for a week as for a day.
    const district* place = by_district ? find_district(*district_id) : nullptr;
    const bool opening =
        by_district ? *district_id == opening_sessions_district : pincode == opening_sessions_pincode;
    // Counting up before use makes the first request step 1, as opening_sessions expects. The step
    // is taken here and not in the lambda below, so that all seven days of a week show the same
    // one. Refused requests have returned already and use up no step.
    const unsigned step = !opening      ? 0
                          : by_district ? ++opening_district_requests_
                                        : ++opening_pincode_requests_;
    // Gives nothing only for an unknown pincode. An unknown district gives an empty list, as do
    // pincodes of a district that have no samples.
    const auto sessions_on = [&](const std::string& day) -> std::optional<json> {
        if (opening) return opening_sessions(step, day).at("sessions");
        if (!by_district) {
            auto answer = answer_for(samples_, pincode, day);
            if (!answer) return std::nullopt;
            return std::move(answer->at("sessions"));
        }
        json sessions = json::array();
        for (const std::string& code : place ? place->pincodes : std::vector<std::string>{})
            if (auto answer = answer_for(samples_, code, day))
                for (auto& session : answer->at("sessions")) sessions.push_back(std::move(session));
        return sessions;
    };
    const auto make = [&]() -> reply {
        std::vector<json> days;
        for (const std::string& day : dates) {
            auto sessions = sessions_on(day);
            // Whether a pincode is known doesn't depend on the day, so this is decided at the
            // first date.
            if (!sessions) return json_reply(400, invalid_pincode());
            days.push_back(std::move(*sessions));
        }
        // A day's search has exactly one date, so days[0] is there.
        return json_reply(200, calendar ? calendar_of(days) : json{{"sessions", std::move(days[0])}});
    };
    // Must stay ahead of the cache: a kept answer would be sent again for the same date, and the
    // script would seem to stand still.
    if (opening) return make();

    // Held while an answer is made as well, so two requests for the same new key don't both build
    // it; the price is that other cached searches wait meanwhile.
    std::lock_guard lock(mutex_);
    // The path tells day from week and pincode from district. The district goes in as the parsed
    // number, so "0140" and "140" share an entry.
    const std::string key = path + '?' + (by_district ? std::to_string(*district_id) : pincode) + '&' + date;
    auto found = cache_.find(key);
    if (found == cache_.end()) {
        // Dates in a day's search are free text, so the number of keys has no natural end. The
        // 65th distinct key empties the cache first; replies already handed out keep their bodies
        // through their shared pointers.
        if (cache_.size() >= 64) cache_.clear();
        // Refusals for unknown pincodes are kept here too, just like good answers.
        found = cache_.emplace(key, make()).first;
    }
    // The copy is made before the lock is released, and it shares the body instead of duplicating
    // the text.
    return found->second;
}

// Made anew each time from the script's clock: an answer is a few KiB, and the script moves on.
reply services::country_answer(bool calendar, int district_id, const std::vector<std::string>& dates) {
    // Read once, so that all the days of a week are shown at the same moment of the script.
    const std::int64_t now = country_->now_ms();
    std::vector<json> days;
    for (const std::string& day : dates) days.push_back(country_->places->sessions(district_id, day, now));
    json body;
    if (calendar) {
        body = calendar_of(days);
    } else {
        // As the service's findByDistrict: only the sessions with doses left.
        json open = json::array();
        // Sessions without doses are dropped from a day's answer only; a week's calendar above
        // keeps them with a capacity of 0.
        for (json& session : days[0])
            if (session.at("available_capacity").get<int>() > 0) open.push_back(std::move(session));
        body = {{"sessions", std::move(open)}};
    }
    return {200, "application/json", std::make_shared<const std::string>(body.dump()), false};
}

}  // namespace standin
