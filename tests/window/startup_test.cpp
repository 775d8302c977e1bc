// The real binary, started as a user would, from different working directories.
#include "tests/support/local_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "window/guard.hpp"
#include "window/main_window.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>

namespace {

// `finished` has to be looked at first: when it is false the program was killed after the wait, so
// `exit_code` and `crashed` tell of the kill and not of the program's own end.
struct run_result {
    bool finished;
    int exit_code;
    QString stderr_text;
    QString stdout_text;
    bool crashed;
};

// Starts the program from `working_dir` with `extra_env` ("NAME=value") added and `unset` taken away.
run_result run_jabtrack(const QString& working_dir, const QStringList& extra_env = {},
                        const QString& program = QStringLiteral(JABTRACK_BINARY),
                        const QStringList& arguments = {}, const QStringList& unset = {}) {
    QProcess process;
    process.setWorkingDirectory(working_dir);
    // Starts from the test's own environment, so a variable set there reaches the program unless a
    // test replaces or unsets it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    test_support::temp_dir runtime_dir;  // keeps Qt's own warning about a missing one off stderr
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir.dir.path());
    // Splits at the first "=" only: "A=b=c" sets A to "b=c". Coming after the defaults above, a
    // pair can replace them, as the ledger test does with XDG_RUNTIME_DIR.
    for (const QString& pair : extra_env) env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    // Has to come after the inserts, or the default XDG_RUNTIME_DIR would still be there for a
    // test that wants it gone.
    for (const QString& name : unset) env.remove(name);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted());
    // A test that expects a window thus takes the full five seconds, and a false result is its
    // success. A start slower than that would also pass for an open window.
    const bool finished = process.waitForFinished(5000);  // a window that opened would keep it running
    // The second wait lets the killed process end before its output is read and before the
    // QProcess is destroyed.
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    return {finished, process.exitCode(), QString::fromLocal8Bit(process.readAllStandardError()),
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            process.exitStatus() == QProcess::CrashExit};
}

// QT_QPA_PLATFORM is among them because run_jabtrack sets it to "offscreen", with which Qt needs
// no display at all.
const QStringList no_display{QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                             QStringLiteral("QT_QPA_PLATFORM")};

// The source path is relative, so the tests themselves must run from a folder that holds
// Images_Icons. The result of each copy is not checked: a wrong folder shows up later as tests
// whose window doesn't open.
void copy_images(const QString& to) {
    QDir().mkpath(to + QStringLiteral("/Images_Icons"));
    for (const char* name : {"covid-vaccine.ico", "search-icon.png"})
        QFile::copy(QStringLiteral("Images_Icons/") + QLatin1String(name),
                    to + QStringLiteral("/Images_Icons/") + QLatin1String(name));
}

// For runs that must fail before a window opens. Trimming drops the line's own ending, so no
// newline left means one line; an empty stderr is caught by the search for `what`.
void expect_one_line_naming(const run_result& result, const char* what) {
    EXPECT_TRUE(result.finished) << "the program kept running: a window was shown";
    EXPECT_NE(result.exit_code, 0);
    EXPECT_TRUE(result.stderr_text.contains(QLatin1String(what))) << result.stderr_text.toStdString();
    EXPECT_EQ(result.stderr_text.trimmed().count(u'\n'), 0) << result.stderr_text.toStdString();
}

// Both images are missing here, and the one to be named is the icon, not the button's image.
TEST(startup, fails_with_one_line_when_images_icons_is_missing) {
    test_support::temp_dir empty;
    expect_one_line_naming(run_jabtrack(empty.dir.path()), "covid-vaccine.ico");
}

TEST(startup, fails_with_one_line_when_the_button_image_cannot_be_decoded) {
    test_support::temp_dir scratch;
    copy_images(scratch.dir.path());
    // A copy made by QFile::copy keeps the permissions of its source, so writing over it could
    // fail where the source is read-only. The icon stays good, which leaves the button's image as
    // the only cause of failure.
    QFile::remove(scratch.dir.filePath(QStringLiteral("Images_Icons/search-icon.png")));
    scratch.write("Images_Icons/search-icon.png", "this is not a PNG");
    expect_one_line_naming(run_jabtrack(scratch.dir.path()), "search-icon.png");
}

TEST(startup, fails_with_one_line_on_an_unusable_host_setting) {
    test_support::temp_dir scratch;
    // With the images in place, the host setting is the only thing left to stop the start. The
    // other tests of settings copy them for the same reason.
    copy_images(scratch.dir.path());
    expect_one_line_naming(
        run_jabtrack(scratch.dir.path(), {QStringLiteral("JABTRACK_SESSIONS_HOST=https://x.org/")}),
        "JABTRACK_SESSIONS_HOST");
}

