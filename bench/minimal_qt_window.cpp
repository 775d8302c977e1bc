// The least a Qt 6 Widgets program does to open one window: the floor Jabtrack's start-up is compared with.
// With an argument, the window also shows one line of text, so the toolkit loads its fonts as any window
// with words in it must.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QWidget window;
    window.resize(700, 480);
    window.move(600, 300);
    window.setWindowTitle(QStringLiteral("minimal"));
    if (argc > 1) new QLabel(QStringLiteral("Pincode"), &window);
    window.show();
    return application.exec();
}
