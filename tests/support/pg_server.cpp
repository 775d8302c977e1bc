/*
 * Runs a throwaway PostgreSQL server for tests. The constructor makes a cluster in a temporary
 * folder, leaves a password file for libpq and starts the server; the destructor stops it before
 * the folder goes. Setup problems are kept as text in failure_ instead of being thrown, and the
 * steps after them are skipped. Server programs go through one helper that switches user when run
 * as root and answers with an empty string on success. Tests then ask for fresh databases and read
 * query results as plain text.
 */
#include "tests/support/pg_server.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>

namespace test_support {
namespace {

// JABTRACK_PG_BINDIR, when set, replaces the default folder of the server's programs.
QString server_binary(const char* name) {
    const QString folder =
        qEnvironmentVariable("JABTRACK_PG_BINDIR", QStringLiteral("/usr/lib/postgresql/15/bin"));
    return folder + u'/' + QLatin1String(name);
}

// The server refuses root: as root it runs as `postgres`, as anyone else as them.
bool as_root() {
    return geteuid() == 0;
}

// Port 0 lets the system choose. The probe stops listening when it goes out of scope, so the
// number is only likely to be free afterwards; the constructor's retries cover the gap. 0 means
// that no port could be had.
int free_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

}  // namespace

// The folder, owned by the server's user, and removed with everything in it.
struct pg_server::owned_folder {
    // QTemporaryDir replaces the XXXXXX with characters that make the name unique.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/jabtrack-pg-XXXXXX")};
};

// Made on the first call and kept until the process exits, so the cost of initdb and a server
// start is paid once for all who share it.
pg_server& pg_server::shared() {
    static pg_server server;
    return server;
}

pg_server::pg_server(bool flushes) : flushes_(flushes), owned_(std::make_unique<owned_folder>()) {
    if (!owned_->dir.isValid()) {
        failure_ = "no temporary folder for the server";
        return;
    }
    if (!QFileInfo::exists(server_binary("initdb"))) {
        failure_ = "the PostgreSQL 15 server is not installed (" + server_binary("initdb").toStdString() +
                   "; scripts/install-deps installs postgresql)";
        return;
    }
    folder_ = owned_->dir.path().toStdString();
    data_ = folder_ + "/data";
    // A random 64-bit number in hexadecimal, so the password holds no colon or backslash that
    // would need escaping in the password file.
    password_ = QString::number(QRandomGenerator::global()->generate64(), 16).toStdString();
    const std::string server_password = folder_ + "/server-password";
    {
        // The block closes the file, and so flushes it, before initdb reads it.
        QFile file(QString::fromStdString(server_password));
        if (!file.open(QIODevice::WriteOnly)) {
            failure_ = "cannot write " + server_password;
            return;
        }
        file.write(QByteArray::fromStdString(password_ + "\n"));
    }
    // Only the server's user reads its folder; the socket in it is open to all, as the server's default.
    QFile::setPermissions(QString::fromStdString(folder_), QFile::ReadOwner | QFile::WriteOwner |
                                                               QFile::ExeOwner | QFile::ExeGroup |
                                                               QFile::ExeOther);
    if (as_root()) {
        const passwd* server_user = getpwnam("postgres");
        if (!server_user) {
            failure_ = "there is no user postgres to run the server as (the postgresql package makes it)";
            return;
        }
        // The server's user needs both: the folder to create the data directory in, and the
        // password file for initdb to read.
        for (const std::string& path : {folder_, server_password})
            if (chown(path.c_str(), server_user->pw_uid, server_user->pw_gid) != 0) {
                failure_ = "cannot give " + path + " to postgres";
                return;
            }
    }
    // Connections need the password over TCP and over the socket alike, since -A sets the method
    // for both. Skipping the sync saves time and risks only a cluster that is thrown away anyway.
    std::string said = run_as_server_user(
        {server_binary("initdb"), QStringLiteral("-D"), QString::fromStdString(data_), QStringLiteral("-A"),
         QStringLiteral("scram-sha-256"),
         QStringLiteral("--pwfile=") + QString::fromStdString(server_password), QStringLiteral("-U"),
         QString::fromStdString(user_), QStringLiteral("-E"), QStringLiteral("UTF8"),
         QStringLiteral("--locale=C"), QStringLiteral("--no-sync"), QStringLiteral("--no-instructions")});
    // The file has served once initdb has run, whether or not that worked.
    QFile::remove(QString::fromStdString(server_password));
    if (!said.empty()) {
        failure_ = "initdb failed: " + said;
        return;
    }

    // The client's password file: the user's own, 0600, as libpq wants it.
    password_file_ = folder_ + "/pgpass";
    {
        QFile file(QString::fromStdString(password_file_));
        if (!file.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner)) {
            failure_ = "cannot write " + password_file_;
            return;
        }
        // The fields are host, port, database, user and password. The stars match any value, so
        // the line holds for every port tried below and every database made later.
        file.write(QByteArray::fromStdString("*:*:*:" + user_ + ":" + password_ + "\n"));
    }
    // This changes the environment of the whole process: libpq here, and in programs started from
    // now on, finds the password through it. The URIs below carry none and depend on it.
    qputenv("PGPASSFILE", QByteArray::fromStdString(password_file_));

