// Test entry: one QApplication on the offscreen platform, no proxy between us and 127.0.0.1, and runtime,
// cache and state folders of the run's own, so that no test (nor a program it starts) meets the user's
// request ledger, kept place lists or history.
#include "tests/support/loopback_only.hpp"

#include <gtest/gtest.h>
#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    test_support::keep_requests_on_loopback();
    const QTemporaryDir runtime_dir, cache_dir, state_dir;
    qputenv("XDG_RUNTIME_DIR", runtime_dir.path().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", cache_dir.path().toLocal8Bit());
    qputenv("XDG_STATE_HOME", state_dir.path().toLocal8Bit());
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
