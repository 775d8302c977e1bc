#include "window/main_window.hpp"

#include "inputs/location.hpp"
#include "net/ledger_recorder.hpp"
#include "window/guard.hpp"
#include "window/header_label.hpp"
#include "window/message_box.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QStyle>

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace window {
namespace {

// Images_Icons in the working folder, as ever; else the installed one, found from the executable's own
// place (bin/../share/jabtrack) so that any prefix works. With neither, the working folder's name is kept,
// and reading from it fails as before.
QString images_dir() {
    const QString here = QStringLiteral("Images_Icons");
    if (QFileInfo(here).isDir()) return here;
    const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                              QStringLiteral("/../share/jabtrack/Images_Icons"));
    return QFileInfo(installed).isDir() ? installed : here;
}

QFont verdana(int points, bool bold = false) {
    QFont font(QStringLiteral("Verdana"), points, bold ? QFont::Bold : QFont::Normal);
    font.setStyleHint(QFont::SansSerif);  // the fallback where Verdana is missing
    return font;
}

void paint(QWidget* widget, QPalette::ColorRole role, const char* colour) {
    QPalette palette = widget->palette();
    palette.setColor(role, QColor(colour));
    widget->setPalette(palette);
}

// Buttons fill with their Button role and the rest with Window: paint whichever the widget uses.
void fill_background(QWidget* widget, const char* colour) {
    paint(widget, widget->backgroundRole(), colour);
    widget->setAutoFillBackground(true);
}

void set_names(QWidget* widget, const char* object_name, const char* accessible_name) {
    widget->setObjectName(QLatin1String(object_name));
    widget->setAccessibleName(QLatin1String(accessible_name));
}

// Reads every image of an ICO file; a window icon of several sizes.
QIcon load_icon(const QString& path) {
    QImageReader reader(path);
    QIcon icon;
    do {
        const QImage image = reader.read();
        if (image.isNull()) break;
        icon.addPixmap(QPixmap::fromImage(image));
    } while (reader.jumpToNextImage());
    if (icon.isNull())
        throw startup_error("can't read the window icon " + path.toStdString() + ": " +
                            reader.errorString().toStdString());
    return icon;
}

QPixmap load_pixmap(const QString& path) {
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull())
        throw startup_error("can't read the button image " + path.toStdString() + ": " +
                            reader.errorString().toStdString());
    return QPixmap::fromImage(image);
}

QFrame* make_band(QWidget* parent, const char* name, const char* accessible, QRect geometry,
                  const char* colour, bool raised) {
    auto* band = new QFrame(parent);
    set_names(band, name, accessible);
    band->setGeometry(geometry);
    band->setFrameShape(raised ? QFrame::Panel : QFrame::Box);
    band->setFrameShadow(raised ? QFrame::Raised : QFrame::Plain);
    band->setLineWidth(1);
    fill_background(band, colour);
    return band;
}

// Width of `chars` zeros: a "width in characters" counts the zero digit; advances can be fractional.
int width_of_zeros(const QFont& font, int chars) {
    return int(std::ceil(chars * QFontMetricsF(font).horizontalAdvance(u'0')));
}

// A single-line entry as wide as `chars` zeros of its own font, plus its frame and text margins.
QLineEdit* make_entry(QWidget* parent, const char* name, const char* accessible, QPoint at, int chars,
                      int points) {
    auto* entry = new QLineEdit(parent);
    set_names(entry, name, accessible);
    entry->setFont(verdana(points));
    paint(entry, QPalette::Base, field_bg);
    paint(entry, QPalette::Text, "black");
    const int frame = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, entry);
    const int text_margins = 2 * 2;  // QLineEdit keeps 2 px either side of the text
    entry->setGeometry(QRect(at, QSize(width_of_zeros(entry->font(), chars) + text_margins + 2 * frame,
                                       entry->sizeHint().height())));
    return entry;
}

