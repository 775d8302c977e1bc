// A watch of the stand-in's made-up country (750 districts whose sessions open and fill on a script) by 1, 2,
// 4 and 8 jabtrack-watch members, each a machine of its own: its own request ledger (XDG_RUNTIME_DIR), its
// own port of the stand-in (as its own address), one PostgreSQL server of the benchmark's own for their
// history, and a recording --exec. From the stand-in's log and each member's stdout it prints, as Markdown:
// the distinct places asked in 5 minutes beside the limit (members × budget), the time from each scripted
// opening to its first line, and the time the others take to ask again the places of a member killed with
// SIGKILL.
//
// group_bench WATCH STANDIN [--members 1,2,4,8] [--seconds 330] [--every 60] [--budget 100] [--districts 750]
//             [--seed 7] [--plain]
//
// The members join one group where WATCH has one (its --help names --group); without, each member watches
// every place alone, and sizes above 1 are measured only with --plain, as a check of the benchmark itself.
// Like the other benchmarks that start processes, it runs on Linux: the recording command is /bin/sh with GNU
// date, and a member is killed with SIGKILL.
#include "standin/country.hpp"
#include "standin/standin_routes.hpp"
#include "tests/support/pg_server.hpp"

#include <nlohmann/json.hpp>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// main keeps the values in range before a run: at least 10 seconds, 1 for every and budget, and 1
// to standin::country_districts districts. Sizes outside 1 to 64 are skipped there, not corrected.
struct bench_options {
    QString watch, standin;
    std::vector<int> sizes{1, 2, 4, 8};
    int seconds = 330;  // the last 300 of them measured, past the members' start
    int every = 60;
    int budget = 100;
    int districts = standin::country_districts;
    std::uint64_t seed = 7;
    bool plain = false;
};

std::int64_t unix_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Whether this jabtrack-watch has the group's options.
bool watch_has_group(const QString& watch) {
    // A program that doesn't start, or prints nothing within 10 s, counts as one without a group,
    // so the run goes on with plain watches.
    QProcess help;
    help.start(watch, {QStringLiteral("--help")});
    help.waitForFinished(10'000);
    return help.readAllStandardOutput().contains("--group");
}

// What makes a member one of the group: the [watch] keys all members share, and its own options. Empty for a
// plain watch, so that one switch turns the group on.
struct group_flags {
    std::vector<std::string> settings_lines;
    QStringList arguments;
};
// run_size calls this in two ways: once with member 0 for the lines of the shared settings file,
// and once per member for the arguments. Members count from 0 here and from 1 in names, so member
// 0 becomes `member-1`.
group_flags group_flags_of(bool group, int member, int budget) {
    if (!group) return {};
    return {{"group=bench", "budget=" + std::to_string(budget)},
            {QStringLiteral("--member"), QStringLiteral("member-%1").arg(member + 1)}};
}

// A line of a member's stdout, timed as it came; a command a member started, timed by the command.
struct told {
    // Counted from 0, like member_process::number.
    int member;
    std::int64_t at;
    std::string change, session_id;
};

// The process and the signal handler set up in run_size both rely on this object staying at one
// address, so it is held by unique_ptr and never moved itself. `lines` is borrowed from run_size
// and shared by the members.
struct member_process {
    int number;
    QProcess process;
    // The bytes after the last newline, kept until the rest of their line arrives.
    QByteArray partial;
    std::vector<told>* lines;

    // Takes one time for the whole chunk before any parsing, so lines that arrive together share a
    // time. Output that isn't a JSON object with a session_id is dropped; parsing is told not to
    // throw, so stray text can't end the benchmark.
    void read() {
        const std::int64_t now = unix_ms();
        partial += process.readAllStandardOutput();
        for (qsizetype end; (end = partial.indexOf('\n')) >= 0;) {
            const QByteArray line = partial.left(end);
            partial.remove(0, end + 1);
            const json parsed = json::parse(line.toStdString(), nullptr, false);
            if (parsed.is_object() && parsed.contains("session_id"))
                lines->push_back({number, now, parsed.value("change", ""), parsed.value("session_id", "")});
        }
    }
};

// Waits in an event loop instead of sleeping, since the members' output is read from signals.
// During a plain sleep the lines would pile up in the pipes and all get the time of the wake-up.
void wait_ms(std::int64_t ms) {
    if (ms <= 0) return;
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(ms), &loop, &QEventLoop::quit);
    loop.exec();
}

