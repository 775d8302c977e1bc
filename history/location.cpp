#include "history/location.hpp"

#include <QDir>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <array>

namespace history {
namespace {

// The query keys of a URI that the history passes on to libpq. host, port, user and dbname name the
// server as the URI's parts do; the others are the connection's own.
constexpr std::array known_keys{
    "host", "port", "user", "dbname", "sslmode", "sslrootcert", "connect_timeout", "application_name"};
constexpr std::array ssl_modes{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

bool is_local(const QString& host) {
    return host.isEmpty() || host.startsWith(u'/') || host == QLatin1String("localhost") ||
           host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

// libpq takes a list of hosts, tried in turn: it stays on this machine only if every one of them does. A URI
// that names none goes where PGHOST says, and without it to the local socket. PGHOSTADDR, entry by entry,
// is the address libpq connects to instead, whatever the host's name (which then serves the login alone).
bool is_local_host(const QString& given) {
    const QString hosts = given.isEmpty() ? qEnvironmentVariable("PGHOST") : given;
    const QStringList each = hosts.split(u',');
    const QString pghostaddr = qEnvironmentVariable("PGHOSTADDR");
    const QStringList addresses = pghostaddr.isEmpty() ? QStringList() : pghostaddr.split(u',');
    for (qsizetype i = 0; i < std::max(each.size(), addresses.size()); ++i) {
        const QString address = i < addresses.size() ? addresses[i].trimmed() : QString();
        if (!is_local(address.isEmpty() && i < each.size() ? each[i] : address)) return false;
    }
    return true;
}

// The host part of a URI as written, between its user and its port or path.
QString written_host(const QString& uri) {
    const qsizetype start = uri.indexOf(QLatin1String("://")) + 3;
    qsizetype end = start;
    while (end < uri.size() && uri[end] != u'/' && uri[end] != u'?' && uri[end] != u'#') ++end;
    const QString authority = uri.mid(start, end - start);
    return authority.mid(authority.lastIndexOf(u'@') + 1);
}

// Qt's reason, without the URI it goes on to quote whole, password and all.
std::string reason_of(const QUrl& url) {
    const QString reason = url.errorString();
    // Nor the character of the password it found wrong.
    if (reason.contains(QLatin1String("password"), Qt::CaseInsensitive)) return "Invalid password";
    const qsizetype quoted = reason.indexOf(QLatin1String("; source was"));
    return (quoted < 0 ? reason : reason.left(quoted)).toStdString();
}

location refused(const std::string& why) {
    location result;
    result.is = location::kind::refused;
    result.shown = why;
    return result;
}

location server_location(const QString& given, setting_origin origin) {
    const std::string shown = without_password(given);
    // Qt's URIs name one host, and its driver passes one port for all: the query names a list, or a socket.
    const QString host = written_host(given);
    if (host.contains(u','))
        return refused(shown +
                       ": a list of hosts is taken in the query, as ?host=HOST,HOST, with one port for all");
    if (host.contains(QLatin1String("%2f"), Qt::CaseInsensitive))
        return refused(shown + ": a socket folder is taken in the query, as ?host=/run/postgresql");
    const QUrl url(given, QUrl::StrictMode);
    if (!url.isValid())
        return refused(shown + " is not a URI libpq reads as one database (" + reason_of(url) + ")");
    if (!url.password().isEmpty() && origin == setting_origin::command_line)
        return refused(shown +
                       ": a password on the command line is there for every user's ps to see; put it"
                       " in ~/.pgpass, PGPASSFILE or PGPASSWORD, or the URI in the settings file");
    location result;
    result.is = location::kind::server;
    result.shown = shown;
    server_address& server = result.server;
    server.host = url.host(QUrl::FullyDecoded);
    server.port = url.port(-1);
    server.user = url.userName(QUrl::FullyDecoded);
    server.password = url.password(QUrl::FullyDecoded);
    server.database = url.path(QUrl::FullyDecoded).mid(1);
    if (server.database.contains(u'/')) return refused(shown + " names a database with a slash");
    bool ssl_given = false;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        const std::string name = key.toStdString();
        if (std::find(known_keys.begin(), known_keys.end(), name) == known_keys.end())
            return refused(shown + ": " + name +
                           " is not a query key the history takes (those are host, port, user, dbname,"
                           " sslmode, sslrootcert, connect_timeout and application_name)");
        // The driver parts the options at ';', and a value is passed as libpq reads one.
        if (value.contains(u';') || value.isEmpty())
            return refused(shown + ": " + name + " takes a value without ';'");
        if (key == QLatin1String("host")) {
            server.host = value;
        } else if (key == QLatin1String("port")) {
            bool number = false;
            server.port = value.toInt(&number);
            if (!number || server.port < 1 || server.port > 65535)
                return refused(shown + ": port takes a number from 1 to 65535");
        } else if (key == QLatin1String("user")) {
            server.user = value;
        } else if (key == QLatin1String("dbname")) {
            server.database = value;
        } else {
            if (key == QLatin1String("sslmode")) {
                if (std::find(ssl_modes.begin(), ssl_modes.end(), value.toStdString()) == ssl_modes.end())
                    return refused(shown +
                                   ": sslmode takes disable, allow, prefer, require, verify-ca or"
                                   " verify-full");
                ssl_given = true;
            }
            if (key == QLatin1String("connect_timeout")) {
                bool number = false;
                const int seconds = value.toInt(&number);
                if (!number || seconds < 0) return refused(shown + ": connect_timeout takes whole seconds");
            }
            server.options.emplace_back(key, value);
        }
    }
    // Over the network the history asks for TLS, unless the URI says otherwise.
    if (!ssl_given && !is_local_host(server.host))
        server.options.emplace_back(QStringLiteral("sslmode"), QStringLiteral("require"));
    return result;
}

}  // namespace

std::string without_password(const QString& uri) {
    const QUrl url(uri, QUrl::TolerantMode);
    if (!url.isValid()) {
        // What can't be read as a URI is cut before anything that could be a password: user:password@.
        const qsizetype at = uri.lastIndexOf(u'@');
        const qsizetype scheme = uri.indexOf(QLatin1String("://"));
        if (at < 0 || scheme < 0) return uri.toStdString();
        const qsizetype colon = uri.indexOf(u':', scheme + 3);
        if (colon < 0 || colon > at) return uri.toStdString();
        return (uri.left(colon) + uri.mid(at)).toStdString();
    }
    // libpq takes a password from the query too.
    QUrl shown = url;
    QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("password"))) {
        query.removeAllQueryItems(QStringLiteral("password"));
        shown.setQuery(query);
    }
    return shown.toString(QUrl::RemovePassword).toStdString();
}

location history_location(const QString& setting, setting_origin origin) {
    const QString given = setting.trimmed();
    location result;
    if (given.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) return result;
    if (given.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive) ||
        given.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive))
        return server_location(given, origin);
    result.is = location::kind::file;
    if (given == QLatin1String("~")) {
        result.file = QDir::homePath();
    } else if (given.startsWith(QLatin1String("~/"))) {
        result.file = QDir::homePath() + given.mid(1);
    } else if (!given.isEmpty()) {
        // A relative path would be made wherever the watch was started: a URI mistyped became a folder.
        if (QDir::isRelativePath(given))
            return refused(without_password(given) +
                           " is neither a postgresql:// URI, an absolute path, a path from ~/, nor off");
        result.file = given;
    } else {
        // A relative XDG_STATE_HOME is to be ignored, as the XDG base directories say.
        QString state = qEnvironmentVariable("XDG_STATE_HOME");
        if (state.isEmpty() || QDir::isRelativePath(state))
            state = QDir::homePath() + QStringLiteral("/.local/state");
        result.file = state + QStringLiteral("/jabtrack/history.sqlite");
    }
    result.shown = result.file.toStdString();
    return result;
}

}  // namespace history
