// The group's members, leases and told marks against the test binary's own PostgreSQL server.
#include "group/member.hpp"
#include "history/location.hpp"
#include "history/store.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/pg_proxy.hpp"
#include "tests/support/pg_server.hpp"

#include <gtest/gtest.h>

#include <QDateTime>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each instance asks the shared server for a fresh database, so tests can reuse the group name
// "state-33" and the same member names without meeting each other's rows. The one server process
// is shared between them; only the database differs.
struct group_database {
    test_support::pg_server& server = test_support::pg_server::shared();
    std::string database, uri;
    history::location where;
    // A constructor can't use ASSERT_TRUE, which returns from a void function, so a server that
    // failed is recorded here as a test failure and the building goes on.
    group_database() {
        EXPECT_TRUE(server.ok()) << server.failure();
        database = server.fresh_database();
        uri = server.uri(database);
        where =
            history::history_location(QString::fromStdString(uri), history::setting_origin::settings_file);
    }
    // Results come back as one text: columns parted by a space, each row ended by a newline, a
    // null shown as "-". Tests also send UPDATE and INSERT through it, to change the group's rows
    // without any member knowing.
    std::string rows(const char* sql) const { return server.rows(database, QString::fromLatin1(sql)); }
};

// Consecutive ids, so pincodes(110001, 3) gives 110001, 110002 and 110003; a count of 0 gives no
// places.
std::vector<history::place> pincodes(int first, int count) {
    std::vector<history::place> places;
    for (int i = 0; i < count; ++i)
        places.push_back({history::place_kind::pincode, std::to_string(first + i)});
    return places;
}

// The watch is what members of one group must have in common, while the member name and can_ask
// may differ. Its places entry is only text: the places a member really holds are passed to its
// constructor apart, so a test that changes one may have to change the other. The interval goes in
// twice, once as the text compared and once as the value the member runs by.
group::member_settings settings_of(const std::string& name, std::chrono::seconds every = 1s,
                                   const std::string& places = "110001-110006") {
    group::member_settings settings;
    settings.group = "state-33";
    settings.member = name;
    settings.watch = {{"profiles", "watch"},
                      {"places", places},
                      {"filters", "min 1"},
                      {"--every", std::to_string(every.count())}};
    settings.every = every;
    // A member asks at most three places a round, so one alone can't cover the six default places
    // and two just can. Tests where one member must hold four raise it to 4.
    settings.can_ask = 3;
    return settings;
}

// Keeps the lines a member says. The function from to() points back at this object, so it must
// stay where it is and outlive the member; the tests declare it before their members, which are
// then destroyed first.
struct said {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> to() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// Joining happens in the constructor, so a refusal comes out of this call as group::refused and no
// member is left behind. The null is the stop flag: a test that needs one, or that goes through a
// proxy, builds its member directly.
std::unique_ptr<group::member> joined(const group_database& db, const group::member_settings& settings,
                                      said& lines,
                                      const std::vector<history::place>& places = pincodes(110001, 6)) {
    return std::make_unique<group::member>(db.where.server, db.where.shown, settings, places, nullptr,
                                           lines.to());
}

// A set, so that shares compare equal whatever order the places come in. The kind is dropped,
// which is enough here because the places claimed in these tests are pincodes.
std::set<std::string> ids(const std::vector<history::place>& places) {
    std::set<std::string> found;
    for (const history::place& where : places) found.insert(where.id);
    return found;
}

// Six places over three members alive make a share of 2, below the 3 each could ask, so it is the
// fair share and not can_ask that sets the sizes checked here.
TEST(group_member, three_members_share_the_places_fairly_and_each_is_asked_by_one) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 6);
    auto a = joined(db, settings_of("a"), lines), b = joined(db, settings_of("b"), lines),
         c = joined(db, settings_of("c"), lines);
    std::vector<std::set<std::string>> asked(3);
    // A few rounds settle the shares: the first members give up what the later ones take.
    for (int round = 0; round < 3; ++round) {
        // Each pass overwrites the last one's result, so only the settled shares of the third
        // round are compared.
        asked[0] = ids(a->claim(places, 0s).ask);
        asked[1] = ids(b->claim(places, 0s).ask);
        asked[2] = ids(c->claim(places, 0s).ask);
    }
    // A multiset keeps duplicates. Had two members asked the same place, this would still count 6
    // while the set made from it below would count 5.
    std::multiset<std::string> all;
    for (const auto& mine : asked) {
        EXPECT_EQ(mine.size(), 2u);
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 6u);  // none asked twice
    EXPECT_EQ(a->members_alive(), 3u);
    // Renewed each round, the same places stay each member's.
    EXPECT_EQ(ids(a->claim(places, 0s).ask), asked[0]);
    // Taken lists only places that are new to the member, so a round that merely renews its leases
    // reports none.
    EXPECT_TRUE(a->claim(places, 0s).taken.empty());
}