std::vector<json> read_log(const QString& path) {
    std::vector<json> lines;
    std::ifstream file(path.toStdString());
    for (std::string line; std::getline(file, line);) {
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object()) lines.push_back(std::move(parsed));
    }
    return lines;
}

// Whether a log line is a district's sessions asked for and answered with 200. Refused requests
// don't count, so a place whose request got a 403 isn't taken as asked.
bool is_sessions_request(const json& line) {
    if (line.value("event", "") != "request" || line.value("status", 0) != 200) return false;
    const std::string path = line.value("path", "");
    return path == standin::district_calendar_path || path == standin::district_sessions_path;
}

// The value at the nearest rank, without averaging: of 4 values the median is the third smallest
// (0.5 × 3 + 0.5 = 2), and of 11 the 0.9 fraction is the tenth (0.9 × 10 + 0.5 = 9.5, cut to 9).
// Works on a copy, so the caller's order stays; no values give 0.
double median(std::vector<double> values, double fraction = 0.5) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(fraction * double(values.size() - 1) + 0.5)];
}

// What one size yields. When `failure` is set, print shows it in place of the row's figures.
struct size_figures {
    int members = 0;
    bool group = false;
    std::string failure;
    int window_seconds = 0;
    // `refused` counts the 403 answers of the whole log, while `places_asked` covers the last
    // window_seconds of the measure and `most_of_one_member` any 300 s within it.
    size_t places_asked = 0, limit = 0, most_of_one_member = 0, refused = 0;
    size_t openings = 0, told_openings = 0, told_twice = 0, commanded = 0, commanded_twice = 0;
    // Mind the units: the first is in seconds, the second in milliseconds. The second can hold
    // fewer values, as an opening adds to it only when a request is found between the opening and
    // its line.
    std::vector<double> opening_to_line_s, answer_to_line_ms;
    // The killed member's places, and the seconds until each was asked by another.
    size_t killed_places = 0, taken_over = 0;
    std::vector<double> take_over_s;
    std::vector<std::string> plans, history_trouble;
};

