#include "inputs/clock.hpp"
#include "net/https_get.hpp"
#include "net/settings.hpp"
#include "window/command_line.hpp"
#include "window/main_window.hpp"

#include <QApplication>

#include <cstdio>
#include <exception>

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

    QApplication application(argc, argv);
    try {
        window::window_options options;
        options.IST = inputs::resolve_IST();
        net::init_http();
        options.settings = net::read_settings();
        window::main_window app(std::move(options));
        app.show();
        return application.exec();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "jabtrack: can't start: %s\n", failure.what());
        return 1;
    }
}
