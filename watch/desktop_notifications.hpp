#pragma once

#include "watch/status_report.hpp"
#include "watch/watcher.hpp"

#include <QDBusConnection>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class QThread;

namespace watch {

// Starts the window with its two fields filled in, detached from the watcher; nothing unless openable().
using open_window_fn = std::function<void(const window_fields&)>;
void open_window(const window_fields& fields);

// Whether the window may be started at these fields: a pincode of six digits and a DD-MM-YYYY day of the
// calendar. Nothing else may reach the window's command line, where it could pass for an option.
bool openable(const window_fields& fields);

class notification_worker;

// Makes the connection to the session bus. Called once, on a thread of its own, where it may block for ever:
// a bus that takes the connection and never answers holds it there.
using connect_fn = std::function<QDBusConnection()>;

// Alerts through the freedesktop notification service on a D-Bus session bus, under the program's name and
// icon. Where the service offers actions, a click on an alert opens the window at its session, at once,
// while the watcher runs: the bus is served on a thread of its own, whatever the watcher is doing.
class desktop_notifications : public alerts {
  public:
    // Connects with `connect`, and looks for the service, beside the watch: nothing the watch does waits for
    // the bus. When there is no bus or no service, or the bus has not answered within `bus_timeout`, it says
    // so on `err` once ("no desktop notifications: …"), and drops notifications from then on; other problems
    // with the service are told once too. A capability query that failed or was slow is asked again after
    // `capability_retry`. `open` is called on the bus's thread. The connection is closed as this ends.
    desktop_notifications(connect_fn connect, stderr_lines& err,
                          std::chrono::milliseconds capability_retry = std::chrono::minutes(1),
                          open_window_fn open = open_window);
    // The same on a connection made already.
    desktop_notifications(QDBusConnection bus, stderr_lines& err,
                          std::chrono::milliseconds capability_retry = std::chrono::minutes(1),
                          open_window_fn open = open_window);
    // As end(2 s), unless end() was called: the bus's thread must not outlive `err`.
    ~desktop_notifications() override;
    desktop_notifications(const desktop_notifications&) = delete;
    desktop_notifications& operator=(const desktop_notifications&) = delete;

    // Hands the notification to the bus's thread and returns at once: a slow service holds up nothing. Its
    // summary is cut to `longest_summary` characters and its body to `longest_body`, each ending in "…" where
    // it was cut, never inside a character.
    void notify(const std::string& summary, const std::string& body,
                const std::optional<window_fields>& open = std::nullopt) override;

    // Returns once the service has answered (or failed) every notification handed over, or they were dropped,
    // or after `limit`, or soon after `stop` is set; true if none is left waiting.
    bool settle(std::chrono::milliseconds limit, const std::atomic<bool>* stop = nullptr);

    // Ends the bus's thread within `limit`; what the service has not answered yet is left to it. False when a
    // bus that does not answer still holds the thread or the connection: they are then left running, and Qt's
    // own clean-up at exit would wait for that bus too, so the program should end without it (std::_Exit).
    bool end(std::chrono::milliseconds limit);

    // How long the bus may take to connect and say whether there is a service; how long a capability query,
    // and a notification, may wait for the service's answer.
    static constexpr std::chrono::milliseconds bus_timeout{5000};
    static constexpr std::chrono::milliseconds capability_timeout{1000};
    static constexpr std::chrono::milliseconds notify_timeout{2000};
    static constexpr size_t longest_summary = 200, longest_body = 1000;  // characters
    // Notifications held while the bus connects or the capabilities are asked; past that, they are dropped.
    static constexpr size_t most_waiting = 100;

    // What the bus's thread and its connector share with the watch.
    struct shared;

  private:
    std::shared_ptr<shared> shared_;
    std::unique_ptr<QThread> thread_;
    std::thread connector_;
    notification_worker* worker_;  // lives on thread_, and is deleted as it ends
    std::optional<bool> ended_;    // and whether cleanly
};

inline constexpr const char* notifications_service = "org.freedesktop.Notifications";
inline constexpr const char* notifications_path = "/org/freedesktop/Notifications";
// The name the desktop knows the program by: its icon and its desktop entry's.
inline constexpr const char* desktop_name = "jabtrack";

}  // namespace watch
