#include "watch/desktop_notifications.hpp"

#include "watch/terminal_text.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

namespace watch {

void open_window(const window_fields& fields) {
    // The window lives beside the watcher once installed; elsewhere it is looked for on the PATH.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/jabtrack");
    const QString program =
        QFileInfo(beside).isExecutable() || QFileInfo(beside + QStringLiteral(".exe")).isExecutable()
            ? beside
            : QStringLiteral("jabtrack");
    QProcess::startDetached(program, {QStringLiteral("--pincode"), QString::fromStdString(fields.pincode),
                                      QStringLiteral("--date"), QString::fromStdString(fields.date)});
}

desktop_notifications::desktop_notifications(QDBusConnection bus, std::ostream& err,
                                             std::chrono::milliseconds capability_retry, open_window_fn open)
    : bus_(std::move(bus)), err_(err), capability_retry_(capability_retry), open_(std::move(open)) {
    const QString service = QLatin1String(notifications_service), path = QLatin1String(notifications_path);
    bus_.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                 SLOT(action_invoked(uint, QString)));
    bus_.connect(service, path, service, QStringLiteral("NotificationClosed"), this,
                 SLOT(closed(uint, uint)));
}

void desktop_notifications::action_invoked(uint id, const QString& action) {
    const auto shown = shown_.find(id);
    if (shown == shown_.end() || action != QLatin1String("default")) return;
    const window_fields fields = shown->second;
    shown_.erase(shown);
    if (open_) open_(fields);
}

void desktop_notifications::closed(uint id, uint) {
    shown_.erase(id);
}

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

void desktop_notifications::ask_capabilities() {
    const auto now = std::chrono::steady_clock::now();
    if (reads_markup_ || (asked_at_ && now - *asked_at_ < capability_retry_)) return;
    asked_at_ = now;
    const QDBusMessage ask = QDBusMessage::createMethodCall(
        QLatin1String(notifications_service), QLatin1String(notifications_path),
        QLatin1String(notifications_service), QStringLiteral("GetCapabilities"));
    const QDBusMessage reply = bus_.call(ask, QDBus::BlockWithGui, int(capability_timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    const QStringList capabilities = reply.arguments()[0].toStringList();
    reads_markup_ = capabilities.contains(QStringLiteral("body-markup"));
    offers_actions_ = capabilities.contains(QStringLiteral("actions"));
}

void desktop_notifications::notify(const std::string& summary, const std::string& body,
                                   const std::optional<window_fields>& open) {
    ask_capabilities();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(notifications_service), QLatin1String(notifications_path),
        QLatin1String(notifications_service), QStringLiteral("Notify"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    // A service that reads the body as markup would take tags in a centre's name as its own: what the
    // sessions service sent must stay text.
    QString shown_body = QString::fromStdString(printable(body));
    // Until the service has said it reads plain text, a body is taken to be read as markup.
    if (reads_markup_ != false) shown_body = shown_body.toHtmlEscaped();
    QStringList actions;
    if (open && offers_actions_) actions = {QStringLiteral("default"), QStringLiteral("Open in Jabtrack")};
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QLatin1String(desktop_name)},
                            {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
    call << QStringLiteral("Jabtrack") << 0u << QLatin1String(desktop_name)
         << QString::fromStdString(printable(summary)) << shown_body << actions << hints << -1;
    call.setAutoStartService(true);
    // Waiting for the answer (while events are handled) makes sure the call has left before the program
    // may end; a service that does not answer costs two seconds at most.
    const QDBusMessage reply = bus_.call(call, QDBus::BlockWithGui, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage && !actions.isEmpty() && !reply.arguments().isEmpty())
        shown_[reply.arguments()[0].toUInt()] = *open;
    if (reply.type() == QDBusMessage::ErrorMessage && !said_failure_) {
        err_ << "jabtrack-watch: the desktop's notification service did not take a notification: "
             << printable(reply.errorMessage().toStdString()) << '\n'
             << std::flush;
        said_failure_ = true;
    }
}

}  // namespace watch