// Members that together ask 3 of 4 places a round: the places go round, each asked 3 rounds of 4.
TEST(group_member, places_the_members_cannot_all_ask_go_round_evenly) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 4);
    // The limits are uneven on purpose: 1 and 2 make 3 asks a round for 4 places, so one place is
    // left out each round and has to come first in a later one.
    group::member_settings one = settings_of("a"), two = settings_of("b");
    one.can_ask = 1;
    two.can_ask = 2;
    auto a = joined(db, one, lines, places), b = joined(db, two, lines, places);
    std::map<std::string, int> asked;
    for (int round = 0; round < 8; ++round) {
        // Each round's asks apart, as rounds are.
        for (const auto& member : {a.get(), b.get()})
            for (const std::string& id : ids(member->claim(places, 0s).ask)) ++asked[id];
        std::this_thread::sleep_for(5ms);
    }
    // A place nobody asked has no entry in the map, and the loop below would pass over it; the
    // count catches that.
    ASSERT_EQ(asked.size(), 4u);
    for (const auto& [id, times] : asked) {
        SCOPED_TRACE(id);
        // Eight rounds of 3 asks are 24, or 6 for each of the 4 places. One more or one less is
        // allowed, since the turn may stand anywhere when the rounds end.
        EXPECT_GE(times, 5);
        EXPECT_LE(times, 7);
    }
}

TEST(group_member, a_lease_run_out_is_taken_and_its_old_holder_tells_nothing_of_it) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 2);
    auto a = joined(db, settings_of("a"), lines, places);
    auto b = joined(db, settings_of("b"), lines, places);
    // Both members have joined by now, so a gets one of the two places, although it could ask
    // three and b has claimed nothing yet.
    const auto mine = a->claim(places, 0s);
    ASSERT_EQ(mine.ask.size(), 1u);
    // b must hold the other place before the pause; otherwise both places would be new to it later
    // and taken would not single out the one that was a's.
    b->claim(places, 0s);
    // One answer for each place given, in the same order. It is what a member asks before telling,
    // so that it tells nothing of a place it has lost.
    EXPECT_EQ(a->still_held(mine.ask), std::vector<bool>{true});
    // a stops renewing (paused) past its lease, twice --every: b takes its place.
    std::this_thread::sleep_for(2100ms);
    // b slept as long as a, so its own lease has run out too. It still asks both places but
    // reports only a's as taken: renewing its own late doesn't make that place new to it.
    const auto taken = b->claim(places, 0s);
    EXPECT_EQ(ids(taken.ask), ids(places));
    EXPECT_EQ(ids(taken.taken), ids(mine.ask));
    EXPECT_EQ(a->still_held(mine.ask), std::vector<bool>{false});
    // Woken, a finds both held: it asks nothing until b gives up its share.
    EXPECT_TRUE(a->claim(places, 0s).ask.empty());
}

