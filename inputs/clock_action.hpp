#pragma once

#include "inputs/clock.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

namespace inputs {

// What the clock and "Today" read and write.
struct clock_widgets {
    QLabel* label_date_now = nullptr;
    QLabel* label_time_now = nullptr;
    QLineEdit* date_textbox = nullptr;
    QTimer* tick_timer = nullptr;  // one-shot, owned by label_time_now, calls update_clock
    QTimeZone IST;
    now_fn now;
};

// Shows the current date and time and arms the next tick 1000 ms from now; one tick is pending at a time.
void update_clock(const clock_widgets& widgets);

// Puts today's date (in IST) into the date field, replacing whatever it held.
void insert_today_date(const clock_widgets& widgets);

}  // namespace inputs
