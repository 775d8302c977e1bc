/*
 * Checks the opened window in two ways: against a table of expected places, colours, fonts and
 * texts, and against measurements taken from the live widgets. Each test calls open() first and
 * then reads app, the window under test. Widths given in characters are worked out from the
 * metrics of the widget's own font, so they follow the font really in use. The column checks write
 * zeros into a text area, read back where its layout put them and clear it again. The last tests
 * compare the header's words with the columns below them and read what the accessibility
 * interfaces report.
 */
#include "tests/window/fixture.hpp"
#include "window/header_label.hpp"

#include <QAccessible>

#include <QAbstractTextDocumentLayout>
#include <QStyle>

#include <QTextBlock>
#include <QTextLayout>
#include <cmath>

namespace {

using test_support::window_fixture;

// One expected control. The rows stand in creation order, which is compared too, so a new control
// needs its row at the matching place and not just at the end.
struct control_case {
    const char* name;
    // The class name as the meta-object reports it, not necessarily the C++ type.
    const char* kind;
    // Relative to the window, as pos() gives it for a direct child.
    QPoint at;
    int chars;  // width in characters of its own font; 0 where the size is not in characters
    // The role the filled widget paints its background with. For a text area that widget is the
    // viewport.
    QPalette::ColorRole background_role;
    const char* background;
    const char* text_colour;  // nullptr: the toolkit's default
    int points;               // 0: the toolkit's default font
    bool bold;
    // Left empty for bands, for fields that start blank and for the button that shows only an
    // icon.
    QString text;
};

// Gives an empty string for a widget of none of these kinds, such as a band, which matches the
// empty text in its row.
QString text_of(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* entry = qobject_cast<QLineEdit*>(widget)) return entry->text();
    if (auto* area = qobject_cast<QPlainTextEdit*>(widget)) return area->toPlainText();
    return {};
}

// Entries and text areas draw their contents in the Text role and labels draw in WindowText, so a
// colour read from the wrong role would say nothing about what is on the screen.
QPalette::ColorRole text_role(QWidget* widget) {
    return qobject_cast<QLineEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget) ? QPalette::Text
                                                                                     : QPalette::WindowText;
}

using window_layout = window_fixture;

