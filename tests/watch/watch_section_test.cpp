// The watch in the [watch] section of the settings file, under the command line.
#include "net/settings.hpp"
#include "search/sessions_request.hpp"
#include "tests/support/local_service.hpp"
#include "tests/watch/watcher_program.hpp"
#include "watch/watch_options.hpp"

#include <gtest/gtest.h>

#include <QProcess>

#include <functional>

namespace {

// Writes `ini` as jabtrack.ini in the caller's folder, reads its [watch] section back and hands it
// to parse_options under `args`. The caller keeps the folder because the tests build the expected
// messages from the same path. What the reading or the parsing throws passes through to the test.
watch::watch_options parsed(const test_support::temp_dir& folder, const std::string& ini,
                            const std::vector<std::string>& args) {
    const std::string path = folder.write("jabtrack.ini", ini);
    return watch::parse_options(args, net::read_settings_section("watch", path));
}

using strings = std::vector<std::string>;

// A raw string, so the backslashes and quotes of the exec line reach the file as they stand here.
// The first line sits above the section header and is no part of [watch].
const std::string whole_watch = R"(sessions_host=cdn-api.example.org
[watch]
pincodes=110001, 560001
districts=Delhi/New Delhi, Karnataka/Bangalore Urban
district_ids=0140
days=3
age=45
vaccines=COVISHIELD, COVAXIN
dose=1
min=2
fee=paid
every=120
exec=mail -s 'Jabtrack: a dose opened' me@example.org, "printf '%s\\n' \"a, b\"; echo c"
notify=false
quiet=true
)";

