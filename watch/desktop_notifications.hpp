#pragma once

#include "watch/watcher.hpp"

#include <QDBusConnection>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace watch {

// Alerts through the freedesktop notification service on a D-Bus session bus.
class desktop_notifications : public alerts {
  public:
    // Problems with the service are told on `err`, once. A capability query that failed or was slow is
    // asked again after `capability_retry`.
    desktop_notifications(QDBusConnection bus, std::ostream& err,
                          std::chrono::milliseconds capability_retry = std::chrono::minutes(1));

    // Why notifications can't be shown on `bus` (no bus, or no notification service on it), or nothing.
    static std::optional<std::string> unavailable(const QDBusConnection& bus);

    void notify(const std::string& summary, const std::string& body) override;

    // How long a capability query may take.
    static constexpr std::chrono::milliseconds capability_timeout{1000};

  private:
    // Whether the body may go as it is: only once the service has said it reads no markup.
    bool body_is_plain();

    QDBusConnection bus_;
    std::ostream& err_;
    std::chrono::milliseconds capability_retry_;
    std::optional<bool> reads_markup_;  // unknown until a capability query is answered
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    bool said_failure_ = false;
};

inline constexpr const char* notifications_service = "org.freedesktop.Notifications";
inline constexpr const char* notifications_path = "/org/freedesktop/Notifications";

}  // namespace watch