TEST_F(window_layout, every_control_is_where_and_as_the_table_puts_it) {
    open();
    const QString header = QString::fromLatin1(
        " Status       \tCentre-Name\t              Age-Group    Vaccine       "
        "Dose_1     Dose_2     Total");
    // Labels share the colour of the band they lie on: the clock labels at x = 20 are over frame1,
    // which spans 0 to 180, and label_pincode at x = 220 is over frame2.
    const char* left = "#5c4ce1";
    const char* right = "#867ae9";
    const char* dark = "#293241";
    const char* field = "#eaf2ae";
    const char* ink = "#ecfcff";
    const std::vector<control_case> controls{
        {"frame1", "QFrame", {0, 0}, 0, QPalette::Window, left, nullptr, 0, false, {}},
        {"frame2", "QFrame", {180, 0}, 0, QPalette::Window, right, nullptr, 0, false, {}},
        {"frame3", "QFrame", {0, 120}, 0, QPalette::Window, "#000000", nullptr, 0, false, {}},
        {"pincode_textbox", "QLineEdit", {220, 40}, 11, QPalette::Base, field, "#000000", 11, false, {}},
        {"date_textbox", "QLineEdit", {380, 40}, 12, QPalette::Base, field, "#000000", 10, false, {}},
        // The clock labels already show the clock: their initial texts never reach the screen.
        {"label_date_now", "QLabel", {20, 40}, 0, QPalette::Window, left, nullptr, 12, true, "18 Dec 2026"},
        {"label_time_now", "QLabel", {20, 60}, 0, QPalette::Window, left, nullptr, 12, false, "12:00:00 PM"},
        {"label_pincode", "QLabel", {220, 15}, 0, QPalette::Window, right, nullptr, 11, false, "Pincode"},
        {"label_date", "QLabel", {380, 15}, 0, QPalette::Window, right, nullptr, 11, false, "Date"},
        {"label_dateformat",
         "QLabel",
         {420, 18},
         0,
         QPalette::Window,
         right,
         nullptr,
         7,
         false,
         "[dd-mm-yyyy]"},
        {"label_search_vacc",
         "QLabel",
         {570, 70},
         0,
         QPalette::Window,
         right,
         nullptr,
         8,
         false,
         "Search \nAvailable Vaccine"},
        {"label_head_result",
         "QLabel",
         {10, 125},
         0,
         QPalette::Window,
         "#000000",
         "#ffffff",
         8,
         true,
         header},
        {"result_box_avl", "QPlainTextEdit", {3, 152}, 8, QPalette::Base, dark, ink, 10, false, {}},
        {"result_box_cent", "QPlainTextEdit", {75, 152}, 30, QPalette::Base, dark, ink, 10, false, {}},
        {"result_box_age", "QPlainTextEdit", {330, 152}, 8, QPalette::Base, dark, ink, 10, false, {}},
        {"result_box_vacc", "QPlainTextEdit", {400, 152}, 10, QPalette::Base, dark, ink, 10, false, {}},
        {"result_box_D1", "QPlainTextEdit", {490, 152}, 7, QPalette::Base, dark, ink, 10, false, {}},
        {"result_box_D2", "QPlainTextEdit", {555, 152}, 7, QPalette::Base, dark, ink, 10, false, {}},
        {"result_box_D1_D2", "QPlainTextEdit", {630, 152}, 7, QPalette::Base, dark, ink, 10, false, {}},
        {"search_vaccine_btn", "QPushButton", {600, 25}, 0, QPalette::Button, right, nullptr, 0, false, {}},
        {"radio_location",
         "QRadioButton",
         {215, 65},
         0,
         QPalette::Button,
         right,
         nullptr,
         0,
         false,
         "Current location"},
        {"today_date_chkbox", "QCheckBox", {375, 65}, 0, QPalette::Button, right, nullptr, 0, false, "Today"},
    };

    // Created in the table's order: the stacking order of the window's children is the creation order.
    QStringList order;
    // children() also lists objects that are not widgets, which have no place in the table.
    for (QObject* child : app->children())
        if (child->isWidgetType()) order << child->objectName();
    // Stops the test here, because the loop below indexes order by row. A control added to the
    // window without a row is caught by this count.
    ASSERT_EQ(order.size(), qsizetype(controls.size()));

    for (size_t i = 0; i < controls.size(); ++i) {
        const auto& c = controls[i];
        SCOPED_TRACE(c.name);
        // Looks only at the window's own children, since text areas have inner widgets of their
        // own. A wrong name gives null, and the assertion then ends the test before the pointer is
        // used.
        auto* widget = app->findChild<QWidget*>(QLatin1String(c.name), Qt::FindDirectChildrenOnly);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(order[qsizetype(i)], QLatin1String(c.name));
        // A subclass without Q_OBJECT reports its base's name. That is why label_head_result is
        // "QLabel" here although a later test casts it to window::header_label.
        EXPECT_STREQ(widget->metaObject()->className(), c.kind);
        EXPECT_EQ(widget->pos(), c.at);
        // Every control but a band has a name for a screen reader (a label's is the text it shows).
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).isEmpty() &&
                     std::string(c.kind) != "QFrame");
        // What is really filled: a button's Button role, a text area's viewport, the Window role elsewhere.
        QWidget* filled = qobject_cast<QPlainTextEdit*>(widget)
                              ? qobject_cast<QPlainTextEdit*>(widget)->viewport()
                              : widget;
        EXPECT_EQ(filled->backgroundRole(), c.background_role);
        EXPECT_EQ(filled->palette().color(filled->backgroundRole()), QColor(c.background));
        if (c.text_colour) {
            EXPECT_EQ(widget->palette().color(text_role(widget)), QColor(c.text_colour));
        }
        // Family, size and weight are checked together, so the bold value of a row with 0 points
        // is not compared.
        if (c.points) {
            EXPECT_EQ(widget->font().family(), QStringLiteral("Verdana"));
            EXPECT_EQ(widget->font().pointSize(), c.points);
            EXPECT_EQ(widget->font().bold(), c.bold);
        }
        // The two clock rows expect the time the fixture's clock starts at, so they depend on that
        // clock standing still until it is moved.
        EXPECT_EQ(text_of(widget), c.text);
        if (std::string(c.kind) == "QLabel" || std::string(c.kind) == "QRadioButton" ||
            std::string(c.kind) == "QCheckBox") {
            EXPECT_EQ(widget->size(), widget->sizeHint());  // fits its text
        }
    }

    // The bands tile the top of the window: 180 + 520 = 700 wide, with frame3 starting at y = 120
    // under both. It ends at 150, two pixels above the columns at 152.
    EXPECT_EQ(app->frame1->size(), QSize(180, 120));
    EXPECT_EQ(app->frame2->size(), QSize(520, 120));
    EXPECT_EQ(app->frame3->size(), QSize(700, 30));
    EXPECT_EQ(app->frame3->frameShadow(), QFrame::Raised);
    EXPECT_EQ(app->frame1->frameShadow(), QFrame::Plain);
    EXPECT_EQ(app->search_vaccine_btn->iconSize(), app->search_vaccine_image.size());
    EXPECT_TRUE(app->search_vaccine_btn->text().isEmpty());
    // Masked, so that vertical alignment flags don't matter.
    EXPECT_EQ(app->label_search_vacc->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    // The point lies inside both frame2 and the entry at (220, 40). childAt gives the topmost
    // child, so a band created after the entry would be found instead.
    EXPECT_EQ(app->childAt(230, 50), app->pincode_textbox);  // above the band
}