// Only the watch can cause this refusal: the name "d" is free, but both the places and the
// interval differ from a's, and the message has to name the two and a member that is alive.
TEST(group_member, a_member_with_another_watch_is_refused_naming_what_differs) {
    const group_database db;
    said lines;
    auto a = joined(db, settings_of("a"), lines);
    try {
        joined(db, settings_of("d", 5s, "110001-110009"), lines);
        // FAIL returns from the test at once, so a join wrongly accepted doesn't go on to the
        // checks below.
        FAIL() << "joined";
    } catch (const group::refused& why) {
        EXPECT_EQ(
            std::string(why.what()),
            "group \"state-33\" runs another watch: this member's places and --every differ from those of"
            " member \"a\", alive; start it with the group's settings");
    }
    // Once no member is alive, the first to start sets the group's watch anew.
    a->leave(500ms);
    EXPECT_NO_THROW(joined(db, settings_of("d", 5s, "110001-110009"), lines, pincodes(110001, 9)));
    // The new watch replaces the group's six places with its nine. The joined member was a
    // temporary and is already gone, so the rows outlast the member that made them.
    EXPECT_EQ(db.rows("SELECT count(*) FROM jabtrack.group_places"), "9\n");
}

TEST(group_member, a_refusal_names_each_part_that_differs_and_each_filter_in_plain_english) {
    const group_database db;
    said lines;
    group::member_settings first = settings_of("a");
    first.watch = {{"profiles", "watch"},
                   {"places", "110001-110006"},
                   {"filter --age", "18"},
                   {"filter --fee", "free"},
                   {"--every", "1"}};
    auto a = joined(db, first, lines);
    // The parts to change, by name, and the words the refusal must then hold between "this
    // member's " and " of member".
    struct differing {
        std::vector<std::pair<std::string, std::string>> changed;
        std::string differs;
    };
    // The cases cover the wording: one part takes "differs from that", several or a plural name
    // take "differ from those", filters that differ are gathered behind one "filters", and the
    // last of several parts is joined with "and".
    const std::vector<differing> cases{
        {{{"filter --age", "45"}}, "filter --age differs from that"},
        {{{"filter --age", "45"}, {"filter --fee", "paid"}}, "filters --age, --fee differ from those"},
        {{{"--every", "5"}}, "--every differs from that"},
        {{{"profiles", "x"}}, "profiles differ from those"},
        {{{"places", "x"}, {"filter --fee", "paid"}, {"--every", "5"}},
         "places, filter --fee and --every differ from those"},
    };
    for (const differing& c : cases) {
        SCOPED_TRACE(c.differs);
        // Copied anew from the first member's settings for each case, so changes don't add up. The
        // name must change as well, or the join would be refused because "a" is alive, whatever
        // the watch says.
        group::member_settings other = first;
        other.member = "d";
        for (const auto& [part, value] : c.changed)
            for (auto& ours : other.watch)
                if (ours.first == part) ours.second = value;
        try {
            joined(db, other, lines);
            // ADD_FAILURE and not FAIL, so that one wrong case doesn't keep the others from
            // running.
            ADD_FAILURE() << "joined";
        } catch (const group::refused& why) {
            EXPECT_EQ(std::string(why.what()),
                      "group \"state-33\" runs another watch: this member's " + c.differs +
                          " of member \"a\", alive; start it with the group's settings");
        }
    }
}

TEST(group_member, leaving_releases_every_lease_at_once_and_status_says_who_holds_what) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 4);
    group::member_settings settings = settings_of("a");
    // Four, so that b alone can take all the places once a has left; with the usual 3 the last
    // check could not hold.
    settings.can_ask = 4;
    auto a = joined(db, settings, lines, places);
    settings.member = "b";
    auto b = joined(db, settings, lines, places);
    a->claim(places, 0s);
    b->claim(places, 0s);
    a->claim(places, 0s);
    const std::string status = group::status_text(db.where.server, "state-33");
    EXPECT_NE(status.find("group \"state-33\": 2 members alive, 4 places\n"), std::string::npos) << status;
    EXPECT_NE(status.find("member \"a\": alive, started "), std::string::npos) << status;
    // The text stops before the last digit because which two of the four places a holds is not
    // fixed, only that it holds two.
    EXPECT_NE(status.find("holds 2 places: 11000"), std::string::npos) << status;

    const auto started = std::chrono::steady_clock::now();
    a->leave(500ms);
    // The 500 ms given to leave is a bound, not a wait: with a server that answers, it must return
    // sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    // The leases are given up in the database itself. That is why b can take the places in its
    // next claim, with no lease of 2 s to wait for.
    EXPECT_EQ(db.rows("SELECT count(*) FROM jabtrack.group_places WHERE holder = 'a'"), "0\n");
    // b takes them in its next round, without waiting for a lease to run out.
    EXPECT_EQ(ids(b->claim(places, 0s).ask), ids(places));
    const std::string after = group::status_text(db.where.server, "state-33");
    // A member that left is removed, not listed as dead, so its name no longer appears at all.
    EXPECT_EQ(after.find("member \"a\""), std::string::npos) << after;
}

