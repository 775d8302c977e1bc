#pragma once

#include "inputs/clock_action.hpp"
#include "inputs/location_action.hpp"
#include "net/settings.hpp"
#include "net/user_message.hpp"
#include "search/search_action.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

#include <stdexcept>

namespace window {

inline constexpr const char* software_version = "v1.1";
inline constexpr const char* top_left_frame_bg = "#5c4ce1";
inline constexpr const char* top_right_frame_bg = "#867ae9";
inline constexpr const char* window_bg = "#293241";
inline constexpr const char* field_bg = "#eaf2ae";
inline constexpr const char* column_text_colour = "#ecfcff";
inline constexpr const char* result_header_text =
    " Status       \tCentre-Name\t              Age-Group    Vaccine       Dose_1     Dose_2     Total";

// Start-up could not finish: an image is missing or undecodable.
struct startup_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the window needs from outside; tests replace the clock and the message boxes.
struct window_options {
    net::program_settings settings;
    QTimeZone IST;
    inputs::now_fn now = [] { return QDateTime::currentDateTimeUtc(); };
    net::show_message_fn show_message;  // empty: real message boxes owned by the window
};

// The one main window, `app`, with every control at its fixed place. Construction runs start-up up to
// the first clock tick; the caller shows it and runs the event loop.
class main_window : public QWidget {
  public:
    explicit main_window(window_options options);

    // The click handlers and the clock tick, each as bound to its control.
    void search_vaccine_avl();
    void fill_pincode_with_radio();
    void insert_today_date();
    void update_clock();

    QFrame* frame1 = nullptr;
    QFrame* frame2 = nullptr;
    QFrame* frame3 = nullptr;
    QLineEdit* pincode_textbox = nullptr;  // its text is pincode_text_var
    QLineEdit* date_textbox = nullptr;     // its text is date_text_var
    QLabel* label_date_now = nullptr;
    QLabel* label_time_now = nullptr;
    QLabel* label_pincode = nullptr;
    QLabel* label_date = nullptr;
    QLabel* label_dateformat = nullptr;
    QLabel* label_search_vacc = nullptr;
    QLabel* label_head_result = nullptr;
    QPlainTextEdit* result_box_avl = nullptr;
    QPlainTextEdit* result_box_cent = nullptr;
    QPlainTextEdit* result_box_age = nullptr;
    QPlainTextEdit* result_box_vacc = nullptr;
    QPlainTextEdit* result_box_D1 = nullptr;
    QPlainTextEdit* result_box_D2 = nullptr;
    QPlainTextEdit* result_box_D1_D2 = nullptr;
    QPushButton* search_vaccine_btn = nullptr;
    QRadioButton* radio_location = nullptr;
    QCheckBox* today_date_chkbox = nullptr;
    QTimer* clock_timer = nullptr;

    QPixmap search_vaccine_image;
    QString curr_loc_var;      // empty until the option's first click
    int chkbox_today_var = 0;  // 1 ticked, 0 unticked

  private:
    search::search_widgets search_view() const;
    inputs::clock_widgets clock_view() const;

    window_options options_;
    std::string location_url_;
};

}  // namespace window
