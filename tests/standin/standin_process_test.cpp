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
#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <csignal>
#include <fstream>
#include <set>

namespace {

// The defaults describe a failed run, so a field that was not filled in can't pass for a clean
// exit with status 0.
struct finished_run {
    bool finished = false;
    int exit_code = -1;
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    QString out, err;
};

// A stand-in whose temporary folders go into `temp` (and nowhere else), so that a test can see them.
struct standin_process {
    // Declared before process, so it is destroyed after it: the folder is still there while the
    // destructor below stops the child that writes into it.
    test_support::temp_dir temp;
    QProcess process;

    // A folder given as path_first goes to the front of the child's PATH, so that a program placed
    // there is found before the system's one of the same name. The rest of PATH stays, because
    // such a program may itself need the usual tools.
    explicit standin_process(const QStringList& args, const QString& path_first = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), temp.dir.path());
        if (!path_first.isEmpty())
            env.insert(QStringLiteral("PATH"), path_first + u':' + env.value(QStringLiteral("PATH")));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(JABTRACK_STANDIN_BINARY), args);
        EXPECT_TRUE(process.waitForStarted());
    }
    // An ASSERT that fails returns from the test at once, before its terminate() or finish().
    // Killing here keeps that child from running on, and waiting reaps it before the QProcess
    // goes.
    ~standin_process() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // The "port" and "ca" lines, once both came; empty if the stand-in ended first.
    std::pair<QString, QString> wait_for_port_and_ca() {
        QString port, ca;
        // canReadLine comes first because lines may already be buffered, in which case waiting for
        // more could block for nothing. The 10 seconds are for each wait, not for the whole loop;
        // a timeout ends the loop just as the end of the process does, with ca empty.
        while (ca.isEmpty() && (process.canReadLine() || process.waitForReadyRead(10'000))) {
            while (process.canReadLine()) {
                // Lines read here are taken out of QProcess's buffer, so a later finish() returns
                // only the output that came after them.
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
        // False means a timeout, but also a process whose end was already noticed in an earlier
        // wait. The kill then does nothing, and the exit code and status below are still those of
        // that end.
        run.finished = process.waitForFinished(10'000);
        if (!run.finished) {
            // The second wait lets the kill take effect, so that the exit status and the last
            // output are settled before they are read. A run that had to be killed comes back with
            // finished false and a CrashExit status.
            process.kill();
            process.waitForFinished();
        }
        run.exit_code = process.exitCode();
        run.exit_status = process.exitStatus();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Hidden entries are listed too, so an empty result means that nothing at all was left, not
    // even a file whose name begins with a dot.
    QStringList left_in_temp() const {
        return QDir(temp.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

finished_run run_to_end(const QStringList& args) {
    standin_process standin(args);
    return standin.finish();
}

TEST(standin_command_line, port_values_other_than_0_to_65535_get_usage_and_exit_2) {
    // Several of these get past a careless parser. Cut to 16 bits, 65536 would become 0 and 70000
    // would become 4464; the twenty nines overflow 64 bits; a sign, spaces, a hex prefix or
    // trailing letters are accepted or skipped by many number readers.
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
        // Empty stdout shows that the value was refused before a port line was printed.
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
}

TEST(standin_command_line, port_values_from_0_to_65535_are_taken) {
    struct port_case {
        QString value;
        QString expected;  // the port it prints; empty: any the system picked
    };
    // "00" must count as zero and not as a malformed number, and the last case gives option and
    // value as one argument.
    const std::vector<port_case> cases{{QStringLiteral("0"), {}},
                                       {QStringLiteral("00"), {}},
                                       {QStringLiteral("65535"), QStringLiteral("65535")},
                                       {QStringLiteral("--port=0"), {}}};
    for (const port_case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        // A value that begins with a dash is already the whole argument; the others are passed as
        // the word after --port.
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
    // Each list is a whole command line: an unknown option, a stray word, and --port and --samples
    // with their values left out. --cert does have its value here and is still refused when given
    // alone.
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
        // The whole of stdout is compared, final newline included, so scripts can rely on this one
        // line. The version macro is a string literal that the compiler joins to its neighbours.
        EXPECT_EQ(run.out.toStdString(), "jabtrack-standin " JABTRACK_VERSION "\n");
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    }
    // --prot is --port with two letters swapped. Only the start of stderr is compared, so the
    // usage text may grow after its first words, but the suggestion must stay on a line before it.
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
    // Each entry is looked for as a plain substring anywhere in the text, so the wording and order
    // of the help can change without touching this list.
    for (const char* expected : {"--port",
                                 "--ports",
                                 "--country",
                                 "--country-period",
                                 "--log",
                                 "1001",
                                 "1750",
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
    // The name is pasted in unescaped, so it must not hold quotes or backslashes. The samples test
    // edits this text by searching for 123456 and "available_capacity":3; if either were spelled
    // differently, find would return npos and replace would throw std::out_of_range.
    return R"({"center_id":1,"name":")" + name +
           R"(","pincode":123456,"date":"DATE","available_capacity":3,"available_capacity_dose1":2,)"
           R"("available_capacity_dose2":1,"min_age_limit":45,"vaccine":"COVAXIN"})";
}

// Each case gets a fresh folder with one good file and one bad one, so the message has to pick out
// the right file. The exit status is 1 here, while a bad command line gives 2.
TEST(standin_samples, a_bad_sample_gets_one_line_naming_its_file_and_exit_1_before_the_port) {
    struct sample_case {
        const char* file;
        std::string content;
        // A part of the message that must appear, so the rest of its wording is free.
        const char* says;
    };
    // The first session is good and the second lacks only its name, which shows that the message
    // counts sessions from 1 and goes on past the first.
    const std::string missing_name =
        R"({"sessions":[)" + good_session() + "," +
        R"({"center_id":2,"pincode":123456,"date":"DATE","available_capacity":3,)"
        R"("available_capacity_dose1":2,"available_capacity_dose2":1,)"
        R"("min_age_limit":45,"vaccine":"COVAXIN"}]})";
    std::string text_pincode = good_session();
    // Turns the six digits into the same digits in quotes, so "pincode":123456 becomes
    // "pincode":"123456": the right value with the wrong JSON type.
    text_pincode.replace(text_pincode.find("123456"), 6, "\"123456\"");
    std::string negative_doses = good_session();
    // 22 is the length of "available_capacity":3 with its quotes, colon and digit. The closing
    // quote in the search text keeps it from matching the dose1 and dose2 members, which begin
    // with the same words.
    negative_doses.replace(negative_doses.find("\"available_capacity\":3"), 22, "\"available_capacity\":-3");
    // The cases go from the outside in: text that doesn't parse, a missing or wrongly typed
    // "sessions", a session that isn't an object, then single members. The last two have a valid
    // body, so that only the file name, one digit short or one too long, can be the reason.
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
        // A valid neighbour with no sessions, which must neither hide the bad file nor be named in
        // its place.
        samples.write("411001.json", R"({"sessions":[]})");
        const std::string path = samples.write(c.file, c.content);
        const finished_run run = run_to_end({QStringLiteral("--samples"), samples.dir.path()});
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.out.isEmpty()) << "nothing, and no port, on stdout: " << run.out.toStdString();
        // Exactly one newline means one complete line: no second message and no usage text after
        // it.
        EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("jabtrack-standin: ") + QString::fromStdString(path) +
                                       QStringLiteral(": ")))
            << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << run.err.toStdString();
    }
}

// The path lies inside a fresh temporary folder and is never created, so it is sure to be missing
// on any machine.
TEST(standin_samples, a_folder_that_cannot_be_read_gets_one_line_and_exit_1) {
    test_support::temp_dir scratch;
    const finished_run run =
        run_to_end({QStringLiteral("--samples"), QString::fromStdString(scratch.path("missing"))});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QString::fromStdString(scratch.path("missing")))) << run.err.toStdString();
}

// Both signal tests go through this list; the name is there for SCOPED_TRACE, since a bare number
// would say little in a failure message.
const std::vector<std::pair<const char*, int>> stop_signals{
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

TEST(standin_signals, each_ends_it_with_status_0_and_removes_its_certificate_folder) {
    for (const auto& [name, number] : stop_signals) {
        SCOPED_TRACE(name);
        standin_process standin({});
        const auto [port, ca] = standin.wait_for_port_and_ca();
        ASSERT_FALSE(ca.isEmpty());
        EXPECT_TRUE(ca.startsWith(standin.temp.dir.path())) << ca.toStdString();
        // The folder has to be seen before the signal, or finding nothing afterwards would prove
        // nothing.
        EXPECT_EQ(standin.left_in_temp().size(), 1) << standin.left_in_temp().join(u' ').toStdString();
        ::kill(pid_t(standin.process.processId()), number);
        const finished_run run = standin.finish();
        EXPECT_TRUE(run.finished);
        // QProcess reports a process that died from a signal as CrashExit, so NormalExit shows
        // that the signal was handled and the process exited by itself.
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

// The script writes its pid before it creates the key file, so once the key is seen the pid file
// is complete. Its final exec replaces the shell with sleep under the same pid, so that number
// still names the process to look for at the end.
TEST(standin_signals, each_while_the_key_is_being_made_leaves_no_folder_behind) {
    for (const auto& [name, number] : stop_signals) {
        SCOPED_TRACE(name);
        test_support::temp_dir bin;
        const std::string script = bin.write("openssl", slow_openssl);
        // The script must be executable to be found through PATH, and readable because the shell
        // opens it as a file.
        QFile::setPermissions(QString::fromStdString(script), QFile::ReadOwner | QFile::ExeOwner);
        standin_process standin({}, bin.dir.path());
        // Until the key is on disk.
        const auto key_written = [&] {
            // The name of the certificate folder isn't known beforehand, so each entry in the
            // temporary folder is tried.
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
        // Nothing on stdout confirms that the signal came before the port was announced, which is
        // the moment this test is about.
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_TRUE(standin.left_in_temp().isEmpty()) << standin.left_in_temp().join(u' ').toStdString();
        // The slow openssl must not outlive the test either.
        QFile pid_file(QString::fromStdString(bin.path("pid")));
        if (pid_file.open(QIODevice::ReadOnly)) {
            const pid_t openssl = pid_t(pid_file.readAll().trimmed().toLongLong());
            // Signal 0 delivers nothing and only asks whether the process exists. The check for a
            // positive number matters because unreadable text converts to 0, and kill with pid 0
            // addresses the caller's whole process group, here the test itself.
            if (openssl > 0 && ::kill(openssl, 0) == 0) {
                // The failure is recorded without leaving the test, so the kill below still runs
                // and the leftover process doesn't sleep out its minute.
                ADD_FAILURE() << "the stand-in left its openssl running";
                ::kill(openssl, SIGKILL);
            }
        }
    }
}

// Asks the running process over HTTPS and an in-process standin::services for the same thing, and
// expects equal bodies. That covers what lies between them: TLS, reading the path and decoding the
// query.
TEST(standin_serving, every_route_answers_over_https_as_the_services_do_in_process) {
    // curl honours NO_PROXY, so a proxy set in the developer's environment doesn't get the
    // loopback requests. It must be set before the first request, and it stays set for the rest of
    // this test program.
    qputenv("NO_PROXY", "127.0.0.1");
    standin_process standin({});
    const auto [port, ca] = standin.wait_for_port_and_ca();
    ASSERT_FALSE(ca.isEmpty());
    net::service_endpoint service;
    service.host = "127.0.0.1:" + port.toStdString();
    service.ca_bundle = ca.toStdString();
    // The path is relative, so the test has to run from a directory that contains standin/samples.
    // The bodies can agree only if the process serves the same samples.
    standin::services in_process(standin::load_samples("standin/samples"));
    struct route_case {
        std::string path;
        std::string query;  // as sent
        standin::query_values values;
        int status;
    };
    const std::string by_pin = search::sessions_path;
    // query is the raw text and values is what the server should make of it. In 56%30001 the %30
    // is an encoded 0, which gives 560001, and of two pincode parameters the first one counts.
    // Cases with status 400 are compared by body as well, so error answers must agree too.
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
    // Read before the first request and again after the last answer, so both logged times must
    // fall between the two.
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
    // The path is escaped so that its characters are matched literally. The anchors at both ends
    // allow nothing before the time or after the byte count, and the first group holds the time
    // alone.
    const QRegularExpression timed(QStringLiteral(R"(^(\d\d:\d\d:\d\d\.\d\d\d) jabtrack-standin: GET )") +
                                   QRegularExpression::escape(QLatin1String(standin::states_path)) +
                                   QStringLiteral(" -> 200, \\d+ bytes$"));
    std::vector<int> came;
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = timed.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        // Converts to the same unit as ist_milliseconds, so 00:00:01.250 becomes 1250.
        came.push_back(
            QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz")).msecsSinceStartOfDay());
    }
    // Past midnight the count starts again at 0, so the comparisons below would fail for a correct
    // log.
    if (ist_milliseconds(after) < ist_milliseconds(before)) GTEST_SKIP() << "IST midnight passed meanwhile";
    EXPECT_LE(ist_milliseconds(before), came[0]);
    EXPECT_GE(came[1] - came[0], 300);  // the second came 300 ms after the first's answer at least
    EXPECT_LE(came[1], ist_milliseconds(after));
}

}  // namespace

namespace {

using json = nlohmann::ordered_json;

// A file that can't be opened gives an empty vector, on which at(0) throws; a line that isn't
// complete JSON makes parse throw. Either way the calling test fails.
std::vector<json> log_lines(const std::string& path) {
    std::vector<json> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
    return lines;
}

// A benchmark times a watch of the country from its log: each request by the port it came to, and each
// step of the script with the moment it was served from, on the clock the script runs on.
TEST(standin_serving, a_country_logs_each_request_by_its_port_and_each_step_of_its_script) {
    qputenv("NO_PROXY", "127.0.0.1");
    test_support::temp_dir scratch;
    const std::string log = scratch.path("log.jsonl");
    standin_process standin({QStringLiteral("--country"), QStringLiteral("7"),
                             QStringLiteral("--country-period"), QStringLiteral("4"),
                             QStringLiteral("--ports"), QStringLiteral("2"), QStringLiteral("--log"),
                             QString::fromStdString(log)});
    // wait_for_port_and_ca keeps a single port, so this test reads the lines itself. The loop ends
    // once the ca line is in, so both port lines have to come before it or in the same batch.
    std::vector<int> ports;
    QString ca;
    while (ca.isEmpty() && (standin.process.canReadLine() || standin.process.waitForReadyRead(10'000)))
        while (standin.process.canReadLine()) {
            const QString line = QString::fromUtf8(standin.process.readLine()).trimmed();
            if (line.startsWith(QLatin1String("port "))) ports.push_back(line.mid(5).toInt());
            if (line.startsWith(QLatin1String("ca "))) ca = line.mid(3);
        }
    ASSERT_EQ(ports.size(), 2u);
    ASSERT_NE(ports[0], ports[1]);
    // The endpoint is built anew for each call because its host includes the port; both ports are
    // verified with the same CA file.
    const auto get = [&](int port, const std::string& target) {
        net::service_endpoint service;
        service.host = "127.0.0.1:" + std::to_string(port);
        service.ca_bundle = ca.toStdString();
        return net::https_get("https://" + service.host + target, {}, service);
    };
    // The first day is the stand-in's today; the log says which, and the requests ask for it.
    QTest::qWait(300);
    const json start = log_lines(log).at(0);
    ASSERT_EQ(start.at("event"), "start") << start.dump();
    EXPECT_EQ(start.at("ports"), json(ports));
    EXPECT_EQ(start.at("seed"), 7);
    // The option is given in seconds and the log in milliseconds: 4 becomes 4000, the unit the
    // country constructor below takes too.
    EXPECT_EQ(start.at("period_ms"), 4000);
    const std::string first_day = start.at("first_day");
    const QDate first = QDate::fromString(QString::fromStdString(first_day), QStringLiteral("dd-MM-yyyy"));
    ASSERT_TRUE(first.isValid()) << first_day;
    struct asked {
        int port;
        std::string path;
        int district;
        std::string body;
    };
    std::vector<asked> requests;
    for (int round = 0; round < 6; ++round) {
        for (const int port : ports) {
            // round * 2 plus 0 or 1 for the port counts the requests from 0 to 11, so each asks
            // for a different district: 1001, 1038, 1075 and so on up to 1408. A log line attached
            // to the wrong request would thus show.
            const int district = 1001 + (round * 2 + (port == ports[1])) * 37;
            // Rounds 2 and 5 ask for the sessions of a single day and the other four for the
            // calendar, so both shapes of answer are checked.
            const std::string path =
                round % 3 == 2 ? standin::district_sessions_path : standin::district_calendar_path;
            const net::http_response answer =
                get(port, path + "?district_id=" + std::to_string(district) + "&date=" + first_day);
            EXPECT_EQ(answer.status, 200) << answer.body;
            requests.push_back({port, path, district, answer.body});
        }
        // Spreads the requests over at least 2.4 seconds, so that the script moves on between them
        // and the log has steps to compare.
        QTest::qWait(400);
    }
    // The process has to end before the log is read again, so that the file is complete and no
    // longer growing.
    standin.process.terminate();
    EXPECT_EQ(standin.finish().exit_code, 0);

    const std::vector<json> lines = log_lines(log);
    // Seed, first day and period must equal those of the process: the script is worked out from
    // them, and any difference would give other sessions and steps.
    const standin::country script(7, first, 4000);
    std::vector<json> served, steps;
    for (const json& line : lines) {
        // The start line goes into neither list, as it was checked above; any other event counts
        // as a step of the script.
        if (line.at("event") == "request") served.push_back(line);
        if (line.at("event") != "request" && line.at("event") != "start") steps.push_back(line);
    }
    // Must hold before the loop, which uses the same index in both vectors.
    ASSERT_EQ(served.size(), requests.size());
    std::map<int, std::set<int>> connections_of_port;
    for (size_t i = 0; i < served.size(); ++i) {
        SCOPED_TRACE(served[i].dump());
        const json& line = served[i];
        EXPECT_EQ(line.at("port"), requests[i].port);
        EXPECT_GT(line.at("peer").get<int>(), 0);
        connections_of_port[requests[i].port].insert(line.at("connection").get<int>());
        EXPECT_EQ(line.at("path"), requests[i].path);
        EXPECT_EQ(line.at("district_id"), std::to_string(requests[i].district));
        EXPECT_EQ(line.at("date"), first_day);
        EXPECT_FALSE(line.contains("pincode"));
        EXPECT_EQ(line.at("status"), 200);
        EXPECT_EQ(line.at("bytes"), requests[i].body.size());
        const std::int64_t ms = line.at("ms");
        // ms counts from the start of the script and unix_ms is the wall clock, so their
        // difference must be the start line's unix_ms. With a start at 1000000, a request at ms
        // 1200 has to carry unix_ms 1001200.
        EXPECT_EQ(line.at("unix_ms").get<std::int64_t>() - ms, start.at("unix_ms").get<std::int64_t>());
        // The answer is the script's at the moment the request came, or just after it.
        json answer = json::parse(requests[i].body);
        std::vector<json> may_be;
        // A step of the script may fall between the logged moment and the making of the answer.
        // The script is therefore asked at that moment and at 50 and 500 ms after it, and the
        // answer has to fit one of the three.
        for (const std::int64_t at : {ms, ms + 50, ms + 500}) {
            json days = json::array();
            // One entry for each of the seven days from the first, each holding the script's
            // sessions for the district on that day.
            std::vector<json> week;
            for (int day = 0; day < 7; ++day)
                week.push_back(script.sessions(
                    requests[i].district,
                    first.addDays(day).toString(QStringLiteral("dd-MM-yyyy")).toStdString(), at));
            may_be.push_back(week);
        }
        std::vector<int> doses, expected_at_ms;
        // Only positive capacities are collected. Answer and script go through the same filter, so
        // a session without doses never decides the match.
        const auto all_doses = [](const json& sessions, std::vector<int>& into) {
            for (const json& s : sessions)
                if (s.at("available_capacity") > 0) into.push_back(s.at("available_capacity"));
        };
        // A calendar answer nests its sessions inside centres, while the answer for one day has a
        // flat list.
        if (answer.contains("centers")) {
            for (const json& centre : answer["centers"]) all_doses(centre.at("sessions"), doses);
        } else {
            all_doses(answer.at("sessions"), doses);
        }
        bool matched = false;
        for (const json& week : may_be) {
            std::vector<int> expected;
            // A calendar is compared with all seven days, a one-day answer with the first day
            // only, which is the date the requests ask for.
            for (size_t day = 0; day < (answer.contains("centers") ? 7u : 1u); ++day)
                all_doses(week[day], expected);
            // The answer lists doses centre by centre and the script day by day, so the same
            // numbers can come as 5, 3 and as 3, 5. Sorting both leaves only the values and how
            // often each occurs.
            std::sort(expected.begin(), expected.end());
            std::vector<int> sorted = doses;
            std::sort(sorted.begin(), sorted.end());
            matched = matched || sorted == expected;
        }
        EXPECT_TRUE(matched) << requests[i].body;
    }
    // This client opens a connection a request: each is numbered apart, whichever port it came to.
    std::set<int> connections;
    // If each port counted its connections separately, the same numbers would turn up under both
    // and the merged set would be smaller than the number of requests.
    for (const auto& [port, numbers] : connections_of_port)
        connections.insert(numbers.begin(), numbers.end());
    EXPECT_EQ(connections.size(), requests.size());
    // The steps logged are the script's, in order, each with its moment: none left out up to the last.
    ASSERT_FALSE(steps.empty());
    // The script is asked only as far as the log got, since the process was stopped at no fixed
    // moment. The + 1 below brings in the steps at that last millisecond.
    const std::int64_t last = steps.back().at("ms");
    const std::vector<standin::country_event> expected = script.events(0, last + 1);
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].dump());
        EXPECT_EQ(steps[i].at("event"), standin::event_name(expected[i].what));
        EXPECT_EQ(steps[i].at("ms"), expected[i].ms);
        EXPECT_EQ(steps[i].at("unix_ms").get<std::int64_t>() - expected[i].ms,
                  start.at("unix_ms").get<std::int64_t>());
        EXPECT_EQ(steps[i].at("district_id"), expected[i].district_id);
        EXPECT_EQ(steps[i].at("center_id"), expected[i].center_id);
        EXPECT_EQ(steps[i].at("session_id"), expected[i].session_id);
        EXPECT_EQ(steps[i].at("date"), expected[i].date);
        EXPECT_EQ(steps[i].at("capacity"), expected[i].capacity);
    }
    // The wait of 300 ms and the six of 400 ms add up to 2700 ms at least, so a last step at or
    // before 2000 would mean that the log had fallen behind.
    EXPECT_GT(last, 2000) << "the log kept up while the test asked";
}

TEST(standin_command_line, country_ports_and_log_values_out_of_range_get_usage_and_exit_2) {
    // Some entries are wrong by value and others by combination: --ports 2 and --port 8443 exclude
    // each other, and --country-period needs --country. The period 86401 is one second longer than
    // a day.
    const std::vector<QStringList> cases{
        {QStringLiteral("--ports"), QStringLiteral("0")},
        {QStringLiteral("--ports"), QStringLiteral("65")},
        {QStringLiteral("--ports"), QStringLiteral("x")},
        {QStringLiteral("--ports"), QStringLiteral("2"), QStringLiteral("--port"), QStringLiteral("8443")},
        {QStringLiteral("--country"), QStringLiteral("-1")},
        {QStringLiteral("--country"), QStringLiteral("seven")},
        {QStringLiteral("--country"), QStringLiteral("99999999999999999999")},
        {QStringLiteral("--country-period"), QStringLiteral("60")},
        {QStringLiteral("--country"), QStringLiteral("1"), QStringLiteral("--country-period"),
         QStringLiteral("1")},
        {QStringLiteral("--country"), QStringLiteral("1"), QStringLiteral("--country-period"),
         QStringLiteral("86401")},
        {QStringLiteral("--log")},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        const finished_run run = run_to_end(args);
        EXPECT_EQ(run.exit_code, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String("usage: jabtrack-standin"))) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
    // A log that can't be written is found before the port is printed.
    test_support::temp_dir scratch;
    // A directory at the log's path makes opening it for writing fail for any user, root included,
    // which taking away write permission would not do.
    QDir(scratch.dir.path()).mkdir(QStringLiteral("log.jsonl"));
    const finished_run run =
        run_to_end({QStringLiteral("--log"), QString::fromStdString(scratch.path("log.jsonl"))});
    // The status is 1 and not 2, because the command line itself is well formed and only the file
    // can't be used.
    EXPECT_EQ(run.exit_code, 1) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("can't write the log"))) << run.err.toStdString();
}

// A log that fills its disk costs the log, never an answer, and is said once.
TEST(standin_serving, a_log_that_cannot_be_written_any_more_is_said_once_and_requests_are_still_answered) {
    // On Linux /dev/full opens normally and fails each write with "no space left". The start-up
    // check of the log therefore passes, and the trouble comes only when lines are written.
    if (!QFile::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full here";
    qputenv("NO_PROXY", "127.0.0.1");
    standin_process standin({QStringLiteral("--country"), QStringLiteral("1"), QStringLiteral("--log"),
                             QStringLiteral("/dev/full")});
    const auto [port, ca] = standin.wait_for_port_and_ca();
    ASSERT_FALSE(ca.isEmpty());
    net::service_endpoint service;
    service.host = "127.0.0.1:" + port.toStdString();
    service.ca_bundle = ca.toStdString();
    // Several requests give the log more than one chance to fail, without which the single message
    // expected at the end would prove little.
    for (int i = 0; i < 3; ++i) {
        const net::http_response answer = net::https_get(
            "https://" + service.host + standin::district_calendar_path + "?district_id=1001&date=18-12-2026",
            {}, service);
        EXPECT_EQ(answer.status, 200);
        // Looks into the body as well as the status, so an empty or cut-off answer with status 200
        // would not pass.
        EXPECT_NE(answer.body.find("centers"), std::string::npos);
    }
    standin.process.terminate();
    const finished_run run = standin.finish();
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    // Counted after the end of the process, so messages from the script's steps, the requests and
    // the shutdown would all be included.
    EXPECT_EQ(run.err.count(QLatin1String("can't write the log /dev/full")), 1) << run.err.toStdString();
}

}  // namespace