TEST(group_member, a_stop_while_a_member_leaves_at_its_own_end_ends_the_leave_within_the_half_second) {
    const group_database db;
    said lines;
    // The database is far away once the member has joined: its leave, given 5 s, would take longer.
    test_support::pg_proxy far(db.server.port());
    ASSERT_NE(far.port(), 0);
    far.let_held_through();
    const history::location through = history::history_location(
        QString::fromStdString("postgresql://" + db.server.user() +
                               "@127.0.0.1:" + std::to_string(far.port()) + "/" + db.database),
        history::setting_origin::settings_file);
    std::atomic<bool> stop{false};
    // Built directly and not through joined, since it needs both the stop flag and the address of
    // the proxy.
    group::member a(through.server, through.shown, settings_of("a"), pincodes(110001, 6), &stop, lines.to());
    a.claim(pincodes(110001, 6), 0s);
    // Set only after the join and the claim, so that leave is the first call to meet the slow
    // connection.
    far.delay_each(400ms);
    // Keeps the machine's cores busy, so the time promised after a stop is checked under load and
    // not only on an idle machine.
    const test_support::busy_cores load;
    std::thread stopping([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    a.leave(5s);
    stopping.join();
    // Measured from the start of the leave: 200 ms until the flag is raised, then the time
    // promised for a stop. A leave that didn't look at the flag while waiting could use up its
    // whole 5 s.
    EXPECT_LE(std::chrono::steady_clock::now() - started, 200ms + test_support::promised_stop);
}

TEST(group_member, a_member_taking_a_place_reads_what_the_group_saw_but_the_untold_openings) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 1);
    history::store_options options;
    options.keep_days = 0;
    std::ostringstream err;
    auto a = joined(db, settings_of("a"), lines, places);
    // The store asks the member, within its own write, whether these requests are to be written
    // whole. This ties what is written to who holds the place, and it means the member must be
    // there as long as the store records.
    options.written_whole = [&](const auto& query, const auto& requests) {
        return a->written_whole(query, requests);
    };
    history::store store = history::store::open(db.where, err, options);
    ASSERT_TRUE(store.is_on()) << err.str();
    // Writes one answer listing s1 and one other session. s1 keeps a total of 5 in each answer, so
    // from the second round on only the other session can be an opening. The std::string makes the
    // comparison one of text, not of pointers.
    const auto round = [&](const char* id, double total, std::int64_t at) {
        history::round_record record;
        history::request_record& request = record.requests.emplace_back();
        request.started = QDateTime::fromMSecsSinceEpoch(at, Qt::UTC);
        request.where = places.front();
        request.dates = {"19-12-2026"};
        request.request = "calendarByPin";
        request.answered = true;
        for (const char* session : {"s1", id}) {
            history::listed_session& s = request.sessions.emplace_back();
            s.session_id = session;
            s.centre_id = "7";
            s.centre = "Centre";
            s.pincode = "110001";
            s.date = "19-12-2026";
            s.vaccine = "X";
            s.min_age = 18;
            s.total = s.dose1 = session == std::string("s1") ? 5 : total;
        }
        return store.record_round(record);
    };
    // Not seen by the group yet: nothing to seed from, the first answer lists.
    a->claim(places, 0s);
    // No value at all, which differs from an empty list: the group has never had an answer for
    // this place, so the member's first one is a listing and not a set of openings.
    EXPECT_FALSE(a->last_seen(places.front(), {"19-12-2026"}));
    // A minute back, so that both rounds, at t0 and ten seconds later, lie in the past.
    const std::int64_t t0 = QDateTime::currentMSecsSinceEpoch() - 60'000;
    ASSERT_TRUE(round("s2", 4, t0));
    a->told(places);
    // s3 opens, is written, and a dies before telling it.
    ASSERT_TRUE(round("s3", 6, t0 + 10'000));
    const auto seen = a->last_seen(places.front(), {"19-12-2026"});
    ASSERT_TRUE(seen);
    std::set<std::string> sessions;
    for (const history::listed_session& s : *seen) sessions.insert(s.session_id);
    // s2 is gone from the last answer, and s3 still to be told: as new, by whoever holds the place next.
    EXPECT_EQ(sessions, (std::set<std::string>{"s1"}));
    // Telling moves the mark past s3's opening. The same stored answer then gives both sessions,
    // so whoever takes the place next won't tell s3 a second time.
    a->told(places);
    const auto after = a->last_seen(places.front(), {"19-12-2026"});
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ(after->back().session_id, "s3");
}

// The told mark follows the order the server wrote the answers in, not the members' clocks: one member
// whose clock runs a day ahead tells a place and is paused past its lease; the next holder writes an
// opening by a true clock and dies before telling it; the one after still tells it.
TEST(group_member, a_member_whose_clock_runs_ahead_hides_no_other_members_untold_opening) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 1);
    const std::vector<std::string> today{"19-12-2026"}, tomorrow{"20-12-2026"};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The store's hook holds a plain pointer to the member. Members of a struct are destroyed in
    // reverse order, so the store, declared second, goes before the member it would call.
    struct writer {
        std::unique_ptr<group::member> member;
        history::store store = history::store::off();
    };
    std::ostringstream err;
    const auto member_at = [&](const std::string& name, std::int64_t ahead_ms) {
        writer w;
        w.member = joined(db, settings_of(name), lines, places);
        history::store_options options;
        options.keep_days = 0;
        // Only this store's clock is shifted. The leases are compared with the server's now(),
        // which is why the test can end them with an UPDATE.
        options.clock = [ahead_ms] { return QDateTime::currentDateTimeUtc().addMSecs(ahead_ms); };
        // The pointer is taken from the unique_ptr and not through w: it stays good when the
        // writer is moved out of this function, where a reference to the local w would not.
        group::member* member = w.member.get();
        options.written_whole = [member](const auto& query, const auto& requests) {
            return member->written_whole(query, requests);
        };
        w.store = history::store::open(db.where, err, options);
        EXPECT_TRUE(w.store.is_on()) << err.str();
        return w;
    };
    // Writes one answer with the given sessions open, all dated on the first of the dates, so
    // dates must not be empty. The time of the request is passed in, since each writer stamps by
    // its own clock.
    const auto answer = [&](writer& w, const std::vector<std::string>& dates, std::int64_t at,
                            const std::vector<std::string>& open) {
        history::round_record record;
        history::request_record& request = record.requests.emplace_back();
        request.started = QDateTime::fromMSecsSinceEpoch(at, Qt::UTC);
        request.where = places.front();
        request.dates = dates;
        request.request = "calendarByPin";
        request.answered = true;
        for (const std::string& id : open) {
            history::listed_session& s = request.sessions.emplace_back();
            s.session_id = id;
            s.centre_id = "7";
            s.centre = "Centre";
            s.pincode = "110001";
            s.date = dates.front();
            s.vaccine = "X";
            s.total = s.dose1 = 5;
        }
        return w.store.record_round(record);
    };
    const std::int64_t day_ms = 24 * 3600 * 1000, t0 = now.toMSecsSinceEpoch() - 60'000;

    writer ahead = member_at("ahead", day_ms);
    ASSERT_EQ(ahead.member->claim(places, 0s).ask.size(), 1u);
    ASSERT_TRUE(answer(ahead, tomorrow, t0 + day_ms, {"s0"}));
    ASSERT_TRUE(answer(ahead, tomorrow, t0 + day_ms + 10'000, {"s0", "s1"}));  // s1 opens
    // The mark belongs to the place, whatever dates were asked. Were it a time by this member's
    // clock, it would lie a day ahead and cover s3, which b writes later by a true clock.
    ahead.member->told(places);
    // Ends the lease at once, in place of sleeping for the 2 s it would last.
    db.rows("UPDATE jabtrack.group_places SET lease_until = now()");  // paused past its lease

    writer b = member_at("b", 0);
    ASSERT_EQ(b.member->claim(places, 0s).taken.size(), 1u);
    ASSERT_TRUE(answer(b, today, t0, {"s2"}));
    b.member->told(places);
    ASSERT_TRUE(answer(b, today, t0 + 10'000, {"s2", "s3"}));  // s3 opens; b is killed before telling it
    db.rows("UPDATE jabtrack.group_places SET lease_until = now()");  // and its lease runs out

    writer c = member_at("c", 0);
    ASSERT_EQ(c.member->claim(places, 0s).taken.size(), 1u);
    // c has written nothing itself: what it reads was written by b, and the mark it is measured
    // against was left by b as well.
    const auto seen = c.member->last_seen(places.front(), today);
    ASSERT_TRUE(seen);
    std::set<std::string> sessions;
    for (const history::listed_session& s : *seen) sessions.insert(s.session_id);
    // s2 was told; s3 is c's to tell, as new.
    EXPECT_EQ(sessions, (std::set<std::string>{"s2"}));
}

// A stop that cut the commands of what a member marked told sets those marks back as it leaves, to what they
// were before it marked them: only where its own mark still stands and it still holds the place.
TEST(group_member, marks_set_back_at_a_stop_go_back_only_where_the_members_own_mark_stands) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 4);
    group::member_settings settings = settings_of("a");
    settings.can_ask = 4;
    auto a = joined(db, settings, lines, places);
    ASSERT_EQ(a->claim(places, 0s).ask.size(), 4u);
    // The second argument gives the mark outright. Each change returned carries the mark before
    // and the mark now, which is what untell needs to put it back.
    const std::vector<group::told_change> first = a->told(places, 5);
    ASSERT_EQ(first.size(), 4u);
    for (const group::told_change& c : first) {
        EXPECT_FALSE(c.before) << c.where.id;
        EXPECT_EQ(c.now, 5) << c.where.id;
    }
    // Marked a second time, 110002 remembers 5 and not an empty mark, so setting it back undoes
    // only this last step.
    const std::vector<group::told_change> second = a->told({places[1]}, 8);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].before, 5);
    EXPECT_EQ(second[0].now, 8);
    // Meanwhile 110003's mark moved on, and 110004 went to another member.
    db.rows("UPDATE jabtrack.group_places SET told_through = 9 WHERE id = '110003'");
    // Only the row of the place changes hands here; no member "b" has joined. The holder alone
    // must be enough to keep a from touching the mark.
    db.rows("UPDATE jabtrack.group_places SET holder = 'b' WHERE id = '110004'");
    // The four cases in turn: 110001 goes back to no mark, 110002 from 8 to 5, 110003 stays at 9
    // because 5 no longer stands there, and 110004 keeps its 5 because b holds it. The rows are
    // read only after leave.
    a->untell({{places[0], std::nullopt, 5},
               {places[1], 5, 8},
               {places[2], std::nullopt, 5},
               {places[3], std::nullopt, 5}});
    a->leave(500ms);
    EXPECT_EQ(db.rows("SELECT id, told_through, holder FROM jabtrack.group_places ORDER BY id"),
              "110001 - -\n110002 5 -\n110003 9 -\n110004 5 b\n");
}

