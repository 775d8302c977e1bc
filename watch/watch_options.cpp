#include "watch/watch_options.hpp"

#include <QDate>
#include <QString>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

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

}  // namespace

watch_options parse_options(const std::vector<std::string>& args) {
    watch_options options;
    bool days_given = false;
    using setter = std::function<void(const std::string&)>;
    const std::map<std::string, setter> with_value{
        {"--date", [&](const std::string& v) { options.dates.push_back(checked_date(v)); }},
        {"--days",
         [&](const std::string& v) {
             options.days = whole_number("--days", v, 1, 7);
             days_given = true;
         }},
        {"--age", [&](const std::string& v) { options.age = whole_number("--age", v, 0, 200); }},
        {"--vaccine",
         [&](const std::string& v) {
             if (v.empty()) throw usage_error("--vaccine takes a vaccine's name");
             options.vaccines.push_back(v);
         }},
        {"--dose", [&](const std::string& v) { options.dose = whole_number("--dose", v, 1, 2); }},
        {"--min", [&](const std::string& v) { options.min = whole_number("--min", v, 0, 1'000'000); }},
        {"--every",
         [&](const std::string& v) { options.every_seconds = whole_number("--every", v, 1, 86'400); }},
    };
    const std::map<std::string, bool*> flags{{"--json", &options.json},
                                             {"--once", &options.once},
                                             {"--help", &options.help},
                                             {"-h", &options.help},
                                             {"--version", &options.version}};
    bool no_notify = false;

    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
            if (arg.size() != 6 || !all_digits(arg))
                throw usage_error("a pincode is six digits, not \"" + arg + "\"");
            if (std::find(options.pincodes.begin(), options.pincodes.end(), arg) == options.pincodes.end())
                options.pincodes.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (const auto flag = flags.find(name); flag != flags.end() && equals == std::string::npos) {
            *flag->second = true;
        } else if (name == "--no-notify" && equals == std::string::npos) {
            no_notify = true;
        } else if (const auto option = with_value.find(name); option != with_value.end()) {
            if (equals != std::string::npos) {
                option->second(arg.substr(equals + 1));
            } else {
                if (i + 1 == args.size()) throw usage_error(name + " needs a value");
                option->second(args[++i]);
            }
        } else {
            throw usage_error("unknown option \"" + arg + "\"");
        }
    }
    options.notify = !no_notify;
    if (options.help || options.version) return options;
    if (days_given && !options.dates.empty()) throw usage_error("--date and --days can't be used together");
    if (options.pincodes.empty()) throw usage_error("name at least one pincode to watch");
    return options;
}

std::string help_text() {
    return std::string(usage_line) + R"(
Watches the sessions service for vaccination sessions at the centres of each PINCODE (six digits) and
says on the terminal, and with a desktop notification, when one opens.

Dates:
  --date DD-MM-YYYY  watch this date (repeatable)
  --days N           today and the next N-1 days in Indian Standard Time, N from 1 to 7 (default 1)
Which sessions match:
  --age YEARS        only sessions whose minimum age is at most YEARS
  --vaccine NAME     only this vaccine, ignoring case (repeatable)
  --dose 1|2         count only the doses for a first or a second dose
  --min N            at least N doses (default 1)
Pace and output:
  --every SECONDS    seconds between rounds (default 60); requests are always at least 3 s apart, and a
                     round whose every request failed waits twice as long before the next (up to 15 min)
  --json             one JSON object per line instead of aligned columns
  --once             one round, then exit
  --no-notify        no desktop notifications
  -h, --help         this text
  --version          the version

The first round lists every matching session; later rounds list those that newly match (+) and those
that no longer do (-). Failures go to stderr, one line each.

Settings, from the environment or else from ~/.config/jabtrack/jabtrack.ini (under $XDG_CONFIG_HOME):
JABTRACK_SESSIONS_HOST or sessions_host, the service's host or host:port; JABTRACK_CA_BUNDLE or
ca_bundle, a PEM file of trusted authorities used instead of the system's.

Exit status: 0 on SIGINT or SIGTERM; with --once 0 if a session matches, 1 if none does, 3 if every
request failed; 2 for a bad command line or no sessions host; 1 for an unusable setting.
)";
}

}  // namespace watch
