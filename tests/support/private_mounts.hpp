#pragma once

// A private mount namespace for a test's own disks (a small tmpfs to fill, a folder remounted read-only).
#include <QProcess>
#include <QString>
#include <QStringList>

namespace test_support {

// The `unshare` arguments that make a private mount namespace here, as root or through a user namespace;
// empty when none can be made.
inline QStringList private_mounts() {
    const auto works = [](const QStringList& unshare) {
        QProcess process;
        process.start(QStringLiteral("unshare"), unshare + QStringList{QStringLiteral("true")});
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    QStringList unshare{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                        QStringLiteral("private")};
    if (works(unshare)) return unshare;
    unshare.prepend(QStringLiteral("--map-root-user"));
    unshare.prepend(QStringLiteral("--user"));
    if (works(unshare)) return unshare;
    return {};
}

}  // namespace test_support