TEST(group_member, a_request_of_a_place_another_member_holds_is_written_as_a_request_only) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 1);
    auto a = joined(db, settings_of("a"), lines, places), b = joined(db, settings_of("b"), lines, places);
    b->claim(places, 0s);  // b holds it; a does not
    history::store_options options;
    options.keep_days = 0;
    options.written_whole = [&](const auto& query, const auto& requests) {
        return a->written_whole(query, requests);
    };
    std::ostringstream err;
    history::store store = history::store::open(db.where, err, options);
    history::round_record record;
    history::request_record& request = record.requests.emplace_back();
    request.started = QDateTime::currentDateTimeUtc().addSecs(-60);
    request.where = places.front();
    request.dates = {"19-12-2026"};
    request.request = "calendarByPin";
    request.answered = true;
    history::listed_session& s = request.sessions.emplace_back();
    s.session_id = "s1";
    s.date = "19-12-2026";
    s.total = 5;
    // Recording succeeds even though the answer isn't a's to give: the request still counts as
    // made, and only what it found is left out.
    ASSERT_TRUE(store.record_round(record)) << err.str();
    // The reason is kept as the request's failure, through the table of texts. The session with a
    // total of 5 would otherwise have been an opening, so the count of 0 below shows that it was
    // dropped.
    EXPECT_EQ(db.rows("SELECT t.text FROM jabtrack.requests r JOIN jabtrack.texts t ON t.id = r.failure"),
              std::string(history::answered_by_another_member) + "\n");
    EXPECT_EQ(db.rows("SELECT count(*) FROM jabtrack.openings"), "0\n");
}