// A case holds a settings file, the arguments given over it and a check of the options that come
// out, so a check can look just at the keys its case is about.
TEST(watch_section, fills_what_the_command_line_leaves_and_each_option_given_replaces_its_key) {
    struct section_case {
        std::string name;
        std::string ini;
        strings args;
        std::function<void(const watch::watch_options&)> check;
    };
    const std::vector<section_case> cases{
        {"the file alone",
         whole_watch,
         {},
         [](const watch::watch_options& o) {
             EXPECT_EQ(o.pincodes, (strings{"110001", "560001"}));
             EXPECT_EQ(o.districts, (strings{"Delhi/New Delhi", "Karnataka/Bangalore Urban"}));
             // The file says 0140: an id is kept as its number, without the leading zero.
             EXPECT_EQ(o.district_ids, (strings{"140"}));
             EXPECT_EQ(o.days, 3);
             EXPECT_EQ(o.age, 45);
             EXPECT_EQ(o.vaccines, (strings{"COVISHIELD", "COVAXIN"}));
             EXPECT_EQ(o.dose, 1);
             EXPECT_EQ(o.min, 2);
             EXPECT_EQ(o.every_seconds, 120);
             // A comma parts two commands, except inside double quotes: the second item keeps its
             // "a, b". The file's escapes are undone on the way, so \\n becomes \n and \" becomes
             // a plain quote for the shell to read.
             EXPECT_EQ(o.commands, (strings{"mail -s 'Jabtrack: a dose opened' me@example.org",
                                            "printf '%s\\n' \"a, b\"; echo c"}));
             EXPECT_FALSE(o.notify);
             // Written as paid in the file, kept as Paid: the option holds one spelling whatever
             // the case it was given in.
             EXPECT_EQ(o.fee, "Paid");
             EXPECT_TRUE(o.quiet);
         }},
        {"places on the command line",
         whole_watch,
         {"400001"},
         [](const watch::watch_options& o) {
             // One pincode on the command line replaces the file's places of every kind, not its
             // pincodes alone. Otherwise the watch would go on asking for Delhi and Karnataka as
             // well. Keys that are not places, such as every, still come from the file.
             EXPECT_EQ(o.pincodes, (strings{"400001"}));
             EXPECT_TRUE(o.districts.empty());
             EXPECT_TRUE(o.district_ids.empty());
             EXPECT_EQ(o.every_seconds, 120);
         }},
        {"--here is a place",
         whole_watch,
         {"--here"},
         [](const watch::watch_options& o) {
             // --here names no pincode, yet it counts as a place given, so the file's pincodes go.
             EXPECT_TRUE(o.here);
             EXPECT_TRUE(o.pincodes.empty());
         }},
        {"options on the command line",
         whole_watch,
         {"--date", "19-12-2026", "--every=30", "--vaccine", "ZyCoV-D", "--exec", "true", "--age", "18"},
         [](const watch::watch_options& o) {
             EXPECT_EQ(o.dates, (strings{"19-12-2026"}));
             EXPECT_EQ(o.days, 1);  // --date replaces the file's days too
             EXPECT_EQ(o.every_seconds, 30);
             // A list given on the command line takes the place of the file's list and is not
             // added to it: COVISHIELD and COVAXIN are gone.
             EXPECT_EQ(o.vaccines, (strings{"ZyCoV-D"}));
             EXPECT_EQ(o.commands, (strings{"true"}));
             EXPECT_EQ(o.age, 18);
             EXPECT_EQ(o.dose, 1);
             // None of these arguments names a place, so the file's places still hold.
             EXPECT_EQ(o.pincodes, (strings{"110001", "560001"}));
         }},
        {"--fee over fee",
         whole_watch,
         {"--fee", "Free"},
         [](const watch::watch_options& o) {
             EXPECT_EQ(o.fee, "Free");
             EXPECT_TRUE(o.quiet);
         }},
        {"quiet=false and no fee",
         "[watch]\npincodes=110001\nquiet=FALSE\n",
         {},
         [](const watch::watch_options& o) {
             // The file writes FALSE: true and false are read without regard to case.
             EXPECT_FALSE(o.quiet);
             // A fee that neither the file nor the command line gives stays an empty string.
             EXPECT_EQ(o.fee, "");
         }},
        {"--quiet over quiet=false",
         "[watch]\npincodes=110001\nquiet=false\n",
         {"--quiet"},
         [](const watch::watch_options& o) { EXPECT_TRUE(o.quiet); }},
        {"--no-notify over notify=true",
         "[watch]\npincodes=110001\nnotify=true\n",
         {"--no-notify"},
         [](const watch::watch_options& o) { EXPECT_FALSE(o.notify); }},
        {"notify=true",
         "[watch]\npincodes=110001\nnotify=true\ndates=19-12-2026\n",
         {},
         [](const watch::watch_options& o) {
             EXPECT_TRUE(o.notify);
             EXPECT_EQ(o.dates, (strings{"19-12-2026"}));
         }},
        {"keys outside the section are not the watch's",
         "pincodes=110001\n[watch]\ndistricts=Delhi/New Delhi\n",
         {},
         [](const watch::watch_options& o) {
             // The pincodes line stands above the [watch] header and so belongs to no section. Had
             // it been read, this list would hold 110001.
             EXPECT_TRUE(o.pincodes.empty());
             EXPECT_EQ(o.districts, (strings{"Delhi/New Delhi"}));
         }},
        {"--list-districts needs no place",
         "[watch]\npincodes=bad\n",
         {"--list-districts", "Delhi"},
         [](const watch::watch_options& o) { EXPECT_EQ(o.list_state, "Delhi"); }},
    };
    for (const section_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for the case, so no settings file is left over from the one before.
        test_support::temp_dir folder;
        c.check(parsed(folder, c.ini, c.args));
    }
}

