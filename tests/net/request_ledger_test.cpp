/*
 * Checks a ledger file through which several programs share one limit on their requests: a spacing
 * after the last request's end, a most in any span, and a pause for all after a 403. Most of the
 * rules are tried with two ledgers on one file and a clock that moves only when told to or when a
 * ledger waits, so minutes pass at once. Threads and the probe program then try the same rules in
 * real time, with turns, locks and waits cut off by a kill. Ledgers share only the file, but each
 * also remembers what it did and read itself, and the tests that damage the file rest on that.
 */
#include "net/request_ledger.hpp"

#include "net/file_lock.hpp"
#include "net/https_get.hpp"
#include "tests/support/busy_cores.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using net::request_ledger;
using net::wall_time;
using std::chrono::milliseconds;

// A wall clock that moves only when the ledger waits, and a record of each wait it was asked for.
struct fake_time {
    wall_time now = wall_time(milliseconds(1'900'000'000'000));  // a fixed instant, any would do
    // Kept as a pair, so that a test can check how long each single wait was, not just when the
    // last one ended.
    struct asked_wait {
        wall_time at, until;
    };
    std::vector<asked_wait> waits;
    // Called after the clock has moved, so it sees the time at which the wait ended.
    std::function<void()> during_wait;  // what another program does meanwhile

    // This closure and the one from wait() point at this object, so it must outlive the ledgers
    // that use them and must not be moved.
    net::wall_clock_fn clock() {
        return [this] { return now; };
    }
    net::wait_fn wait() {
        return [this](wall_time until) {
            waits.push_back({now, until});
            // A wait until a time already past leaves the clock where it is; it never turns it
            // back.
            now = std::max(now, until);
            if (during_wait) during_wait();
        };
    }
    void pass(milliseconds time) { now += time; }
};