    // A port found free may be taken before the server listens on it: another then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        said = start();
        if (said.empty()) return;
    }
    failure_ = "the server did not start: " + said;
}

// Members are destroyed after this body, so the server is down before its folder is removed. The
// immediate mode skips the clean shutdown, which data about to be deleted doesn't need.
pg_server::~pg_server() {
    if (!data_.empty() && port_ != 0) stop_immediately();
}

// Returns an empty string once the server accepts connections, which -w waits for, or else what
// pg_ctl said. The socket goes into the server's own folder. Without flushes_, fsync is off:
// faster, but a crash of the machine could corrupt the data. With it, fsync stays at the server's
// default and the buffers are larger.
std::string pg_server::start() {
    const QString options =
        QStringLiteral("-k %1 -c listen_addresses=127.0.0.1 -p %2 %3 -c max_connections=50")
            .arg(QString::fromStdString(folder_))
            .arg(port_)
            .arg(flushes_ ? QStringLiteral("-c shared_buffers=256MB -c max_wal_size=4GB")
                          : QStringLiteral("-c fsync=off -c shared_buffers=16MB"));
    return run_as_server_user({server_binary("pg_ctl"), QStringLiteral("-D"), QString::fromStdString(data_),
                               QStringLiteral("-l"), QString::fromStdString(folder_ + "/log"),
                               QStringLiteral("-w"), QStringLiteral("-o"), options, QStringLiteral("start")});
}

std::string pg_server::stop_immediately() {
    return run_as_server_user({server_binary("pg_ctl"), QStringLiteral("-D"), QString::fromStdString(data_),
                               QStringLiteral("-w"), QStringLiteral("-m"), QStringLiteral("immediate"),
                               QStringLiteral("stop")});
}

// The first element is the program, the rest its arguments. As root, "initdb -D x" becomes
// "runuser -u postgres -- initdb -D x", where the double dash keeps runuser from taking -D as its
// own option. Output and errors are merged, so a failure's text has both.
std::string pg_server::run_as_server_user(const QStringList& command) const {
    QProcess process;
    QStringList arguments = command;
    QString program = arguments.takeFirst();
    if (as_root()) {
        arguments =
            QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} +
            arguments;
        program = QStringLiteral("runuser");
    }
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that couldn't be started ends here too, as does one still running after 120000 ms,
    // two minutes.
    if (!process.waitForFinished(120000)) return "cannot run " + command.join(u' ').toStdString();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return process.readAll().toStdString();
    return {};
}

// Names run test_1, test_2 and so on. The statement is sent through the postgres database, since a
// connection has to be to one that exists. It yields no rows, so any text that comes back is an
// error; the name is returned even then, with failure_ set.
std::string pg_server::fresh_database() {
    const std::string name = "test_" + std::to_string(++databases_);
    const std::string said = rows("postgres", QString::fromStdString("CREATE DATABASE " + name));
    if (!said.empty()) failure_ = "cannot make a database: " + said;
    return name;
}

std::string pg_server::uri(const std::string& database) const {
    return "postgresql://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

// With no host before the path, libpq takes it from the query part, and a host that starts with a
// slash is the folder of a Unix socket.
std::string pg_server::socket_uri(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + folder_ + "&port=" + std::to_string(port_) +
           "&user=" + user_;
}

// Returns the rows as text, or the error's text in their place. Each call opens a connection of
// its own under a new name, because Qt keeps connections by name and adding one twice would
// replace the first.
std::string pg_server::rows(const std::string& database, const QString& sql) const {
    static std::atomic<int> connections{0};
    const QString name = QStringLiteral("pg-server-test-%1").arg(++connections);
    std::string text;
    {
        // The database handle and the query must be gone before removeDatabase, which otherwise
        // finds the connection still in use; the block sees to that.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QString::fromStdString(folder_));
        db.setPort(port_);
        db.setUserName(QString::fromStdString(user_));
        db.setPassword(QString::fromStdString(password_));
        db.setDatabaseName(QString::fromStdString(database));
        if (!db.open()) {
            text = db.lastError().text().toStdString();
        } else {
            QSqlQuery query(db);
            // Unqualified names in the caller's SQL are looked up in jabtrack first, then in
            // public.
            query.exec(QStringLiteral("SET search_path = jabtrack, public"));
            text = query.exec(sql) ? rows_text(query) : query.lastError().text().toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return text;
}

// Reads from the query's current position to its end, so it has to have been executed. A row of 1,
// NULL and abc becomes "1 - abc" and a newline; no rows give an empty string.
std::string rows_text(QSqlQuery& query) {
    std::string text;
    while (query.next()) {
        for (int column = 0; column < query.record().count(); ++column)
            text += (column ? " " : "") +
                    (query.isNull(column) ? std::string("-") : query.value(column).toString().toStdString());
        text += '\n';
    }
    return text;
}

}  // namespace test_support
