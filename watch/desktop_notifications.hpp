#pragma once

#include "watch/watcher.hpp"

#include <QDBusConnection>

#include <optional>
#include <string>

namespace watch {

// Alerts through the freedesktop notification service on a D-Bus session bus.
class desktop_notifications : public alerts {
  public:
    explicit desktop_notifications(QDBusConnection bus);

    // Why notifications can't be shown on `bus` (no bus, or no notification service on it), or nothing.
    static std::optional<std::string> unavailable(const QDBusConnection& bus);

    void notify(const std::string& summary, const std::string& body) override;

  private:
    bool body_is_markup();

    QDBusConnection bus_;
    std::optional<bool> body_is_markup_;  // asked of the service once
};

inline constexpr const char* notifications_service = "org.freedesktop.Notifications";
inline constexpr const char* notifications_path = "/org/freedesktop/Notifications";

}  // namespace watch