TEST(watch_section, an_unusable_value_is_refused_naming_the_file_the_section_and_the_key) {
    struct bad_case {
        std::string line;
        // The key as the message must name it. It can differ from what the line says: every\x is
        // named every/x, and e%2Ff is named e/f.
        std::string key;
    };
    const std::vector<bad_case> cases{
        {"days=8", "days"},
        {"dates=31-02-2026", "dates"},
        {"dates=18-12-2026\ndays=2", "days"},
        {"pincodes=110001, 11000", "pincodes"},
        {"districts=Delhi", "districts"},
        {"district_ids=forty", "district_ids"},
        {"age=old", "age"},
        {"vaccines=COVAXIN,", "vaccines"},
        {"dose=3", "dose"},
        {"min=-1", "min"},
        {"every=30, 60", "every"},
        {"every=", "every"},
        {"exec=true, \" \"", "exec"},
        {"notify=yes", "notify"},
        {"fee=gratis", "fee"},
        {"fee=free, paid", "fee"},
        {"quiet=1", "quiet"},
        {"pincode=110001", "pincode"},  // not a key
        // A key with a slash, however written: QSettings would take it as a key of a group of [watch].
        {"a/b=1", "a/b"},
        {"pincodes/x=560001", "pincodes/x"},
        {"every\\x=5", "every/x"},
        {"e%2Ff=5", "e/f"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.line);
        test_support::temp_dir folder;
        try {
            // The good pincode comes first so that a missing place can't be the reason for the
            // refusal; what is wrong must come from the case's own line.
            parsed(folder, "[watch]\npincodes=110001\n" + c.line + "\n", {});
            // Reached when nothing was thrown. An exception of another type is not caught here and
            // fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const watch::watch_setting_error& problem) {
            // rfind from position 0 finds the text at the very start or not at all, so 0 means the
            // message begins with the key, the section and the file. What follows, the reason, is
            // left open.
            EXPECT_EQ(
                std::string(problem.what())
                    .rfind(c.key + " in the [watch] section of " + folder.path("jabtrack.ini") + " ", 0),
                0u)
                << problem.what();
        }
    }
    // A section named [watch] but for its case is not read: it is named, with the file, whatever else holds.
    for (const std::string& ini : {std::string("[Watch]\npincodes=110001\n"),
                                   std::string("[watch]\npincodes=110001\n[WATCH]\nevery=5\n")}) {
        SCOPED_TRACE(ini);
        test_support::temp_dir folder;
        // The second file has a proper [watch] too; the header to be named is the one in the wrong
        // case.
        const std::string twin = ini.find("[WATCH]") != std::string::npos ? "[WATCH]" : "[Watch]";
        try {
            // The place on the command line would be enough to start a watch, so the refusal shows
            // that the section's name is checked even when the file's places are not needed.
            parsed(folder, ini, {"560001"});
            ADD_FAILURE() << "accepted";
        } catch (const watch::watch_setting_error& problem) {
            EXPECT_EQ(std::string(problem.what()),
                      twin + " in " + folder.path("jabtrack.ini") +
                          " is not read: the watch's section is [watch], in lower case");
        }
    }
    // Other sections are not the watch's business.
    test_support::temp_dir others;
    // [watch.home] begins like the watch's section but is another one: its 560001 must neither
    // join nor replace 110001.
    EXPECT_EQ(parsed(others, "[watch]\npincodes=110001\n[watch.home]\npincodes=560001\n[window]\nx=1\n", {})
                  .pincodes,
              (strings{"110001"}));

    // The same values on the command line are the command line's fault.
    test_support::temp_dir folder;
    // Both values are out of range, and the one on the command line has replaced the file's. The
    // inner catch turns a watch_setting_error into a failure before EXPECT_THROW sees it, so a
    // usage_error is the one way to pass.
    EXPECT_THROW(
        try {
            parsed(folder, "[watch]\ndays=8\n", {"--days", "9", "110001"});
        } catch (const watch::watch_setting_error&) { ADD_FAILURE() << "blamed the file"; },
        watch::usage_error);
}

using watch_program::finished;

