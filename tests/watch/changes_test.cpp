// What a round tells, round after round: a session is its id, its date and its centre; one without an id is
// told by its cells; a failed request changes nothing, on any day.
#include "watch/changes.hpp"
#include "inputs/clock.hpp"
#include "tests/watch/test_clock.hpp"
#include "watch/group_share.hpp"
#include "watch/history_rounds.hpp"
#include "watch/watch_options.hpp"
#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

namespace {

using nlohmann::json;

// The odd dose goes to the first dose: 5 gives 3 and 2, so the two add up to the total. An empty
// id leaves session_id out, which is how a case makes a session known only by its cells.
json session(const std::string& id, const std::string& date, int doses,
             const std::string& vaccine = "COVAXIN", int age = 45) {
    json made{{"date", date},
              {"min_age_limit", age},
              {"vaccine", vaccine},
              {"available_capacity", doses},
              {"available_capacity_dose1", doses - doses / 2},
              {"available_capacity_dose2", doses / 2}};
    if (!id.empty()) made["session_id"] = id;
    return made;
}

// A day's answer: the sessions of one centre, each carrying the centre's name and pincode.
std::string day(const std::string& centre, std::vector<json> sessions) {
    for (json& s : sessions) {
        s["name"] = centre;
        s["pincode"] = 110001;
    }
    return json{{"sessions", sessions}}.dump();
}

// One centre of a calendar answer. Here the name, pincode and id sit on the centre, while day()
// writes name and pincode into each session.
struct centre {
    int id;
    std::string name;
    std::vector<json> sessions;
};

// A calendar's answer: centres, each holding its sessions.
std::string calendar(const std::vector<centre>& centres) {
    json list = json::array();
    for (const centre& c : centres)
        list.push_back(
            {{"center_id", c.id}, {"name", c.name}, {"pincode", 110001}, {"sessions", c.sessions}});
    return json{{"centers", list}}.dump();
}

constexpr const char* failed = "";  // the service answers 503

struct round_case {
    std::map<std::string, std::string> answers;  // by the place asked (pincode or district_id)
    std::vector<std::string> lines;  // "=" listed, "+" new, "-" gone: [id@]centre day-of-month doses
};

// The default start, 04:30 UTC, is 10:00 in IST on 18-12-2026, well inside the first day the cases
// ask for.
struct changes_case {
    const char* what;
    std::vector<std::string> args;
    std::vector<round_case> rounds;
    QDateTime start = QDateTime(QDate(2026, 12, 18), QTime(4, 30), Qt::UTC);
};

// Shortens one JSON line of the watch to the form the cases are written in: a listed session x at
// Gole with 5 doses on 18-12-2026 becomes "=x@Gole 18 5". A change other than listed or new reads
// as "-", and a session without an id has no "x@".
std::string described(const json& line) {
    const std::string change = line.at("change");
    const char mark = change == "listed" ? '=' : change == "new" ? '+' : '-';
    std::string id = line.value("session_id", "");
    if (!id.empty()) id += "@";
    return mark + id + std::string(line.at("centre")) + " " + std::string(line.at("date")).substr(0, 2) +
           " " + line.at("total").dump();
}

// Runs the watch for the case's rounds and gives each round's lines.
std::vector<std::vector<std::string>> run_rounds(const changes_case& c) {
    // The real watch loop runs against canned answers and a test clock. Rounds are told apart by
    // counting requests, so each place has to cost exactly one request a round: with two places,
    // requests 0 and 1 belong to round 0, 2 and 3 to round 1.
    const watch::watch_options options = watch::parse_options(c.args);
    const size_t places = options.pincodes.size() + options.district_ids.size();
    watch_test::test_clock clock(c.start);
    // The case has no answers for a further round, and rounds.at() would throw on one.
    clock.stop_after_sleeps = int(c.rounds.size());  // the wait after the last round
    std::ostringstream out, err;
    std::vector<size_t> round_starts;
    size_t asked = 0;
    watch::watch_world world{[&](const search::service_query& query) {
                                 const size_t request = asked++, round = request / places;
                                 // A round's first request comes before that round prints, so the
                                 // output's size here is where its lines will start.
                                 if (request % places == 0) round_starts.push_back(out.str().size());
                                 // The first query value has to be the pincode or district id; a
                                 // place the case gives no answer for throws here.
                                 const std::string& answer =
                                     c.rounds.at(round).answers.at(query.values.at(0).second);
                                 net::http_response response;
                                 response.status = answer.empty() ? 503 : 200;
                                 response.content_type = "application/json";
                                 response.body = answer;
                                 return response;
                             },
                             clock,
                             inputs::resolve_IST(),
                             nullptr,
                             clock.stop_flag,
                             out,
                             err};
    watch::run_watch(options, watch::watched_places(options, watch::paced_ask(world)), world);
    // The end of the output closes the last round, so n rounds leave n + 1 marks and each slice
    // below runs from one mark to the next.
    round_starts.push_back(out.str().size());
    std::vector<std::vector<std::string>> rounds;
    for (size_t r = 0; r + 1 < round_starts.size(); ++r) {
        std::istringstream in(out.str().substr(round_starts[r], round_starts[r + 1] - round_starts[r]));
        auto& lines = rounds.emplace_back();
        // Each line has to parse as JSON, which is why every case passes --json; err is kept apart
        // and not read.
        for (std::string line; std::getline(in, line);) lines.push_back(described(json::parse(line)));
    }
    return rounds;
}

// In the last case two places list the same two sessions in opposite order, and one line comes,
// not two. When 110001 fails in the next round, the answer for 140 alone is enough to open the
// COVAXIN session with its 4 doses.
TEST(watch_changes, sessions_are_told_apart_by_id_date_and_centre_and_without_an_id_by_their_cells) {
    // A case's answers have to fit its dates: one date is answered in the shape day() builds, two
    // dates in that of calendar().
    const std::vector<std::string> one_day{"--json", "--every", "60", "--date", "18-12-2026", "110001"};
    const std::vector<std::string> two_days{"--json",     "--every", "60",         "--date",
                                            "18-12-2026", "--date",  "19-12-2026", "110001"};
    // A "-" line shows the session's present cells while the answer still has it, and its last
    // known ones once it has left: among the look-alikes, the second 4-dose session vanishes and
    // reads "-Gole 18 4", then the other drops to 0 and reads "-Gole 18 0". A session with 0 doses
    // gets no "=" line, but it is still followed apart from an open one that shares its id:
    // COVAXIN going from 0 to 3 and back gives "+" and then "-", while COVISHIELD stays at 5
    // without a line.
    const std::vector<changes_case> cases{
        {"a reused id hides nothing",
         two_days,
         {{{{"110001", calendar({{1, "Gole", {session("x", "18-12-2026", 5), session("x", "19-12-2026", 5)}},
                                 {2, "Minto", {session("x", "18-12-2026", 5)}}})}},
           {"=x@Gole 18 5", "=x@Gole 19 5", "=x@Minto 18 5"}},
          {{{"110001", calendar({{1, "Gole", {session("x", "18-12-2026", 5), session("x", "19-12-2026", 5)}},
                                 {2, "Minto", {session("x", "18-12-2026", 0)}}})}},
           {"-x@Minto 18 0"}}}},
        {"look-alikes without an id are told by their cells and their count, not their place",
         one_day,
         {{{{"110001", day("Gole", {session("", "18-12-2026", 5), session("", "18-12-2026", 0)})}},
           {"=Gole 18 5"}},
          // The two swap places: nothing changed.
          {{{"110001", day("Gole", {session("", "18-12-2026", 0), session("", "18-12-2026", 5)})}}, {}},
          // The open one has a dose fewer: still open.
          {{{"110001", day("Gole", {session("", "18-12-2026", 0), session("", "18-12-2026", 4)})}}, {}},
          // A second one just like it.
          {{{"110001", day("Gole", {session("", "18-12-2026", 4), session("", "18-12-2026", 0),
                                    session("", "18-12-2026", 4)})}},
           {"+Gole 18 4"}},
          // One of the two is gone from the answer: shown as it was.
          {{{"110001", day("Gole", {session("", "18-12-2026", 4), session("", "18-12-2026", 0)})}},
           {"-Gole 18 4"}},
          // The last open one has none left: shown as it is now.
          {{{"110001", day("Gole", {session("", "18-12-2026", 0), session("", "18-12-2026", 0)})}},
           {"-Gole 18 0"}}}},
        {"a new look-alike is the one whose cells were not there",
         one_day,
         {{{{"110001", day("Gole", {session("", "18-12-2026", 5)})}}, {"=Gole 18 5"}},
          {{{"110001", day("Gole", {session("", "18-12-2026", 9), session("", "18-12-2026", 4)})}},
           {"+Gole 18 9"}}}},
        {"ids reordered raise nothing",
         one_day,
         {{{{"110001", day("Gole", {session("a", "18-12-2026", 5), session("b", "18-12-2026", 3)})}},
           {"=a@Gole 18 5", "=b@Gole 18 3"}},
          {{{"110001", day("Gole", {session("b", "18-12-2026", 3), session("a", "18-12-2026", 5)})}}, {}}}},
        {"an id reused at one centre on one date hides nothing, and a reorder raises nothing",
         one_day,
         {{{{"110001", day("Gole", {session("dup", "18-12-2026", 0, "COVAXIN", 18),
                                    session("dup", "18-12-2026", 5, "COVISHIELD", 45)})}},
           {"=dup@Gole 18 5"}},
          {{{"110001", day("Gole", {session("dup", "18-12-2026", 5, "COVISHIELD", 45),
                                    session("dup", "18-12-2026", 0, "COVAXIN", 18)})}},
           {}},
          {{{"110001", day("Gole", {session("dup", "18-12-2026", 5, "COVISHIELD", 45),
                                    session("dup", "18-12-2026", 3, "COVAXIN", 18)})}},
           {"+dup@Gole 18 3"}},
          {{{"110001", day("Gole", {session("dup", "18-12-2026", 0, "COVAXIN", 18),
                                    session("dup", "18-12-2026", 5, "COVISHIELD", 45)})}},
           {"-dup@Gole 18 0"}}}},
        {"an id reused at one centre on one date, the open one first",
         one_day,
         {{{{"110001", day("Gole", {session("dup", "18-12-2026", 5, "COVISHIELD", 45),
                                    session("dup", "18-12-2026", 0, "COVAXIN", 18)})}},
           {"=dup@Gole 18 5"}},
          {{{"110001", day("Gole", {session("dup", "18-12-2026", 0, "COVAXIN", 18),
                                    session("dup", "18-12-2026", 5, "COVISHIELD", 45)})}},
           {}}}},
        {"a second session under an open one's id opens alone, and leaving closes it alone",
         one_day,
         {{{{"110001", day("Gole", {session("dup", "18-12-2026", 5, "COVISHIELD", 45)})}},
           {"=dup@Gole 18 5"}},
          {{{"110001", day("Gole", {session("dup", "18-12-2026", 2, "COVAXIN", 18),
                                    session("dup", "18-12-2026", 5, "COVISHIELD", 45)})}},
           {"+dup@Gole 18 2"}},
          {{{"110001", day("Gole", {session("dup", "18-12-2026", 5, "COVISHIELD", 45)})}},
           {"-dup@Gole 18 2"}},
          {{{"110001", day("Gole", {session("dup", "18-12-2026", 0, "COVISHIELD", 45)})}},
           {"-dup@Gole 18 0"}}}},
        {"sessions sharing an id in a calendar, listed by two places, count once each",
         {"--json", "--every", "60", "--date", "18-12-2026", "--date", "19-12-2026", "110001",
          "--district-id", "140"},
         {{{{"110001", calendar({{1,
                                  "Gole",
                                  {session("dup", "18-12-2026", 0, "COVAXIN", 18),
                                   session("dup", "18-12-2026", 5, "COVISHIELD", 45)}}})},
            {"140", calendar({{1,
                               "Gole",
                               {session("dup", "18-12-2026", 5, "COVISHIELD", 45),
                                session("dup", "18-12-2026", 0, "COVAXIN", 18)}}})}},
           {"=dup@Gole 18 5"}},
          {{{"110001", failed},
            {"140", calendar({{1,
                               "Gole",
                               {session("dup", "18-12-2026", 4, "COVAXIN", 18),
                                session("dup", "18-12-2026", 5, "COVISHIELD", 45)}}})}},
           {"+dup@Gole 18 4"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rounds = run_rounds(c);
        // Asserted before the loop, which indexes the case's rounds by the rounds that ran.
        ASSERT_EQ(rounds.size(), c.rounds.size());
        for (size_t r = 0; r < rounds.size(); ++r)
            EXPECT_EQ(rounds[r], c.rounds[r].lines) << "round " << r + 1;
    }
}

TEST(watch_changes, a_failed_request_changes_nothing_and_what_it_never_listed_is_listed_when_first_heard) {
    // a_none still has session a in the answer, with 0 doses, so its closing line shows 0 and not
    // the 5 it had before.
    const std::string a = day("Gole", {session("a", "18-12-2026", 5)}),
                      ab = day("Gole", {session("a", "18-12-2026", 5), session("b", "18-12-2026", 2)}),
                      a_none = day("Gole", {session("a", "18-12-2026", 0)});
    // 18:29:30 UTC is 23:59:30 in IST: the second round asks from the next day.
    const QDateTime before_midnight(QDate(2026, 12, 18), QTime(18, 29, 30), Qt::UTC);
    // Three days of sessions, while --days 2 asks for two: the round on the 18th leaves c out, and
    // the third round, on the 19th, takes it in.
    const std::string week = calendar(
        {{1,
          "Gole",
          {session("a", "18-12-2026", 5), session("b", "19-12-2026", 5), session("c", "20-12-2026", 5)}}});
    // The sign tells whether the place had answered before: its first good answer is listed with
    // "=", later arrivals get "+". In the midnight case c is therefore "+", and a, whose date has
    // passed, goes without a "-" line. In the two-place case a closes at 0 on the answer for 140,
    // though 110001 last gave it 5 doses; it stays closed when 140 stops listing it, and opens
    // with "+" once both give 5 again.
    const std::vector<changes_case> cases{
        {"a first round that failed leaves the first good one's sessions listed",
         {"--json", "--date", "18-12-2026", "110001"},
         {{{{"110001", failed}}, {}},
          {{{"110001", a}}, {"=a@Gole 18 5"}},
          {{{"110001", ab}}, {"+b@Gole 18 2"}}}},
        {"a place that failed first lists its sessions when it first answers",
         {"--json", "--date", "18-12-2026", "110001", "560001"},
         {{{{"110001", a}, {"560001", failed}}, {"=a@Gole 18 5"}},
          {{{"110001", a}, {"560001", day("Minto", {session("m", "18-12-2026", 4)})}}, {"=m@Minto 18 4"}},
          {{{"110001", a},
            {"560001", day("Minto", {session("m", "18-12-2026", 4), session("n", "18-12-2026", 1)})}},
           {"+n@Minto 18 1"}}}},
        {"across IST midnight with --days 2, the new day's request failing",
         {"--json", "--days", "2", "110001"},
         {{{{"110001", week}}, {"=a@Gole 18 5", "=b@Gole 19 5"}},
          {{{"110001", failed}}, {}},
          {{{"110001", week}}, {"+c@Gole 20 5"}}},
         before_midnight},
        {"a session listed by two places is one, and what an answer says wins over what a failed one kept",
         {"--json", "--date", "18-12-2026", "110001", "--district-id", "140"},
         {{{{"110001", a}, {"140", a}}, {"=a@Gole 18 5"}},
          {{{"110001", failed}, {"140", a_none}}, {"-a@Gole 18 0"}},
          {{{"110001", failed}, {"140", a_none}}, {}},
          // What the failed request kept can't open again what an answer closed.
          {{{"110001", failed}, {"140", day("Gole", {})}}, {}},
          {{{"110001", a}, {"140", a}}, {"+a@Gole 18 5"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rounds = run_rounds(c);
        ASSERT_EQ(rounds.size(), c.rounds.size());
        for (size_t r = 0; r < rounds.size(); ++r)
            EXPECT_EQ(rounds[r], c.rounds[r].lines) << "round " << r + 1;
    }
}

}  // namespace

// A group's member taking a place over knows it as the history kept the group's last answer of it: that
// answer again tells nothing, and the next tells only what changed since.
namespace {

// A line here is only the sign and the id, so a session without an id shows as the bare sign.
struct seeded_case {
    const char* what;
    std::vector<centre> next;
    std::vector<std::string> lines;  // "+id" new, "-id" gone
};

TEST(watch_changes, a_place_taken_over_from_what_the_history_kept_tells_only_what_changed_since) {
    const std::string date = "18-12-2026";
    // Date, vaccine and age are the same for all, so sessions without an id differ only by their
    // doses and their centre.
    const auto sessions = [&](std::vector<std::pair<std::string, int>> doses) {
        std::vector<json> made;
        for (const auto& [id, total] : doses) made.push_back(session(id, date, total));
        return made;
    };
    // A named centre, an id'd one, and sessions without ids (told apart by their cells) at each.
    const std::vector<centre> seen{{7, "Camp East", sessions({{"a", 5}, {"b", 3}, {"", 4}})},
                                   {8, "Camp West", sessions({{"c", 0}, {"", 2}})}};
    // c has 0 doses in the kept answer, so it can open but not close: when Camp West goes, the one
    // line is for its session without an id. Openings are expected before closings, "+c" before
    // "-a".
    const std::vector<seeded_case> cases{
        {"the same answer again", seen, {}},
        {"a session opened",
         {{7, "Camp East", sessions({{"a", 5}, {"b", 3}, {"", 4}, {"d", 9}})},
          {8, "Camp West", sessions({{"c", 0}, {"", 2}})}},
         {"+d"}},
        {"one filled, one opened again",
         {{7, "Camp East", sessions({{"a", 0}, {"b", 3}, {"", 4}})},
          {8, "Camp West", sessions({{"c", 6}, {"", 2}})}},
         {"+c", "-a"}},
        {"a centre gone", {{7, "Camp East", sessions({{"a", 5}, {"b", 3}, {"", 4}})}}, {"-"}},
    };
    const watch::place where{false, "110001"};
    // The week's calendar of two dates, as a watch of --days 2 asks it.
    const std::vector<std::string> dates{date, "19-12-2026"};
    const watch::watch_request request = watch::plan_requests({where}, dates).front();
    const watch::watch_options options = watch::parse_options({"110001"});
    // Gives the outcome of the request as if the service had answered 200 with these centres;
    // nothing is sent.
    const auto answered = [&](const std::vector<centre>& centres) {
        const std::string body = calendar(centres);
        return watch::fetch_sessions(request, [&](const search::service_query&) {
            return net::http_response{200, "application/json", body, {}};
        });
    };
    for (const seeded_case& c : cases) {
        SCOPED_TRACE(c.what);
        // What the history keeps of the group's last answer, and a state that knows the place from it.
        const watch::fetch_outcome last = answered(seen);
        ASSERT_TRUE(last.answered) << last.failure;
        const watch::matched_sessions last_rows = watch::match_answer(last.answer, request, options);
        // The rows go into the record the history keeps, are turned back into an answer and
        // matched again before they seed the state. Seeding from last_rows directly would miss a
        // cell lost on that way, which would show up below as a false change.
        const history::request_record kept = watch::history_request(request, last, last_rows.rows, {});
        watch::watch_state state;
        const search::sessions_answer from_history = watch::answer_of(kept.sessions);
        state.seed(where, dates, watch::match_answer(from_history, request, options).rows);

        const watch::fetch_outcome next = answered(c.next);
        ASSERT_TRUE(next.answered) << next.failure;
        // This is the state's first round, yet the seeded rows count as already told. Without the
        // seed the same sessions would come back as listed, as the end of this test shows.
        const std::vector<watch::change> changes = state.next_round(
            {{where, dates, true, watch::match_answer(next.answer, request, options).rows, {}}}, dates);
        std::vector<std::string> lines;
        for (const watch::change& change : changes)
            lines.push_back((change.what == watch::change::kind::closed ? "-" : "+") +
                            change.row->session_id);
        EXPECT_EQ(lines, c.lines);
    }
    // Let go, a place is forgotten without a line, and its next answer lists it afresh.
    watch::watch_state state;
    const watch::fetch_outcome last = answered(seen);
    state.seed(where, dates, watch::match_answer(last.answer, request, options).rows);
    state.let_go(where);
    EXPECT_FALSE(state.any_matching());
    // A round without the place must not report its forgotten sessions as closed.
    EXPECT_TRUE(state.next_round({}, dates).empty());
    const std::vector<watch::change> again = state.next_round(
        {{where, dates, true, watch::match_answer(last.answer, request, options).rows, {}}}, dates);
    // Five sessions were seen, but c has 0 doses, so four match: a, b and the two without ids.
    ASSERT_EQ(again.size(), 4u);
    for (const watch::change& change : again) EXPECT_EQ(change.what, watch::change::kind::listed);
}

// What a member asks a round follows what the other programs took of the address's budget in the last 5
// minutes, request by request: an ended run takes only its requests, not a share of the pace.
TEST(watch_group_share, a_member_asks_what_is_left_of_the_budget_and_the_pace_after_the_others) {
    struct share_case {
        const char* name;
        int every, budget;
        // As the cases use it, the first figure is the requests others took in the window and the
        // second the number of other programs asking now.
        net::request_ledger::others_share others;
        size_t expected;
    };
    // The figures work out by the rounds that fit in 5 minutes, 20 at every 15 seconds and 5 at
    // every 60. Alone, 100 / 20 = 5; after three requests by others, 97 / 20 is rounded down to 4;
    // after ten, 90 / 5 = 18. One other program asking now halves 100 / 5 = 20 to 10, and a budget
    // of 20 leaves 20 / 5 = 4. With 150 taken of 100 nothing is left, yet the answer stays at 1,
    // so a member still asks for one place a round.
    const std::vector<share_case> cases{
        {"alone, the pace holds it", 15, 100, {0, 0}, 5},
        {"three ended one-request runs", 15, 100, {3, 0}, 4},
        {"an ended run of ten requests", 60, 100, {10, 0}, 18},
        {"another program asking now shares the pace", 60, 100, {0, 1}, 10},
        {"a lowered budget", 60, 20, {0, 0}, 4},
        {"nothing left", 60, 100, {150, 0}, 1},
    };
    for (const share_case& c : cases) {
        SCOPED_TRACE(c.name);
        watch::watch_options options;
        options.every_seconds = c.every;
        options.budget = c.budget;
        watch::watch_plan cost;
        // Ten requests for ten places is one each, so requests left over count directly as places.
        // The expected 18 shows that the result is not cut to the plan's 10 places.
        cost.places = cost.requests = 10;
        EXPECT_EQ(watch::places_a_round(options, cost, c.others), c.expected);
    }
}

}  // namespace
