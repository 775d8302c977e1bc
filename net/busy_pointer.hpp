#pragma once

#include <QGuiApplication>

namespace net {

// The toolkit's busy pointer over every window of the program for as long as it lives, and the normal
// pointer again however the scope ends. The windowing system gets the change at once: nothing waits for
// the event loop to turn.
class busy_pointer {
  public:
    busy_pointer() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~busy_pointer() { QGuiApplication::restoreOverrideCursor(); }
    busy_pointer(const busy_pointer&) = delete;
    busy_pointer& operator=(const busy_pointer&) = delete;
};

}  // namespace net
