// The report over a year of the history benchmark's files, timed, for scripts/bench to run this build and an
// earlier one in turn: `report_probe HISTORY RUNS` prints the milliseconds of each run, one a line. HISTORY
// is a file, or a postgresql:// URI where the tree knows servers. It uses only what the report's interface
// has offered since its first version (and the location where there is one), so that it builds in either
// tree.
#include "history/report.hpp"
#include "tests/history/history_rounds.hpp"
#if __has_include("history/location.hpp")
#include "history/location.hpp"
#endif

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::cerr << "usage: report_probe HISTORY RUNS\n";
        return 2;
    }
    history::report_options year;
    year.now = history_rounds::ist(365, 0, 0);
    year.since_days = 365;
    const QString history = QString::fromLocal8Bit(argv[1]);
#if __has_include("history/location.hpp")
    const history::location where =
        history::history_location(history, history::setting_origin::settings_file);
#else
    const QString& where = history;
#endif
    for (int run = 0, runs = std::atoi(argv[2]); run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const history::report report = history::read_report(where, year);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!report.ok) {
            std::cerr << "report_probe: " << report.failure << '\n';
            return 1;
        }
        std::printf("%.1f\n", ms);
    }
    return 0;
}
