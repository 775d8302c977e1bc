#include "watch/desktop_notifications.hpp"

#include "watch/matching.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace watch {

desktop_notifications::desktop_notifications(QDBusConnection bus) : bus_(std::move(bus)) {}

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

bool desktop_notifications::body_is_markup() {
    if (!body_is_markup_) {
        const QDBusMessage ask = QDBusMessage::createMethodCall(
            QLatin1String(notifications_service), QLatin1String(notifications_path),
            QLatin1String(notifications_service), QStringLiteral("GetCapabilities"));
        const QDBusMessage reply = bus_.call(ask, QDBus::BlockWithGui, 2000);
        body_is_markup_ = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                          reply.arguments()[0].toStringList().contains(QStringLiteral("body-markup"));
    }
    return *body_is_markup_;
}

void desktop_notifications::notify(const std::string& summary, const std::string& body) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(notifications_service), QLatin1String(notifications_path),
        QLatin1String(notifications_service), QStringLiteral("Notify"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    // A service that reads the body as markup would take tags in a centre's name as its own: what the
    // sessions service sent must stay text.
    QString shown_body = QString::fromStdString(printable(body));
    if (body_is_markup()) shown_body = shown_body.toHtmlEscaped();
    call << QStringLiteral("jabtrack-watch") << 0u << QString() << QString::fromStdString(printable(summary))
         << shown_body << QStringList() << QVariantMap() << -1;
    call.setAutoStartService(true);
    // Waiting for the answer (while events are handled) makes sure the call has left before the program
    // may end; a service that does not answer costs two seconds at most.
    bus_.call(call, QDBus::BlockWithGui, 2000);
}

}  // namespace watch
