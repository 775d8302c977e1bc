#pragma once

#include "net/https_get.hpp"
#include "net/user_message.hpp"

#include <QLineEdit>

#include <string>

namespace inputs {

struct location_widgets {
    QLineEdit* pincode_textbox = nullptr;
    std::string url;  // fixed at start-up; empty when no location host is set
    net::service_endpoint location_service;
    net::show_message_fn show_message;
};

// "Current location": replaces the pincode field with the lookup's answer, exactly as received.
// A transport failure is passed on and the field keeps its text.
void fill_pincode_with_radio(const location_widgets& widgets);

}  // namespace inputs
