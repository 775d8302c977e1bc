#include "window/command_line.hpp"

#include <QCommandLineParser>

namespace window {
namespace {

// Qt's own -h/--help option would bring --help-all, whose Qt options need an application object.
const QCommandLineOption help_option({QStringLiteral("h"), QStringLiteral("help")},
                                     QStringLiteral("Show this help and exit."));
const QCommandLineOption version_option({QStringLiteral("v"), QStringLiteral("version")},
                                        QStringLiteral("Show the version and exit."));

void describe(QCommandLineParser& parser) {
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Finds vaccination sessions by postal code (Pincode) and date, in a window."));
    parser.addOption(help_option);
    parser.addOption(version_option);
}

}  // namespace

QString usage_line() {
    return QStringLiteral("usage: jabtrack [--help] [--version]");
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
    return parsed;
}

}  // namespace window