TEST(startup, reads_the_settings_file_and_fails_with_one_line_naming_its_key) {
    test_support::temp_dir scratch;
    copy_images(scratch.dir.path());
    // XDG_CONFIG_HOME is set to the "config" folder below, so the program's own part of the path
    // is jabtrack/jabtrack.ini.
    QDir(scratch.dir.path()).mkpath(QStringLiteral("config/jabtrack"));
    scratch.write("config/jabtrack/jabtrack.ini", "sessions_host=https://x.org/\n");
    // The message has to give the key and the full path of the file, so that a user knows which
    // file to edit.
    const std::string named = "sessions_host in " + scratch.path("config/jabtrack/jabtrack.ini");
    expect_one_line_naming(run_jabtrack(scratch.dir.path(), {QStringLiteral("XDG_CONFIG_HOME=") +
                                                             scratch.dir.path() + "/config"}),
                           named.c_str());
    // The environment wins over the file.
    const auto result =
        run_jabtrack(scratch.dir.path(), {QStringLiteral("XDG_CONFIG_HOME=") + scratch.dir.path() + "/config",
                                          QStringLiteral("JABTRACK_SESSIONS_HOST=127.0.0.1:1")});
    // The file still holds the bad host, so a window that stays open shows that the variable's
    // value was taken in its place.
    EXPECT_FALSE(result.finished) << result.stderr_text.toStdString();
}

TEST(startup, finds_the_installed_images_from_any_folder_but_prefers_the_working_folders) {
    // An installed tree of our own: PREFIX/bin/jabtrack and PREFIX/share/jabtrack/Images_Icons.
    test_support::temp_dir prefix;
    QDir(prefix.dir.path()).mkpath(QStringLiteral("bin"));
    const QString program = prefix.dir.filePath(QStringLiteral("bin/jabtrack"));
    // QFile::copy carries the permissions over, so the copy can be executed. A failed copy ends
    // the test here, since each run below starts this program.
    ASSERT_TRUE(QFile::copy(QStringLiteral(JABTRACK_BINARY), program));
    copy_images(prefix.dir.filePath(QStringLiteral("share/jabtrack")));

    test_support::temp_dir elsewhere;  // holds no Images_Icons
    // The working folder has no images, so the window can open only with those found from the
    // program's own place.
    EXPECT_FALSE(run_jabtrack(elsewhere.dir.path(), {}, program).finished) << "the window did not open";

    // The installed images are good, so a failure here shows that the working folder's were tried
    // first and that a broken one is reported, not passed over for the installed one.
    test_support::temp_dir broken;  // its own Images_Icons, with an image that can't be decoded
    copy_images(broken.dir.path());
    QFile::remove(broken.dir.filePath(QStringLiteral("Images_Icons/search-icon.png")));
    broken.write("Images_Icons/search-icon.png", "this is not a PNG");
    expect_one_line_naming(run_jabtrack(broken.dir.path(), {}, program), "Images_Icons/search-icon.png");
}

