#include "watch/desktop_notifications.hpp"

#include "watch/commands.hpp"
#include "watch/terminal_text.hpp"
#include "watch/watch_options.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDate>
#include <QFileInfo>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <algorithm>
#include <map>
#include <vector>

namespace watch {

namespace {

// The notifications on screen that open the window, at most this many: a service that never says one was
// closed must not make the watcher keep them all.
constexpr size_t most_shown = 100;

bool digits_only(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool openable(const window_fields& fields) {
    const std::string& d = fields.date;
    const bool day_shape = d.size() == 10 && d[2] == '-' && d[5] == '-' && digits_only(d.substr(0, 2)) &&
                           digits_only(d.substr(3, 2)) && digits_only(d.substr(6));
    return is_pincode(fields.pincode) && day_shape &&
           QDate::fromString(QString::fromStdString(d), QStringLiteral("dd-MM-yyyy")).isValid();
}

void open_window(const window_fields& fields) {
    if (!openable(fields)) return;
    // The window lives beside the watcher once installed; elsewhere it is looked for on the PATH.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/jabtrack");
    const QString program =
        QFileInfo(beside).isExecutable() || QFileInfo(beside + QStringLiteral(".exe")).isExecutable()
            ? beside
            : QStringLiteral("jabtrack");
    // Each value joined to its option, so that it can only ever be that option's value.
    start_detached(program, {QStringLiteral("--pincode=") + QString::fromStdString(fields.pincode),
                             QStringLiteral("--date=") + QString::fromStdString(fields.date)});
}

struct notification_request {
    std::string summary, body;
    std::optional<window_fields> open;
};

// The notifications' side of the bus, on a thread whose event loop always runs: clicks (ActionInvoked) and
// the service's answers are taken as they come. Every call is asynchronous, so the loop never waits.
class notification_worker : public QObject {
    Q_OBJECT
  public:
    notification_worker(QDBusConnection bus, std::ostream& err, std::chrono::milliseconds capability_retry,
                        open_window_fn open, std::shared_ptr<desktop_notifications::unanswered> unanswered)
        : bus_(std::move(bus)),
          err_(err),
          capability_retry_(capability_retry),
          open_(std::move(open)),
          unanswered_(std::move(unanswered)) {}

    ~notification_worker() override {
        const QString service = QLatin1String(notifications_service),
                      path = QLatin1String(notifications_path);
        bus_.disconnect(service, path, service, QStringLiteral("ActionInvoked"), this,
                        SLOT(action_invoked(uint, QString)));
        bus_.disconnect(service, path, service, QStringLiteral("NotificationClosed"), this,
                        SLOT(closed(uint, uint)));
    }

    void listen() {
        const QString service = QLatin1String(notifications_service),
                      path = QLatin1String(notifications_path);
        bus_.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                     SLOT(action_invoked(uint, QString)));
        bus_.connect(service, path, service, QStringLiteral("NotificationClosed"), this,
                     SLOT(closed(uint, uint)));
    }

    // On the worker's thread.
    void notify(notification_request request) {
        const auto now = std::chrono::steady_clock::now();
        const bool ask =
            !asking_ && !reads_markup_.has_value() && (!asked_at_ || now - *asked_at_ >= capability_retry_);
        if (ask) ask_capabilities(now);
        // While the service is being asked what it can do, notifications wait for its answer.
        if (asking_)
            waiting_.push_back(std::move(request));
        else
            send(request);
    }

  private slots:
    void action_invoked(uint id, const QString& action) {
        const auto shown = shown_.find(id);
        if (shown == shown_.end() || action != QLatin1String("default")) return;
        const window_fields fields = shown->second;
        shown_.erase(shown);
        if (open_) open_(fields);
    }
    void closed(uint id, uint) { shown_.erase(id); }

  private:
    static QDBusMessage method_call(const char* member) {
        return QDBusMessage::createMethodCall(QLatin1String(notifications_service),
                                              QLatin1String(notifications_path),
                                              QLatin1String(notifications_service), QLatin1String(member));
    }

    // Calls `then` with the answer (an error when the service failed or took longer than `timeout`).
    template <typename then_fn>
    void call(const QDBusMessage& message, std::chrono::milliseconds timeout, then_fn then) {
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, int(timeout.count())), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [then = std::move(then)](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    then(finished->reply());
                });
    }

