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

class QThread;

namespace watch {

// Starts the window with its two fields filled in, detached from the watcher; nothing unless openable().
using open_window_fn = std::function<void(const window_fields&)>;
void open_window(const window_fields& fields);

// Whether the window may be started at these fields: a pincode of six digits and a DD-MM-YYYY day of the
// calendar. Nothing else may reach the window's command line, where it could pass for an option.
bool openable(const window_fields& fields);

class notification_worker;

// Alerts through the freedesktop notification service on a D-Bus session bus, under the program's name and
// icon. Where the service offers actions, a click on an alert opens the window at its session, at once,
// while the watcher runs: the bus is served on a thread of its own, whatever the watcher is doing.
class desktop_notifications : public alerts {
  public:
    // Problems with the service are told on `err`, once. A capability query that failed or was slow is
    // asked again after `capability_retry`. `open` is called on the bus's thread.
    desktop_notifications(QDBusConnection bus, stderr_lines& err,
                          std::chrono::milliseconds capability_retry = std::chrono::minutes(1),
                          open_window_fn open = open_window);
    // Ends at once; what the service has not answered yet is left to it.
    ~desktop_notifications() override;
    desktop_notifications(const desktop_notifications&) = delete;
    desktop_notifications& operator=(const desktop_notifications&) = delete;

    // Why notifications can't be shown on `bus` (no bus, or no notification service on it), or nothing.
    static std::optional<std::string> unavailable(const QDBusConnection& bus);

    // Hands the notification to the bus's thread and returns at once: a slow service holds up nothing.
    void notify(const std::string& summary, const std::string& body,
                const std::optional<window_fields>& open = std::nullopt) override;

    // Returns once the service has answered (or failed) every notification handed over, or after `limit`,
    // or soon after `stop` is set; true if it answered them all.
    bool settle(std::chrono::milliseconds limit, const std::atomic<bool>* stop = nullptr);

    // How long a capability query, and a notification, may wait for the service's answer.
    static constexpr std::chrono::milliseconds capability_timeout{1000};
    static constexpr std::chrono::milliseconds notify_timeout{2000};

    // How many notifications handed over are not answered yet; shared with the bus's thread.
    struct unanswered {
        std::mutex mutex;
        std::condition_variable changed;
        size_t count = 0;
        void add(long by);
    };

  private:
    std::shared_ptr<unanswered> unanswered_ = std::make_shared<unanswered>();
    std::unique_ptr<QThread> thread_;
    notification_worker* worker_;  // lives on thread_, and is deleted as it ends
};

inline constexpr const char* notifications_service = "org.freedesktop.Notifications";
inline constexpr const char* notifications_path = "/org/freedesktop/Notifications";
// The name the desktop knows the program by: its icon and its desktop entry's.
inline constexpr const char* desktop_name = "jabtrack";

}  // namespace watch
