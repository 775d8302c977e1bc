#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

namespace net {

// Why `parser` refused `arguments` (the program's name first, as given to parse()), in one line that
// starts in lower case: an unknown option as it was typed, dashes and all, and the nearest of `options`
// when one is near ("unknown option --distrcit; did you mean --district?"); Qt's own words otherwise.
QString command_line_problem(const QCommandLineParser& parser, const QStringList& arguments,
                             const QList<QCommandLineOption>& options);

}  // namespace net
