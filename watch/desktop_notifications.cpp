#include "watch/desktop_notifications.hpp"

#include "watch/terminal_text.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace watch {

desktop_notifications::desktop_notifications(QDBusConnection bus, std::ostream& err,
                                             std::chrono::milliseconds capability_retry)
    : bus_(std::move(bus)), err_(err), capability_retry_(capability_retry) {}

std::optional<std::string> desktop_notifications::unavailable(const QDBusConnection& bus) {
    if (!bus.isConnected()) return "there is no D-Bus session bus";
    const QDBusConnectionInterface* names = bus.interface();
    const QString service = QLatin1String(notifications_service);
    // A notification service may also be started by the bus on the first call.
    if (names && (names->isServiceRegistered(service).value() ||
                  names->activatableServiceNames().value().contains(service)))
        return std::nullopt;
    return "no notification service answers on the D-Bus session bus";
}

bool desktop_notifications::body_is_plain() {
    const auto now = std::chrono::steady_clock::now();
    if (!reads_markup_ && (!asked_at_ || now - *asked_at_ >= capability_retry_)) {
        asked_at_ = now;
        const QDBusMessage ask = QDBusMessage::createMethodCall(
            QLatin1String(notifications_service), QLatin1String(notifications_path),
            QLatin1String(notifications_service), QStringLiteral("GetCapabilities"));
        const QDBusMessage reply = bus_.call(ask, QDBus::BlockWithGui, int(capability_timeout.count()));
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            reads_markup_ = reply.arguments()[0].toStringList().contains(QStringLiteral("body-markup"));
    }
    // Until the service has answered, a body is taken to be read as markup.
    return reads_markup_ == false;
}

void desktop_notifications::notify(const std::string& summary, const std::string& body) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(notifications_service), QLatin1String(notifications_path),
        QLatin1String(notifications_service), QStringLiteral("Notify"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    // A service that reads the body as markup would take tags in a centre's name as its own: what the
    // sessions service sent must stay text.
    QString shown_body = QString::fromStdString(printable(body));
    if (!body_is_plain()) shown_body = shown_body.toHtmlEscaped();
    call << QStringLiteral("jabtrack-watch") << 0u << QString() << QString::fromStdString(printable(summary))
         << shown_body << QStringList() << QVariantMap() << -1;
    call.setAutoStartService(true);
    // Waiting for the answer (while events are handled) makes sure the call has left before the program
    // may end; a service that does not answer costs two seconds at most.
    const QDBusMessage reply = bus_.call(call, QDBus::BlockWithGui, 2000);
    if (reply.type() == QDBusMessage::ErrorMessage && !said_failure_) {
        err_ << "jabtrack-watch: the desktop's notification service did not take a notification: "
             << printable(reply.errorMessage().toStdString()) << '\n'
             << std::flush;
        said_failure_ = true;
    }
}

}  // namespace watch