template <typename Label = QLabel>
Label* make_label(QWidget* parent, const char* name, const char* role, QPoint at, const QString& text,
                  const QFont& font, const char* background) {
    auto* label = new Label(text, parent);
    // A label's accessible name is the text it shows, kept current by the toolkit; what it is for is its
    // description ("Current time"), so a screen reader says the time, not the word.
    label->setObjectName(QLatin1String(name));
    label->setAccessibleDescription(QLatin1String(role));
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    fill_background(label, background);
    label->move(at);
    label->adjustSize();
    return label;
}

constexpr int column_margin = 2;  // document margin inside a result column, in pixels

// The height the column's own layout gives a line of its font. It is read from a block that is not the last,
// since the last one also holds the document's bottom margin.
qreal laid_out_line_height(QPlainTextEdit* column) {
    column->setPlainText(QStringLiteral("0\n"));
    const QTextDocument* document = column->document();
    const qreal height = document->documentLayout()->blockBoundingRect(document->firstBlock()).height();
    column->clear();
    return height;
}

// A result column of `chars` zeros by `lines` lines of Verdana 10: editable, borderless, never scrolled.
QPlainTextEdit* make_column(QWidget* parent, const char* name, const char* accessible, QPoint at, int chars) {
    constexpr int lines = 20;
    auto* column = new QPlainTextEdit(parent);
    set_names(column, name, accessible);
    column->setFont(verdana(10));
    column->setFrameShape(QFrame::NoFrame);
    column->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    column->setWordWrapMode(QTextOption::WrapAnywhere);
    column->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->document()->setDocumentMargin(column_margin);
    paint(column, QPalette::Base, window_bg);
    paint(column, QPalette::Text, column_text_colour);
    // One pixel more than the text so a full line of `chars` zeros still has room for the cursor. The height
    // is what the column's own layout gives a line, which rounds the font's line spacing up.
    column->setGeometry(
        QRect(at, QSize(width_of_zeros(column->font(), chars) + 2 * column_margin + 1,
                        int(std::ceil(lines * laid_out_line_height(column))) + 2 * column_margin)));
    return column;
}

// Puts the header's tab stops where the word after each tab, after the spaces that follow the tab, starts
// right above the text of its column. Where the text before a tab already reaches past that point (" Status"
// and its seven spaces are wider than the gap to the centre column in a bold 8-point font), the tab is the
// smallest step, so that the word starts as near its column as the fixed text allows.
void align_header_tabs(header_label* header, const QList<QPlainTextEdit*>& columns_after_tabs) {
    const QString text = header->text();
    const QFontMetricsF metrics(header->font());
    QList<qreal> stops;
    qsizetype tab = -1;
    qreal pen = 0;  // where the text before the next tab ends
    for (QPlainTextEdit* column : columns_after_tabs) {
        const qsizetype next_tab = text.indexOf(u'\t', tab + 1);
        pen += metrics.horizontalAdvance(text.mid(tab + 1, next_tab - tab - 1));
        tab = next_tab;
        qsizetype spaces = 0;
        while (tab + 1 + spaces < text.size() && text[tab + 1 + spaces] == u' ') ++spaces;
        const qreal text_x = column->x() + column->document()->documentMargin();
        const qreal stop = std::max(text_x - header->x() - header->contentsRect().left() -
                                        metrics.horizontalAdvance(QString(spaces, u' ')),
                                    pen + 1);
        stops.append(stop);
        pen = stop;
    }
    header->set_tab_stops(stops);
    header->adjustSize();
}

}  // namespace

// The main window is a plain QWidget to the toolkit's accessibility, which would call it a client area.
QAccessibleInterface* window_accessible(const QString&, QObject* object) {
    if (auto* window = dynamic_cast<main_window*>(object))
        return new QAccessibleWidget(window, QAccessible::Window);
    return nullptr;
}

