/*
 * Turns a UTF-8 user message into a Qt box and runs it.
 */
#include "window/message_box.hpp"

#include <QMessageBox>

namespace window {

void show_message_box(QWidget* parent, const net::user_message& message) {
    // Any kind but info gets the error icon.
    const auto icon =
        message.kind == net::user_message::kind::info ? QMessageBox::Information : QMessageBox::Critical;
    QMessageBox box(icon, QString::fromStdString(message.title), QString::fromStdString(message.text),
                    QMessageBox::Ok, parent);
    // Set before exec(), which would otherwise make the box application modal.
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}

}  // namespace window
