#pragma once

// A PostgreSQL 15 server of the test binary's own, for the history on a server.
#include <QString>

class QSqlQuery;

#include <memory>
#include <string>

namespace test_support {

// Every row `query` (executed) gives, each as its columns joined by spaces ("-" for NULL), one a line.
std::string rows_text(QSqlQuery& query);

// A server in a temporary folder owned by the server's user (`postgres` when the tests run as root, which
// the server refuses to be), listening only on a Unix socket in that folder and on 127.0.0.1 at a free
// port, with scram password logins for one user. A password file for that user is in PGPASSFILE from the
// moment it starts, so libpq in the test and in the programs it starts logs in as libpq would for a user.
class pg_server {
  public:
    // The binary's one server, made at first use and stopped at its end. Check ok() before using it: a
    // machine without the server fails the test that needs it.
    static pg_server& shared();

    // `flushes`: the server flushes its log at every commit, as one set up for real use does (a benchmark's);
    // tests' servers spare the disk.
    explicit pg_server(bool flushes = false);
    ~pg_server();
    pg_server(const pg_server&) = delete;
    pg_server& operator=(const pg_server&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // A new empty database of its own, for one test; its name.
    std::string fresh_database();
    // The URI of `database` over TCP, without a password: postgresql://USER@127.0.0.1:PORT/DB.
    std::string uri(const std::string& database) const;
    // The same over the server's Unix socket: postgresql:///DB?host=SOCKDIR&port=PORT&user=USER.
    std::string socket_uri(const std::string& database) const;

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    int port() const { return port_; }
    const std::string& folder() const { return folder_; }
    const std::string& password_file() const { return password_file_; }

    // The crash: the server killed at once, as `pg_ctl stop -m immediate`. Then start() again, on the same
    // port. Each says what went wrong, or nothing.
    std::string stop_immediately();
    std::string start();

    // Runs `sql` on `database` as the user; every row as its columns joined by spaces, one a line (NULL as
    // "-"), or the error's text.
    std::string rows(const std::string& database, const QString& sql) const;

  private:
    std::string run_as_server_user(const QStringList& command) const;
    std::string failure_;
    std::string folder_, data_, password_file_, user_ = "jabtest", password_;
    int port_ = 0;
    int databases_ = 0;
    bool flushes_ = false;
    struct owned_folder;
    std::unique_ptr<owned_folder> owned_;
};

}  // namespace test_support
