// The real jabtrack-watch refusing a setting it can't use, as a user would meet it.
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <algorithm>

namespace {

// Runs the built program with a host far too long, given by a variable or by the settings file,
// and reads its exit status and its standard error.
TEST(watch_settings, a_huge_host_is_refused_in_one_line_with_status_two) {
    struct host_case {
        const char* where;
        QString variable;  // empty: the settings file holds the host
        std::string host;
    };
    // One environment string can't pass 128 KiB on Linux (MAX_ARG_STRLEN); the file takes a whole megabyte.
    const std::vector<host_case> cases{
        {"environment", QStringLiteral("JABTRACK_SESSIONS_HOST"), std::string(100'000, 'a')},
        {"environment", QStringLiteral("JABTRACK_LOCATION_HOST"), std::string(100'000, '1')},
        {"settings file", {}, std::string(1 << 20, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        test_support::temp_dir scratch;
        QDir(scratch.dir.path()).mkpath(QStringLiteral("config/jabtrack"));
        // The tester's own environment is kept but for the Jabtrack variables and the settings
        // folder, which would otherwise bring in hosts that are not the case's.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"JABTRACK_SESSIONS_HOST", "JABTRACK_LOCATION_HOST", "JABTRACK_CA_BUNDLE"})
            environment.remove(QLatin1String(name));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch.dir.filePath(QStringLiteral("config")));
        if (c.variable.isEmpty())
            scratch.write("config/jabtrack/jabtrack.ini", "sessions_host=" + c.host + "\n");
        else
            environment.insert(c.variable, QString::fromStdString(c.host));

        QProcess watcher;
        watcher.setProcessEnvironment(environment);
        // The arguments are good ones, so the host is all there is to refuse.
        watcher.start(QStringLiteral(WATCH_BINARY),
                      {QStringLiteral("--once"), QStringLiteral("--no-notify"), QStringLiteral("110001")});
        // A watcher still running after 20 s has no exit status to check, so the test stops here.
        ASSERT_TRUE(watcher.waitForFinished(20'000));
        EXPECT_EQ(watcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(watcher.exitCode(), 2);
        const std::string err = watcher.readAllStandardError().toStdString();
        // Failure messages show the first 300 bytes, or a host echoed whole would flood the log.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err.substr(0, 300);
        // Far less than the shortest host of 100,000 characters, so the message can't be repeating
        // it whole.
        EXPECT_LT(err.size(), 400u) << err.substr(0, 300);
        const std::string named = c.variable.isEmpty() ? "sessions_host in " : c.variable.toStdString();
        EXPECT_NE(err.find(named), std::string::npos) << err.substr(0, 300);
    }
}

}  // namespace