TEST(group_member, a_name_alive_in_another_process_is_refused_and_its_old_process_touches_nothing_after) {
    const group_database db;
    said lines;
    const std::vector<history::place> places = pincodes(110001, 6);
    auto first = joined(db, settings_of("a"), lines, places);
    const auto mine = first->claim(places, 0s).ask;
    // Three of six although it is the only member: here can_ask is the limit, not the share.
    ASSERT_EQ(mine.size(), 3u);
    // A second process under the live one's name: refused, and the group is as it was.
    const std::string before =
        db.rows("SELECT kind, id, holder, lease_until FROM jabtrack.group_places ORDER BY id");
    try {
        joined(db, settings_of("a"), lines, places);
        FAIL() << "joined";
    } catch (const group::refused& why) {
        EXPECT_EQ(
            std::string(why.what()),
            "group \"state-33\": member \"a\" is already alive in another process; give this one another"
            " name (--member), or start it once that one has ended");
    }
    EXPECT_EQ(db.rows("SELECT kind, id, holder, lease_until FROM jabtrack.group_places ORDER BY id"), before);
    EXPECT_EQ(first->still_held(mine), std::vector<bool>(3, true));

    // Paused past its lease, the first is taken for dead: a new process under its name is accepted.
    std::this_thread::sleep_for(2100ms);
    auto second = joined(db, settings_of("a"), lines, places);
    const auto theirs = second->claim(places, 0s).ask;
    ASSERT_EQ(theirs.size(), 3u);
    // Woken, the first renews, releases and marks nothing of the new one's.
    const std::string held =
        "SELECT kind, id, holder, lease_until, told_through FROM jabtrack.group_places ORDER BY id";
    const std::string taken = db.rows(held.c_str());
    // The holder column reads "a" for both processes, so the name alone can't part them; the
    // member has to know that the row under its name is no longer its own.
    EXPECT_EQ(first->still_held(theirs), std::vector<bool>(3, false));
    EXPECT_TRUE(first->claim(places, 0s).ask.empty());
    first->told(theirs);
    first->leave(500ms);
    EXPECT_EQ(db.rows(held.c_str()), taken);
    EXPECT_EQ(second->still_held(theirs), std::vector<bool>(3, true));
    // The first one's leave must not delete the row that now stands for the second, nor may the
    // second's join have left two.
    EXPECT_EQ(db.rows("SELECT count(*) FROM jabtrack.group_members WHERE member = 'a'"), "1\n");
}