TEST(startup, fails_with_one_short_line_on_a_huge_host_setting) {
    struct host_case {
        const char* where;
        QString variable;  // empty: the settings file holds the host
        QString host;
    };
    // One environment string can't pass 128 KiB on Linux (MAX_ARG_STRLEN); the file takes a whole megabyte.
    const std::vector<host_case> cases{
        {"environment", QStringLiteral("JABTRACK_SESSIONS_HOST"), QString(100'000, u'a')},
        {"environment", QStringLiteral("JABTRACK_LOCATION_HOST"), QString(100'000, u'1')},
        {"settings file", {}, QString(1 << 20, u'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        test_support::temp_dir scratch;
        copy_images(scratch.dir.path());
        QDir(scratch.dir.path()).mkpath(QStringLiteral("config/jabtrack"));
        QStringList env{QStringLiteral("XDG_CONFIG_HOME=") + scratch.dir.path() + "/config"};
        if (c.variable.isEmpty())
            scratch.write("config/jabtrack/jabtrack.ini", "sessions_host=" + c.host.toStdString() + "\n");
        else
            env << c.variable + u'=' + c.host;
        const auto result = run_jabtrack(scratch.dir.path(), env);
        // For the file only the key and "in " are looked for; the full path is checked in the
        // settings file test.
        const std::string named = c.variable.isEmpty() ? "sessions_host in " : c.variable.toStdString();
        expect_one_line_naming(result, named.c_str());
        EXPECT_EQ(result.exit_code, 1);
        // A message that repeated the host would be at least 100'000 characters long, so this
        // limit shows that it is cut or left out. The failure text is cut to 300 for the same
        // reason.
        EXPECT_LT(result.stderr_text.size(), 400) << result.stderr_text.left(300).toStdString();
    }
}

TEST(startup, help_version_and_a_bad_argument_answer_without_a_display) {
    struct argument_case {
        QStringList arguments;
        int exit_code;
        QString stdout_start;  // what stdout begins with
        QString stderr_part;   // what stderr holds; empty: nothing at all
    };
    // mid(1) drops the first character of software_version, so --version must print the number
    // without it.
    const QString version =
        QStringLiteral("jabtrack ") + QLatin1String(window::software_version).mid(1) + u'\n';
    const std::vector<argument_case> cases{
        {{QStringLiteral("--help")}, 0, QStringLiteral("Usage: jabtrack"), {}},
        {{QStringLiteral("-h")}, 0, QStringLiteral("Usage: jabtrack"), {}},
        {{QStringLiteral("--version")}, 0, version, {}},
        {{QStringLiteral("--colour")}, 2, {}, QStringLiteral("usage: jabtrack [--help] [--version]")},
        {{QStringLiteral("110001")}, 2, {}, QStringLiteral("usage: jabtrack [--help] [--version]")},
        {{QStringLiteral("-platform"), QStringLiteral("offscreen")},
         2,
         {},
         QStringLiteral("usage: jabtrack")},
    };
    // The folder holds no images and the display variables are unset, so these answers have to
    // come before the program needs either.
    test_support::temp_dir empty;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const auto result =
            run_jabtrack(empty.dir.path(), {}, QStringLiteral(JABTRACK_BINARY), c.arguments, no_display);
        EXPECT_TRUE(result.finished);
        EXPECT_FALSE(result.crashed);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.stderr_text.toStdString();
        EXPECT_TRUE(result.stdout_text.startsWith(c.stdout_start)) << result.stdout_text.toStdString();
        // Every string starts with an empty one, so for the bad arguments the check above proves
        // nothing; only the comparison of the whole shows that stdout stayed empty. The help text
        // is checked by its start alone.
        if (c.stdout_start == version || c.stdout_start.isEmpty()) {
            EXPECT_EQ(result.stdout_text, c.stdout_start);  // all of it
        }
        // An empty `stderr_part` asks for a silent stderr. It can't go through contains(), which
        // is true of an empty string whatever was printed.
        if (c.stderr_part.isEmpty())
            EXPECT_EQ(result.stderr_text, QString());
        else
            EXPECT_TRUE(result.stderr_text.contains(c.stderr_part)) << result.stderr_text.toStdString();
    }
    // --help names every option it takes.
    const auto help = run_jabtrack(empty.dir.path(), {}, QStringLiteral(JABTRACK_BINARY),
                                   {QStringLiteral("--help")}, no_display);
    for (const char* option : {"--help", "--version", "--pincode", "--date"})
        EXPECT_TRUE(help.stdout_text.contains(QLatin1String(option))) << option;
}

TEST(startup, no_reachable_display_ends_with_one_line_and_status_one) {
    struct display_case {
        const char* what;
        QStringList environment;
    };
    test_support::temp_dir scratch;
    copy_images(scratch.dir.path());
    const std::vector<display_case> cases{
        {"no display at all", {}},
        {"an X display that isn't there", {QStringLiteral("DISPLAY=:64999")}},
        {"a Wayland display that isn't there",
         {QStringLiteral("QT_QPA_PLATFORM=wayland"), QStringLiteral("WAYLAND_DISPLAY=wayland-64999")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result =
            run_jabtrack(scratch.dir.path(), c.environment, QStringLiteral(JABTRACK_BINARY), {}, no_display);
        // Qt aborts the process when it can't start a platform plugin, which would count as a
        // crash. An orderly exit with status 1 means the program ended by itself.
        EXPECT_FALSE(result.crashed) << result.stderr_text.toStdString();
        EXPECT_EQ(result.exit_code, 1) << result.stderr_text.toStdString();
        expect_one_line_naming(result, "DISPLAY");
        EXPECT_TRUE(result.stderr_text.contains(QLatin1String("WAYLAND_DISPLAY")))
            << result.stderr_text.toStdString();
    }
}

TEST(startup, a_ledger_that_cant_be_written_is_told_in_one_line_and_the_window_opens) {
    // A folder stands where the ledger or its lock file would go, and a folder can't be opened as
    // a file to write. Unlike taking away write permission, this also works when the tests run as
    // root.
    for (const char* in_the_way : {"requests", "requests.lock"}) {
        SCOPED_TRACE(std::string(in_the_way) + " is a folder");
        test_support::temp_dir scratch;
        copy_images(scratch.dir.path());
        ASSERT_TRUE(QDir(scratch.dir.path()).mkpath(QStringLiteral("runtime/jabtrack/") + in_the_way));
        // Qt warns on stderr about a runtime folder that others can enter, and mkpath leaves the
        // permissions to the umask. Owner-only access keeps that second line out of the one-line
        // check below.
        for (const char* folder : {"runtime", "runtime/jabtrack"})
            QFile::setPermissions(QString::fromStdString(scratch.path(folder)),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // This XDG_RUNTIME_DIR takes the place of the empty one run_jabtrack makes, so the program
        // meets the folder in the way.
        const auto result = run_jabtrack(
            scratch.dir.path(), {QStringLiteral("XDG_RUNTIME_DIR=") + scratch.dir.path() + "/runtime",
                                 QStringLiteral("JABTRACK_SESSIONS_HOST=127.0.0.1:1")});
        EXPECT_FALSE(result.finished) << result.stderr_text.toStdString();
        const std::string said = result.stderr_text.toStdString();
        // rfind from position 0 is a test of how the text starts: the notice has to come first.
        EXPECT_EQ(said.rfind("jabtrack: the request ledger", 0), 0u) << said;
        // Fits both cases, as ".../requests" is also the start of ".../requests.lock".
        EXPECT_NE(said.find(scratch.path("runtime/jabtrack/requests")), std::string::npos) << said;
        EXPECT_EQ(result.stderr_text.trimmed().count(u'\n'), 0) << said;
    }
}

// Without $XDG_RUNTIME_DIR the ledger goes to the temporary folder, and Qt's notice of it is not passed on.
TEST(startup, no_runtime_folder_opens_the_window_without_a_word) {
    test_support::temp_dir scratch;
    copy_images(scratch.dir.path());
    // TMPDIR points into the scratch folder, so a ledger written to the temporary folder doesn't
    // land in the machine's own. XDG_RUNTIME_DIR goes in the last argument, since run_jabtrack
    // would otherwise supply one.
    const auto result =
        run_jabtrack(scratch.dir.path(),
                     {QStringLiteral("TMPDIR=") + scratch.dir.path(),
                      QStringLiteral("JABTRACK_SESSIONS_HOST=127.0.0.1:1")},
                     QStringLiteral(JABTRACK_BINARY), {}, {QStringLiteral("XDG_RUNTIME_DIR")});
    EXPECT_FALSE(result.finished) << result.stderr_text.toStdString();
    EXPECT_EQ(result.stderr_text, QString()) << result.stderr_text.toStdString();
}

TEST(startup, pincode_and_date_open_the_window_without_a_search) {
    test_support::local_service service;
    // Answers each GET, whatever its path, with an empty list, so a search started by mistake
    // would get a normal reply and be seen in the request list. The route is set before the server
    // starts.
    service.server.routes().Get(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"sessions":[]})", "application/json");
    });
    service.server.start();
    test_support::temp_dir scratch;
    copy_images(scratch.dir.path());
    // Both hosts lead to the local server, so a request to either would be recorded. The arguments
    // try both ways to give a value: apart, as in "--pincode 110001", and joined, as in
    // "--date=18-12-2026".
    const auto result = run_jabtrack(
        scratch.dir.path(),
        {QStringLiteral("JABTRACK_SESSIONS_HOST=") + QString::fromStdString(service.server.host()),
         QStringLiteral("JABTRACK_LOCATION_HOST=") + QString::fromStdString(service.server.host()),
         QStringLiteral("JABTRACK_CA_BUNDLE=") + QString::fromStdString(service.ca_file)},
        QStringLiteral(JABTRACK_BINARY),
        {QStringLiteral("--pincode"), QStringLiteral("110001"), QStringLiteral("--date=18-12-2026")});
    EXPECT_FALSE(result.finished) << "the window did not stay open: " << result.stderr_text.toStdString();
    // The window has been open for five seconds by now, which gives a search that starts by itself
    // time to reach the server.
    EXPECT_TRUE(service.server.requests().empty()) << "a search started without the button";
}

TEST(startup, opens_the_window_from_a_directory_holding_the_images) {
    test_support::temp_dir scratch;
    copy_images(scratch.dir.path());
    const auto result = run_jabtrack(scratch.dir.path());
    EXPECT_FALSE(result.finished) << result.stderr_text.toStdString();
}

// Qt doesn't support exceptions that leave a slot, so the wrapper has to catch them before they
// get back into Qt's own code.
TEST(guarded, a_throwing_handler_leaves_one_line_on_stderr_and_a_working_button) {
    QPushButton button;
    int calls = 0;
    // The count goes up before the throw, so only the first click fails. The line break in the
    // message has to come out as a space to keep the report on one line.
    QObject::connect(&button, &QPushButton::clicked, window::guarded("flaky_handler", [&calls] {
        if (++calls == 1) throw std::runtime_error("first click\nfails");
    }));
    testing::internal::CaptureStderr();
    QTest::mouseClick(&button, Qt::LeftButton);
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "jabtrack: flaky_handler failed: first click fails\n");

    // A second click has to reach the handler again and print nothing: the failure neither
    // disconnected it nor left a report to be repeated.
    testing::internal::CaptureStderr();
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(calls, 2);
}

}  // namespace
