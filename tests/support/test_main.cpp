// Test entry: one QApplication on the offscreen platform, no proxy between us and 127.0.0.1, and folders of
// the tests' own for what the programs keep.
#include "tests/support/loopback_only.hpp"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    test_support::keep_requests_on_loopback();
    // The history, the kept place lists and the request ledger of every program a test runs go here, never
    // into the user's: a test that forgets to name its own folders still writes nothing of theirs. (Qt
    // wants a runtime folder too; CI runs as root without a session.)
    QTemporaryDir kept;
    for (const char* name : {"XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString folder = kept.filePath(QString::fromLatin1(name));
        QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, folder.toLocal8Bit());
    }
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