// A file that isn't there reads as an empty string, so a caller may look before the ledger has
// written anything.
std::string read_file(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

long long ms_between(wall_time from, wall_time to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// Two ledgers on one path stand for two programs: what one knows of the other it has from the
// file. `path` and `time` are declared above them because both are used to build them.
struct ledger_test : testing::Test {
    test_support::temp_dir scratch;
    std::string path = scratch.path("requests");
    fake_time time;
    request_ledger first{path, {}, time.clock()};
    request_ledger second{path, {}, time.clock()};

    // The null stop flag means that nothing can cut the wait short; the wait itself only moves the
    // fake clock.
    request_ledger::turn take(request_ledger& ledger, const net::pause_fn& on_pause = {}) {
        return ledger.take_turn(nullptr, time.wait(), on_pause);
    }
};

TEST_F(ledger_test, next_turn_starts_three_seconds_after_the_last_end_in_steps_of_a_tenth) {
    const wall_time started = time.now;
    request_ledger::turn turn = take(first);
    EXPECT_EQ(turn.start(), started);
    EXPECT_TRUE(time.waits.empty());
    time.pass(700ms);
    turn.ended();
    // Taken by the other ledger, so the end of the first turn must have reached it through the
    // file. The spacing runs from that end, at 700 ms, and not from the start: 700 + 3000 = 3700.
    const request_ledger::turn next = take(second);
    EXPECT_EQ(ms_between(started, next.start()), 700 + 3000);
    // Waits of a tenth at most make the ledger look at the file again and again, so it notices
    // what other programs write meanwhile.
    for (const auto& wait : time.waits) EXPECT_LE(ms_between(wait.at, wait.until), 100);
}

TEST(request_ledger, turns_never_exceed_the_most_in_any_span_and_start_as_soon_as_the_rules_allow) {
    struct span_case {
        long long spacing_ms;
        size_t most;
        long long span_ms, hold_ms;
        int turns;
    };
    // In the first case five turns go at 0 s, five at 10 s and two at 20 s. In the second the
    // starts are 0, 1.2 and 2.4 s by the spacing, then 10 s, because the fourth must wait for the
    // first to leave the span.
    const std::vector<span_case> cases{
        {0, 5, 10'000, 0, 12},
        {1'000, 3, 10'000, 200, 8},
        {3'000, 100, 300'000, 0, 130},  // the service's own: spacing alone comes to the span
        {100, 100, 300'000, 50, 250},
    };
    for (const span_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.most << " in " << c.span_ms << " ms, " << c.spacing_ms << " ms apart");
        test_support::temp_dir scratch;
        fake_time time;
        net::ledger_rules rules;
        rules.spacing = milliseconds(c.spacing_ms);
        rules.most_in_span = c.most;
        rules.span = milliseconds(c.span_ms);
        request_ledger ledger(scratch.path("requests"), rules, time.clock());
        request_ledger other(scratch.path("requests"), rules, time.clock());
        std::vector<wall_time> starts, ends;
        for (int i = 0; i < c.turns; ++i) {
            // The two ledgers take turns by turns, so neither can keep to the limit by counting
            // its own requests alone.
            request_ledger::turn turn = (i % 2 ? other : ledger).take_turn(nullptr, time.wait());
            time.pass(milliseconds(c.hold_ms));
            turn.ended();
            starts.push_back(turn.start());
            ends.push_back(*turn.end());
        }
        for (size_t i = 1; i < starts.size(); ++i) {
            SCOPED_TRACE(i);
            // The earliest start the rules allow, worked out apart from the ledger. With a most of
            // 3, turn 3 (counted from 0) may not start before turn 0 is a whole span old. The test
            // asks for equality, so a turn that comes too late fails as well as one too early.
            wall_time allowed = ends[i - 1] + milliseconds(c.spacing_ms);
            if (i >= c.most) allowed = std::max(allowed, starts[i - c.most] + milliseconds(c.span_ms));
            EXPECT_EQ(starts[i], allowed);
        }
    }
}

TEST_F(ledger_test, window_goes_at_once_and_the_watchers_hold_back_after_it) {
    request_ledger::turn watcher = take(first);
    time.pass(100ms);
    watcher.ended();
    time.pass(100ms);
    const wall_time clicked = time.now;
    // A third ledger on the same file. Its click comes 100 ms after the watcher's end, when a
    // watcher would have to wait 2.9 s more, yet record_now() starts at that very moment.
    request_ledger window(path, {}, time.clock());
    request_ledger::turn search = window.record_now();
    EXPECT_EQ(search.start(), clicked);
    time.pass(500ms);
    search.ended();
    const request_ledger::turn next = take(second);
    // The window's request counts for the others like any turn: it ended 500 ms after the click,
    // and the spacing runs from there.
    EXPECT_EQ(next.start(), clicked + 500ms + 3s);

    // A person who clicks faster than the service allows still goes at once; the watchers make up for it.
    std::vector<wall_time> clicks;
    for (int i = 0; i < 120; ++i) {
        time.pass(1s);
        // The turn is a temporary, destroyed at the end of this line, so each click's request ends
        // the moment it starts.
        clicks.push_back(window.record_now().start());
    }
    const request_ledger::turn after = take(first);
    // Of the 120 clicks, the last 100 are those from index 20 on. They fill the span, so a watcher
    // has to wait until click 20 is 5 minutes old, far longer than the 3 s spacing after the last
    // one.
    EXPECT_EQ(after.start(), clicks[clicks.size() - 100] + 5min);
}

TEST_F(ledger_test, request_never_ended_holds_back_no_longer_than_the_longest_request) {
    const wall_time started = time.now;
    // Held in an optional so that the turn stays open while the other ledger waits. With no end
    // written, it is taken to last the longest a request may, 20 s, and the 3 s spacing follows.
    std::optional<request_ledger::turn> crashed = take(first);
    EXPECT_EQ(ms_between(started, take(second).start()), 20'000 + 3'000);
    crashed.reset();

    // One that does end, while the other waits, is counted from its end.
    const wall_time again = time.now + 1h;
    time.now = again;
    crashed.emplace(take(first));
    // Ends the open turn from inside the other's wait, as a slow program would. The waits are a
    // tenth long, so it ends at 5 s, and the waiter must read the file again to start at 8 s
    // rather than 23 s.
    time.during_wait = [&] {
        if (crashed && time.now >= again + 5s) {
            crashed->ended();
            crashed.reset();
        }
    };
    const request_ledger::turn waited = take(second);
    EXPECT_EQ(ms_between(again, waited.start()), 5'000 + 3'000);
}

TEST_F(ledger_test, refusal_pauses_another_ledger_which_says_so_once) {
    const wall_time refused = time.now;
    const wall_time until = first.record_refusal();
    EXPECT_EQ(until, refused + 5min);
    // Asked of the ledger that met no refusal: it can know of the pause only from the file.
    EXPECT_EQ(second.paused_until(), until);

    std::vector<wall_time> said;
    const auto say = [&](wall_time t) { said.push_back(t); };
    const request_ledger::turn after = take(second, say);
    EXPECT_EQ(after.start(), until);
    // The wait goes on for 5 minutes in steps of a tenth, thousands of them, yet the pause is told
    // a single time.
    EXPECT_EQ(said, std::vector<wall_time>{until});
    for (const auto& wait : time.waits) EXPECT_LE(ms_between(wait.at, wait.until), 100);
    EXPECT_EQ(second.paused_until(), std::nullopt);
    // This turn waits for the spacing alone, which is no pause, so there is nothing to say.
    take(second, say);
    EXPECT_EQ(said.size(), 1u);
}

// A 403 pause is a request's record like any other: the program that met it, and one that read it, keep
// it when the file loses it, and one that could not write it still waits it out itself.
TEST(request_ledger, refusal_pause_outlasts_a_ledger_damaged_removed_or_put_back) {
    struct pause_case {
        const char* name;
        std::function<void(const std::string& path, const std::string& before)> damage;
    };
    const std::vector<pause_case> cases{
        {"garbage",
         [](const std::string& path, const std::string&) { std::ofstream(path) << "\x7f garbage"; }},
        {"removed", [](const std::string& path, const std::string&) { std::filesystem::remove(path); }},
        {"put back as it was before the refusal",
         [](const std::string& path, const std::string& before) { std::ofstream(path) << before; }},
        {"a folder in its place, so that the refusal can't be written",
         [](const std::string& path, const std::string&) {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const pause_case& c = cases[i];
        SCOPED_TRACE(c.name);
        test_support::temp_dir scratch;
        const std::string path = scratch.path("requests");
        fake_time time;
        request_ledger refuser{path, {}, time.clock()}, reader{path, {}, time.clock()};
        // Gives the file a turn but no pause, so that `before` is a sound ledger from which only
        // the refusal is missing.
        refuser.take_turn(nullptr, time.wait()).ended();
        reader.check();
        const std::string before = read_file(path);
        // The case is known by its place, so the folder case has to stay the last in the list.
        const bool unwritable = i == cases.size() - 1;
        if (unwritable) c.damage(path, before);
        const wall_time refused = time.now;
        const wall_time until = unwritable ? refused + 5min : refuser.record_refusal();
        if (unwritable) {
            // The write fails and the caller is told, but the refusal must count all the same: the
            // checks below expect this ledger to pause for the full 5 minutes from `refused`.
            EXPECT_THROW(refuser.record_refusal(), net::ledger_error);
        } else {
            // Also makes the reader learn of the pause while the file is still whole; it has to
            // remember it once the file is damaged.
            EXPECT_EQ(reader.paused_until(), until);
            // Moves the clock between refusal and damage, so that a pause begun anew when the
            // damage is found would end 10 s after `until` and fail the check.
            time.pass(10s);
            c.damage(path, before);
        }
        EXPECT_EQ(refuser.paused_until(), until);
        if (unwritable) {
            std::filesystem::remove(path);  // the folder gone again, so that a turn can be written
        } else {
            EXPECT_EQ(reader.paused_until(), until);
            EXPECT_GE(reader.take_turn(nullptr, time.wait()).start(), until);
        }
        EXPECT_GE(refuser.take_turn(nullptr, time.wait()).start(), until);
    }
}

TEST(request_ledger, refusal_makes_every_waiting_watcher_say_so_once_each_time) {
    test_support::temp_dir scratch;
    net::ledger_rules rules;
    rules.spacing = 10ms;
    // Real time runs here, so the pause is short; the threads have to reach the ledger within
    // these 400 ms to meet it at all.
    rules.refusal_pause = 400ms;
    const std::string path = scratch.path("requests");
    request_ledger refuser(path, rules);
    for (int refusal = 0; refusal < 2; ++refusal) {
        SCOPED_TRACE(refusal);
        const wall_time until = refuser.record_refusal();
        // Sized before the threads start. Each thread then writes only to its own element, which
        // is why no lock is needed.
        std::vector<std::vector<wall_time>> said(3);
        std::vector<wall_time> starts(3);
        std::vector<std::thread> watchers;
        for (size_t i = 0; i < 3; ++i)
            watchers.emplace_back([&, i] {
                request_ledger own(path, rules);  // as another program would
                // The one that met the 403 waits and says so as well.
                request_ledger& ledger = i == 0 ? refuser : own;
                const auto say = [&](wall_time t) { said[i].push_back(t); };
                starts[i] = ledger.take_turn(nullptr, {}, say).start();
                // A second turn after the pause is over must add nothing to what was said.
                ledger.take_turn(nullptr, {}, say);
            });
        for (std::thread& watcher : watchers) watcher.join();
        for (size_t i = 0; i < 3; ++i) {
            // In the second round the refuser is the same ledger as before, so it must tell the
            // new pause though it has told one already.
            EXPECT_EQ(said[i], std::vector<wall_time>{until});
            EXPECT_GE(starts[i], until);
        }
    }
}

// A damaged file may have hidden a request that just ended: it is started afresh after one spacing.
TEST_F(ledger_test, damaged_ledger_is_started_afresh_a_spacing_after_it_was_found) {
    const std::string header = "jabtrack request ledger 1\n";
    // Each case breaks one thing: the first line, the pause line, the count of words, the form or
    // range of a number, the kind of a line, or the size, here 2 MiB of filling. The case cut
    // short also lacks its last line break.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"empty", ""},
        {"not a ledger", "hello\n"},
        {"no pause line", header},
        {"cut short", header + "pause 0\nturn 1900000000000 - 1"},
        {"a word too many", header + "pause 0\nturn 1900000000000 - 1 2\n"},
        {"not numbers", header + "pause 0\nturn soon later 1\n"},
        {"a time past any clock", header + "pause 0\nturn 99999999999999999 - 1\n"},
        {"negative", header + "pause -5\n"},
        {"a waiter short of a word", header + "pause 0\nwait 1900000000000 1\n"},
        {"a waiter not in numbers", header + "pause 0\nwait soon now 1\n"},
        {"a line of no kind", header + "pause 0\nqueue 1900000000000 1900000000000 1\n"},
        {"nul bytes", std::string(64, '\0')},
        {"too large", header + "pause 0\n" + std::string(2 << 20, '#') + "\n"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // Puts the turns of the case before far behind, so the 3 s found below can come only from
        // the damaged file.
        time.now += 1h;
        scratch.write("requests", content);
        time.waits.clear();
        const wall_time found = time.now;
        request_ledger::turn taken = take(first);
        EXPECT_EQ(taken.start(), found + 3s);
        // ...and written anew, so that the next program sees the turn.
        time.pass(1s);
        taken.ended();
        EXPECT_EQ(take(second).start(), *taken.end() + 3s);
    }
}

// A ledger damaged or removed between two turns never lets the next go sooner: it is read as a request ended
// when the fault was found, and said once. One put back as it was is no fault anybody can see, but the
// program whose turn it forgot still counts that turn.
TEST(request_ledger, a_ledger_damaged_between_turns_never_lets_a_turn_go_sooner_and_says_so_once) {
    struct fault_case {
        const char* name;
        std::function<void(const std::string& path, const std::string& before)> damage;
        // False where the file put back looks sound to the other ledger: only the one whose last
        // turn is missing from it can tell.
        bool found_by_the_other;
    };
    const std::vector<fault_case> cases{
        {"garbage",
         [](const std::string& path, const std::string&) { std::ofstream(path) << "\x7f garbage"; }, true},
        {"removed", [](const std::string& path, const std::string&) { std::filesystem::remove(path); }, true},
        {"a dangling link",
         [](const std::string& path, const std::string&) {
             std::filesystem::remove(path);
             std::filesystem::create_symlink("/nowhere/at/all", path);
         },
         true},
        {"an unknown version",
         [](const std::string& path, const std::string&) {
             std::ofstream(path) << "jabtrack request ledger 9\n";
         },
         true},
        {"put back as it was before the last turn",
         [](const std::string& path, const std::string& before) { std::ofstream(path) << before; }, false},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_dir scratch;
        const std::string path = scratch.path("requests");
        fake_time time;
        request_ledger first{path, {}, time.clock()}, second{path, {}, time.clock()};
        std::vector<std::string> said;
        // Both ledgers report into one list, so the count at the end covers whatever either of
        // them said.
        second.on_fault([&](const std::string& line) { said.push_back(line); });
        first.on_fault([&](const std::string& line) { said.push_back(line); });
        second.check();  // as every program does at its start
        const auto take = [&](request_ledger& ledger) { return ledger.take_turn(nullptr, time.wait()); };

        take(first).ended();
        // Taken between the two turns: this copy knows the first and not the second.
        const std::string before = read_file(path);
        time.pass(5s);
        auto turn = take(first);
        time.pass(500ms);
        turn.ended();
        const wall_time ended = *turn.end();
        // The fault comes before the other program has looked at the file since that turn ended.
        time.pass(200ms);
        c.damage(path, before);
        const wall_time found = time.now;
        // The turn after the fault goes to the ledger that can notice it.
        request_ledger& next = c.found_by_the_other ? second : first;
        // The spacing runs from when the fault was found, not from the last known end. That end
        // was 200 ms earlier, so counting from it would let the turn go 2.8 s after the fault.
        EXPECT_GE(take(next).start(), found + 3s);
        EXPECT_GE(found, ended);
        // A fault found again later slows again, and is not said again.
        time.pass(10s);
        c.damage(path, before);
        const wall_time again = time.now;
        EXPECT_GE(take(next).start(), again + 3s);
        // One line for two faults. ASSERT, because the next line reads the first element.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
    }
}

// A program's own requests count even when the file forgets them: never more than the span allows.
TEST(request_ledger, own_requests_count_in_the_span_when_the_ledger_forgets_them) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    fake_time time;
    net::ledger_rules rules;
    // With no spacing the lost file costs no wait by itself, so only the ledger's own memory can
    // hold the fourth turn back. The three turns started at 0, 1 and 2 s, and the first leaves the
    // span at 60 s.
    rules.spacing = 0ms;
    rules.most_in_span = 3;
    rules.span = 60s;
    request_ledger ledger{path, rules, time.clock()};
    const wall_time started = time.now;
    for (int i = 0; i < 3; ++i) {
        ledger.take_turn(nullptr, time.wait()).ended();
        time.pass(1s);
    }
    std::filesystem::remove(path);
    EXPECT_GE(ledger.take_turn(nullptr, time.wait()).start(), started + 60s);
}

TEST_F(ledger_test, waiter_that_stopped_or_died_holds_the_next_back_no_longer_than_it_takes_to_be_lost) {
    const auto count = [](wall_time t) {
        return std::to_string(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
    };
    // Writes the line of a waiter that will never come back, in place of a program that died. Both
    // its times are `seen`, so its age alone decides how long others heed it.
    const auto dead_waiter_seen = [&](wall_time seen) {
        std::ofstream(path, std::ios::app) << "wait " << count(seen) << ' ' << count(seen) << " 5eed\n";
    };
    struct gone_case {
        std::string name;
        std::function<void()> leave;  // while a turn is under way
        // Counted from the end of the turn under way. 3000 is the plain spacing: nobody is ahead.
        // 5000 is the time until a waiter last seen at that end is given up; one last seen 5 s
        // before is lost already and costs nothing.
        long long next_after_end_ms;
    };
    const std::vector<gone_case> cases{
        {"stopped as it waited",
         [&] {
             std::atomic<bool> stop = false;
             // The stop comes during the first wait, so by then the ledger has begun to wait and
             // must take itself off the list as it leaves.
             time.during_wait = [&] { stop = true; };
             EXPECT_THROW(second.take_turn(&stop, time.wait()), net::cancelled_error);
             // The hook refers to the local `stop`, which is gone once this function returns, so
             // it must not stay set for later waits.
             time.during_wait = {};
         },
         3'000},
        {"died as it waited", [&] { dead_waiter_seen(time.now); }, 5'000},
        {"died long ago", [&] { dead_waiter_seen(time.now - 5s); }, 3'000},
    };
    for (const gone_case& c : cases) {
        SCOPED_TRACE(c.name);
        time.now += 1h;
        request_ledger::turn held = take(first);
        time.pass(100ms);
        c.leave();
        held.ended();
        // A new ledger for each case, with no memory of earlier turns, so that the file alone
        // decides.
        request_ledger next(path, {}, time.clock());
        EXPECT_EQ(ms_between(*held.end(), take(next).start()), c.next_after_end_ms);
    }
}

TEST_F(ledger_test, times_later_than_now_count_as_now) {
    // Ten hours ahead, as if a program had written the file with its clock set wrong. Taken at its
    // word, such a time would stop everybody for hours.
    const std::string far =
        std::to_string(std::chrono::duration_cast<milliseconds>((time.now + 10h).time_since_epoch()).count());
    scratch.write("requests", "jabtrack request ledger 1\npause 0\nturn " + far + " " + far + " 1\n");
    EXPECT_EQ(take(first).start(), time.now + 3s);

    time.pass(1h);
    // The same for a pause: it may last no longer from now than a refusal's own 5 minutes, however
    // late the end the file gives.
    scratch.write("requests", "jabtrack request ledger 1\npause " + far + "\n");
    EXPECT_EQ(first.paused_until(), time.now + 5min);
    const wall_time now = time.now;
    EXPECT_EQ(take(first).start(), now + 5min);
}

TEST_F(ledger_test, turn_ends_when_it_is_destroyed) {
    const wall_time started = time.now;
    {
        // Never ended by hand: the end of the block does it, 2 s after the start, so the next turn
        // comes at 2 + 3 = 5 s.
        const request_ledger::turn turn = take(first);
        time.pass(2s);
    }
    EXPECT_EQ(take(second).start(), started + 2s + 3s);
}

TEST(request_ledger, stop_ends_the_wait_within_half_a_second_beside_a_load) {
    // The wait is one of the things a stop of the watcher ends within the half second it promises.
    test_support::temp_dir scratch;
    const test_support::busy_cores load;
    request_ledger ledger(scratch.path("requests"));
    // Gives the next turn a wait of minutes, so that it is surely still waiting when the stop
    // comes.
    ledger.record_refusal();
    std::atomic<bool> stop = false;
    // Written by the other thread and read only after join(), which is what makes a plain variable
    // enough here.
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stopped_at = std::chrono::steady_clock::now();
        stop = true;
    });
    EXPECT_THROW(ledger.take_turn(&stop), net::cancelled_error);
    // Read before join(), so the time the thread takes to finish is not counted against the stop.
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(ended - stopped_at, test_support::promised_stop);
}

TEST(request_ledger, refusal_text_tells_the_wait_that_is_left_and_the_time_it_ends) {
    const wall_time until = wall_time(milliseconds(1'900'000'000'000));  // 2030-03-17 17:46:40 UTC
    // From 90 s up the wait is told in minutes, rounded to the nearest with halves going up: 2 min
    // 29 s gives 2, 2 min 30 s gives 3. Below that it is told in seconds, and never as less than
    // one: 300 ms gives "1 second".
    const std::vector<std::pair<milliseconds, std::string>> cases{
        {5min, "5 minutes"},       {5min - 20ms, "5 minutes"}, {2min + 29s, "2 minutes"},
        {2min + 30s, "3 minutes"}, {90s, "2 minutes"},         {89'400ms, "89 seconds"},
        {40s, "40 seconds"},       {1'400ms, "1 second"},      {300ms, "1 second"},
    };
    for (const auto& [left, length] : cases) {
        SCOPED_TRACE(length);
        // The third argument is the present time, set so that exactly `left` remains. The end is
        // told in the given zone: 17:46:40 UTC is 23:16:40 at five and a half hours ahead.
        EXPECT_EQ(net::refusal_text(until, QTimeZone("Asia/Kolkata"), until - left),
                  "the service refused this address (status 403); every Jabtrack program waits " + length +
                      ", until 23:16:40");
    }
}

// --- The ledger's folder.

std::string folder_of(const test_support::temp_dir& temp) {
    return temp.dir.path().toStdString();
}

// Looks at a link itself rather than its target, and leaves only the permission bits.
mode_t mode_of(const std::string& path) {
    struct stat found {};
    EXPECT_EQ(::lstat(path.c_str(), &found), 0) << path;
    return found.st_mode & 0777;
}

TEST(request_ledger, folder_in_the_temporary_folder_is_made_private_and_its_file_too) {
    test_support::temp_dir temp;
    // With no runtime folder the ledger goes into the shared temporary folder, and the user's
    // number in the name keeps two users from meeting in one folder.
    const net::lookup_fn no_runtime_folder = [](const char*) { return std::optional<std::string>(); };
    const std::string path = net::default_ledger_path(no_runtime_folder, folder_of(temp));
    const std::string folder = temp.path("jabtrack-" + std::to_string(::geteuid()));
    EXPECT_EQ(path, folder + "/requests");
    EXPECT_EQ(mode_of(folder), 0700u);
    // Finding the path makes the folder only; the file comes with the first request, so one is
    // recorded before its mode is checked.
    request_ledger(path).record_now().ended();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(net::default_ledger_path(no_runtime_folder, folder_of(temp)), path);  // found again, as it is

    test_support::temp_dir runtime;
    const net::lookup_fn runtime_folder = [&](const char* name) {
        return std::string(name) == "XDG_RUNTIME_DIR" ? std::optional(folder_of(runtime)) : std::nullopt;
    };
    // The runtime folder is preferred to the temporary one when both are given, and there the name
    // carries no user number.
    EXPECT_EQ(net::default_ledger_path(runtime_folder, folder_of(temp)), runtime.path("jabtrack/requests"));
    EXPECT_EQ(mode_of(runtime.path("jabtrack")), 0700u);
}

TEST(request_ledger, folder_that_is_not_the_users_alone_is_refused_in_one_line) {
    struct refused_case {
        std::string name;
        std::function<void(const std::string& folder, const std::string& elsewhere)> make;
        std::string says;
    };
    // Each maker puts something at the very path the ledger would use, before the ledger looks.
    // The open folder gets its mode from chmod because mkdir's mode is cut down by the umask.
    const std::vector<refused_case> cases{
        {"link",
         [](const std::string& folder, const std::string& elsewhere) {
             std::filesystem::create_directory_symlink(elsewhere, folder);
         },
         "is a link, not a folder"},
        {"file", [](const std::string& folder, const std::string&) { std::ofstream(folder) << "x"; },
         "is not a folder"},
        {"open to others",
         [](const std::string& folder, const std::string&) {
             ::mkdir(folder.c_str(), 0700);
             ::chmod(folder.c_str(), 0755);
         },
         "is open to other users"},
        {"another user's",
         [](const std::string& folder, const std::string&) {
             ::mkdir(folder.c_str(), 0700);
             EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         "belongs to another user"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "another user's" && ::geteuid() != 0) {
            std::cout << "  (another user's folder needs root to make; left out)\n";
            continue;
        }
        test_support::temp_dir temp, elsewhere;
        const std::string folder = temp.path("jabtrack-" + std::to_string(::geteuid()));
        c.make(folder, folder_of(elsewhere));
        try {
            net::default_ledger_path([](const char*) { return std::optional<std::string>(); },
                                     folder_of(temp));
            // Marks the failure without leaving the test, so the cases that follow are still
            // tried.
            ADD_FAILURE() << "used";
        } catch (const net::ledger_error& failure) {
            const std::string said = failure.what();
            // The message must name the folder and, right after it, what is wrong with it.
            EXPECT_NE(said.find(folder + " " + c.says), std::string::npos) << said;
            EXPECT_EQ(said.find('\n'), std::string::npos) << said;
        }
    }
}

// --- Other programs at the same ledger: the probe, in processes of its own.

struct probe_line {
    std::string kind;  // "turn", "window", "started", "locked", "paused"
    // In the order the probe prints them: for a turn its start, its end and when its wait began. A
    // line that never came is parsed to an empty kind and no times.
    std::vector<long long> times;
};

// Runs one probe process and reads its lines. The destructor kills a probe that is still running,
// so the modes that sleep for an hour don't outlive their test.
class probe {
  public:
    // The order must match what the probe's main() reads, with the mode and its arguments last.
    // Only these four rules are passed on: any other rule a test changes stays at its default in
    // the probe.
    probe(const std::string& path, const net::ledger_rules& rules, const QStringList& mode) {
        QStringList arguments{QString::fromStdString(path), QString::number(rules.spacing.count()),
                              QString::number(rules.most_in_span), QString::number(rules.span.count()),
                              QString::number(rules.longest_request.count())};
        // What the probe writes to stderr goes to the test's own output, so a failure can be read
        // there and never gets mixed with the lines to be parsed.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(LEDGER_PROBE_BINARY), arguments + mode);
        EXPECT_TRUE(process_.waitForStarted());
    }
    ~probe() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    // The next line it writes, waiting up to `limit`.
    probe_line next_line(milliseconds limit = 30s) {
        // No event loop runs in these tests, so output arrives only inside waitForReadyRead. Past
        // the limit the line read is empty, and a caller that checks its kind fails.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!process_.canReadLine() && std::chrono::steady_clock::now() < deadline)
            process_.waitForReadyRead(100);
        return parse(process_.readLine().toStdString());
    }
    // Waits for the probe to finish by itself, so it is of no use for the modes "hang" and
    // "hold-lock", which wait to be killed.
    std::vector<probe_line> all_lines() {
        EXPECT_TRUE(process_.waitForFinished(60'000));
        EXPECT_EQ(process_.exitCode(), 0);
        std::vector<probe_line> lines;
        while (process_.canReadLine()) lines.push_back(parse(process_.readLine().toStdString()));
        return lines;
    }
    // The process gets no chance to clean up: its open turn, its lock or its place in the queue is
    // left just as a crash would leave it. On return it is surely gone.
    void kill() {
        process_.kill();
        process_.waitForFinished();
    }

  private:
    static probe_line parse(const std::string& line) {
        std::istringstream words(line);
        probe_line parsed;
        words >> parsed.kind;
        // Stops at the first word that is no number, or at the end of the line.
        for (long long t; words >> t;) parsed.times.push_back(t);
        return parsed;
    }
    QProcess process_;
};

TEST(request_ledger_processes, watchers_and_a_window_at_once_keep_the_spacing_and_the_span) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    net::ledger_rules rules;
    rules.spacing = 150ms;
    rules.most_in_span = 4;
    rules.span = 1'500ms;
    std::vector<std::unique_ptr<probe>> probes;
    for (int i = 0; i < 3; ++i)
        probes.push_back(std::make_unique<probe>(path, rules, QStringList{"turns", "4", "30"}));
    probes.push_back(std::make_unique<probe>(path, rules, QStringList{"window", "700", "40"}));
    struct request {
        bool window;
        long long start, end;
    };
    std::vector<request> requests;
    // Reading one probe to its end holds up none of the others: they run on, and their lines are
    // read when their turn comes.
    for (auto& p : probes)
        for (const probe_line& line : p->all_lines()) {
            ASSERT_GE(line.times.size(), 2u);
            requests.push_back({line.kind == "window", line.times[0], line.times[1]});
        }
    // Three watchers with four turns each, and the window's one: 3 * 4 + 1 = 13.
    ASSERT_EQ(requests.size(), 13u);
    std::sort(requests.begin(), requests.end(), [](auto& a, auto& b) { return a.start < b.start; });
    for (size_t i = 1; i < requests.size(); ++i) {
        if (requests[i].window) continue;  // the window never waits
        SCOPED_TRACE(i);
        // Compared with every earlier request and not just the one before: the window's may
        // overlap a watcher's, so the last to start need not be the last to end.
        for (size_t j = 0; j < i; ++j) EXPECT_GE(requests[i].start, requests[j].end + 150);
        // Counts the requests up to and including this one that started less than 1500 ms before
        // it. One exactly a span old no longer counts.
        const auto in_span = std::count_if(requests.begin(), requests.begin() + long(i) + 1,
                                           [&](auto& r) { return r.start > requests[i].start - 1'500; });
        EXPECT_LE(in_span, 4);
    }
}

TEST(request_ledger_processes, two_programs_keep_three_seconds_between_requests) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    // The empty rules are the defaults, the same 3 s the service is really asked with. Both
    // programs are started before either is read, so they do meet at the file.
    probe one(path, {}, {"turns", "2", "0"}), other(path, {}, {"turns", "1", "0"});
    std::vector<std::pair<long long, long long>> turns;
    for (probe* p : {&one, &other})
        for (const probe_line& line : p->all_lines()) turns.emplace_back(line.times.at(0), line.times.at(1));
    ASSERT_EQ(turns.size(), 3u);
    std::sort(turns.begin(), turns.end());
    for (size_t i = 1; i < turns.size(); ++i) EXPECT_GE(turns[i].first, turns[i - 1].second + 3'000);
}

TEST(request_ledger_processes, waiting_programs_take_their_turns_in_the_order_they_began_to_wait) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    net::ledger_rules rules;
    rules.spacing = 100ms;
    constexpr int programs = 3, turns_each = 6;
    std::vector<std::unique_ptr<probe>> probes;
    for (int i = 0; i < programs; ++i)
        probes.push_back(
            std::make_unique<probe>(path, rules, QStringList{"turns", QString::number(turns_each), "20"}));
    struct taken {
        int program;
        long long start, waited;  // waited: when its wait began, 0 when it came at once
    };
    std::vector<taken> turns;
    for (int i = 0; i < programs; ++i)
        for (const probe_line& line : probes[size_t(i)]->all_lines()) {
            ASSERT_EQ(line.times.size(), 3u);
            turns.push_back({i, line.times[0], line.times[2]});
        }
    ASSERT_EQ(turns.size(), size_t(programs * turns_each));
    std::sort(turns.begin(), turns.end(), [](auto& a, auto& b) { return a.start < b.start; });
    std::string order;
    // One letter for each turn, as in "ABCABC", to show the whole order when the check below
    // fails.
    for (const taken& t : turns) order += char('A' + t.program);
    // One that was waiting when another's turn began has its turn before that one's next.
    for (size_t i = 0; i < turns.size(); ++i) {
        // The turns are sorted by start, so the first match after this one is the same program's
        // next turn. Its last turn has none and is passed over.
        const auto next_of_same = std::find_if(turns.begin() + long(i) + 1, turns.end(),
                                               [&](const taken& t) { return t.program == turns[i].program; });
        if (next_of_same == turns.end()) continue;
        for (auto other = turns.begin() + long(i) + 1; other != turns.end(); ++other) {
            // A `waited` of 0 is a turn that came at once and has no claim to go first. If A
            // starts at 100 and B has waited since 50, B must start before A does again; had B
            // begun to wait at 120, nothing is asked of the order.
            if (other->program != turns[i].program && other->waited && other->waited < turns[i].start) {
                EXPECT_LT(other->start, next_of_same->start)
                    << char('A' + other->program) << " waited through two turns of "
                    << char('A' + turns[i].program) << ": " << order;
            }
        }
    }
}

// The lock is the system's, on whatever plain file is there: junk in it is no fault and costs no wait. What
// is not a plain file (a dangling link, a folder) is told in one line at once, never waited on.
TEST(request_ledger, what_stands_in_the_locks_place_is_used_or_refused_at_once) {
    struct lock_case {
        const char* name;
        std::function<void(const std::string& lock)> make;
        bool usable;
    };
    const std::vector<lock_case> cases{
        {"a junk file", [](const std::string& lock) { std::ofstream(lock) << "12345\nsome host\n"; }, true},
        {"an empty file", [](const std::string& lock) { std::ofstream{lock}; }, true},
        {"a dangling link",
         [](const std::string& lock) { ASSERT_EQ(::symlink("/nowhere/at/all", lock.c_str()), 0); }, false},
        {"a link to a file",
         [](const std::string& lock) {
             std::ofstream(lock + "-target") << "";
             ASSERT_EQ(::symlink((lock + "-target").c_str(), lock.c_str()), 0);
         },
         false},
        {"a folder", [](const std::string& lock) { ASSERT_TRUE(QDir().mkdir(QString::fromStdString(lock))); },
         false},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::temp_dir scratch;
        const std::string path = scratch.path("requests");
        c.make(path + ".lock");
        // Building the ledger must not fail even with a folder or a link at the lock's path: the
        // refusal is expected from the first use, and from check() too.
        request_ledger ledger(path);
        const auto asked = std::chrono::steady_clock::now();
        if (c.usable) {
            EXPECT_NO_THROW(ledger.take_turn(nullptr).ended());
        } else {
            try {
                ledger.take_turn(nullptr);
                ADD_FAILURE() << "a turn was given";
            } catch (const net::ledger_error& failure) {
                const std::string said = failure.what();
                EXPECT_NE(said.find(path + ".lock"), std::string::npos) << said;
                EXPECT_EQ(said.find('\n'), std::string::npos) << said;
            }
            EXPECT_THROW(ledger.check(), net::ledger_error);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // no wait: a stall was seconds
    }
}

TEST(request_ledger_processes, lock_of_a_killed_program_holds_nobody_up) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    probe holder(path, {}, {"hold-lock"});
    ASSERT_EQ(holder.next_line().kind, "locked");
    // A second holder, in this process. It fails while the probe has the lock, which proves that
    // there is something for the kill to release.
    net::file_lock lock(path + ".lock");
    EXPECT_FALSE(lock.try_lock());  // held, by a live program
    holder.kill();

    request_ledger ledger(path);
    const auto asked = std::chrono::steady_clock::now();
    // The system drops the lock with the process that held it, so the ledger needs no rule of its
    // own for when a lock is stale.
    ledger.take_turn(nullptr).ended();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

TEST(request_ledger_processes, turn_of_a_killed_program_ends_after_the_longest_request) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    net::ledger_rules rules;
    rules.spacing = 200ms;
    rules.longest_request = 1'000ms;
    probe crashed(path, rules, {"hang"});
    // Read before the kill, so that the turn is surely in the file by then, with a start and no
    // end.
    const probe_line started = crashed.next_line();
    ASSERT_EQ(started.kind, "started");
    crashed.kill();

    request_ledger ledger(path, rules);
    const auto asked = std::chrono::steady_clock::now();
    const request_ledger::turn turn = ledger.take_turn(nullptr);
    // The lost turn counts as 1000 ms long and the spacing adds 200, so nothing may start sooner
    // than 1200 ms after the start the probe told.
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(turn.start().time_since_epoch()).count(),
              started.times.at(0) + 1'200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
}

TEST(request_ledger_processes, waiter_of_a_killed_program_holds_nobody_up_for_long) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    net::ledger_rules rules;
    rules.spacing = 100ms;
    request_ledger ledger(path, rules);
    // Stays open so that the probe has to wait, and so puts itself on the list in the file.
    std::optional<request_ledger::turn> held = ledger.take_turn(nullptr);
    probe waiting(path, rules, {"turns", "1", "0"});
    // The line break in front makes sure that a line begins with the word, not that it stands
    // somewhere within one.
    const auto listed = [&] { return read_file(path).find("\nwait ") != std::string::npos; };
    const auto started = std::chrono::steady_clock::now();
    while (!listed() && std::chrono::steady_clock::now() - started < 30s) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(listed());
    // Killed only once it is listed and while it still waits, so its line is left in the file with
    // nobody behind it.
    waiting.kill();
    held.reset();

    const auto asked = std::chrono::steady_clock::now();
    ledger.take_turn(nullptr).ended();
    // The dead waiter is ahead in the queue and is heeded until it counts as lost; the second on
    // top leaves room for the spacing and a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, rules.waiter_lost + 1s);
}

TEST(request_ledger_processes, refusal_met_by_one_program_pauses_another) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    probe refused(path, {}, {"refuse"});
    const std::vector<probe_line> said = refused.all_lines();
    ASSERT_EQ(said.size(), 1u);
    // A new ledger in this process, while the one that met the 403 has exited: the pause can have
    // come only from the file.
    const std::optional<wall_time> until = request_ledger(path).paused_until();
    ASSERT_TRUE(until);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(until->time_since_epoch()).count(),
              said[0].times.at(0));
}

}  // namespace

namespace {

TEST(request_ledger_processes, other_programs_are_those_with_a_request_in_the_span_or_waiting_each_once) {
    test_support::temp_dir scratch;
    const std::string path = scratch.path("requests");
    net::ledger_rules rules;
    rules.spacing = 100ms;
    rules.longest_request = 60'000ms;  // a turn never ended holds the next one back for the whole test
    request_ledger ledger(path, rules);
    ledger.take_turn(nullptr).ended();
    // Turned into a pair so that both counts are compared, and shown on failure, in one check.
    const auto share = [](request_ledger& l) {
        const request_ledger::others_share s = l.others();
        return std::make_pair(s.requests, s.contending);
    };
    using counts = std::pair<size_t, size_t>;  // the others' requests in the span, those asking now
    EXPECT_EQ(ledger.other_programs(), 0u);    // its own requests are no other program's
    EXPECT_EQ(share(ledger), counts(0, 0));
    // Finishes before the next line, so it leaves two ended requests and no live program: one
    // other program, two requests, nobody asking.
    probe(path, rules, {"turns", "2", "0"}).all_lines();
    EXPECT_EQ(ledger.other_programs(), 1u);  // one program of two requests, ended
    EXPECT_EQ(share(ledger), counts(2, 0));  // its requests count; it asks no more
    probe hung(path, rules, {"hang"});
    ASSERT_EQ(hung.next_line().kind, "started");
    EXPECT_EQ(ledger.other_programs(), 2u);
    // The open turn is a third request, and its program is the one now asking.
    EXPECT_EQ(share(ledger), counts(3, 1));
    // It can't have its turn while the hung one is open, so it adds to those asking but not to the
    // requests: 3 and 2.
    probe waiting(path, rules, {"turns", "1", "0"});  // until the hung turn is let go
    const auto started = std::chrono::steady_clock::now();
    while (ledger.other_programs() < 3 && std::chrono::steady_clock::now() - started < 30s)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ledger.other_programs(), 3u);
    EXPECT_EQ(share(ledger), counts(3, 2));

    // A span later, their requests no longer count, and a waiter not seen since has gone.
    request_ledger later(path, rules, [] { return std::chrono::system_clock::now() + 5min + 10s; });
    EXPECT_EQ(later.other_programs(), 0u);
    EXPECT_EQ(share(later), counts(0, 0));
}

}  // namespace
