// A watcher's history in a process of its own, for the tests that kill it, run two at once, or fill its disk.
//   history_probe rounds FILE COUNT DISTRICT [KILL_AT]  records COUNT rounds of a district's week, saying
//                                                       "recorded N" after each; raises SIGKILL inside
//                                                       round KILL_AT, before it commits
//   history_probe full FILE FILLER                      records rounds, fills the disk with FILLER, records
//                                                       one that cannot fit, removes FILLER, records again
//   history_probe rolled-back FILE FILLER               one watch records a round; the next fills the disk
//                                                       with FILLER, records a round that cannot fit,
//                                                       removes FILLER and records two more; then says
//                                                       whether the full round was recorded, and what the
//                                                       file holds
//   history_probe open FILE                             opens the history, records a round: "on" or "off"
//   history_probe report FILE                           prints the report of every place as JSON Lines, as
//                                                       of the day after the rounds above, or its failure
//   history_probe month FILE                            records the 28 days to now of a district's week
//                                                       watched a round a minute most hours, and of a
//                                                       pincode whose every request failed: a history to
//                                                       draw (scripts/history-picture --month)
#include "history/report.hpp"
#include "history/store.hpp"
#include "tests/history/history_files.hpp"
#include "tests/history/history_rounds.hpp"

#include <QCoreApplication>
#include <QFile>

#include <csignal>
#include <iostream>
#include <string>

namespace {

history::round_record district_round(const std::string& district, int round) {
    history_rounds::district_week week;
    week.district = district;
    return history_rounds::round_of(week.request(round / 1440, round % 1440));
}

int rounds(const QString& file, int count, const std::string& district, int kill_at) {
    history::store_options options = history_rounds::written_late();
    int round = 0;
    options.before_commit = [&] {
        if (round == kill_at) std::raise(SIGKILL);
    };
    // A file, or a URI of the test's server.
    history::store store = history::store::open(
        history::history_location(file, history::setting_origin::settings_file), std::cerr, options);
    for (round = 1; round <= count; ++round) {
        if (!store.record_round(district_round(district, 15 * 60 + round))) return 1;
        std::cout << "recorded " << round << std::endl;
    }
    return 0;
}

// Fills the disk with `filler`, as far as it goes.
bool fill(const QString& filler) {
    QFile space(filler);
    if (!space.open(QIODevice::WriteOnly)) return false;
    const QByteArray block(64 * 1024, 'x');
    while (space.write(block) == block.size() && space.flush()) {
    }
    return true;
}

int full(const QString& file, const QString& filler) {
    history::store store = history::store::open(file, std::cerr, history_rounds::written_late());
    // Each round a new district, so that each writes a few hundred rows.
    int round = 0;
    for (; round < 3; ++round)
        if (!store.record_round(district_round("d" + std::to_string(round), 15 * 60))) return 1;
    if (!fill(filler)) return 1;
    const bool recorded_when_full =
        store.record_round(district_round("d" + std::to_string(round++), 15 * 60));
    QFile::remove(filler);
    const bool recorded_after = store.record_round(district_round("d" + std::to_string(round++), 15 * 60));
    std::cout << "when full: " << (recorded_when_full ? "recorded" : "not recorded")
              << "; after: " << (recorded_after ? "recorded" : "not recorded")
              << "; store: " << (store.is_on() ? "on" : "off") << std::endl;
    return 0;
}

// A user's month: the district watched a round a minute from 08:00 to midnight IST, but for a lunch break
// and a day off every nine days; the pincode asked every 5 minutes for the last three days, and refused.
int month(const QString& file) {
    const QTimeZone IST(19800);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDate today = now.toTimeZone(IST).date();
    history_rounds::district_week week;
    week.first_day = today.addDays(-27);
    const QDateTime first_midnight = QDateTime(week.first_day, QTime(0, 0), IST).toUTC();
    const history::place refused{history::place_kind::pincode, "110001"};
    history::store store = history::store::open(file, std::cerr);
    int recorded = 0;
    for (int day = 0; day < 28; ++day) {
        for (int minute = 0; minute < 24 * 60; ++minute) {
            const QDateTime started = first_midnight.addDays(day).addSecs(minute * 60);
            if (started > now) break;
            history::round_record round;
            const bool watched =
                day % 9 != 4 && minute >= 8 * 60 && (minute < 12 * 60 + 30 || minute >= 14 * 60);
            if (watched) {
                round.requests.push_back(week.request(day, minute));
                round.requests.back().started = started;
            }
            if (day >= 25 && minute % 5 == 0)
                round.requests.push_back(history_rounds::failed(
                    started, refused, history_rounds::week_from(week.first_day.addDays(day))));
            if (round.requests.empty()) continue;
            if (!store.record_round(std::move(round))) return 1;
            ++recorded;
        }
    }
    std::cout << "recorded " << recorded << " rounds" << std::endl;
    return 0;
}

// A round of one request of district 140 for 15-12-2026 at 16:MM IST, listing session a with `total`.
history::round_record listing_round(int minute, double total) {
    return history_rounds::round_of(history_rounds::answered(
        history_rounds::ist(0, 16, minute), {history::place_kind::district, "140"}, {"15-12-2026"},
        {history_rounds::session("a", "15-12-2026", total, "Centre a")}));
}

int rolled_back(const QString& file, const QString& filler) {
    {
        history::store earlier = history::store::open(file, std::cerr, history_rounds::written_late());
        if (!earlier.record_round(listing_round(0, 0))) return 1;
    }
    history::store later = history::store::open(file, std::cerr, history_rounds::written_late());
    if (!fill(filler)) return 1;
    const bool recorded_when_full = later.record_round(listing_round(1, 0));
    QFile::remove(filler);
    if (!later.record_round(listing_round(2, 5)) || !later.record_round(listing_round(3, 0))) return 1;
    std::cout << "when full: " << (recorded_when_full ? "recorded" : "not recorded") << '\n'
              << history_files::timeline(file.toStdString()) << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "rounds" && (argc == 5 || argc == 6))
        return rounds(QString::fromLocal8Bit(argv[2]), std::stoi(argv[3]), argv[4],
                      argc == 6 ? std::stoi(argv[5]) : 0);
    if (mode == "full" && argc == 4)
        return full(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (mode == "rolled-back" && argc == 4)
        return rolled_back(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (mode == "open" && argc == 3) {
        history::store store =
            history::store::open(QString::fromLocal8Bit(argv[2]), std::cerr, history_rounds::written_late());
        store.record_round(district_round("140", 0));
        std::cout << (store.is_on() ? "on" : "off") << std::endl;
        return 0;
    }
    if (mode == "month" && argc == 3) return month(QString::fromLocal8Bit(argv[2]));
    if (mode == "report" && argc == 3) {
        history::report_options options;
        options.now = history_rounds::ist(1, 0, 0);
        const history::report report = history::read_report(QString::fromLocal8Bit(argv[2]), options);
        std::cout << (report.ok ? history::report_json_lines(report) : report.failure + "\n") << std::flush;
        return report.ok ? 0 : 2;
    }
    std::cerr
        << "usage: history_probe rounds FILE COUNT DISTRICT [KILL_AT] | full FILE FILLER | rolled-back FILE "
           "FILLER | open FILE | month FILE | report FILE\n";
    return 64;
}
