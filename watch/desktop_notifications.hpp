#pragma once

#include "watch/watcher.hpp"

#include <QDBusConnection>
#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace watch {

// Starts the window with its two fields filled in, detached from the watcher.
using open_window_fn = std::function<void(const window_fields&)>;
void open_window(const window_fields& fields);

// Alerts through the freedesktop notification service on a D-Bus session bus, under the program's name and
// icon. Where the service offers actions, a click on an alert opens the window at its session, while the
// watcher runs (the signal comes with the events that the watcher's waits handle).
class desktop_notifications : public QObject, public alerts {
    Q_OBJECT
  public:
    // Problems with the service are told on `err`, once. A capability query that failed or was slow is
    // asked again after `capability_retry`.
    desktop_notifications(QDBusConnection bus, std::ostream& err,
                          std::chrono::milliseconds capability_retry = std::chrono::minutes(1),
                          open_window_fn open = open_window);

    // Why notifications can't be shown on `bus` (no bus, or no notification service on it), or nothing.
    static std::optional<std::string> unavailable(const QDBusConnection& bus);

    void notify(const std::string& summary, const std::string& body,
                const std::optional<window_fields>& open = std::nullopt) override;

  private slots:
    void action_invoked(uint id, const QString& action);
    void closed(uint id, uint reason);

  public:
    // How long a capability query may take.
    static constexpr std::chrono::milliseconds capability_timeout{1000};

  private:
    // Asks the service what it can do, unless it has said so or was asked too recently.
    void ask_capabilities();

    QDBusConnection bus_;
    std::ostream& err_;
    std::chrono::milliseconds capability_retry_;
    open_window_fn open_;
    std::optional<bool> reads_markup_;  // unknown until a capability query is answered
    bool offers_actions_ = false;
    std::map<uint, window_fields> shown_;  // the notifications on screen that open the window
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    bool said_failure_ = false;
};

inline constexpr const char* notifications_service = "org.freedesktop.Notifications";
inline constexpr const char* notifications_path = "/org/freedesktop/Notifications";
// The name the desktop knows the program by: its icon and its desktop entry's.
inline constexpr const char* desktop_name = "jabtrack";

}  // namespace watch