TEST(group_member, a_process_whose_name_was_taken_asks_nothing_even_once_the_database_is_lost) {
    const group_database db;
    // The first process reaches the database through a proxy, which later goes silent.
    test_support::pg_proxy proxy(db.server.port());
    ASSERT_NE(proxy.port(), 0);
    proxy.let_held_through();
    const history::location far = history::history_location(
        QString::fromStdString("postgresql://" + db.server.user() +
                               "@127.0.0.1:" + std::to_string(proxy.port()) + "/" + db.database),
        history::setting_origin::settings_file);
    said lines;
    const std::vector<history::place> places = pincodes(110001, 6);
    auto first =
        std::make_unique<group::member>(far.server, far.shown, settings_of("a"), places, nullptr, lines.to());
    ASSERT_EQ(first->claim(places, 0s).ask.size(), 3u);
    // Paused past its lease, its name taken by a new process.
    std::this_thread::sleep_for(2100ms);
    // Kept apart from the first one's lines, because the check at the end is about what the first
    // process said.
    said others;
    auto second = joined(db, settings_of("a"), others, places);
    ASSERT_EQ(second->claim(places, 0s).ask.size(), 3u);
    // This round still reaches the database, and it is where the first learns that its name was
    // taken. It has to remember that, as it can't ask again once the proxy goes silent.
    EXPECT_TRUE(first->claim(places, 0s).ask.empty());
    // Its database lost, it still asks nothing: the new process watches the places.
    proxy.go_silent();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(first->claim(places, 0s).ask.empty());
    }
    // Having lost the database, it must not announce that it watches every place alone: the second
    // process is alive, and the places would be asked twice.
    for (const std::string& line : lines.lines)
        EXPECT_EQ(line.find("every place alone"), std::string::npos) << line;
}

