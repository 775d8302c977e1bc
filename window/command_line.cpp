/*
 * Defines the command line's options and turns the arguments into a command_line value. Parsing
 * and the help text both build their parser through describe(), so an option added there is
 * accepted and listed together; usage_line() is a fixed string and has to be edited by hand.
 * Parsing only records what was asked, and fill_fields() applies it once the window exists.
 */
#include "window/command_line.hpp"

#include "window/main_window.hpp"

#include <QCommandLineParser>

namespace window {
namespace {

// Qt's own -h/--help option would bring --help-all, whose Qt options need an application object.
const QCommandLineOption help_option({QStringLiteral("h"), QStringLiteral("help")},
                                     QStringLiteral("Show this help and exit."));
const QCommandLineOption version_option({QStringLiteral("v"), QStringLiteral("version")},
                                        QStringLiteral("Show the version and exit."));
// The last argument names the value, which is what makes Qt require one; without it the option
// would be a plain flag.
const QCommandLineOption pincode_option(QStringLiteral("pincode"),
                                        QStringLiteral("Start with P in the Pincode field; the search still "
                                                       "starts only from the search button."),
                                        QStringLiteral("P"));
const QCommandLineOption date_option(QStringLiteral("date"),
                                     QStringLiteral("Start with D (dd-mm-yyyy) in the Date field."),
                                     QStringLiteral("D"));

void describe(QCommandLineParser& parser) {
    // A single dash also works for long names: -pincode 560001 equals --pincode 560001, while -hv
    // is one option called "hv", not -h and -v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Finds vaccination sessions by postal code (Pincode) and date, in a window."));
    parser.addOption(help_option);
    parser.addOption(version_option);
    parser.addOption(pincode_option);
    parser.addOption(date_option);
}

}  // namespace

QString usage_line() {
    return QStringLiteral("usage: jabtrack [--help] [--version] [--pincode P] [--date D]");
}

QString help_text() {
    QCommandLineParser parser;
    describe(parser);
    // Without an application object Qt can't know the program's name.
    QString text = parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), QStringLiteral("jabtrack"));
    return text +
           QStringLiteral(
               "\nSettings: JABTRACK_SESSIONS_HOST, JABTRACK_LOCATION_HOST and JABTRACK_CA_BUNDLE, or\n"
               "sessions_host, location_host and ca_bundle in ~/.config/jabtrack/jabtrack.ini.\n"
               "See jabtrack(1).\n");
}

command_line parse_command_line(const QStringList& arguments) {
    QCommandLineParser parser;
    describe(parser);
    command_line parsed;
    // Unlike process(), parse() returns false instead of ending the program. The early return
    // leaves help and version false, so an unknown option beside --help is still reported as a
    // problem.
    if (!parser.parse(arguments)) {
        parsed.problem = parser.errorText();
        return parsed;
    }
    if (!parser.positionalArguments().isEmpty()) {
        parsed.problem = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return parsed;
    }
    parsed.help = parser.isSet(help_option);
    parsed.version = parser.isSet(version_option);
    // Given twice, the last one counts, as with most programs.
    if (parser.isSet(pincode_option)) parsed.pincode = parser.values(pincode_option).constLast();
    // Parsing has already failed if the value was absent, so the list has an element here. An
    // empty value, as in --date=, still sets the optional.
    if (parser.isSet(date_option)) parsed.date = parser.values(date_option).constLast();
    return parsed;
}

// An option that wasn't given leaves its field untouched; the text is not checked here.
void fill_fields(main_window& app, const command_line& command) {
    if (command.pincode) app.pincode_textbox->setText(*command.pincode);
    if (command.date) app.date_textbox->setText(*command.date);
}

}  // namespace window
