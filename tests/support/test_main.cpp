// Test entry: one QApplication on the offscreen platform, and no proxy between us and 127.0.0.1.
#include "tests/support/loopback_only.hpp"

#include <gtest/gtest.h>
#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    test_support::keep_requests_on_loopback();
    QTemporaryDir runtime_dir;  // Qt wants one; CI runs as root without a session
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", runtime_dir.path().toLocal8Bit());
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