TEST_F(window_layout, entries_are_as_wide_as_their_characters) {
    open();
    for (QLineEdit* entry : {app->pincode_textbox, app->date_textbox}) {
        SCOPED_TRACE(entry->objectName().toStdString());
        const int chars = entry == app->pincode_textbox ? 11 : 12;
        const int frame = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, entry);
        // Takes off the frame on both sides and 4 more pixels, then compares with the zeros' width
        // rounded up. With a zero 7.3 wide, 11 of them take 80.3, so 81 is expected; rounding down
        // would cut into the last character.
        EXPECT_EQ(entry->width() - 2 * frame - 4,
                  int(std::ceil(chars * QFontMetricsF(entry->font()).horizontalAdvance(u'0'))));
    }
}

// How many lines of 21 the column shows whole, as its own layout puts them.
int fully_shown_lines(QPlainTextEdit* column) {
    // 20 lines ending in a newline and one without make 21 blocks, one more than the expected 20,
    // so a column that is too tall shows up as well as one that is too short.
    column->setPlainText(QStringLiteral("0\n").repeated(20) + QStringLiteral("0"));
    QCoreApplication::processEvents();
    int shown = 0;
    for (QTextBlock block = column->document()->firstBlock(); block.isValid(); block = block.next()) {
        const QRect line = column->cursorRect(QTextCursor(block));  // in the viewport, a line high
        shown += line.top() >= 0 && line.top() + line.height() <= column->viewport()->height();
    }
    column->clear();
    return shown;
}