main_window::main_window(window_options options) : options_(std::move(options)) {
    static const bool factory_installed = (QAccessible::installFactory(window_accessible), true);
    (void)factory_installed;
    // Step 2: the window itself.
    setObjectName(QStringLiteral("app"));
    setAccessibleName(QStringLiteral("Jabtrack"));
    resize(700, 480);
    move(600, 300);
    setWindowTitle(QStringLiteral("Jabtrack  ") + QLatin1String(software_version));
    const QString images = images_dir();
    setWindowIcon(load_icon(images + QStringLiteral("/covid-vaccine.ico")));
    setFixedWidth(700);
    fill_background(this, window_bg);
    if (!options_.show_message)
        options_.show_message = [this](const net::user_message& message) { show_message_box(this, message); };

    // Step 3: controls 1 to 19, in order; later ones lie above earlier ones.
    frame1 = make_band(this, "frame1", "Clock", {0, 0, 180, 120}, top_left_frame_bg, false);
    frame2 = make_band(this, "frame2", "Search", {180, 0, 520, 120}, top_right_frame_bg, false);
    frame3 = make_band(this, "frame3", "Column headers", {0, 120, 700, 30}, "black", true);
    pincode_textbox = make_entry(this, "pincode_textbox", "Pincode", {220, 40}, 11, 11);
    pincode_textbox->setMaxLength(std::numeric_limits<int>::max());  // holds any location answer whole
    date_textbox = make_entry(this, "date_textbox", "Date", {380, 40}, 12, 10);
    label_date_now = make_label(this, "label_date_now", "Current date", {20, 40},
                                QStringLiteral("Current Date"), verdana(12, true), top_left_frame_bg);
    label_time_now = make_label(this, "label_time_now", "Current time", {20, 60},
                                QStringLiteral("Current Time"), verdana(12), top_left_frame_bg);
    label_pincode = make_label(this, "label_pincode", "Pincode caption", {220, 15}, QStringLiteral("Pincode"),
                               verdana(11), top_right_frame_bg);
    label_pincode->setBuddy(pincode_textbox);  // a screen reader names the field by its caption
    label_date = make_label(this, "label_date", "Date caption", {380, 15}, QStringLiteral("Date"),
                            verdana(11), top_right_frame_bg);
    label_date->setBuddy(date_textbox);
    label_dateformat = make_label(this, "label_dateformat", "Date format", {420, 18},
                                  QStringLiteral("[dd-mm-yyyy]"), verdana(7), top_right_frame_bg);
    label_search_vacc =
        make_label(this, "label_search_vacc", "Search caption", {570, 70},
                   QStringLiteral("Search \nAvailable Vaccine"), verdana(8), top_right_frame_bg);
    label_search_vacc->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label_head_result =
        make_label<header_label>(this, "label_head_result", "Column headers", {10, 125},
                                 QLatin1String(result_header_text), verdana(8, true), "black");
    paint(label_head_result, QPalette::WindowText, "white");
    label_head_result->adjustSize();
    result_box_avl = make_column(this, "result_box_avl", "Status column", {3, 152}, 8);
    result_box_cent = make_column(this, "result_box_cent", "Centre name column", {75, 152}, 30);
    result_box_age = make_column(this, "result_box_age", "Age group column", {330, 152}, 8);
    result_box_vacc = make_column(this, "result_box_vacc", "Vaccine column", {400, 152}, 10);
    result_box_D1 = make_column(this, "result_box_D1", "Dose 1 column", {490, 152}, 7);
    result_box_D2 = make_column(this, "result_box_D2", "Dose 2 column", {555, 152}, 7);
    result_box_D1_D2 = make_column(this, "result_box_D1_D2", "Total column", {630, 152}, 7);
    align_header_tabs(static_cast<header_label*>(label_head_result), {result_box_cent, result_box_age});

    // Step 4: the location lookup's address.
    location_url_ = inputs::location_url(options_.settings.location.host);
    // A search goes at once, since a person clicked; once answered, it is written in the machine's request
    // ledger so that the watchers hold back. The ledger is opened, and written, on a thread of its own.
    if (!options_.settings.sessions.ledger) {
        // The folder as the environment names it now: the thread reads no environment of its own.
        const std::optional<std::string> runtime = net::environment_lookup("XDG_RUNTIME_DIR");
        options_.settings.sessions.ledger = net::recorded_ledger(std::make_shared<net::ledger_recorder>(
            [runtime] {
                const auto environment = [runtime](const char* name) {
                    return std::string_view(name) == "XDG_RUNTIME_DIR" ? runtime
                                                                       : net::environment_lookup(name);
                };
                auto ledger = std::make_shared<net::request_ledger>(net::default_ledger_path(environment));
                ledger->on_fault(
                    [](const std::string& line) { std::fprintf(stderr, "jabtrack: %s\n", line.c_str()); });
                ledger->check();
                return ledger;
            },
            [](const std::string& line) { std::fprintf(stderr, "jabtrack: %s\n", line.c_str()); }));
    }

    // Step 5: the button image, then the button.
    search_vaccine_image = load_pixmap(images + QStringLiteral("/search-icon.png"));
    search_vaccine_btn = new QPushButton(this);
    set_names(search_vaccine_btn, "search_vaccine_btn", "Search available vaccine");
    search_vaccine_btn->setIcon(QIcon(search_vaccine_image));
    search_vaccine_btn->setIconSize(search_vaccine_image.size());
    search_vaccine_btn->setGeometry(QRect(QPoint(600, 25), search_vaccine_image.size() + QSize(4, 4)));
    search_vaccine_btn->setAutoDefault(false);
    fill_background(search_vaccine_btn, top_right_frame_bg);
    connect(search_vaccine_btn, &QPushButton::clicked, this,
            guarded("search_vaccine_avl", [this] { search_vaccine_avl(); }));

    // Step 6: the "Current location" option, alone in its group so it stays selected once clicked.
    radio_location = new QRadioButton(QStringLiteral("Current location"), this);
    set_names(radio_location, "radio_location", "Current location");
    fill_background(radio_location, top_right_frame_bg);
    radio_location->move(215, 65);
    radio_location->adjustSize();
    connect(radio_location, &QRadioButton::clicked, this, guarded("fill_pincode_with_radio", [this] {
                curr_loc_var = QStringLiteral("current");
                fill_pincode_with_radio();
            }));

    // Step 7: the "Today" box; its handler runs on every click, ticking or unticking.
    today_date_chkbox = new QCheckBox(QStringLiteral("Today"), this);
    set_names(today_date_chkbox, "today_date_chkbox", "Today");
    fill_background(today_date_chkbox, top_right_frame_bg);
    today_date_chkbox->move(375, 65);
    today_date_chkbox->adjustSize();
    connect(today_date_chkbox, &QCheckBox::clicked, this, guarded("insert_today_date", [this] {
                chkbox_today_var = today_date_chkbox->isChecked() ? 1 : 0;
                insert_today_date();
            }));

    // Step 8: the first clock tick, which arms the next.
    clock_timer = new QTimer(label_time_now);
    clock_timer->setSingleShot(true);
    clock_timer->setTimerType(Qt::PreciseTimer);  // a coarse timer fires up to 5 % early
    connect(clock_timer, &QTimer::timeout, this, guarded("update_clock", [this] { update_clock(); }));
    run_guarded("update_clock", [this] { update_clock(); });
}

search::search_widgets main_window::search_view() const {
    return {pincode_textbox,
            date_textbox,
            {result_box_avl, result_box_cent, result_box_age, result_box_vacc, result_box_D1, result_box_D2,
             result_box_D1_D2},
            options_.settings.sessions,
            options_.show_message};
}

inputs::clock_widgets main_window::clock_view() const {
    return {label_date_now, label_time_now, date_textbox, clock_timer, options_.IST, options_.now};
}

void main_window::search_vaccine_avl() {
    search::search_vaccine_avl(search_view());
}

void main_window::fill_pincode_with_radio() {
    inputs::fill_pincode_with_radio(
        {pincode_textbox, location_url_, options_.settings.location, options_.show_message});
}

void main_window::insert_today_date() {
    inputs::insert_today_date(clock_view());
}

void main_window::update_clock() {
    inputs::update_clock(clock_view());
}

}  // namespace window
