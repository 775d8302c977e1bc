#include "watch/desktop_notifications.hpp"

#include "watch/process_tree.hpp"
#include "watch/terminal_text.hpp"
#include "watch/watch_options.hpp"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDate>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QTimer>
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

// Text of at most `most` characters (code points): when it is longer, its start and "…", never half of a
// surrogate pair.
QString cut_to_characters(const QString& text, qsizetype most) {
    qsizetype characters = 0, cut_at = text.size();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate()) continue;
        if (characters == most - 1) cut_at = i;
        if (++characters > most) return text.left(cut_at) + u'\u2026';
    }
    return text;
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
    QString program =
        QFileInfo(beside).isExecutable() || QFileInfo(beside + QStringLiteral(".exe")).isExecutable()
            ? beside
            : QStandardPaths::findExecutable(QStringLiteral("jabtrack"));
    if (program.isEmpty()) program = QStringLiteral("jabtrack");
    // Each value joined to its option, so that it can only ever be that option's value.
    QStringList arguments{QStringLiteral("--pincode=") + QString::fromStdString(fields.pincode),
                          QStringLiteral("--date=") + QString::fromStdString(fields.date)};
    // Under systemd the watcher's processes are its service's, and a stop or a restart of the service ends
    // them all: the window gets a scope of its own.
    if (qEnvironmentVariableIsSet("INVOCATION_ID")) {
        const QString systemd_run = QStandardPaths::findExecutable(QStringLiteral("systemd-run"));
        if (!systemd_run.isEmpty()) {
            arguments =
                QStringList{QStringLiteral("--user"),    QStringLiteral("--scope"), QStringLiteral("--quiet"),
                            QStringLiteral("--collect"), QStringLiteral("--"),      program} +
                arguments;
            program = systemd_run;
        }
    }
    start_detached(program, arguments);
}

struct notification_request {
    std::string summary, body;
    std::optional<window_fields> open;
};

struct desktop_notifications::shared {
    std::mutex mutex;
    std::condition_variable changed;
    size_t unanswered = 0;  // notifications handed over and neither answered nor dropped yet
    // Where the connector hands over the connection; null once the worker has ended. Guarded by `mutex`.
    notification_worker* worker = nullptr;
    std::atomic<bool> unavailable{false};  // no bus or no service: notifications are dropped at once
    std::atomic<bool> connector_done{false};

    void add(long by) {
        {
            std::lock_guard lock(mutex);
            unanswered = size_t(long(unanswered) + by);
        }
        changed.notify_all();
    }
};