// A column holds exactly its width in zeros on one line, wraps at any character, and shows 20 lines.
TEST_F(window_layout, columns_wrap_after_their_width_in_characters) {
    open();
    const std::vector<std::pair<QPlainTextEdit*, int>> widths{
        {app->result_box_avl, 8},   {app->result_box_cent, 30}, {app->result_box_age, 8},
        {app->result_box_vacc, 10}, {app->result_box_D1, 7},    {app->result_box_D2, 7},
        {app->result_box_D1_D2, 7}};
    for (auto [column, chars] : widths) {
        SCOPED_TRACE(column->objectName().toStdString());
        EXPECT_EQ(column->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(column->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_FALSE(column->isReadOnly());
        EXPECT_EQ(fully_shown_lines(column), 20);
        // The two lengths bound the width from both sides: in a column of 8, 8 zeros must stay on
        // one line and 9 must take two. A column too wide fails the second, one too narrow the
        // first.
        for (const int length : {chars, chars + 1}) {
            column->setPlainText(QString(length, u'0'));
            QCoreApplication::processEvents();
            QTextBlock block = column->document()->firstBlock();
            // Wrapping adds lines inside the one block, so the block's layout has to be asked;
            // blockCount() would stay 1.
            EXPECT_EQ(block.layout()->lineCount(), length == chars ? 1 : 2) << length;
        }
        column->clear();
    }
}

TEST_F(window_layout, window_has_its_title_size_place_and_fixed_width) {
    open();
    EXPECT_EQ(app->windowTitle(), QStringLiteral("Jabtrack  v1.1"));
    EXPECT_EQ(app->size(), QSize(700, 480));
    // frameGeometry() includes the window manager's frame, where geometry() would start at the
    // contents.
    EXPECT_EQ(app->frameGeometry().topLeft(), QPoint(600, 300));
    EXPECT_FALSE(app->windowIcon().isNull());
    EXPECT_EQ(app->windowIcon().availableSizes().size(), 3);
    EXPECT_EQ(app->palette().color(QPalette::Window), QColor("#293241"));

    const QRect before = app->result_box_cent->geometry();
    // Asks for more in both directions: the width must stay at 700 while the height follows to
    // 600, and the column must neither move nor stretch.
    app->resize(900, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(app->size(), QSize(700, 600));
    EXPECT_EQ(app->result_box_cent->geometry(), before);
}

}  // namespace

namespace {

// Where a column's text starts, in the window's coordinates, as its layout puts the first character.
qreal text_start_x(QPlainTextEdit* column, QWidget* window) {
    // Needs a character in the column to have a first position to measure, and leaves the column
    // empty, so whatever it held is lost. The middle of the caret is taken as the start of the
    // text.
    column->setPlainText(QStringLiteral("0"));
    const QRect caret = column->cursorRect(QTextCursor(column->document()));
    const qreal x = column->viewport()->mapTo(window, caret.topLeft()).x() + caret.width() / 2.0;
    column->clear();
    return x;
}

using header_line = test_support::window_fixture;

TEST_F(header_line, the_words_after_its_tabs_start_where_their_columns_text_starts) {
    open();
    // dynamic_cast works without Q_OBJECT, which this class lacks, as its reported name shows.
    auto* header = dynamic_cast<window::header_label*>(app->label_head_result);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->text().toStdString(), window::result_header_text);  // the text itself stays as it is
    const struct {
        const char* word;
        QPlainTextEdit* column;
    } cases[] = {{"Centre-Name", app->result_box_cent}, {"Age-Group", app->result_box_age}};
    const qreal header_x = header->mapTo(app.get(), QPoint(0, 0)).x();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The index of the word itself, not of the tab: spaces may stand between them, and it is
        // the word that must meet the column.
        const int word = int(header->text().indexOf(QLatin1String(c.word)));
        const qreal word_x = header_x + header->x_of(word);
        const qreal column_x = text_start_x(c.column, app.get());
        // Where the fixed text before the tab already reaches past the column, the tab is the smallest step.
        const qsizetype tab = header->text().lastIndexOf(u'\t', word);
        // Where the tab begins, which is where the text before it ends.
        const qreal before_tab = header_x + header->x_of(int(tab));
        // A tab can only move text to the right. If the text before it ends at 335 and the column
        // starts at 332, the word can't reach 332 and is expected within 2 pixels of 335 instead.
        if (before_tab + 1 <= column_x)
            EXPECT_NEAR(word_x, column_x, 2.0);
        else
            EXPECT_NEAR(word_x, before_tab, 2.0) << "the text before the tab ends right of the column's text";
    }
    // Asked again without the way out above: this word must line up with its column, even where
    // the loop would accept it next to the tab.
    EXPECT_NEAR(header_x + header->x_of(int(header->text().indexOf(QLatin1String("Age-Group")))),
                text_start_x(app->result_box_age, app.get()), 2.0);
    // The whole line still fits in the window.
    EXPECT_LE(header->geometry().right(), app->width());
}

}  // namespace

namespace {

// A widget without an accessible interface gives an empty name, so the comparison fails instead of
// crashing.
QString accessible_name(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

using what_a_screen_reader_gets = test_support::window_fixture;

TEST_F(what_a_screen_reader_gets, labels_say_what_they_show_and_captions_name_their_fields) {
    open();
    for (QLabel* label : {app->label_date_now, app->label_time_now, app->label_pincode, app->label_date,
                          app->label_dateformat, app->label_search_vacc, app->label_head_result}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(accessible_name(label), label->text());
    }
    // The time it says is the time it shows, tick after tick.
    now = now.addSecs(61);
    // Called directly, so the test needn't wait for a tick. The 61 seconds change both the minute
    // and the second shown.
    app->update_clock();
    EXPECT_EQ(accessible_name(app->label_time_now), app->label_time_now->text());

    // The buddy is what ties a caption to its field; the relation read from the field's side below
    // follows from it.
    EXPECT_EQ(app->label_pincode->buddy(), app->pincode_textbox);
    EXPECT_EQ(app->label_date->buddy(), app->date_textbox);
    const auto labelled =
        QAccessible::queryAccessibleInterface(app->pincode_textbox)->relations(QAccessible::Label);
    // Exactly one label may name the field, and the assertion guards the index that follows.
    ASSERT_EQ(labelled.size(), 1);
    EXPECT_EQ(labelled[0].first->object(), app->label_pincode);

    EXPECT_EQ(QAccessible::queryAccessibleInterface(app.get())->role(), QAccessible::Window);
}

}  // namespace
