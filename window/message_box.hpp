#pragma once

#include "net/user_message.hpp"

class QWidget;

namespace window {

// Shows a modal box with one OK button and the toolkit's information or error icon, and waits for it.
void show_message_box(QWidget* parent, const net::user_message& message);

}  // namespace window
