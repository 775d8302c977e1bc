#include "watch/desktop_notifications.hpp"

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

void desktop_notifications::notify(const std::string& summary, const std::string& body) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(notifications_service), QLatin1String(notifications_path),
        QLatin1String(notifications_service), QStringLiteral("Notify"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    call << QStringLiteral("jabtrack-watch") << 0u << QString() << QString::fromStdString(summary)
         << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
    call.setAutoStartService(true);
    // Waiting for the answer (while events are handled) makes sure the call has left before the program
    // may end; a service that does not answer costs two seconds at most.
    bus_.call(call, QDBus::BlockWithGui, 2000);
}

}  // namespace watch
