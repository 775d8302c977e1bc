#include "watch/watch_options.hpp"

#include <QCommandLineParser>
#include <QDate>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <charconv>

namespace watch {
namespace {

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int whole_number(const std::string& option, const std::string& value, int lowest, int highest) {
    int number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < lowest || number > highest)
        throw usage_error(option + " takes a whole number from " + std::to_string(lowest) + " to " +
                          std::to_string(highest) + ", not \"" + value + "\"");
    return number;
}

std::string checked_date(const std::string& value) {
    const QDate date = QDate::fromString(QString::fromStdString(value), QStringLiteral("dd-MM-yyyy"));
    if (value.size() != 10 || !date.isValid())
        throw usage_error("--date takes a date as DD-MM-YYYY, not \"" + value + "\"");
    return value;
}

void add_once(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::vector<std::string> values(const QCommandLineParser& parser, const QString& name) {
    std::vector<std::string> found;
    for (const QString& value : parser.values(name)) found.push_back(value.toStdString());
    return found;
}

// The last value given, as the last of a repeated option wins.
std::optional<std::string> last_value(const QCommandLineParser& parser, const QString& name) {
    if (!parser.isSet(name)) return std::nullopt;
    return parser.value(name).toStdString();
}

}  // namespace

watch_options parse_options(const std::vector<std::string>& args) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const auto with_value = [&](const char* name, const char* value_name) {
        parser.addOption(
            QCommandLineOption(QString::fromLatin1(name), QString(), QString::fromLatin1(value_name)));
    };
    const auto flag = [&](QStringList names) { parser.addOption(QCommandLineOption(names)); };
    with_value("district", "STATE/DISTRICT");
    with_value("district-id", "N");
    with_value("date", "DD-MM-YYYY");
    with_value("days", "N");
    with_value("age", "YEARS");
    with_value("vaccine", "NAME");
    with_value("dose", "1|2");
    with_value("min", "N");
    with_value("every", "SECONDS");
    with_value("exec", "COMMAND");
    for (const char* name : {"here", "list-districts", "json", "once", "no-notify", "version"})
        flag({QString::fromLatin1(name)});
    flag({QStringLiteral("h"), QStringLiteral("help")});

    QStringList arguments{QStringLiteral("jabtrack-watch")};
    for (const std::string& arg : args) arguments << QString::fromStdString(arg);
    if (!parser.parse(arguments)) throw usage_error(parser.errorText().toStdString());

    watch_options options;
    options.help = parser.isSet(QStringLiteral("help"));
    options.version = parser.isSet(QStringLiteral("version"));
    if (options.help || options.version) return options;

