// jabtrack-standin as a process: its command line, its samples checked at start, and its signals.
#include "net/https_get.hpp"
#include "search/sessions_request.hpp"
#include "standin/standin_routes.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

#include <sys/types.h>
#include <csignal>

namespace {

struct finished_run {
    bool finished = false;
    int exit_code = -1;
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    QString out, err;
};

// A stand-in whose temporary folders go into `temp` (and nowhere else), so that a test can see them.
struct standin_process {
    test_support::temp_dir temp;
    QProcess process;

    explicit standin_process(const QStringList& args, const QString& path_first = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), temp.dir.path());
        if (!path_first.isEmpty())
            env.insert(QStringLiteral("PATH"), path_first + u':' + env.value(QStringLiteral("PATH")));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(JABTRACK_STANDIN_BINARY), args);
        EXPECT_TRUE(process.waitForStarted());
    }
    ~standin_process() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // The "port" and "ca" lines, once both came; empty if the stand-in ended first.
    std::pair<QString, QString> wait_for_port_and_ca() {
        QString port, ca;
        while (ca.isEmpty() && (process.canReadLine() || process.waitForReadyRead(10'000))) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                if (line.startsWith(QLatin1String("port "))) port = line.mid(5);
                if (line.startsWith(QLatin1String("ca "))) ca = line.mid(3);
            }
        }
        return {port, ca};
    }

    // Waits for the end (killing a stand-in that would not end), and says how it ended.
    finished_run finish() {
        finished_run run;
        run.finished = process.waitForFinished(10'000);
        if (!run.finished) {
            process.kill();
            process.waitForFinished();
        }
        run.exit_code = process.exitCode();
        run.exit_status = process.exitStatus();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    QStringList left_in_temp() const {
        return QDir(temp.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

finished_run run_to_end(const QStringList& args) {
    standin_process standin(args);
    return standin.finish();
}

TEST(standin_command_line, port_values_other_than_0_to_65535_get_usage_and_exit_2) {
    for (const QString& value :
         {QStringLiteral("70000"), QStringLiteral("65536"), QStringLiteral("abc"), QStringLiteral("-1"),
          QStringLiteral(""), QStringLiteral("+80"), QStringLiteral(" 80"), QStringLiteral("80 "),
          QStringLiteral("80x"), QStringLiteral("0x50"), QStringLiteral("8.0"),
          QStringLiteral("99999999999999999999"),
          QString::fromUtf8("\u0668\u0660")}) {  // Arabic-Indic digits "80"
        SCOPED_TRACE(value.toStdString());
        const finished_run run = run_to_end({QStringLiteral("--port"), value});
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String("usage: jabtrack-standin"))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
}

TEST(standin_command_line, port_values_from_0_to_65535_are_taken) {
    struct port_case {
        QString value;
        QString expected;  // the port it prints; empty: any the system picked
    };
    const std::vector<port_case> cases{{QStringLiteral("0"), {}},
                                       {QStringLiteral("00"), {}},
                                       {QStringLiteral("65535"), QStringLiteral("65535")},
                                       {QStringLiteral("--port=0"), {}}};
    for (const port_case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        standin_process standin(c.value.startsWith(u'-') ? QStringList{c.value}
                                                         : QStringList{QStringLiteral("--port"), c.value});
        const auto [port, ca] = standin.wait_for_port_and_ca();
        if (port.isEmpty()) {
            // Someone else may hold a fixed port; that is a failure to listen, not a refused value.
            const finished_run run = standin.finish();
            EXPECT_EQ(run.exit_code, 1) << run.err.toStdString();
            EXPECT_TRUE(run.err.contains(QLatin1String("can't listen on 127.0.0.1:") + c.value))
                << run.err.toStdString();
            continue;
        }
        if (c.expected.isEmpty())
            EXPECT_GT(port.toInt(), 0) << port.toStdString();
        else
            EXPECT_EQ(port, c.expected);
        standin.process.terminate();
        EXPECT_EQ(standin.finish().exit_code, 0);
    }
}

TEST(standin_command_line, other_bad_command_lines_get_usage_and_exit_2) {
    const std::vector<QStringList> cases{{QStringLiteral("--nonsense")},
                                         {QStringLiteral("stray")},
                                         {QStringLiteral("--port")},
                                         {QStringLiteral("--cert"), QStringLiteral("c.pem")},
                                         {QStringLiteral("--samples")}};
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const finished_run run = run_to_end(args);
        EXPECT_EQ(run.exit_code, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String("usage: jabtrack-standin"))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
}

TEST(standin_command_line, v_and_version_print_the_version_and_an_unknown_option_the_nearest_one) {
    for (const char* flag : {"-v", "--version"}) {
        SCOPED_TRACE(flag);
        const finished_run run = run_to_end({QString::fromLatin1(flag)});
        EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), "jabtrack-standin " JABTRACK_VERSION "\n");
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    }
    const finished_run run = run_to_end({QStringLiteral("--prot"), QStringLiteral("8443")});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.err.startsWith(QLatin1String(
        "jabtrack-standin: unknown option --prot; did you mean --port?\nusage: jabtrack-standin")))
        << run.err.toStdString();
}

TEST(standin_command_line, help_says_what_it_prints_and_names_every_sample) {
    const finished_run run = run_to_end({QStringLiteral("--help")});
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    for (const char* expected : {"--port",
                                 "--samples",
                                 "--cert",
                                 "port N",
                                 "ca FILE",
                                 "110001",
                                 "560001",
                                 "411001",
                                 "700001",
                                 "9NNNNN",
                                 "800064",
                                 "800000",
                                 "110002",
                                 "110006",
                                 "140",
                                 "141",
                                 "265",
                                 "725",
                                 "calendarByDistrict",
                                 "findByDistrict",
                                 "calendarByPin"})
        EXPECT_TRUE(run.out.contains(QLatin1String(expected))) << expected << "\n" << run.out.toStdString();
}

// One sample session with every member the window reads.
std::string good_session(const std::string& name = "A") {
    return R"({"center_id":1,"name":")" + name +
           R"(","pincode":123456,"date":"DATE","available_capacity":3,"available_capacity_dose1":2,)"
           R"("available_capacity_dose2":1,"min_age_limit":45,"vaccine":"COVAXIN"})";
}

