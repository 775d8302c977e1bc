#pragma once

// Where the history is kept: the `history` setting read as a SQLite file or a PostgreSQL database.
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace history {

// A PostgreSQL database as a URI names it. Empty fields are libpq's defaults.
struct server_address {
    QString host;  // a host name or address, or a folder holding the server's Unix socket
    int port = -1;
    QString user, password, database;
    // libpq's keywords from the URI's query (sslmode, sslrootcert, connect_timeout, application_name), and
    // sslmode=require over TCP to a host other than this machine when the URI gives none.
    std::vector<std::pair<QString, QString>> options;
};

// Where the `history` setting came from: a password on the command line is there for `ps` to show.
enum class setting_origin { command_line, settings_file, environment };

struct location {
    enum class kind { off, file, server, refused } is = kind::off;
    QString file;           // kind::file
    server_address server;  // kind::server
    // How every line names it: the file as given, or the URI without its password. For kind::refused, why,
    // in one line after "history ".
    std::string shown;
};

// The history the setting names: "off"; a postgresql:// (or postgres://) URI; an absolute path or one from
// "~/"; or for an empty setting $XDG_STATE_HOME/jabtrack/history.sqlite (else
// ~/.local/state/jabtrack/history.sqlite). Anything else is refused, as is a URI with a password from the
// command line, an unknown query key, or a value libpq would read otherwise than meant.
location history_location(const QString& setting, setting_origin origin);

// `uri` without its password, for a line that names it.
std::string without_password(const QString& uri);

}  // namespace history