// The real program, with a settings folder of the test's own.
finished run_in(const test_support::temp_dir& config, const QStringList& args,
                const test_support::local_service* service = nullptr) {
    // Without a service the run must find its host in the settings file, as the last run of the
    // test below does.
    QProcessEnvironment environment =
        service ? watch_program::pointed_at(*service) : watch_program::without_settings();
    // Set after the environment is made, so it replaces a folder the environment may already name;
    // the program then reads jabtrack/jabtrack.ini below it.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(config.path("")));
    return watch_program::run_watcher(args, environment, std::chrono::seconds(30));
}

TEST(watch_section, the_program_watches_the_files_places_unless_the_command_line_names_its_own) {
    test_support::local_service local;
    local.server.routes().Get(search::sessions_path,
                              [](const httplib::Request&, httplib::Response& response) {
                                  // A good answer with no sessions in it: a --once run then ends
                                  // with status 1, nothing matched, and not as a failure.
                                  response.set_content(R"({"sessions":[]})", "application/json");
                              });
    local.server.start();
    test_support::temp_dir config;
    QDir(QString::fromStdString(config.path(""))).mkpath(QStringLiteral("jabtrack"));
    // The path is kept because the later messages must name it; the writes below replace the
    // content of this same file.
    const std::string ini = config.write("jabtrack/jabtrack.ini", "[watch]\npincodes=110001\nnotify=false\n");

    const finished from_file = run_in(config, {QStringLiteral("--once")}, &local);
    EXPECT_EQ(from_file.status, 1) << from_file.err;  // nothing matches
    // notify=false: no word of a missing bus
    EXPECT_EQ(watch_program::without_plan_line(from_file.err), "");
    // The file still says 110001. If the command line's place were added to it, this run would
    // make two requests and the count below would be three.
    const finished from_line = run_in(config, {QStringLiteral("--once"), QStringLiteral("560001")}, &local);
    EXPECT_EQ(from_line.status, 1) << from_line.err;
    const auto requests = local.server.requests();
    // Stops the test before the list is indexed; one place in a run makes one request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].target.find("pincode=110001"), std::string::npos) << requests[0].target;
    EXPECT_NE(requests[1].target.find("pincode=560001"), std::string::npos) << requests[1].target;

    config.write("jabtrack/jabtrack.ini", "[watch]\nevery=often\npincodes=110001\n");
    const finished bad = run_in(config, {QStringLiteral("--once")}, &local);
    // Status 2 is a setting refused, apart from 1 for nothing matched.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "jabtrack-watch: every in the [watch] section of " + ini +
                           " takes a whole number from 1 to 86400, not \"often\"\n");

    config.write("jabtrack/jabtrack.ini", "[Watch]\npincodes=110001\n");
    const finished twin = run_in(config, {QStringLiteral("--once")}, &local);
    EXPECT_EQ(twin.status, 2);
    EXPECT_EQ(twin.err, "jabtrack-watch: [Watch] in " + ini +
                            " is not read: the watch's section is [watch], in lower case\n");

    // The host stands above the section, where the watch's own keys are not looked for. days=2 is
    // a good value, but no place is named in the file or among the arguments.
    config.write("jabtrack/jabtrack.ini", "sessions_host=127.0.0.1:1\n[watch]\ndays=2\n");
    const finished nowhere = run_in(config, {QStringLiteral("--once")});
    EXPECT_EQ(nowhere.status, 2);
    // One newline means the whole complaint is a single line.
    EXPECT_EQ(std::count(nowhere.err.begin(), nowhere.err.end(), '\n'), 1) << nowhere.err;
    // The message has to tell the user both places where a pincode could have been given.
    for (const std::string& named : {std::string("on the command line"), "[watch] section of " + ini})
        EXPECT_NE(nowhere.err.find(named), std::string::npos) << nowhere.err;
    // Still the two requests of the first two runs: the runs refused for every and for [Watch]
    // were pointed at this service and ended without asking it.
    EXPECT_EQ(local.server.requests().size(), 2u);
}

}  // namespace