TEST(standin_samples, a_bad_sample_gets_one_line_naming_its_file_and_exit_1_before_the_port) {
    struct sample_case {
        const char* file;
        std::string content;
        const char* says;
    };
    const std::string missing_name =
        R"({"sessions":[)" + good_session() + "," +
        R"({"center_id":2,"pincode":123456,"date":"DATE","available_capacity":3,)"
        R"("available_capacity_dose1":2,"available_capacity_dose2":1,)"
        R"("min_age_limit":45,"vaccine":"COVAXIN"}]})";
    std::string text_pincode = good_session();
    text_pincode.replace(text_pincode.find("123456"), 6, "\"123456\"");
    std::string negative_doses = good_session();
    negative_doses.replace(negative_doses.find("\"available_capacity\":3"), 22, "\"available_capacity\":-3");
    const std::vector<sample_case> cases{
        {"123456.json", R"({"sessions":[)", "not JSON"},
        {"123456.json", "", "not JSON"},
        {"123456.json", R"({"centers":[]})", "\"sessions\""},
        {"123456.json", R"({"sessions":{}})", "\"sessions\""},
        {"123456.json", R"([])", "\"sessions\""},
        {"123456.json", R"({"sessions":[7]})", "session 1"},
        {"123456.json", missing_name, "session 2: \"name\""},
        {"123456.json", R"({"sessions":[)" + text_pincode + "]}", "session 1: \"pincode\""},
        {"123456.json", R"({"sessions":[)" + negative_doses + "]}", "session 1: \"available_capacity\""},
        {"12345.json", R"({"sessions":[]})", "six digits"},
        {"1234567.json", R"({"sessions":[]})", "six digits"},
    };
    for (const sample_case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.content);
        test_support::temp_dir samples;
        samples.write("411001.json", R"({"sessions":[]})");
        const std::string path = samples.write(c.file, c.content);
        const finished_run run = run_to_end({QStringLiteral("--samples"), samples.dir.path()});
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.out.isEmpty()) << "nothing, and no port, on stdout: " << run.out.toStdString();
        EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("jabtrack-standin: ") + QString::fromStdString(path) +
                                       QStringLiteral(": ")))
            << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << run.err.toStdString();
    }
}