// The notifications' side of the bus, on a thread whose event loop always runs: clicks (ActionInvoked) and
// the service's answers are taken as they come. Every call is asynchronous, so the loop never waits for the
// bus; until the connection is made and the service found, notifications wait here.
class notification_worker : public QObject {
    Q_OBJECT
  public:
    notification_worker(stderr_lines& err, std::chrono::milliseconds capability_retry, open_window_fn open,
                        std::shared_ptr<desktop_notifications::shared> shared)
        : err_(err), capability_retry_(capability_retry), open_(std::move(open)), shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        shared_->worker = this;
    }

    ~notification_worker() override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->worker = nullptr;
        }
        if (!bus_) return;
        if (state_ == bus_state::ready) {
            const QString service = QLatin1String(notifications_service),
                          path = QLatin1String(notifications_path);
            bus_->disconnect(service, path, service, QStringLiteral("ActionInvoked"), this,
                             SLOT(action_invoked(uint, QString)));
            bus_->disconnect(service, path, service, QStringLiteral("NotificationClosed"), this,
                             SLOT(closed(uint, uint)));
        }
        QDBusConnection::disconnectFromBus(bus_->name());
    }

    // On the worker's thread, as it starts: the bus has this long to connect and say whether there is a
    // service.
    void start() {
        QTimer::singleShot(desktop_notifications::bus_timeout, this, [this] {
            if (state_ == bus_state::connecting || state_ == bus_state::looking)
                give_up("the D-Bus session bus does not answer");
        });
    }

    // The connector's connection, made.
    void connected(const QDBusConnection& bus) {
        bus_ = bus;
        if (state_ == bus_state::unavailable) return;  // too late
        if (!bus_->isConnected()) return give_up("there is no D-Bus session bus");
        state_ = bus_state::looking;
        // A notification service may also be started by the bus on the first call.
        const QString service = QLatin1String(notifications_service);
        QDBusMessage owned = bus_call("NameHasOwner");
        owned << service;
        call(owned, desktop_notifications::capability_timeout, [this, service](const QDBusMessage& reply) {
            if (state_ != bus_state::looking) return;
            if (answered(reply) && reply.arguments()[0].toBool()) return become_ready();
            if (silent(reply)) return give_up("the D-Bus session bus does not answer");
            call(bus_call("ListActivatableNames"), desktop_notifications::capability_timeout,
                 [this, service](const QDBusMessage& names) {
                     if (state_ != bus_state::looking) return;
                     if (answered(names) && names.arguments()[0].toStringList().contains(service))
                         return become_ready();
                     if (silent(names)) return give_up("the D-Bus session bus does not answer");
                     give_up("no notification service answers on the D-Bus session bus");
                 });
        });
    }

    // On the worker's thread.
    void notify(notification_request request) {
        if (state_ == bus_state::unavailable) return shared_->add(-1);
        if (state_ == bus_state::ready) {
            const auto now = std::chrono::steady_clock::now();
            const bool ask = !asking_ && !reads_markup_.has_value() &&
                             (!asked_at_ || now - *asked_at_ >= capability_retry_);
            if (ask) ask_capabilities(now);
            if (!asking_) return send(request);
        }
        // Until the bus is there, and while the service is being asked what it can do, notifications wait.
        if (waiting_.size() >= desktop_notifications::most_waiting) return shared_->add(-1);
        waiting_.push_back(std::move(request));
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
    enum class bus_state { connecting, looking, ready, unavailable };

    static QDBusMessage method_call(const char* member) {
        return QDBusMessage::createMethodCall(QLatin1String(notifications_service),
                                              QLatin1String(notifications_path),
                                              QLatin1String(notifications_service), QLatin1String(member));
    }
    static QDBusMessage bus_call(const char* member) {
        return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                              QStringLiteral("/org/freedesktop/DBus"),
                                              QStringLiteral("org.freedesktop.DBus"), QLatin1String(member));
    }
    static bool answered(const QDBusMessage& reply) {
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
    }
    // Whether the call failed for want of an answer, rather than with one.
    static bool silent(const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ErrorMessage) return false;
        const QDBusError::ErrorType kind = QDBusError(reply).type();
        return kind == QDBusError::NoReply || kind == QDBusError::Timeout || kind == QDBusError::Disconnected;
    }

    void give_up(const std::string& reason) {
        state_ = bus_state::unavailable;
        shared_->unavailable = true;
        err_.say("no desktop notifications: " + reason);
        shared_->add(-long(waiting_.size()));
        waiting_.clear();
    }

    void become_ready() {
        state_ = bus_state::ready;
        listen();
        std::vector<notification_request> ready;
        ready.swap(waiting_);
        for (notification_request& request : ready) notify(std::move(request));
    }

    void listen() {
        const QString service = QLatin1String(notifications_service),
                      path = QLatin1String(notifications_path);
        bus_->connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                      SLOT(action_invoked(uint, QString)));
        bus_->connect(service, path, service, QStringLiteral("NotificationClosed"), this,
                      SLOT(closed(uint, uint)));
    }

    // Calls `then` with the answer (an error when the service failed or took longer than `timeout`).
    template <typename then_fn>
    void call(const QDBusMessage& message, std::chrono::milliseconds timeout, then_fn then) {
        auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(message, int(timeout.count())), this);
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
                 if (answered(reply)) {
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
        // A centre's name may be anything the service sent, of any length: a notification shows a line or
        // two of it, and the terminal and the JSON lines have the rest.
        const QString summary = cut_to_characters(QString::fromStdString(printable(request.summary)),
                                                  desktop_notifications::longest_summary);
        // Its line breaks are the watcher's own: what the service sent is on one line by now.
        QStringList body_lines;
        for (const QString& line : QString::fromStdString(request.body).split(u'\n'))
            body_lines << QString::fromStdString(printable(line.toStdString()));
        QString body = cut_to_characters(body_lines.join(u'\n'), desktop_notifications::longest_body);
        // A service that reads the body as markup would take tags in a centre's name as its own: what the
        // sessions service sent must stay text. Until the service has said it reads plain text, a body is
        // taken to be read as markup.
        if (reads_markup_ != false) body = body.toHtmlEscaped();
        const bool opens = request.open && offers_actions_ && openable(*request.open);
        QStringList actions;
        if (opens) actions = {QStringLiteral("default"), QStringLiteral("Open in Jabtrack")};
        const QVariantMap hints{{QStringLiteral("desktop-entry"), QLatin1String(desktop_name)},
                                {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
        message << QStringLiteral("Jabtrack") << 0u << QLatin1String(desktop_name) << summary << body
                << actions << hints << -1;
        message.setAutoStartService(true);
        const std::optional<window_fields> open = opens ? request.open : std::nullopt;
        call(message, desktop_notifications::notify_timeout, [this, open](const QDBusMessage& reply) {
            if (answered(reply) && open) {
                shown_[reply.arguments()[0].toUInt()] = *open;
                if (shown_.size() > most_shown) shown_.erase(shown_.begin());
            }
            if (reply.type() == QDBusMessage::ErrorMessage && !said_failure_) {
                err_.say("the desktop's notification service did not take a notification: " +
                         printable(reply.errorMessage().toStdString()));
                said_failure_ = true;
            }
            shared_->add(-1);
        });
    }

    std::optional<QDBusConnection> bus_;  // once the connector has made it
    bus_state state_ = bus_state::connecting;
    stderr_lines& err_;
    std::chrono::milliseconds capability_retry_;
    open_window_fn open_;
    std::shared_ptr<desktop_notifications::shared> shared_;
    std::optional<bool> reads_markup_;  // unknown until a capability query is answered
    bool offers_actions_ = false;
    bool asking_ = false;
    std::vector<notification_request> waiting_;  // for the bus, or for the capabilities' answer
    std::map<uint, window_fields> shown_;        // the notifications on screen that open the window
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    bool said_failure_ = false;
};

desktop_notifications::desktop_notifications(connect_fn connect, stderr_lines& err,
                                             std::chrono::milliseconds capability_retry, open_window_fn open)
    : shared_(std::make_shared<shared>()),
      thread_(std::make_unique<QThread>()),
      worker_(new notification_worker(err, capability_retry, std::move(open), shared_)) {
    thread_->setObjectName(QStringLiteral("notifications"));
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
    QMetaObject::invokeMethod(worker_, &notification_worker::start, Qt::QueuedConnection);
    thread_->start();
    // Qt makes a connection in a blocking call with no time limit, which a silent bus never ends: it is made
    // on a thread that nothing waits for.
    connector_ = std::thread([connect = std::move(connect), shared = shared_] {
        const QDBusConnection bus = connect();
        bool handed = false;
        {
            std::lock_guard lock(shared->mutex);
            if (notification_worker* worker = shared->worker) {
                QMetaObject::invokeMethod(
                    worker, [worker, bus] { worker->connected(bus); }, Qt::QueuedConnection);
                handed = true;
            }
        }
        if (!handed) QDBusConnection::disconnectFromBus(bus.name());
        shared->connector_done = true;
    });
}

desktop_notifications::desktop_notifications(QDBusConnection bus, stderr_lines& err,
                                             std::chrono::milliseconds capability_retry, open_window_fn open)
    : desktop_notifications([bus] { return bus; }, err, capability_retry, std::move(open)) {}

desktop_notifications::~desktop_notifications() {
    end(std::chrono::seconds(2));
}

bool desktop_notifications::end(std::chrono::milliseconds limit) {
    if (ended_) return *ended_;
    const QDeadlineTimer deadline(limit);
    // After what was handed over before: a line about the bus, known already, still comes out.
    QMetaObject::invokeMethod(
        worker_, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    bool clean = thread_->wait(deadline);
    if (!clean) (void)thread_.release();  // still running: a QThread must not be destroyed then
    while (!shared_->connector_done && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (shared_->connector_done) {
        connector_.join();
    } else {
        connector_.detach();
        clean = false;
    }
    ended_ = clean;
    return clean;
}

void desktop_notifications::notify(const std::string& summary, const std::string& body,
                                   const std::optional<window_fields>& open) {
    if (shared_->unavailable) return;
    shared_->add(1);
    QMetaObject::invokeMethod(
        worker_,
        [worker = worker_, request = notification_request{summary, body, open}]() mutable {
            worker->notify(std::move(request));
        },
        Qt::QueuedConnection);
}

bool desktop_notifications::settle(std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(shared_->mutex);
    while (shared_->unanswered > 0) {
        const auto now = std::chrono::steady_clock::now();
        if ((stop && *stop) || now >= until) return false;
        // In short steps: a signal handler sets `stop` and can't wake a condition variable.
        shared_->changed.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    return true;
}

}  // namespace watch

#include "desktop_notifications.moc"
