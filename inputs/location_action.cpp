/*
 * Runs the location lookup and puts its answer in the pincode field. An unset address, a timeout
 * or an oversized answer shows a message and returns before the field is touched.
 */
#include "inputs/location_action.hpp"

#include "inputs/location.hpp"
#include "net/busy_pointer.hpp"
#include "net/settings.hpp"

namespace inputs {

void fill_pincode_with_radio(const location_widgets& widgets) {
    if (widgets.url.empty()) {
        widgets.show_message({net::user_message::kind::error, "ERROR",
                              "The location service address is not set. " +
                                  net::how_to_set(net::location_host_variable, net::location_host_key) +
                                  ", and start Jabtrack again."});
        return;
    }
    QString answer;
    try {
        // Lives only inside the try block, so it is destroyed before a handler shows its message.
        const net::busy_pointer busy;
        // An exception other than the two caught below leaves this function from here, so
        // setText() is not reached.
        answer = get_pincode_ip_service(widgets.url, widgets.location_service);
    } catch (const net::timeout_error&) {
        widgets.show_message({net::user_message::kind::error, "ERROR",
                              "The location service did not answer in time. Please try again later."});
        return;
    } catch (const net::size_limit_error&) {
        widgets.show_message({net::user_message::kind::error, "ERROR",
                              "The location service sent a larger answer than Jabtrack accepts (64 MiB). "
                              "Please try again later."});
        return;
    }
    widgets.pincode_textbox->setText(answer);
}

}  // namespace inputs