TEST(standin_samples, a_folder_that_cannot_be_read_gets_one_line_and_exit_1) {
    test_support::temp_dir scratch;
    const finished_run run =
        run_to_end({QStringLiteral("--samples"), QString::fromStdString(scratch.path("missing"))});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromStdString(scratch.path("missing")))) << run.err.toStdString();
}

const std::vector<std::pair<const char*, int>> stop_signals{
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

TEST(standin_signals, each_ends_it_with_status_0_and_removes_its_certificate_folder) {
    for (const auto& [name, number] : stop_signals) {
        SCOPED_TRACE(name);
        standin_process standin({});
        const auto [port, ca] = standin.wait_for_port_and_ca();
        ASSERT_FALSE(ca.isEmpty());
        EXPECT_TRUE(ca.startsWith(standin.temp.dir.path())) << ca.toStdString();
        EXPECT_EQ(standin.left_in_temp().size(), 1) << standin.left_in_temp().join(u' ').toStdString();
        ::kill(pid_t(standin.process.processId()), number);
        const finished_run run = standin.finish();
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, QProcess::NormalExit);
        EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
        EXPECT_TRUE(standin.left_in_temp().isEmpty()) << standin.left_in_temp().join(u' ').toStdString();
    }
}

// An openssl that writes the private key and then takes its time: a signal comes while the key is on disk
// and before the stand-in listens.
constexpr const char* slow_openssl = R"(#!/bin/sh
echo $$ > "$(dirname "$0")/pid"
while [ $# -gt 0 ]; do
  if [ "$1" = -keyout ]; then printf 'not a key yet\n' > "$2"; fi
  shift
done
exec sleep 60
)";

