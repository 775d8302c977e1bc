#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace window {

// What the window's command line asks for. `problem` is set when it can't be used.
struct command_line {
    bool help = false;
    bool version = false;
    std::optional<QString> pincode;  // --pincode P: the Pincode field's text at start
    std::optional<QString> date;     // --date D: the Date field's text at start
    QString problem;
};

class main_window;

// The one-line usage, and the text of --help.
QString usage_line();
QString help_text();

// Parses the arguments (the program's name first), with no application object needed, so that --help and
// --version answer without a display.
command_line parse_command_line(const QStringList& arguments);

// Puts --pincode and --date into their fields, as if typed; nothing is searched until the button is pressed.
void fill_fields(main_window& app, const command_line& command);

}  // namespace window
