/*
 * Writes the injected clock's texts into the widgets. Each update re-arms the one-shot timer,
 * which keeps the display running.
 */
#include "inputs/clock_action.hpp"

namespace inputs {

void update_clock(const clock_widgets& widgets) {
    const clock_texts texts = clock_texts_at(widgets.now(), widgets.IST);
    widgets.label_date_now->setText(texts.date_label);
    widgets.label_time_now->setText(texts.time_label);
    // adjustSize() measures the current text, so it follows setText().
    widgets.label_date_now->adjustSize();
    widgets.label_time_now->adjustSize();
    widgets.tick_timer->start(1000);
}

void insert_today_date(const clock_widgets& widgets) {
    widgets.date_textbox->setText(clock_texts_at(widgets.now(), widgets.IST).date_field);
}

}  // namespace inputs
