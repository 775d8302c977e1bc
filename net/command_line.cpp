#include "net/command_line.hpp"

#include <algorithm>
#include <vector>

namespace net {
namespace {

// Edits from one name to the other, a swap of two neighbours counting as one ("distrcit", "district").
qsizetype edit_distance(const QString& a, const QString& b) {
    const qsizetype n = a.size(), m = b.size();
    std::vector<std::vector<qsizetype>> d(size_t(n + 1), std::vector<qsizetype>(size_t(m + 1)));
    for (qsizetype i = 0; i <= n; ++i) d[size_t(i)][0] = i;
    for (qsizetype j = 0; j <= m; ++j) d[0][size_t(j)] = j;
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j) {
            const auto I = size_t(i), J = size_t(j);
            d[I][J] = std::min({d[I - 1][J] + 1, d[I][J - 1] + 1, d[I - 1][J - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[I][J] = std::min(d[I][J], d[I - 2][J - 2] + 1);
        }
    return d[size_t(n)][size_t(m)];
}

// The known long name nearest to what was typed: a few edits away, or else the shortest that it begins.
QString nearest(const QString& typed, const QList<QCommandLineOption>& options) {
    const QString wanted = typed.toLower();
    if (wanted.size() < 2 || wanted.size() > 64) return {};  // long text is no typo of a name
    const qsizetype allowed = wanted.size() <= 4 ? 1 : wanted.size() <= 8 ? 2 : 3;
    QString best, best_prefix;
    qsizetype best_distance = allowed + 1;
    for (const QCommandLineOption& option : options)
        for (const QString& name : option.names()) {
            if (name.size() < 2) continue;
            const qsizetype distance = edit_distance(wanted, name);
            if (distance < best_distance) {
                best_distance = distance;
                best = name;
            }
            if (wanted.size() >= 3 && name.startsWith(wanted) &&
                (best_prefix.isEmpty() || name.size() < best_prefix.size()))
                best_prefix = name;
        }
    return best.isEmpty() ? best_prefix : best;
}

bool takes_value(const QString& name, const QList<QCommandLineOption>& options) {
    return std::any_of(options.begin(), options.end(), [&](const QCommandLineOption& option) {
        return !option.valueName().isEmpty() && option.names().contains(name);
    });
}

// The argument that gave the parser the unknown name `name`: "--name", "--name=value", or a word of
// single-letter options ("-x", "-distrcit").
QString typed_option(const QString& name, const QStringList& arguments,
                     const QList<QCommandLineOption>& options) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == QLatin1String("--")) break;
        if (arg.startsWith(QLatin1String("--"))) {
            const QString given = arg.mid(2).section(u'=', 0, 0);
            if (given == name) return QStringLiteral("--") + given;
            if (!arg.contains(u'=') && takes_value(given, options)) ++i;  // its value is the next argument
        } else if (arg.startsWith(u'-') && arg.size() > 1) {
            if (arg.mid(1).contains(name)) return arg;
            if (arg.size() == 2 && takes_value(arg.mid(1), options)) ++i;
        }
    }
    return QStringLiteral("--") + name;
}

}  // namespace

QString command_line_problem(const QCommandLineParser& parser, const QStringList& arguments,
                             const QList<QCommandLineOption>& options) {
    const QStringList unknown = parser.unknownOptionNames();
    if (unknown.isEmpty()) {
        QString text = parser.errorText();
        if (text.endsWith(u'.')) text.chop(1);
        if (!text.isEmpty()) text[0] = text[0].toLower();
        return text;
    }
    const QString typed = typed_option(unknown.first(), arguments, options);
    const QString near = nearest(typed.mid(typed.startsWith(QLatin1String("--")) ? 2 : 1), options);
    return QStringLiteral("unknown option ") + typed +
           (near.isEmpty() ? QString() : QStringLiteral("; did you mean --") + near + u'?');
}

}  // namespace net
