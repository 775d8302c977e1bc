#include "inputs/clock.hpp"
#include "net/https_get.hpp"
#include "net/qt_messages.hpp"
#include "net/settings.hpp"
#include "window/command_line.hpp"
#include "window/main_window.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

// While QApplication is being made, the platform plug-in reports a display it can't reach with a few
// warnings and a qFatal, which aborts. Say it in one line instead, and end with status 1.
bool making_the_application = false;

QString display_variable(const char* name) {
    const QString value = qEnvironmentVariable(name);
    return QLatin1String(name) +
           (value.isEmpty() ? QStringLiteral(" is not set") : QStringLiteral("=") + value);
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (net::is_runtime_folder_notice(text)) return;
    if (making_the_application) {
        if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
            std::fprintf(stderr, "jabtrack: can't open the window: no display could be reached (%s, %s)\n",
                         qPrintable(display_variable("DISPLAY")),
                         qPrintable(display_variable("WAYLAND_DISPLAY")));
            std::fflush(stderr);
            std::_Exit(1);  // nothing of the half-made application is left to clean up
        }
        // The plug-in's own account of the same failure: the line above says it.
        if (context.category && std::string_view(context.category).starts_with("qt.qpa")) return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    if (type == QtFatalMsg) std::abort();
}

}  // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const window::command_line command = window::parse_command_line(arguments);
    if (!command.problem.isEmpty()) {
        std::fprintf(stderr, "jabtrack: %s\n%s\nTry 'jabtrack --help' for more.\n",
                     qPrintable(command.problem), qPrintable(window::usage_line()));
        return 2;
    }
    if (command.help) {
        std::fputs(qPrintable(window::help_text()), stdout);
        return 0;
    }
    if (command.version) {
        std::printf("jabtrack %s\n", JABTRACK_VERSION);
        return 0;
    }

    qInstallMessageHandler(on_qt_message);
    making_the_application = true;
    QApplication application(argc, argv);
    making_the_application = false;
    try {
        window::window_options options;
        options.IST = inputs::resolve_IST();
        net::init_http();
        options.settings = net::read_settings();
        window::main_window app(std::move(options));
        window::fill_fields(app, command);
        app.show();
        return application.exec();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "jabtrack: can't start: %s\n", failure.what());
        return 1;
    }
}