size_figures run_size(const bench_options& o, int members, bool group, test_support::pg_server& server,
                      const QString& root) {
    size_figures f;
    f.members = members;
    f.group = group;
    const QString dir = root + QStringLiteral("/members-%1").arg(members);
    QDir().mkpath(dir);
    const QString log_path = dir + QStringLiteral("/standin.jsonl");

    QProcess standin;
    QProcessEnvironment standin_env = QProcessEnvironment::systemEnvironment();
    standin_env.insert(QStringLiteral("TMPDIR"), dir);
    standin.setProcessEnvironment(standin_env);
    standin.setStandardErrorFile(QProcess::nullDevice());
    standin.start(o.standin, {QStringLiteral("--country"), QString::number(o.seed), QStringLiteral("--ports"),
                              QString::number(members), QStringLiteral("--log"), log_path});
    std::vector<int> ports;
    QString ca;
    while (ca.isEmpty() && (standin.canReadLine() || standin.waitForReadyRead(30'000)))
        while (standin.canReadLine()) {
            const QString line = QString::fromUtf8(standin.readLine()).trimmed();
            if (line.startsWith(QLatin1String("port "))) ports.push_back(line.mid(5).toInt());
            if (line.startsWith(QLatin1String("ca "))) ca = line.mid(3);
        }
    // The port count must match exactly: member k takes ports[k], and the log is later told apart
    // by port.
    if (ca.isEmpty() || int(ports.size()) != members) {
        f.failure = "the stand-in did not start";
        return f;
    }

    // One settings file for every member, as a group shares one.
    const QString config = dir + QStringLiteral("/config");
    QDir().mkpath(config + QStringLiteral("/jabtrack"));
    {
        // The stream lives in a block of its own, so the file is flushed and closed before a
        // member starts and reads it.
        std::ofstream settings((config + QStringLiteral("/jabtrack/jabtrack.ini")).toStdString());
        settings << "[watch]\ndistrict_ids=";
        for (int d = 0; d < o.districts; ++d)
            settings << (d ? ", " : "") << standin::country_first_district + d;
        // The database is asked for once per size and its URI written once, so the members of a
        // size share one history and don't get the one written for another size.
        settings << "\ndays=7\nevery=" << o.every << "\nhistory=\""
                 << server.socket_uri(server.fresh_database()) << "\"\nnotify=false\nquiet=true\n";
        // These lines belong to [watch], the one section of the file, so they must follow its
        // header.
        for (const std::string& line : group_flags_of(group, 0, o.budget).settings_lines)
            settings << line << '\n';
    }

    // Declared before `running`, and so destroyed after it: the member processes hold pointers to
    // this vector.
    std::vector<told> lines;
    std::vector<std::unique_ptr<member_process>> running;
    for (int k = 0; k < members; ++k) {
        auto m = std::make_unique<member_process>();
        m->number = k;
        m->lines = &lines;
        const QString own = dir + QStringLiteral("/member-%1").arg(k + 1);
        // Runtime, cache, state and home folders are separate, so that members on one machine
        // share no local files, as if each had its own. The configuration folder is the one they
        // have in common.
        for (const char* sub : {"/run", "/cache", "/state", "/home"}) QDir().mkpath(own + QLatin1String(sub));
        // The XDG rules want a runtime folder that its owner alone can access.
        QFile::setPermissions(own + QStringLiteral("/run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Clears JABTRACK_ variables inherited from the caller's shell, which could change what is
        // measured. This has to come before the member's own are set below. keys() returns a list
        // of its own, so removing while looping is fine.
        for (const QString& name : env.keys())
            if (name.startsWith(QLatin1String("JABTRACK_"))) env.remove(name);
        env.insert(QStringLiteral("HOME"), own + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), own + QStringLiteral("/run"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), own + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), own + QStringLiteral("/state"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        // A port of its own for each member is what lets the log show which member sent a request.
        const QString host = QStringLiteral("127.0.0.1:%1").arg(ports[size_t(k)]);
        env.insert(QStringLiteral("JABTRACK_SESSIONS_HOST"), host);
        env.insert(QStringLiteral("JABTRACK_LOCATION_HOST"), host);
        env.insert(QStringLiteral("JABTRACK_CA_BUNDLE"), ca);
        env.insert(QStringLiteral("NO_PROXY"), QStringLiteral("127.0.0.1"));
        env.insert(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1"));
        m->process.setProcessEnvironment(env);
        // Kept in a file and read after the members have stopped, for their plans and any trouble
        // with the history.
        m->process.setStandardErrorFile(own + QStringLiteral("/stderr"));
        // The command times itself as it starts, before it reads its line.
        const QString record =
            QStringLiteral(
                "t=$(date +%s%3N); cat >/dev/null; "
                "printf '%s %s %s\\n' \"$t\" \"$JABTRACK_CHANGE\" \"$JABTRACK_SESSION_ID\" >> '%1'")
                .arg(own + QStringLiteral("/commands"));
        // arg() fills in the lowest-numbered marker, %1, and so leaves the `%3N` of the date
        // format alone. Each command appends one line of time, change and session id, such as
        // `1700000000123 new abc`, to the member's own file.
        QStringList args{QStringLiteral("--json"), QStringLiteral("--exec"), record};
        args << group_flags_of(group, k, o.budget).arguments;
        // Moving the unique_ptr into `running` doesn't move the object, so the handler's pointer
        // stays good. The handler is connected before the start, so that the first output is timed
        // as it comes.
        member_process* raw = m.get();
        QObject::connect(&m->process, &QProcess::readyReadStandardOutput, [raw] { raw->read(); });
        m->process.start(o.watch, args);
        running.push_back(std::move(m));
    }
    // Taken once the last member has been launched; openings before this moment aren't counted.
    const std::int64_t started = unix_ms();
    wait_ms(std::int64_t(o.seconds) * 1000);
    const std::int64_t measured = unix_ms();
    // A member that has ended spoils the size: the failure skips the kill below, but the shutdown
    // and the reading of the files still run.
    for (const auto& m : running)
        if (m->process.state() != QProcess::Running)
            f.failure = "a member ended early; see its stderr in " + dir.toStdString();

    // A member killed: the places it asked in its last --every, until the others have asked each again.
    std::map<int, std::int64_t> killed_places;  // district, asked again at (0 for not yet)
    if (members > 1 && f.failure.empty()) {
        // SIGKILL gives the member no chance to tell the others that it is leaving, so they have
        // to notice by themselves.
        running[0]->process.kill();
        const std::int64_t killed = unix_ms();
        const std::string killed_port = std::to_string(ports[0]);
        for (const json& line : read_log(log_path))
            if (is_sessions_request(line) && line.value("port", 0) == ports[0] &&
                line.value("unix_ms", std::int64_t(0)) >= killed - std::int64_t(o.every) * 1000)
                killed_places[std::stoi(line.value("district_id", "0"))] = 0;
        // Four rounds, in milliseconds: with --every 60 that is 240 s. print names the same span
        // when nothing was taken over.
        const std::int64_t give_up = killed + std::int64_t(o.every) * 4000;
        size_t left = killed_places.size();
        while (left > 0 && unix_ms() < give_up) {
            // Goes through the event loop, so the remaining members' output is still read while
            // the log is polled.
            wait_ms(1000);
            for (const json& line : read_log(log_path)) {
                const std::int64_t at = line.value("unix_ms", std::int64_t(0));
                if (!is_sessions_request(line) || at <= killed || line.value("port", 0) == ports[0]) continue;
                const auto found = killed_places.find(std::stoi(line.value("district_id", "0")));
                // The check for 0 keeps the first time a place was asked again, and lowers `left`
                // once per place however often the log is reread.
                if (found != killed_places.end() && found->second == 0) found->second = at, --left;
            }
        }
        f.killed_places = killed_places.size();
        // Places nobody asked again add no time, so the median and the maximum describe the places
        // taken over, with the count printed beside them.
        for (const auto& [district, at] : killed_places)
            if (at > 0) f.take_over_s.push_back(double(at - killed) / 1000), ++f.taken_over;
    }

    // Asks all of them to stop before waiting for any, so they shut down side by side. One that
    // takes more than 5 s is killed.
    for (const auto& m : running) m->process.terminate();
    for (const auto& m : running)
        if (!m->process.waitForFinished(5'000)) m->process.kill(), m->process.waitForFinished();
    // Collects what was still in the pipes. These lines get a time after `measured`, so they can't
    // make an opening count as told.
    for (const auto& m : running) m->read();
    // Stopped after the members, so that none of them meets a server that has gone away.
    standin.terminate();
    if (!standin.waitForFinished(5'000)) standin.kill(), standin.waitForFinished();

    // Each member's plan, said once at start.
    for (int k = 0; k < members; ++k) {
        std::ifstream err((dir + QStringLiteral("/member-%1/stderr").arg(k + 1)).toStdString());
        for (std::string line; std::getline(err, line);)
            if (line.find(" a round") != std::string::npos && f.plans.size() <= size_t(k)) {
                // Drops the line's first word and keeps the rest. The size check lets member k add
                // a plan only while the list holds no more than k, so a later line of the same
                // kind isn't taken as a second plan.
                f.plans.push_back(line.substr(line.find(' ') + 1));
            } else if (line.find("history") != std::string::npos && f.history_trouble.size() < 3) {
                f.history_trouble.push_back("member " + std::to_string(k + 1) + ": " + line);
            }
    }

    // The places asked in the last 5 minutes of the measure (or all of it, when shorter).
    const std::vector<json> log = read_log(log_path);
    // With the default 330 s this is the stretch from 30 s to 330 s, past the start; a run of 120
    // s is counted whole.
    f.window_seconds = std::min(o.seconds, 300);
    const std::int64_t from = measured - std::int64_t(f.window_seconds) * 1000;
    std::set<std::string> places;
    std::map<int, std::vector<std::int64_t>> asked_by_port;
    std::map<std::string, std::vector<std::int64_t>> asked_of_place;
    for (const json& line : log) {
        if (line.value("event", "") == "request" && line.value("status", 0) == 403) ++f.refused;
        if (!is_sessions_request(line)) continue;
        const std::int64_t at = line.value("unix_ms", std::int64_t(0));
        // Stored before the time filter, for the search of the answer behind a line. Requests
        // carry district_id as text and openings as a number, so that search turns the number into
        // text first.
        asked_of_place[line.value("district_id", "")].push_back(at);
        if (at < started || at >= measured) continue;
        asked_by_port[line.value("port", 0)].push_back(at);
        if (at >= from) places.insert(line.value("district_id", ""));
    }
    f.places_asked = places.size();
    // Multiplied before it is divided, so short windows keep their share: 4 members with a budget
    // of 100 give 400 in 300 s and 160 in 120 s. It can't exceed the number of places: 8 members
    // would give 800, cut to 750.
    f.limit = std::min<size_t>(size_t(o.districts),
                               size_t(members) * size_t(o.budget) * size_t(f.window_seconds) / 300);
    for (const auto& [port, times] : asked_by_port)
        for (size_t i = 0, j = 0; j < times.size(); ++j) {
            while (times[j] - times[i] >= 300'000) ++i;
            // A sliding window over one port's times, which must be in ascending order: i moves up
            // until times[i] is less than 300 s before times[j], and the requests from i to j are
            // counted. For requests at 0, 100 and 300 s the most is 2, since the first has left
            // the window when the third comes.
            f.most_of_one_member = std::max(f.most_of_one_member, j - i + 1);
        }

    // Each opening of the measure, and the lines and commands that told it within its period.
    std::int64_t period_ms = standin::country::default_period_ms;
    // The script's period as the log's first line gives it, or the country's default when that
    // line has none or the log is empty.
    if (!log.empty()) period_ms = log.front().value("period_ms", period_ms);
    std::vector<told> commands;
    for (int k = 0; k < members; ++k) {
        std::ifstream file((dir + QStringLiteral("/member-%1/commands").arg(k + 1)).toStdString());
        // The member is set once and the reads fill in the other fields. A member that ran no
        // command has no file, and adds nothing.
        told c{k, 0, {}, {}};
        while (file >> c.at >> c.change >> c.session_id) commands.push_back(c);
    }
    // The lines or commands that announce a session, earliest first. The end of the span is left
    // out, so what is told at the start of the next period doesn't count for this one. The result
    // points into `all`, which must not change while it is in use.
    const auto telling = [](const std::vector<told>& all, const std::string& id, std::int64_t from_ms,
                            std::int64_t to_ms) {
        std::vector<const told*> found;
        for (const told& t : all)
            if (t.session_id == id && t.at >= from_ms && t.at < to_ms &&
                (t.change == "new" || t.change == "listed"))
                found.push_back(&t);
        std::sort(found.begin(), found.end(), [](const told* a, const told* b) { return a->at < b->at; });
        return found;
    };
    for (const json& line : log) {
        if (line.value("event", "") != "opens") continue;
        const std::int64_t opened = line.value("unix_ms", std::int64_t(0));
        // Leaves out openings outside the measure and those in districts past the ones the members
        // were given.
        if (opened < started || opened >= measured ||
            line.value("district_id", 0) >= standin::country_first_district + o.districts)
            continue;
        ++f.openings;
        const std::string id = line.value("session_id", "");
        const auto lines_of = telling(lines, id, opened, opened + period_ms);
        const auto commands_of = telling(commands, id, opened, opened + period_ms);
        // The comparisons add 1 or 0. Commands are counted before the check below, so an opening
        // can count as commanded without counting as told.
        f.commanded += !commands_of.empty();
        f.commanded_twice += commands_of.size() > 1;
        // A first line after the measure's end doesn't count, because by then a member may have
        // been killed. The opening still stays in `openings`, so one just before the end can lower
        // the share told.
        if (lines_of.empty() || lines_of.front()->at >= measured) continue;
        ++f.told_openings;
        // Two lines count as twice whether they come from one member or from two, so plain members
        // that watch the same places raise this figure.
        f.told_twice += lines_of.size() > 1;
        f.opening_to_line_s.push_back(double(lines_of.front()->at - opened) / 1000);
        // The answer that carried it: the first request of its place after it opened.
        for (const std::int64_t asked : asked_of_place[std::to_string(line.value("district_id", 0))])
            if (asked >= opened && asked <= lines_of.front()->at) {
                // The first request of the place at or after the opening, from whichever member;
                // later ones are passed over by the break.
                f.answer_to_line_ms.push_back(double(lines_of.front()->at - asked));
                break;
            }
    }
    return f;
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Writes the table with one row per size, then the plans, the history lines and the refusals as a
// list below it.
void print(const bench_options& o, const std::vector<size_figures>& sizes) {
    if (sizes.empty()) return;
    std::cout
        << "| members | places asked in " << (sizes.empty() ? 300 : sizes.front().window_seconds)
        << " s | limit | share | most requests of one member in 5 min | openings told | opening to its line, "
           "median (90 %) | answer to line, median (max) | told twice (lines, commands) | "
           "take-over of a killed member's places |\n|---|---|---|---|---|---|---|---|---|---|\n";
    for (const size_figures& f : sizes) {
        std::cout << "| " << f.members << (f.group ? "" : " (plain)") << " | ";
        if (!f.failure.empty()) {
            // The first bar closes the message's cell and the other eight make empty ones, which
            // fills the row's ten columns.
            std::cout << f.failure << " |||||||||\n";
            continue;
        }
        // A short window with a small budget can bring the limit to 0 (1 × 1 × 10 / 300, cut to a
        // whole number); the share is then a dash instead of a division by zero.
        std::cout << f.places_asked << " | " << f.limit << " | "
                  << (f.limit ? fixed(100.0 * double(f.places_asked) / double(f.limit), 0) + " %" : "-")
                  << " | " << f.most_of_one_member << " | " << f.told_openings << " of " << f.openings
                  << " | ";
        if (f.opening_to_line_s.empty())
            std::cout << "- | - | ";
        else
            std::cout << fixed(median(f.opening_to_line_s), 0) << " s ("
                      << fixed(median(f.opening_to_line_s, 0.9), 0) << " s) | "
                      << (f.answer_to_line_ms.empty()
                              ? std::string("-")
                              : fixed(median(f.answer_to_line_ms), 0) + " ms (" +
                                    fixed(*std::max_element(f.answer_to_line_ms.begin(),
                                                            f.answer_to_line_ms.end()),
                                          0) +
                                    " ms)")
                      << " | ";
        std::cout << f.told_twice << ", " << f.commanded_twice << " | ";
        // One member has nobody to take over from it, so nothing was killed. The next branch also
        // keeps max_element away from an empty list.
        if (f.members < 2)
            std::cout << "- |\n";
        else if (f.taken_over == 0)
            std::cout << "none of " << f.killed_places << " within " << 4 * o.every << " s |\n";
        else
            std::cout << f.taken_over << " of " << f.killed_places << ", the last after "
                      << fixed(*std::max_element(f.take_over_s.begin(), f.take_over_s.end()), 0)
                      << " s (median " << fixed(median(f.take_over_s), 0) << " s) |\n";
    }
    std::cout << '\n';
    for (const size_figures& f : sizes)
        for (size_t k = 0; k < f.plans.size(); ++k)
            std::cout << "- " << f.members << (f.members == 1 ? " member" : " members") << ", member "
                      << k + 1 << "'s plan: `" << f.plans[k] << "`\n";
    for (const size_figures& f : sizes)
        for (const std::string& line : f.history_trouble) std::cout << "- " << line << '\n';
    for (const size_figures& f : sizes)
        if (f.refused)
            std::cout << "- " << f.members << " members: " << f.refused << " requests refused (403)\n";
}

}  // namespace

// Returns 2 for wrong arguments and 1 when the PostgreSQL server isn't available. A size that
// fails is reported in its row and the exit status stays 0.
int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption members_option(QStringLiteral("members"), QString(), QStringLiteral("LIST"));
    const QCommandLineOption seconds_option(QStringLiteral("seconds"), QString(), QStringLiteral("S"));
    const QCommandLineOption every_option(QStringLiteral("every"), QString(), QStringLiteral("S"));
    const QCommandLineOption budget_option(QStringLiteral("budget"), QString(), QStringLiteral("N"));
    const QCommandLineOption districts_option(QStringLiteral("districts"), QString(), QStringLiteral("N"));
    const QCommandLineOption seed_option(QStringLiteral("seed"), QString(), QStringLiteral("N"));
    const QCommandLineOption plain_option(QStringLiteral("plain"));
    parser.addOptions({members_option, seconds_option, every_option, budget_option, districts_option,
                       seed_option, plain_option});
    parser.process(application);
    if (parser.positionalArguments().size() != 2) {
        std::cerr
            << "usage: group_bench WATCH STANDIN [--members 1,2,4,8] [--seconds S] [--every S] [--budget N]"
               " [--districts N] [--seed N] [--plain]\n";
        return 2;
    }
    bench_options o;
    o.watch = parser.positionalArguments()[0];
    o.standin = parser.positionalArguments()[1];
    if (parser.isSet(members_option)) {
        o.sizes.clear();
        // Replaces the default list. Text that isn't a number becomes 0, which the loop over the
        // sizes skips.
        for (const QString& n : parser.value(members_option).split(u',')) o.sizes.push_back(n.toInt());
    }
    if (parser.isSet(seconds_option)) o.seconds = std::max(10, parser.value(seconds_option).toInt());
    if (parser.isSet(every_option)) o.every = std::max(1, parser.value(every_option).toInt());
    if (parser.isSet(budget_option)) o.budget = std::max(1, parser.value(budget_option).toInt());
    if (parser.isSet(districts_option))
        o.districts = std::clamp(parser.value(districts_option).toInt(), 1, standin::country_districts);
    if (parser.isSet(seed_option)) o.seed = parser.value(seed_option).toULongLong();
    o.plain = parser.isSet(plain_option);

    // With --plain the program isn't even asked for its help, and the group stays off whatever it
    // supports.
    const bool group = !o.plain && watch_has_group(o.watch);
    test_support::pg_server server;
    if (!server.ok()) {
        std::cerr << "group_bench: " << server.failure() << '\n';
        return 1;
    }
    QTemporaryDir scratch;
    // JABTRACK_BENCH_KEEP=1 keeps the members' stderr, commands and the stand-in's log for a look afterwards.
    if (qEnvironmentVariableIntValue("JABTRACK_BENCH_KEEP")) {
        scratch.setAutoRemove(false);
        std::cerr << "group_bench: keeping " << scratch.path().toStdString() << '\n';
    }
    std::vector<size_figures> figures;
    std::vector<int> left_out;
    for (const int members : o.sizes) {
        if (members < 1 || members > 64) continue;
        if (members > 1 && !group && !o.plain) {
            left_out.push_back(members);
            continue;
        }
        // Progress goes to stderr, so that stdout holds nothing but the Markdown.
        std::cerr << "group_bench: " << members << (members == 1 ? " member" : " members") << ", "
                  << o.seconds << " s\n";
        // Sizes run one after another, so they don't compete for the machine. All use the one
        // database server.
        figures.push_back(run_size(o, members, group, server, scratch.path()));
    }
    std::cout << (group ? "A group" : "Plain watches (no group)") << " of the stand-in's country (seed "
              << o.seed << "), " << o.districts << " districts of 7 days, every " << o.every
              << " s, a budget of " << o.budget << " requests in 5 minutes per member, " << o.seconds
              << " s a size.\n\n";
    print(o, figures);
    // Joins the sizes into one sentence: 2, 4 and 8 give `- 2, 4 and 8 members: left out`, and a
    // single size gets neither comma nor `and`.
    for (size_t i = 0; i < left_out.size(); ++i)
        std::cout << (i == 0                     ? "- "
                      : i + 1 == left_out.size() ? " and "
                                                 : ", ")
                  << left_out[i]
                  << (i + 1 == left_out.size()
                          ? " members: left out, since this jabtrack-watch has no --group\n"
                          : "");
    return 0;
}