TEST(group_member, names_from_the_database_are_shown_printable_and_short) {
    const group_database db;
    said lines;
    auto a = joined(db, settings_of("a"), lines);
    // The backslashes are doubled so that they reach PostgreSQL, whose E'' string turns them into
    // an escape and a bell character. The fresh heartbeat and the lease of 60000 ms make the row a
    // live member, and the 500 letters make its name far too long to show whole.
    db.rows(
        ("INSERT INTO jabtrack.group_members (grp, member, digest, started, heartbeat, lease_ms, can_ask)"
         " VALUES ('state-33', E'x\\033]0;owned\\007' || repeat('y', 500), 'd', now(), now(), 60000, 1)"));
    // A place with escape sequences in its id, held by a name with no member's row.
    db.rows(
        ("INSERT INTO jabtrack.group_places (grp, kind, id, holder, lease_until) VALUES ('state-33',"
         " 'district', E'1001\\033[2J', 'nobody', now() + interval '1 hour')"));
    const std::string status = group::status_text(db.where.server, "state-33");
    // a has claimed nothing, so its six places are listed here together with the one held by
    // "nobody", who has no member's row. The three bytes are U+FFFD in UTF-8, put in place of the
    // escape character.
    EXPECT_NE(status.find("held by no member: 110001, 110002, 110003, 110004, 110005, 110006, district "
                          "1001\xEF\xBF\xBD[2J\n"),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find('\033'), std::string::npos) << status;
    EXPECT_EQ(status.find('\007'), std::string::npos) << status;
    EXPECT_NE(status.find("member \"x\xEF\xBF\xBD]0;owned\xEF\xBF\xBDyyy"), std::string::npos) << status;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) EXPECT_LT(line.size(), 300u) << line;
}

TEST(group_member, the_plan_says_the_groups_cost_or_how_long_its_round_takes) {
    // 38 places over 3 members round up to 13 requests each. At 3 s a request that is 39 s, within
    // the 60 s of a round, and 13 of the 20 this member can ask is 65 %.
    group::group_plan plan{"state-33", 3, 38, 7, 1, 20, 60, 100, 60};
    EXPECT_EQ(
        group::plan_text(plan),
        "group \"state-33\": 3 members, 38 places, 7 days: 13 requests a round each (at least 39 s at the"
        " pace), every 60 s, 65 % of this member's budget");
    plan.members = 1;
    // Alone, the member is capped at 20 of the 38 places, so the group needs two rounds of 60 s to
    // ask them all, hence 120 s.
    plan.can_ask_together = 20;
    EXPECT_EQ(
        group::plan_text(plan),
        "group \"state-33\": 1 member, 38 places, 7 days: 20 requests a round each (at least 60 s at the"
        " pace), a round of the group takes 120 s, more than --every 60 s, 100 % of this member's budget");
    // Two members on one machine share its budget: the group's round follows what each can ask.
    plan.members = 2;
    // Each share of 19 is below the 20 one member could ask, yet the two together can ask only 25
    // of 38. Two rounds are still needed, which the share alone would not show.
    plan.can_ask_together = 25;
    EXPECT_EQ(
        group::plan_text(plan),
        "group \"state-33\": 2 members, 38 places, 7 days: 19 requests a round each (at least 57 s at the"
        " pace), a round of the group takes 120 s, more than --every 60 s, 95 % of this member's budget");
}

}  // namespace
