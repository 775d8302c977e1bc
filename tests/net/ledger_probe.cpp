// ledger_probe PATH SPACING_MS MOST SPAN_MS LONGEST_MS MODE [ARGS]: another Jabtrack program at the request
// ledger, for the tests that need several processes at one file. Each line on stdout gives times in
// milliseconds since 1970, as the ledger wrote them.
//   turns COUNT HOLD_MS   takes COUNT turns, each ended HOLD_MS after it starts: "turn START END WAITED",
//                         WAITED the time its wait began, once it had asked (0: the turn came at once)
//   window DELAY_MS HOLD_MS   after DELAY_MS, a window's request: "window START END"
//   hang                  takes a turn and never ends it: "started START", then waits to be killed
//   hold-lock             holds the ledger's lock: "locked", then waits to be killed
//   refuse                records a 403: "paused UNTIL"
#include "net/file_lock.hpp"
#include "net/request_ledger.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

long long count(net::wall_time time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void sleep_ms(long long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: ledger_probe PATH SPACING_MS MOST SPAN_MS LONGEST_MS MODE [ARGS]\n");
        return 2;
    }
    const std::string path = argv[1], mode = argv[6];
    net::ledger_rules rules;
    rules.spacing = std::chrono::milliseconds(std::stoll(argv[2]));
    rules.most_in_span = std::stoull(argv[3]);
    rules.span = std::chrono::milliseconds(std::stoll(argv[4]));
    rules.longest_request = std::chrono::milliseconds(std::stoll(argv[5]));
    net::request_ledger ledger(path, rules);
    const auto arg = [&](int i) { return i < argc ? std::stoll(argv[i]) : 0; };
    try {
        if (mode == "turns") {
            for (long long i = 0; i < arg(7); ++i) {
                long long waited = 0;
                const auto wait = [&](net::wall_time until) {
                    const net::wall_time now = std::chrono::system_clock::now();
                    if (!waited) waited = count(now);
                    if (until > now) std::this_thread::sleep_for(until - now);
                };
                net::request_ledger::turn turn = ledger.take_turn(nullptr, wait);
                sleep_ms(arg(8));
                turn.ended();
                say("turn " + std::to_string(count(turn.start())) + " " + std::to_string(count(*turn.end())) +
                    " " + std::to_string(waited));
            }
        } else if (mode == "window") {
            sleep_ms(arg(7));
            net::request_ledger::turn turn = ledger.record_now();
            sleep_ms(arg(8));
            turn.ended();
            say("window " + std::to_string(count(turn.start())) + " " + std::to_string(count(*turn.end())));
        } else if (mode == "hang") {
            const net::request_ledger::turn turn = ledger.take_turn(nullptr);
            say("started " + std::to_string(count(turn.start())));
            sleep_ms(3'600'000);
        } else if (mode == "hold-lock") {
            net::file_lock lock(path + ".lock");
            while (!lock.try_lock()) sleep_ms(1);
            say("locked");
            sleep_ms(3'600'000);
        } else if (mode == "refuse") {
            say("paused " + std::to_string(count(ledger.record_refusal())));
        } else {
            std::fprintf(stderr, "ledger_probe: no mode %s\n", mode.c_str());
            return 2;
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ledger_probe: %s\n", failure.what());
        return 1;
    }
    return 0;
}
