#pragma once

// What this process writes to its stderr (file descriptor 2) while the capture lives, for tests of the lines
// a program says from any of its threads.
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <string>

#include <unistd.h>

namespace test_support {

class stderr_capture {
  public:
    stderr_capture() {
        file_.open();
        std::fflush(stderr);
        kept_ = ::dup(2);
        ::dup2(file_.handle(), 2);
    }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
    ~stderr_capture() {
        std::fflush(stderr);
        ::dup2(kept_, 2);
        ::close(kept_);
    }

    // Everything written so far.
    std::string text() {
        std::fflush(stderr);
        QFile written(file_.fileName());
        written.open(QIODevice::ReadOnly);
        return written.readAll().toStdString();
    }

  private:
    QTemporaryFile file_;
    int kept_ = -1;
};

}  // namespace test_support
