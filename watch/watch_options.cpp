/*
 * Turns the watcher's arguments and one section of the settings file into a checked watch_options,
 * or throws an error told in one line. parse_options first gathers the arguments into
 * given_values, then add_section adds the file's keys that the command line left open, and the
 * value checks run over the merged result, so an option and its key share one check. The order
 * matters: help, listing and history copying return before the file's section is looked at, and
 * what depends on the command line alone is settled before the merge. given_values remembers which
 * values came from the file, and a refusal uses that to name either the option or the key.
 * help_text holds the text that describes all this to the user.
 */
#include "watch/watch_options.hpp"

#include "net/command_line.hpp"
#include "watch/terminal_text.hpp"

#include <QCommandLineParser>
#include <QDate>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <map>

namespace watch {
namespace {

// Each key of the [watch] section and the option it stands for; "" is the PINCODE arguments. A key of true or
// false stands for a flag, given by the value `flag_value`. Shared keys are the whole watch's: [watch]'s
// alone, refused in a profile's section.
struct section_key {
    // Compared exactly, so a key in another case is refused as unknown.
    const char* key;
    // The name under which the values are stored in given_values::options, the same as the command
    // line uses, so that later code need not ask where a value came from.
    const char* option;
    // False makes add_section insist on exactly one value; a list may hold several, or none.
    bool list;
    // The file's value that switches the flag on. For notify it is "false": notify = false sets
    // no-notify, while notify = true sets nothing and leaves the default.
    const char* flag_value = nullptr;
    // Also keeps the key out of the list of names that an error about a profile's section offers.
    bool shared = false;
};
// The keys history and history_days are settings of the history, with no option of their own; budget is the
// machine's, with none either.
// clang-format off
constexpr section_key section_keys[] = {
    {"pincodes", "", true},
    {"districts", "district", true},
    {"district_ids", "district-id", true},
    {"days", "days", false},
    {"dates", "date", true},
    {"age", "age", false},
    {"vaccines", "vaccine", true},
    {"dose", "dose", false},
    {"min", "min", false},
    {"fee", "fee", false},
    {"every", "every", false, nullptr, true},
    {"by_day", "by-day", false, "true", true},
    {"exec", "exec", true},
    {"notify", "no-notify", false, "false"},
    {"quiet", "quiet", false, "true", true},
    {"history", "history", false, nullptr, true},
    {"history_days", "history-days", false, nullptr, true},
    {"group", "group", false, nullptr, true},
    {"member", "member", false, nullptr, true},
    {"budget", "budget", false, nullptr, true},
};
// clang-format on

// What --report reads: the places, and how it shows them. Nothing else of the watch applies.
constexpr const char* report_options[] = {"report", "district-id", "since", "json", "plot"};

// "a, b and c": the keys of a profile's section, or of [watch] with the shared ones too.
std::string key_names(bool shared_too) {
    // Takes the names from section_keys, in table order, so a key added there appears in the error
    // text too.
    std::vector<std::string> names;
    for (const section_key& k : section_keys)
        if (shared_too || !k.shared) names.push_back(k.key);
    std::string text;
    // The separator goes before each name and depends on its place: of three names the first gets
    // none, the second ", " and the third " and ". With two names the second is also the last, so
    // it gets " and ".
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// The values of each option, from the command line or, for an option it doesn't give, from the file.
class given_values {
  public:
    // A flag is an entry with an empty list. The presence of the name is what counts as given, so
    // don't add an entry just to look something up.
    std::map<std::string, std::vector<std::string>> options;  // by option name, without "--"
    std::vector<std::string> positional;
    // Holds only keys whose values were really taken from the file, so a name found here means
    // that its value is the file's and not the command line's.
    std::map<std::string, std::string>
        file_keys;  // option name ("" for the pincodes) -> the key it came from
    std::string path;
    std::string section = "watch";

    // True for a flag too, for which last_value has nothing to return.
    bool is_set(const std::string& name) const { return options.count(name) > 0; }
    std::vector<std::string> values(const std::string& name) const {
        const auto found = options.find(name);
        return found == options.end() ? std::vector<std::string>{} : found->second;
    }
    // The last value given, as the last of a repeated option wins.
    std::optional<std::string> last_value(const std::string& name) const {
        // Uses find rather than operator[], which would add the name and so make is_set true for
        // it.
        const auto found = options.find(name);
        // A name that is present but has no values gives nothing, as does a missing one; back() on
        // an empty list would be undefined.
        if (found == options.end() || found->second.empty()) return std::nullopt;
        return found->second.back();
    }

    std::string in_file(const std::string& key) const {
        return key + " in the [" + section + "] section of " + path;
    }
    // Refuses an option's value: `problem` follows "--name", or the key in the file that gave it.
    [[noreturn]] void refuse(const std::string& name, const std::string& problem) const {
        // The source of the value decides the wording and the type. A bad age reads "--age takes a
        // whole number..." from the command line, and "age in the [watch] section of ..." from the
        // file. As watch_setting_error derives from usage_error, a handler of the latter catches
        // both.
        const auto key = file_keys.find(name);
        if (key != file_keys.end()) throw watch_setting_error(in_file(key->second) + " " + problem);
        throw usage_error("--" + name + " " + problem);
    }
};

// Compares with '0' to '9' directly, so the locale plays no part and digits of other scripts are
// not taken. Empty text is false, which all_of alone would call true.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both bounds are included. `option` is the option's name even when the value is the file's, since
// refuse looks up the key by it.
int whole_number(const given_values& given, const std::string& option, const std::string& value, int lowest,
                 int highest) {
    int number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars stops at the first character that is no digit, so the end must be checked as
    // well: "30s" parses as 30 but leaves "s" and is refused. Empty text and a number too large
    // for int come back as errors, and a leading space or "+" is not accepted.
    if (error != std::errc() || end != value.data() + value.size() || number < lowest || number > highest)
        given.refuse(option, "takes a whole number from " + std::to_string(lowest) + " to " +
                                 std::to_string(highest) + ", not \"" + value + "\"");
    return number;
}

// Returns the text as it was given, not a date; QDate serves only to check that the day exists, so
// 31-02-2022 is refused. The length must be ten bytes as well.
std::string checked_date(const given_values& given, const std::string& value) {
    const QDate date = QDate::fromString(QString::fromStdString(value), QStringLiteral("dd-MM-yyyy"));
    if (value.size() != 10 || !date.isValid())
        given.refuse("date", "takes a date as DD-MM-YYYY, not \"" + value + "\"");
    return value;
}

// Keeps the order of first appearance. The comparison is exact, so two spellings that differ only
// in case both stay.
void add_once(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The file's keys as option values, for what the command line leaves out; its places only `with_places`.
void add_section(given_values& given, const net::settings_section& file, const watch_section& section,
                 bool with_places = true) {
    // Set before the first check, because every message made by in_file uses the path and the
    // section's name.
    given.path = file.path;
    given.section = section.name;
    // Checked only for the whole watch's section, and before any key, so that settings under a
    // wrongly cased heading are reported instead of being silently left out.
    if (!section.profile && !file.case_twins.empty())
        throw watch_setting_error("[" + file.case_twins.front() + "] in " + file.path +
                                  " is not read: the watch's section is [watch], in lower case");
    // Worked out before the loop, as the loop itself adds places: were it asked inside, the file's
    // pincodes would count as given and its districts would then be skipped. One place of any kind
    // on the command line drops all three place keys of the file.
    const bool places_given = !given.positional.empty() || given.is_set("district") ||
                              given.is_set("district-id") || given.is_set("here");
    // The two date options replace each other's keys: with --days 3 on the command line, the
    // file's dates key is skipped as well as its days key.
    const bool dates_given = given.is_set("date") || given.is_set("days");
    for (const auto& [key, values] : file.keys) {
        // The init-capture `&key = key` is there because C++17 does not let a lambda capture a
        // structured binding by its plain name.
        const auto known = std::find_if(std::begin(section_keys), std::end(section_keys),
                                        [&key = key](const section_key& k) { return key == k.key; });
        if (known == std::end(section_keys))
            throw watch_setting_error(given.in_file(key) + " is not a key of the watch (those are " +
                                      key_names(!section.profile) + ")");
        // Comes before the test for what the command line gave, so a shared key in a profile is
        // refused even when an option would have replaced it.
        if (known->shared && section.profile)
            throw watch_setting_error(given.in_file(key) +
                                      " is not read: it is the whole watch's, shared by every profile, and "
                                      "belongs in [watch]");
        const std::string option = known->option;
        const bool is_place = option.empty() || option == "district" || option == "district-id";
        // A skipped place key has still been checked to be a known one, but its values are not
        // looked at.
        if (is_place && !with_places) continue;
        // Places and dates are replaced as groups, everything else name by name. As the skip comes
        // before the value checks, a bad value in the file does no harm when the command line
        // replaces it: with --age 30, the file's age is not even parsed.
        if (is_place                               ? places_given
            : option == "date" || option == "days" ? dates_given
                                                   : given.is_set(option))
            continue;
        // Once past this, a key that is no list has exactly one value, which the flag branch below
        // relies on when it reads values[0].
        if (!known->list && values.size() != 1) {
            throw watch_setting_error(given.in_file(key) + " takes one value, not " +
                                      (values.empty() ? "none" : std::to_string(values.size())));
        }
        // Recorded only now that the value is taken; recorded earlier, a refusal of the command
        // line's value would blame the file.
        given.file_keys[option] = key;
        // The positional list is empty at this point, since a pincode on the command line would
        // have set places_given, so the two sources never mix.
        if (option.empty()) {
            given.positional.insert(given.positional.end(), values.begin(), values.end());
        } else if (known->flag_value) {
            // Ignores case, so True and FALSE do as well; other words are refused rather than
            // taken as false.
            const QString value = QString::fromStdString(values[0]);
            const bool is_true = value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
            if (!is_true && value.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0)
                throw watch_setting_error(given.in_file(key) + " takes true or false, not \"" + values[0] +
                                          "\"");
            // Sets the flag when the value equals flag_value. notify = false: is_true is false and
            // flag_value is not "true", so the sides agree and no-notify is set. quiet = false:
            // the sides differ and nothing is stored, as an entry of any kind would count as set.
            if (is_true == (std::string_view(known->flag_value) == "true")) given.options[option] = {};
        } else {
            // An empty list is stored too; the loops over the option's values then simply find
            // nothing.
            given.options[option] = values;
        }
    }
}

}  // namespace

// Counts bytes and takes ASCII digits only. A leading zero passes, since this checks the form and
// not whether such a code exists.
bool is_pincode(std::string_view text) {
    return text.size() == 6 && all_digits(text);
}

// Nine digits at most keep the number within a 32-bit long (999999999 is below 2147483647), so
// stol can't throw. Going through a number drops leading zeros, so "007" and "7" become the same
// text, and "000" becomes "0".
std::optional<std::string> place_number(std::string_view text) {
    if (text.size() > 9 || !all_digits(text)) return std::nullopt;
    return std::to_string(std::stol(std::string(text)));
}

// The steps run from the narrowest use to the widest: modes that end early, checks on the command
// line alone, the merge with the file, then the checks of each value. A new option needs its
// registration below, and a row in section_keys if the file may give it too.
watch_options parse_options(const std::vector<std::string>& args, const net::settings_section& file,
                            const watch_section& section) {
    QCommandLineParser parser;
    // A single dash introduces one-letter options: -hv is -h and -v, and -days is not taken for
    // --days.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // One name for each registered option, the long one; these become the keys of given.options.
    std::vector<QString> names;
    // A copy of each option added to the parser, kept for command_line_problem, which words the
    // error when parsing fails.
    QList<QCommandLineOption> known;
    // Naming a value is what makes QCommandLineOption expect one; the flags below are made without
    // it.
    const auto with_value = [&](const char* name, const char* value_name) {
        known << QCommandLineOption(QString::fromLatin1(name), QString(), QString::fromLatin1(value_name));
        parser.addOption(known.back());
        names.push_back(QString::fromLatin1(name));
    };
    const auto flag = [&](QStringList names_of_flag) {
        known << QCommandLineOption(names_of_flag);
        parser.addOption(known.back());
        // The last name is the one recorded, so the long name must come last in the list.
        names.push_back(names_of_flag.back());
    };
    with_value("district", "STATE/DISTRICT");
    with_value("district-id", "N");
    with_value("date", "DD-MM-YYYY");
    with_value("days", "N");
    with_value("age", "YEARS");
    with_value("vaccine", "NAME");
    with_value("dose", "1|2");
    with_value("min", "N");
    with_value("fee", "free|paid");
    with_value("every", "SECONDS");
    with_value("exec", "COMMAND");
    with_value("profile", "NAME");
    with_value("since", "DAYS");
    with_value("plot", "FILE");
    with_value("history-copy", "FROM");
    with_value("group", "NAME");
    with_value("member", "NAME");
    // These have no short form, so each list holds one name, which is also the one recorded.
    for (const char* name : {"here", "list-districts", "json", "once", "no-notify", "quiet", "by-day",
                             "report", "append", "status"})
        flag({QString::fromLatin1(name)});
    flag({QStringLiteral("h"), QStringLiteral("help")});
    flag({QStringLiteral("v"), QStringLiteral("version")});

    // QCommandLineParser takes the first entry for the program's name and skips it; without it the
    // first real argument would be lost.
    QStringList arguments{QStringLiteral("jabtrack-watch")};
    for (const std::string& arg : args) arguments << QString::fromStdString(arg);
    // parse only reports failure, where process would print a message and end the program, so the
    // caller keeps control of the exit.
    if (!parser.parse(arguments))
        throw usage_error(net::command_line_problem(parser, arguments, known).toStdString());

    watch_options options;
    // Asked right after parsing, so --help works beside a bad value such as --days 99; an unknown
    // option has already been refused above.
    options.help = parser.isSet(QStringLiteral("help"));
    options.version = parser.isSet(QStringLiteral("version"));
    if (options.help || options.version) return options;

    given_values given;
    for (const QString& name : names) {
        // Leaves out options that were not given, as an entry in the map means given.
        if (!parser.isSet(name)) continue;
        // Indexing creates the entry even for a flag, whose list then stays empty; is_set depends
        // on that.
        std::vector<std::string>& values = given.options[name.toStdString()];
        for (const QString& value : parser.values(name)) values.push_back(value.toStdString());
    }
    for (const QString& arg : parser.positionalArguments()) given.positional.push_back(arg.toStdString());
    // Returns before the file's section is read, so a bad key there can't stop a listing.
    options.list_districts = given.is_set("list-districts");
    if (options.list_districts) {
        // A name of several words without quotes arrives as several arguments, hence the hint in
        // the message.
        if (given.positional.size() > 1)
            throw usage_error(
                "--list-districts takes at most one state, by name or number (quote a name with spaces)");
        if (!given.positional.empty()) options.list_state = given.positional[0];
        return options;
    }
    // A copy reads its two histories from the command line alone: nothing else of the watch applies.
    if (given.is_set("history-copy")) {
        // options still holds the command line alone here, so keys of the file can't be refused by
        // this check.
        for (const auto& [name, values] : given.options)
            if (name != "history-copy" && name != "append")
                throw usage_error("--" + name + " is not used with --history-copy");
        // FROM is the option's value and TO the one positional argument, so a repeated
        // --history-copy and a missing or extra TO both fail here.
        if (given.values("history-copy").size() != 1 || given.positional.size() != 1)
            throw usage_error("--history-copy takes two histories, FROM and TO, once");
        options.history_copy = true;
        options.copy_from = given.values("history-copy")[0];
        options.copy_to = given.positional[0];
        options.append = given.is_set("append");
        return options;
    }
    if (given.is_set("append")) throw usage_error("--append is used with --history-copy");
    // Must be worked out before add_section, after which the file's places and filters can't be
    // told from the command line's. Dates alone do not count: --date by itself leaves this false.
    options.command_line_watch = !given.positional.empty() || given.is_set("district") ||
                                 given.is_set("district-id") || given.is_set("here") ||
                                 std::any_of(std::begin(filter_options), std::end(filter_options),
                                             [&](const char* name) { return given.is_set(name); });
    for (const std::string& name : given.values("profile")) add_once(options.profile_names, name);
    options.report = given.is_set("report");
    // Neither has a key in the file, so looking at the command line is enough.
    for (const char* name : {"since", "plot"})
        if (!options.report && given.is_set(name))
            throw usage_error(std::string("--") + name + " is used with --report");
    // Runs before the merge on purpose: a vaccines key in the file must not make a report fail,
    // while --vaccine beside --report is refused.
    if (options.report)
        for (const auto& [name, values] : given.options) {
            // Tested before the general check, which would refuse --district too but without
            // saying what to use instead.
            if (name == "district")
                throw usage_error(
                    "--report names a district by its number (--district-id N), as the history does");
            if (std::find(std::begin(report_options), std::end(report_options), name) ==
                std::end(report_options))
                throw usage_error("--" + name + " is not used with --report");
        }
    // A report is of the places named for it, or of all that the history holds: not of the file's places.
    add_section(given, file, section, !options.report);
    // No such option is registered with the parser, so this value can only be the file's.
    if (const auto history = given.last_value("history")) options.history = *history;
    if (options.report) {
        if (const auto since = given.last_value("since"))
            options.since_days = whole_number(given, "since", *since, 1, 36'500);
        // The suffix is what follows the last dot, compared in lower case: map.PNG is accepted,
        // map.svg.gz is refused because its suffix is gz.
        if (const auto plot = given.last_value("plot")) {
            const QString suffix = QFileInfo(QString::fromStdString(*plot)).suffix().toLower();
            if (suffix != QLatin1String("png") && suffix != QLatin1String("svg"))
                throw usage_error("--plot takes a file ending in .png or .svg, not \"" + *plot + "\"");
            options.plot = *plot;
        }
    } else if (const auto days = given.last_value("history-days")) {
        // Looked at only without --report, so a report neither checks nor takes this key. 0 is
        // allowed here, unlike for --since, because it means that all rows are kept.
        options.history_days = whole_number(given, "history-days", *days, 0, 36'500);
    }
    // A group's name and a member's go into its lines and the database: printable, on one line, short.
    for (const auto& [name, field] :
         {std::pair("group", &options.group), std::pair("member", &options.member)})
        if (const auto value = given.last_value(name)) {
            // Spaces at the ends are dropped before counting, and the trimmed name is the one
            // stored; a name of spaces alone becomes empty and is refused.
            const QString text = QString::fromStdString(*value).trimmed();
            // Characters, not UTF-16 halves: an emoji is one printable character.
            const QList<uint> characters = text.toUcs4();
            if (characters.isEmpty() || characters.size() > 64 ||
                std::any_of(characters.begin(), characters.end(),
                            [](uint c) { return !QChar::isPrint(char32_t(c)); }))
                given.refuse(name, "takes a name of 1 to 64 printable characters, not \"" +
                                       cut_with_mark(printable(*value), 80) + "\"");
            *field = text.toStdString();
        }
    // The upper bound equals the default of 100, so the setting can lower the machine's allowance
    // but not raise it.
    if (const auto budget = given.last_value("budget"))
        options.budget = whole_number(given, "budget", *budget, 1, 100);
    options.status = given.is_set("status");

    // The values may come from --date or the file's dates key; checked_date refuses under the name
    // "date", and refuse turns that into the key when the file gave it.
    for (const std::string& value : given.values("date")) add_once(options.dates, checked_date(given, value));
    if (const auto days = given.last_value("days")) {
        // Both can be present only when they have the same source, as add_section skips the file's
        // days and dates once either option is given. Finding "days" among the file's keys
        // therefore settles which of the two messages fits.
        if (!options.dates.empty()) {
            if (given.file_keys.count("days"))
                throw watch_setting_error(given.in_file("days") + " can't be used with dates");
            throw usage_error("--date and --days can't be used together");
        }
        options.days = whole_number(given, "days", *days, 1, 7);
    }
    if (const auto age = given.last_value("age")) options.age = whole_number(given, "age", *age, 0, 200);
    // Names are compared exactly when repeats are dropped, so the same vaccine in two cases stays
    // twice in the list.
    for (const std::string& vaccine : given.values("vaccine")) {
        if (vaccine.empty()) given.refuse("vaccine", "takes a vaccine's name");
        add_once(options.vaccines, vaccine);
    }
    // 0 is not accepted as a value: in watch_options it stands for no choice of dose.
    if (const auto dose = given.last_value("dose")) options.dose = whole_number(given, "dose", *dose, 1, 2);
    if (const auto min = given.last_value("min"))
        options.min = whole_number(given, "min", *min, 0, 1'000'000);
    if (const auto fee = given.last_value("fee")) {
        // Whatever the case and the outer spaces, the value is stored as "Free" or "Paid": " FREE"
        // becomes "Free".
        const QString value = QString::fromStdString(*fee).trimmed();
        for (const char* kind : {"Free", "Paid"})
            if (value.compare(QLatin1String(kind), Qt::CaseInsensitive) == 0) options.fee = kind;
        // fee is empty unless one of the two matched above, so empty here means a value was given
        // and is neither.
        if (options.fee.empty()) given.refuse("fee", "takes free or paid, not \"" + *fee + "\"");
    }
    if (const auto every = given.last_value("every"))
        options.every_seconds = whole_number(given, "every", *every, 1, 86'400);
    // Not passed through add_once: a command given twice stays twice. It is stored untrimmed, and
    // trimming serves only to refuse a blank one.
    for (const std::string& command : given.values("exec")) {
        if (QString::fromStdString(command).trimmed().isEmpty()) given.refuse("exec", "takes a command");
        options.commands.push_back(command);
    }
    // From here the flags are read by presence, whether an option or a key of the file set them.
    options.by_day = given.is_set("by-day");
    options.json = given.is_set("json");
    options.once = given.is_set("once");
    // The option is the negative one, so its absence leaves notifications on.
    options.notify = !given.is_set("no-notify");
    options.quiet = given.is_set("quiet");
    options.here = given.is_set("here");

    // The check splits at the first slash and wants text on both sides, so "Kerala/" and "/Idukki"
    // are refused. Later slashes count as part of the district's name, and the whole text is
    // stored as given.
    for (const std::string& district : given.values("district")) {
        const size_t slash = district.find('/');
        if (slash == std::string::npos ||
            QString::fromStdString(district.substr(0, slash)).trimmed().isEmpty() ||
            QString::fromStdString(district.substr(slash + 1)).trimmed().isEmpty())
            given.refuse("district", "takes STATE/DISTRICT, not \"" + district + "\"");
        add_once(options.districts, district);
    }
    // The number is normalised before repeats are dropped, so 0140 and 140 are one district and
    // are watched once.
    for (const std::string& id : given.values("district-id")) {
        const std::optional<std::string> number = place_number(id);
        if (!number) given.refuse("district-id", "takes a district's number, not \"" + id + "\"");
        add_once(options.district_ids, *number);
    }
    // The arguments all come from one source, either the command line or the file's pincodes key.
    for (const std::string& arg : given.positional) {
        if (!is_pincode(arg)) {
            // The pincodes have no option name, so refuse would have nothing to put after "--" for
            // the command line; the two messages are written out here instead.
            if (given.file_keys.count(""))
                throw watch_setting_error(given.in_file("pincodes") +
                                          " takes pincodes of six digits, not \"" + arg + "\"");
            throw usage_error("a pincode is six digits, not \"" + arg + "\"");
        }
        add_once(options.pincodes, arg);
    }
    // Comes last, when the places of both sources have been gathered. A report without a place
    // covers the whole history, --status needs none, and a section read with needs_place false may
    // lack one.
    if (options.pincodes.empty() && options.districts.empty() && options.district_ids.empty() &&
        !options.here && section.needs_place && !options.report && !options.status) {
        // Without a settings file there is no section to point to, so the message offers only the
        // command line.
        if (file.path.empty())
            throw usage_error(
                "name at least one place to watch: a pincode, --district, --district-id or --here");
        throw watch_setting_error(
            "name at least one place to watch: a pincode, --district, --district-id or "
            "--here on the command line, or pincodes, districts or district_ids in the "
            "[" +
            section.name + "] section of " + file.path);
    }
    return options;
}

// The defaults and ranges in this text are written by hand, such as 60 seconds, 28 days or 1 to 7;
// a change to watch_options or to the bounds in parse_options must be made here too. The raw
// string ends at the first closing parenthesis followed directly by a double quote, so the text
// must not contain that pair.
std::string help_text() {
    return std::string(usage_line) + R"(
Watches the sessions service for vaccination sessions at the centres of each place, and says on the
terminal, and with a desktop notification for each centre, when one opens.

Places (any number, each watched once):
  PINCODE              a postal code (six digits)
  --district STATE/DISTRICT
                       a whole district, by its state's and its own name (ignoring case; repeatable)
  --district-id N      a whole district, by its number (repeatable)
  --here               the postal code of where you are, from the location service
  --list-districts [STATE]
                       print the states, or the districts of one state (by its name, or else by its
                       number: a state named "9" comes before state 9), as "ID NAME" lines, and exit
Dates:
  --date DD-MM-YYYY    watch this date (repeatable); one that has passed in IST is watched, with a line
                       that says so
  --days N             today and the next N-1 days in Indian Standard Time, N from 1 to 7 (default 1)
Which sessions match:
  --age YEARS          only sessions open to this age (minimum age at most YEARS, and maximum age, where
                       the service gives one, at least YEARS)
  --vaccine NAME       only this vaccine, ignoring case (repeatable); a line names the vaccines the
                       answers hold when none is of NAME
  --dose 1|2           count only the doses for a first or a second dose
  --min N              at least N doses (default 1)
  --fee free|paid      only sessions at free, or paid, centres (ignoring case; a session whose fee the
                       service does not say is neither)
Pace and output:
  --every SECONDS      seconds between rounds (default 60); the requests of every Jabtrack program of the
                       user are at least 3 s apart, and a round whose every request failed waits twice as
                       long from its end before the next (up to 15 min, or --every when that is longer)
  --by-day             ask each date alone (findByPin, findByDistrict) rather than in the week's calendar,
                       which can lag behind: fresher, at a request a day
  --exec COMMAND       run COMMAND through the shell (/bin/sh -c; cmd.exe /c on Windows) for each session
                       listed and each that newly matches (repeatable). The session
                       comes as its JSON line on the command's stdin and in the environment:
                       JABTRACK_CHANGE (listed or new), JABTRACK_PINCODE, JABTRACK_DATE, JABTRACK_CENTRE,
                       JABTRACK_MIN_AGE, JABTRACK_VACCINE, JABTRACK_DOSE1, JABTRACK_DOSE2, JABTRACK_TOTAL,
                       JABTRACK_SESSION_ID, JABTRACK_FEE_TYPE, for a district's session
                       JABTRACK_DISTRICT_ID and, in a watch of several profiles, JABTRACK_PROFILE; never in
                       COMMAND's text, so quote "$JABTRACK_CENTRE" where the shell reads it. At most 4 run
                       at once, beside the watch; each is ended after 60 s. Their output goes to stderr.
                       With --once the watcher waits for them before it exits
  --json               one JSON object per line instead of aligned columns (with --report, one per place)
  --once               one round, then exit
  --no-notify          no desktop notifications
  --quiet              no status line on a terminal, and no hourly line elsewhere
  --profile NAME       watch only this profile of the settings file (repeatable)
  -h, --help           this text
  -v, --version        the version
The history of what the watch saw (it asks no service, and needs no sessions host):
  --report [PINCODE...] [--district-id N]
                       print when sessions opened at these places (by default every place the history
                       holds): a map of openings by weekday and hour in IST, in which an hour not watched
                       is blank and one watched without an opening is dotted; how long openings stayed
                       open (median and 90th percentile) and their doses; and the last 10 openings;
                       then exit. A district is named as the history names it, by its number
  --since DAYS         the report covers the last DAYS days (default 28)
  --plot FILE          with --report, also draw the map and a histogram of how long openings stayed open
                       into FILE, a PNG or an SVG by its extension (1000 pixels wide)
  --history-copy FROM TO
                       copy the whole history FROM into TO, each a file (an absolute path, or from ~/)
                       or a postgresql:// URI without a password, in one transaction on TO, say in one
                       line what was copied, and exit. FROM is read without being changed; a TO that
                       holds rows is refused, and a fault or a stop leaves TO as it was
  --append             with --history-copy, add FROM to the rows TO holds: places, texts and sessions
                       that both hold are matched, a session's changes counted once, requests and spans
                       added

A group of machines sharing one watch (see docs/group.md):
  --group NAME         be a member of the group NAME (or group in [watch]); needs a postgresql:// history,
                       and the same watch on every member: one with other places, filters, dates or
                       --every is refused at start
  --member NAME        this machine's name in the group (or member in [watch]; default: the host's name
                       and the process id)
  --status             print the group's members, their places and last rounds, and exit
each machine, with its own address, asks its share of the places through the history's PostgreSQL
database, and each opening is told once by the group. budget in [watch] sets the requests in 5 minutes this
machine allows itself (default 100).

Dates within seven days of the earliest cost one request per place and round (the service's seven-day
calendar); a single date asks for that day alone. The first round lists every matching session (and a
place's first answer, when its first request failed); later rounds list those that newly match (+) and
those that no longer do (-), each line beginning with the round's time in IST. Failures go to stderr, one
line each, and change nothing of what was listed. What a round costs is said once at start. Each line of
the watcher's own on stderr begins with the time in IST (what --exec commands print is passed on as it
is); after rounds in which every request failed, the first with an answer says so. On a terminal, stderr
holds one status line: the last round's time, its requests and failures, the sessions open now and the
time of the next round, taken off before any other line. Elsewhere (a pipe, the journal), a line an hour
says the same.

A notification tells one centre in a round: its dates, its pincode, Free or Paid, and each age group and
vaccine with their doses; a click ("Open in Jabtrack") opens the window at its pincode and first date.
Past 5 centres in a round, one more says how many others opened, and that the full list is on the
terminal, or when stdout is not a terminal, in journalctl --user -u jabtrack-watch.

Every Jabtrack program of the user (each watcher, --list-districts and the window's searches) takes its
turn at the sessions service from one ledger, in $XDG_RUNTIME_DIR/jabtrack: at least 3 s from the end of
one request to the start of the next, and at most 100 in any 5 minutes. The window never waits, and the
watchers hold back after its searches. After a 403, the service's answer to an address over its limit,
every watcher waits 5 minutes, and says so once. The place lists are kept in $XDG_CACHE_HOME/jabtrack
(~/.cache/jabtrack) for the hours they say, so that a restart asks nothing before its first round.

Settings, from the environment or else from ~/.config/jabtrack/jabtrack.ini (under $XDG_CONFIG_HOME):
JABTRACK_SESSIONS_HOST or sessions_host, the service's host or host:port; JABTRACK_LOCATION_HOST or
location_host, the location service's, for --here; JABTRACK_CA_BUNDLE or ca_bundle, a PEM file of
trusted authorities used instead of the system's. libcurl's proxy variables (https_proxy, no_proxy) apply.

The watch itself may be kept in the file's [watch] section, whose keys stand for the options: pincodes,
districts, district_ids, days, dates, age, vaccines, dose, min, fee, every, exec (comma-separated lists),
notify, by_day and quiet (true or false), group, member and budget; any other key, and a section named
[watch] but for its case, is refused. A household's profiles are [watch.NAME] sections (NAME of letters,
digits, - and _), each with the keys of [watch] but every, by_day, quiet, history, history_days, group,
member and budget, which are the whole watch's.
Places or filters (--age, --vaccine, --dose, --min, --fee) on the command line make it the one profile,
its places replacing the file's; otherwise every profile runs ([watch] too, as "watch", when it has a
place), or those --profile names. Each round asks each place once for every date any profile wants;
with several profiles, each line, command and notification names its profile. The other options replace
their keys in every profile; see jabtrack-watch(1).

Every round is kept in a history, $XDG_STATE_HOME/jabtrack/history.sqlite (else
~/.local/state/jabtrack/history.sqlite): each request, and each session's changes. JABTRACK_HISTORY, or
history in [watch], names another file (an absolute path, or from ~/), a PostgreSQL database
(postgresql://USER@HOST/DB), or off; history_days in [watch] sets the days it keeps (default
180; 0 keeps all). A history that can't be used is told in one line, and the watch goes on without it.

Exit status: 0 on SIGINT or SIGTERM; with --once 0 if a session matches, 1 if none does, 3 if every
request failed; 2 for a bad command line, an unusable or missing setting, a profile, state or district
name that is not known (a --district-id is not looked up: one that names no district lists nothing), or
a runtime folder that can't hold the request ledger; 3 when the place lists or the location service can't
be asked. --report exits 0, or 2 when the history is off, missing or damaged, or the picture can't be
written. --history-copy exits 0; 2 when FROM or TO is refused, or TO holds rows and --append is not given;
3 when nothing was copied (a fault of either history, or a stop). A group's member exits 2 when its
watch differs from the group's, its name is alive in another process, or its history is not on a server;
3 when the database can't be had at its start. --status exits 0, or 3 when the database can't be had.
)";
}

}  // namespace watch
