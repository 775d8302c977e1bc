#pragma once

// What the history's benchmarks, on the file and on the server, time and print alike.
#include "history/report.hpp"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace history_figures {

using steady = std::chrono::steady_clock;

inline double ms_since(steady::time_point start) {
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

inline double quantile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return history::percentile(values, fraction).value_or(0);
}

// A count with its thousands apart: 1,085,038.
inline std::string grouped(long long number) {
    std::string digits = std::to_string(number), text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// The floor of a report: runs `scan` with `values` bound and reads every value of every row, as the report
// must; returns the rows. A failure is one line on stderr, after `program`.
inline qint64 read_rows(QSqlQuery& scan, const std::vector<qint64>& values, const char* program) {
    for (size_t i = 0; i < values.size(); ++i) scan.bindValue(int(i), values[i]);
    if (!scan.exec()) std::cerr << program << ": " << scan.lastError().text().toStdString() << '\n';
    qint64 rows = 0, sum = 0;
    const int columns = scan.record().count();
    while (scan.next()) {
        ++rows;
        for (int column = 0; column < columns; ++column) sum += scan.value(column).toLongLong();
    }
    if (sum == 42) std::cerr << ' ';  // the values are used, so that reading them is not left out
    scan.finish();
    return rows;
}

}  // namespace history_figures