    for (const std::string& value : values(parser, QStringLiteral("date")))
        add_once(options.dates, checked_date(value));
    if (const auto days = last_value(parser, QStringLiteral("days"))) {
        if (!options.dates.empty()) throw usage_error("--date and --days can't be used together");
        options.days = whole_number("--days", *days, 1, 7);
    }
    if (const auto age = last_value(parser, QStringLiteral("age")))
        options.age = whole_number("--age", *age, 0, 200);
    for (const std::string& vaccine : values(parser, QStringLiteral("vaccine"))) {
        if (vaccine.empty()) throw usage_error("--vaccine takes a vaccine's name");
        add_once(options.vaccines, vaccine);
    }
    if (const auto dose = last_value(parser, QStringLiteral("dose")))
        options.dose = whole_number("--dose", *dose, 1, 2);
    if (const auto min = last_value(parser, QStringLiteral("min")))
        options.min = whole_number("--min", *min, 0, 1'000'000);
    if (const auto every = last_value(parser, QStringLiteral("every")))
        options.every_seconds = whole_number("--every", *every, 1, 86'400);
    for (const std::string& command : values(parser, QStringLiteral("exec"))) {
        if (QString::fromStdString(command).trimmed().isEmpty()) throw usage_error("--exec takes a command");
        options.commands.push_back(command);
    }
    options.json = parser.isSet(QStringLiteral("json"));
    options.once = parser.isSet(QStringLiteral("once"));
    options.notify = !parser.isSet(QStringLiteral("no-notify"));
    options.here = parser.isSet(QStringLiteral("here"));

    for (const std::string& district : values(parser, QStringLiteral("district"))) {
        const size_t slash = district.find('/');
        if (slash == std::string::npos ||
            QString::fromStdString(district.substr(0, slash)).trimmed().isEmpty() ||
            QString::fromStdString(district.substr(slash + 1)).trimmed().isEmpty())
            throw usage_error("--district takes STATE/DISTRICT, not \"" + district + "\"");
        add_once(options.districts, district);
    }
    for (const std::string& id : values(parser, QStringLiteral("district-id"))) {
        if (!all_digits(id) || id.size() > 9)
            throw usage_error("--district-id takes a district's number, not \"" + id + "\"");
        add_once(options.district_ids, std::to_string(std::stol(id)));  // "0140" is district 140
    }

    std::vector<std::string> positional;
    for (const QString& arg : parser.positionalArguments()) positional.push_back(arg.toStdString());
    options.list_districts = parser.isSet(QStringLiteral("list-districts"));
    if (options.list_districts) {
        if (positional.size() > 1)
            throw usage_error("--list-districts takes at most one state's name (quote a name with spaces)");
        if (!positional.empty()) options.list_state = positional[0];
        return options;
    }
    for (const std::string& arg : positional) {
        if (arg.size() != 6 || !all_digits(arg))
            throw usage_error("a pincode is six digits, not \"" + arg + "\"");
        add_once(options.pincodes, arg);
    }
    if (options.pincodes.empty() && options.districts.empty() && options.district_ids.empty() &&
        !options.here)
        throw usage_error("name at least one place to watch: a pincode, --district, --district-id or --here");
    return options;
}

std::string help_text() {
    return std::string(usage_line) + R"(
Watches the sessions service for vaccination sessions at the centres of each place, and says on the
terminal, and with a desktop notification, when one opens.

Places (any number, each watched once):
  PINCODE              a postal code (six digits)
  --district STATE/DISTRICT
                       a whole district, by its state's and its own name (ignoring case; repeatable)
  --district-id N      a whole district, by its number (repeatable)
  --here               the postal code of where you are, from the location service
  --list-districts [STATE]
                       print the states, or one state's districts, as "ID NAME" lines, and exit
Dates:
  --date DD-MM-YYYY    watch this date (repeatable)
  --days N             today and the next N-1 days in Indian Standard Time, N from 1 to 7 (default 1)
Which sessions match:
  --age YEARS          only sessions open to this age (minimum age at most YEARS, and maximum age, where
                       the service gives one, at least YEARS)
  --vaccine NAME       only this vaccine, ignoring case (repeatable)
  --dose 1|2           count only the doses for a first or a second dose
  --min N              at least N doses (default 1)
Pace and output:
  --every SECONDS      seconds between rounds (default 60); requests are always at least 3 s apart, and a
                       round whose every request failed waits twice as long before the next (up to 15 min,
                       or --every when that is longer)
  --exec COMMAND       run COMMAND through the shell (/bin/sh -c; cmd.exe /c on Windows) for each session
                       listed in the first round and each that newly matches (repeatable). The session
                       comes as its JSON line on the command's stdin and in the environment:
                       JABTRACK_CHANGE (listed or new), JABTRACK_PINCODE, JABTRACK_DATE, JABTRACK_CENTRE,
                       JABTRACK_MIN_AGE, JABTRACK_VACCINE, JABTRACK_DOSE1, JABTRACK_DOSE2, JABTRACK_TOTAL,
                       JABTRACK_SESSION_ID and, for a district's session, JABTRACK_DISTRICT_ID; never in
                       COMMAND's text, so quote "$JABTRACK_CENTRE" where the shell reads it. At most 4 run
                       at once, beside the watch; each is ended after 60 s. Their output goes to stderr.
                       With --once the watcher waits for them before it exits
  --json               one JSON object per line instead of aligned columns
  --once               one round, then exit
  --no-notify          no desktop notifications
  -h, --help           this text
  --version            the version

Dates within seven days of the earliest cost one request per place and round (the service's seven-day
calendar); a single date asks for that day alone. The first round lists every matching session; later
rounds list those that newly match (+) and those that no longer do (-), each line beginning with the
round's time in IST. Failures go to stderr, one line each.

Settings, from the environment or else from ~/.config/jabtrack/jabtrack.ini (under $XDG_CONFIG_HOME):
JABTRACK_SESSIONS_HOST or sessions_host, the service's host or host:port; JABTRACK_LOCATION_HOST or
location_host, the location service's, for --here; JABTRACK_CA_BUNDLE or ca_bundle, a PEM file of
trusted authorities used instead of the system's. libcurl's proxy variables (https_proxy, no_proxy) apply.

Exit status: 0 on SIGINT or SIGTERM; with --once 0 if a session matches, 1 if none does, 3 if every
request failed; 2 for a bad command line, an unusable or missing setting, or a state or district that
is not known; 3 when the place lists or the location service can't be asked.
)";
}

}  // namespace watch