TEST(standin_signals, each_while_the_key_is_being_made_leaves_no_folder_behind) {
    for (const auto& [name, number] : stop_signals) {
        SCOPED_TRACE(name);
        test_support::temp_dir bin;
        const std::string script = bin.write("openssl", slow_openssl);
        QFile::setPermissions(QString::fromStdString(script), QFile::ReadOwner | QFile::ExeOwner);
        standin_process standin({}, bin.dir.path());
        // Until the key is on disk.
        const auto key_written = [&] {
            for (const QString& folder : standin.left_in_temp())
                if (QFile::exists(standin.temp.dir.filePath(folder + QStringLiteral("/key.pem"))))
                    return true;
            return false;
        };
        ASSERT_TRUE(QTest::qWaitFor(key_written, 10'000));
        ::kill(pid_t(standin.process.processId()), number);
        const finished_run run = standin.finish();
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_status, QProcess::NormalExit);
        EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_TRUE(standin.left_in_temp().isEmpty()) << standin.left_in_temp().join(u' ').toStdString();
        // The slow openssl must not outlive the test either.
        QFile pid_file(QString::fromStdString(bin.path("pid")));
        if (pid_file.open(QIODevice::ReadOnly)) {
            const pid_t openssl = pid_t(pid_file.readAll().trimmed().toLongLong());
            if (openssl > 0 && ::kill(openssl, 0) == 0) {
                ADD_FAILURE() << "the stand-in left its openssl running";
                ::kill(openssl, SIGKILL);
            }
        }
    }
}

TEST(standin_serving, every_route_answers_over_https_as_the_services_do_in_process) {
    qputenv("NO_PROXY", "127.0.0.1");
    standin_process standin({});
    const auto [port, ca] = standin.wait_for_port_and_ca();
    ASSERT_FALSE(ca.isEmpty());
    net::service_endpoint service;
    service.host = "127.0.0.1:" + port.toStdString();
    service.ca_bundle = ca.toStdString();
    standin::services in_process(standin::load_samples("standin/samples"));
    struct route_case {
        std::string path;
        std::string query;  // as sent
        standin::query_values values;
        int status;
    };
    const std::string by_pin = search::sessions_path;
    const std::vector<route_case> cases{
        {standin::states_path, "", {}, 200},
        {standin::districts_path + std::string("9"), "", {}, 200},
        {standin::districts_path + std::string("x"), "", {}, 400},
        {by_pin, "?pincode=110001&date=18-12-2026", {{"pincode", "110001"}, {"date", "18-12-2026"}}, 200},
        {by_pin,
         "?pincode=56%30001&date=18-12-2026&pincode=110001",
         {{"pincode", "560001"}, {"date", "18-12-2026"}},
         200},
        {standin::district_sessions_path,
         "?district_id=140&date=18-12-2026",
         {{"district_id", "140"}, {"date", "18-12-2026"}},
         200},
        {standin::district_sessions_path,
         "?district_id=abc&date=18-12-2026",
         {{"district_id", "abc"}, {"date", "18-12-2026"}},
         400},
        {standin::pin_calendar_path,
         "?pincode=560001&date=18-12-2026",
         {{"pincode", "560001"}, {"date", "18-12-2026"}},
         200},
        {standin::district_calendar_path,
         "?district_id=141&date=18-12-2026",
         {{"district_id", "141"}, {"date", "18-12-2026"}},
         200},
    };
    for (const route_case& c : cases) {
        SCOPED_TRACE(c.path + c.query);
        const net::http_response answer =
            net::https_get("https://" + service.host + c.path + c.query, {}, service);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, *in_process.answer(c.path, c.values).body);
    }
    standin.process.terminate();
    EXPECT_EQ(standin.finish().exit_code, 0);
}

}  // namespace

namespace {

// The time of day in IST, in milliseconds, as the stand-in's lines give it.
int ist_milliseconds(const QDateTime& utc) {
    return utc.toTimeZone(QTimeZone("Asia/Kolkata")).time().msecsSinceStartOfDay();
}

// A user checks a watcher's pace by the stand-in's lines: each begins with the time its request came, in IST
// to the millisecond, on the clock the test reads before and after.
TEST(standin_serving, each_request_line_begins_with_the_time_it_came_in_IST_to_the_millisecond) {
    qputenv("NO_PROXY", "127.0.0.1");
    standin_process standin({});
    const auto [port, ca] = standin.wait_for_port_and_ca();
    ASSERT_FALSE(ca.isEmpty());
    net::service_endpoint service;
    service.host = "127.0.0.1:" + port.toStdString();
    service.ca_bundle = ca.toStdString();
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const std::string states = "https://" + service.host + standin::states_path;
    EXPECT_EQ(net::https_get(states, {}, service).status, 200);
    QTest::qWait(300);
    EXPECT_EQ(net::https_get(states, {}, service).status, 200);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    standin.process.terminate();
    const finished_run run = standin.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();

    const QStringList lines = run.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << run.err.toStdString();
    const QRegularExpression timed(QStringLiteral(R"(^(\d\d:\d\d:\d\d\.\d\d\d) jabtrack-standin: GET )") +
                                   QRegularExpression::escape(QLatin1String(standin::states_path)) +
                                   QStringLiteral(" -> 200, \\d+ bytes$"));
    std::vector<int> came;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = timed.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        came.push_back(
            QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz")).msecsSinceStartOfDay());
    }
    if (ist_milliseconds(after) < ist_milliseconds(before)) GTEST_SKIP() << "IST midnight passed meanwhile";
    EXPECT_LE(ist_milliseconds(before), came[0]);
    EXPECT_GE(came[1] - came[0], 300);  // the second came 300 ms after the first's answer at least
    EXPECT_LE(came[1], ist_milliseconds(after));
}

}  // namespace
