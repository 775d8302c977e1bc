// The floor for Jabtrack's start-up: its 22 controls, of the same kinds, at the same places and in the same
// fonts, built plainly and nothing else: no images, no colours, no network library, no clock.
// Built a second time with WITH_CURL, it also links libcurl, to show what that library costs on its own.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#ifdef WITH_CURL
#include <curl/curl.h>
#endif

namespace {

QFont verdana(int points, bool bold = false) {
    return QFont(QStringLiteral("Verdana"), points, bold ? QFont::Bold : QFont::Normal);
}

void label(QWidget* parent, int x, int y, const char* text, const QFont& font) {
    auto* widget = new QLabel(QString::fromUtf8(text), parent);
    widget->setFont(font);
    widget->move(x, y);
    widget->adjustSize();
}

void entry(QWidget* parent, int x, int y, int width, int points) {
    auto* widget = new QLineEdit(parent);
    widget->setFont(verdana(points));
    widget->setGeometry(x, y, width, widget->sizeHint().height());
}

void column(QWidget* parent, int x, int width) {
    auto* widget = new QPlainTextEdit(parent);
    widget->setFont(verdana(10));
    widget->setGeometry(x, 152, width, 324);
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef WITH_CURL
    curl_global_init(CURL_GLOBAL_DEFAULT);  // as the program does before its window
#endif
    QApplication application(argc, argv);
    QWidget window;
    window.resize(700, 480);
    window.move(600, 300);
    window.setWindowTitle(QStringLiteral("plain controls"));
    for (const QRect band : {QRect(0, 0, 180, 120), QRect(180, 0, 520, 120), QRect(0, 120, 700, 30)}) {
        auto* frame = new QFrame(&window);
        frame->setFrameShape(QFrame::Box);
        frame->setGeometry(band);
    }
    entry(&window, 220, 40, 105, 11);
    entry(&window, 380, 40, 100, 10);
    label(&window, 20, 40, "Current Date", verdana(12, true));
    label(&window, 20, 60, "Current Time", verdana(12));
    label(&window, 220, 15, "Pincode", verdana(11));
    label(&window, 380, 15, "Date", verdana(11));
    label(&window, 420, 18, "[dd-mm-yyyy]", verdana(7));
    label(&window, 570, 70, "Search \nAvailable Vaccine", verdana(8));
    label(&window, 10, 125,
          " Status       \tCentre-Name\t              Age-Group    Vaccine       Dose_1     Dose_2     Total",
          verdana(8, true));
    const int columns[][2] = {{3, 69}, {75, 246}, {330, 69}, {400, 85}, {490, 61}, {555, 61}, {630, 61}};
    for (const auto& [x, width] : columns) column(&window, x, width);
    auto* button = new QPushButton(&window);
    button->setGeometry(600, 25, 52, 52);
    auto* radio = new QRadioButton(QStringLiteral("Current location"), &window);
    radio->move(215, 65);
    radio->adjustSize();
    auto* today = new QCheckBox(QStringLiteral("Today"), &window);
    today->move(375, 65);
    today->adjustSize();
    window.show();
    return application.exec();
}