    void ask_capabilities(std::chrono::steady_clock::time_point now) {
        asked_at_ = now;
        asking_ = true;
        call(method_call("GetCapabilities"), desktop_notifications::capability_timeout,
             [this](const QDBusMessage& reply) {
                 asking_ = false;
                 if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                     const QStringList capabilities = reply.arguments()[0].toStringList();
                     reads_markup_ = capabilities.contains(QStringLiteral("body-markup"));
                     offers_actions_ = capabilities.contains(QStringLiteral("actions"));
                 }
                 std::vector<notification_request> ready;
                 ready.swap(waiting_);
                 for (const notification_request& request : ready) send(request);
             });
    }

    void send(const notification_request& request) {
        QDBusMessage message = method_call("Notify");
        // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
        // A service that reads the body as markup would take tags in a centre's name as its own: what the
        // sessions service sent must stay text.
        QString shown_body = QString::fromStdString(printable(request.body));
        // Until the service has said it reads plain text, a body is taken to be read as markup.
        if (reads_markup_ != false) shown_body = shown_body.toHtmlEscaped();
        const bool opens = request.open && offers_actions_ && openable(*request.open);
        QStringList actions;
        if (opens) actions = {QStringLiteral("default"), QStringLiteral("Open in Jabtrack")};
        const QVariantMap hints{{QStringLiteral("desktop-entry"), QLatin1String(desktop_name)},
                                {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
        message << QStringLiteral("Jabtrack") << 0u << QLatin1String(desktop_name)
                << QString::fromStdString(printable(request.summary)) << shown_body << actions << hints << -1;
        message.setAutoStartService(true);
        const std::optional<window_fields> open = opens ? request.open : std::nullopt;
        call(message, desktop_notifications::notify_timeout, [this, open](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ReplyMessage && open && !reply.arguments().isEmpty()) {
                shown_[reply.arguments()[0].toUInt()] = *open;
                if (shown_.size() > most_shown) shown_.erase(shown_.begin());
            }
            if (reply.type() == QDBusMessage::ErrorMessage && !said_failure_) {
                err_ << "jabtrack-watch: the desktop's notification service did not take a notification: " +
                            printable(reply.errorMessage().toStdString()) + '\n'
                     << std::flush;
                said_failure_ = true;
            }
            unanswered_->add(-1);
        });
    }

    QDBusConnection bus_;
    std::ostream& err_;
    std::chrono::milliseconds capability_retry_;
    open_window_fn open_;
    std::shared_ptr<desktop_notifications::unanswered> unanswered_;
    std::optional<bool> reads_markup_;  // unknown until a capability query is answered
    bool offers_actions_ = false;
    bool asking_ = false;
    std::vector<notification_request> waiting_;  // for the capabilities' answer
    std::map<uint, window_fields> shown_;        // the notifications on screen that open the window
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    bool said_failure_ = false;
};

void desktop_notifications::unanswered::add(long by) {
    {
        std::lock_guard lock(mutex);
        count = size_t(long(count) + by);
    }
    changed.notify_all();
}

desktop_notifications::desktop_notifications(QDBusConnection bus, std::ostream& err,
                                             std::chrono::milliseconds capability_retry, open_window_fn open)
    : thread_(std::make_unique<QThread>()),
      worker_(new notification_worker(std::move(bus), err, capability_retry, std::move(open), unanswered_)) {
    thread_->setObjectName(QStringLiteral("notifications"));
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
    worker_->listen();
    thread_->start();
}

desktop_notifications::~desktop_notifications() {
    thread_->quit();
    thread_->wait();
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

void desktop_notifications::notify(const std::string& summary, const std::string& body,
                                   const std::optional<window_fields>& open) {
    unanswered_->add(1);
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_, request = notification_request{summary, body, open}]() mutable {
            worker->notify(std::move(request));
        },
        Qt::QueuedConnection);
}

bool desktop_notifications::settle(std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(unanswered_->mutex);
    while (unanswered_->count > 0) {
        const auto now = std::chrono::steady_clock::now();
        if ((stop && *stop) || now >= until) return false;
        // In short steps: a signal handler sets `stop` and can't wake a condition variable.
        unanswered_->changed.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    return true;
}

}  // namespace watch

#include "desktop_notifications.moc"
