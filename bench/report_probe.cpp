// The report over a year of the history benchmark's files, timed, for scripts/bench to run this build and an
// earlier one in turn: `report_probe FILE RUNS` prints the milliseconds of each run, one a line. It uses only
// what the report's interface has offered since its first version, so that it builds in either tree.
#include "history/report.hpp"
#include "tests/history/history_rounds.hpp"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::cerr << "usage: report_probe FILE RUNS\n";
        return 2;
    }
    history::report_options year;
    year.now = history_rounds::ist(365, 0, 0);
    year.since_days = 365;
    for (int run = 0, runs = std::atoi(argv[2]); run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const history::report report = history::read_report(QString::fromLocal8Bit(argv[1]), year);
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
