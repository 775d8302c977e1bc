#include "inputs/clock.hpp"
#include "net/https_get.hpp"
#include "net/settings.hpp"
#include "window/main_window.hpp"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[]) {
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
