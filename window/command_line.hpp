#pragma once

#include <QString>
#include <QStringList>

namespace window {

// What the window's command line asks for. `problem` is set when it can't be used.
struct command_line {
    bool help = false;
    bool version = false;
    QString problem;
};

// The one-line usage, and the text of --help.
QString usage_line();
QString help_text();

// Parses the arguments (the program's name first), with no application object needed, so that --help and
// --version answer without a display.
command_line parse_command_line(const QStringList& arguments);

}  // namespace window
