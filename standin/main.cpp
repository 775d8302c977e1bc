// jabtrack-standin [--port N | --ports N] [--samples DIR] [--country SEED [--country-period SECONDS]]
//                  [--log FILE] [--cert FILE --key FILE --ca FILE] | --help | --version
//
// Serves the sessions search and "/postal" over HTTPS on 127.0.0.1. Without --cert it makes a throwaway
// self-signed certificate with the openssl tool, and names it as the authority to trust. Prints "port N"
// (one per port) and "ca FILE" on stdout once it listens, and one line per request on stderr, timed in IST
// to the millisecond; with --log, a JSON line per request and per step of the country's script too.
#include "net/command_line.hpp"
#include "standin/standin_routes.hpp"

#include <nlohmann/json.hpp>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Checks the command line, loads the sample answers, obtains a certificate and then serves HTTPS
// from one Qt event loop. Each accepted socket gets a connection, which cuts requests out of its
// buffer, asks the shared services for a reply and writes it back. The services and the run_log
// are locals of main that the connections hold by reference. The run_log's clock also drives the
// country's script, so it is started just before the ports open. A stop signal only sets the flag
// below, which is polled, so that main returns normally and its destructors remove the throwaway
// certificate's folder.
std::atomic<bool> stop_requested{false};

// Does no more than store to the atomic, because little else is allowed inside a signal handler:
// quitting the event loop or deleting files from here could interrupt Qt or the allocator halfway.
extern "C" void request_stop(int) {
    stop_requested = true;
}

// Installed first of all, so that no signal can end the stand-in between writing its private key and
// removing it again.
void handle_stop_signals() {
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
#ifdef SIGHUP  // not on Windows
    std::signal(SIGHUP, request_stop);
#endif
}

constexpr const char* usage_line =
    "usage: jabtrack-standin [--port N | --ports N] [--samples DIR] [--country SEED [--country-period S]]\n"
    "                        [--log FILE] [--cert FILE --key FILE --ca FILE]\n"
    "       jabtrack-standin --help | --version";

// Only prints and hands back status 2; the caller must return that value from main. Used for
// mistakes in the command line itself, while failures met later are thrown and end with status 1.
int usage_failure(const QString& problem) {
    std::cerr << "jabtrack-standin: " << problem.toStdString() << '\n'
              << usage_line << "\nTry 'jabtrack-standin --help' for more.\n";
    return 2;
}

constexpr const char* description =
    R"(Plays the sessions service and the postal-code lookup over HTTPS on 127.0.0.1,
from sample answers, so that jabtrack and jabtrack-watch can be tried without the internet.

Once it listens it prints two lines on stdout, and then one line per request on stderr:
  port N     the port it listens on: set JABTRACK_SESSIONS_HOST=127.0.0.1:N (with --ports, one
             line for each port, in order)
  ca FILE    the authority to trust: set JABTRACK_CA_BUNDLE=FILE
Each line on stderr begins with the time its request came, in IST to the millisecond (23:08:32.517), as
the watcher's lines are timed, so that the 3 s between its requests can be checked.
Without --cert it makes a throwaway certificate with the openssl tool, in a folder it removes when it
ends. SIGINT, SIGTERM and SIGHUP end it with status 0; a bad command line gives 2, a sample,
certificate or log it can't use 1, in one line naming the file.)";

// Kept apart from the description because QCommandLineParser puts that one before the list of
// options; main prints this text after it.
constexpr const char* samples_help = R"(
Sample pincodes (any date; every session carries the date asked for, and a session_id):
  110001     seven sessions in New Delhi, two without doses, one with a long centre name
  110002     three sessions in New Delhi, two of them at one centre
  110006     two sessions in Central Delhi, one at a paid centre
  560001     four sessions in Bengaluru
  411001     an empty day
  700001     three centres whose doses open and fill as requests come in (six steps, over and over)
  9NNNNN     NNNNN made-up sessions (900020, 901000...), for benchmarks
  800064     the largest answer the programs accept: 64 MiB of the smallest sessions (findByPin only)
  800000     an answer without end (findByPin only)
  any other  the service's answer to an unknown pincode (status 400)

Places (admin/location/states, admin/location/districts/STATE_ID):
  9 Delhi          140 New Delhi (110001 and 110002), 141 Central Delhi (110006)
  16 Karnataka     265 Bangalore Urban (560001)
  36 West Bengal   725 Kolkata (700001's centres, opening on a count of their own)

Routes under /api/v2/appointment/sessions/public/: findByPin?pincode=P&date=D and
findByDistrict?district_id=N&date=D answer {"sessions":[...]}; calendarByPin and calendarByDistrict,
with the same values, answer {"centers":[...]} for the 7 days from D (DD-MM-YYYY). A missing date, an
id that is not a number or an unknown pincode gets status 400 and the service's error JSON.
"/postal" answers 110001.

A made-up country (--country SEED, a whole number): 20 more states (101 to 120) of 30 to 45 districts,
750 in all (1001 to 1750), named from the seed, served by district only (findByDistrict,
calendarByDistrict). Each district has three centres and four sessions a day (one centre with two
vaccines, one paid). Nothing is open at the start; then, once a period (--country-period, 600 s by
default), each district opens one of its sessions of the seven days from the stand-in's first day (its
today in IST when it started), at a moment of the period's first half that the seed chooses, with 4 to 50
doses; half are taken a quarter of a period later, the rest half a period after the opening. The clock is
the time since the stand-in began to listen, so the same seed and period give the same script in every
run. findByDistrict lists only the sessions with doses left, as the service does; the calendar lists all.

The log (--log FILE, written anew, a JSON object a line, each flushed as written):
  {"event":"start","unix_ms":...,"ports":[...],"seed":...,"period_ms":...,"first_day":"DD-MM-YYYY"}
  {"event":"request","ms":...,"unix_ms":...,"port":N,"peer":N,"connection":N,"method":"GET",
   "path":"...","district_id":"...","pincode":"...","date":"...","status":200,"bytes":N}
  {"event":"opens"|"half_full"|"full","ms":...,"unix_ms":...,"district_id":N,"center_id":N,
   "date":"...","session_id":"...","capacity":N}
"ms" counts from the moment it began to listen (the script's clock), "unix_ms" is the same moment since
1970. A request's "port" is the one it came to, so that with --ports each client (a member of a group, as
a machine with an address of its own) is told apart; "peer" is the client's port; the query values are
those given, and absent when not given. A step of the script is logged with the moment it was made
available, within a quarter of a second of it.
)";

// The port, if `text` is only ASCII digits and names one from 0 to 65535.
std::optional<quint16> port_number(const QString& text) {
    // Five digits are enough for 65535 and keep toUInt far from overflow, the largest possible
    // value being 99999. Thus "65536" passes the digit check and is refused by the range check,
    // while "00080" is accepted as 80.
    if (text.isEmpty() || text.size() > 5) return std::nullopt;
    for (const QChar c : text)
        if (c < u'0' || c > u'9') return std::nullopt;
    const uint port = text.toUInt();
    return port <= 65535 ? std::optional<quint16>(quint16(port)) : std::nullopt;
}

// Throws with the path in the message, which main's catch prints as its one line before returning
// 1.
QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("can't read " + path.toStdString());
    return file.readAll();
}

// A certificate for 127.0.0.1, signed by itself, valid for two days: the authority the clients trust.
// False if a stop signal came first (the openssl tool is then ended too).
bool make_throwaway_certificate(const QString& cert_path, const QString& key_path) {
    QProcess openssl;
    openssl.start(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         QStringLiteral("/CN=Jabtrack stand-in"), QStringLiteral("-addext"),
         QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"), QStringLiteral("-keyout"), key_path,
         QStringLiteral("-out"), cert_path});
    // A tool that isn't installed shows up here, as a failure to start, and not as an exit code.
    if (!openssl.waitForStarted(30'000))
        throw std::runtime_error("can't start the openssl tool: " + openssl.errorString().toStdString());
    // In short steps, so that a signal is seen at once; at most 30 s in all.
    for (int step = 0; openssl.state() != QProcess::NotRunning && !openssl.waitForFinished(50); ++step) {
        // 600 steps of 50 ms make the 30 s. The state is tested before each wait because
        // waitForFinished also returns false for a process that has already ended, which would
        // otherwise look like one more step of waiting.
        if (stop_requested || step == 600) {
            openssl.kill();
            // Waits for the killed process to be gone, so that it can't write into the folder
            // while the caller removes it, and so that the QProcess isn't destroyed while its
            // process runs.
            openssl.waitForFinished();
            if (stop_requested) return false;
            throw std::runtime_error("the openssl tool took longer than 30 s to make a certificate");
        }
    }
    // The exit code means something only after a normal exit, so a crash is tested first. The
    // tool's own error output goes into the message.
    if (openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        throw std::runtime_error("can't make a certificate with the openssl tool: " +
                                 openssl.readAllStandardError().trimmed().toStdString());
    return true;
}

QSslKey read_key(const QString& path) {
    const QByteArray pem = read_file(path);
    // QSslKey has to be told the algorithm and is null when the data doesn't match it, so each is
    // tried in turn. Elliptic curve comes first, being what the throwaway certificate uses; RSA is
    // there for keys given with --key.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
        QSslKey key(pem, algorithm);
        if (!key.isNull()) return key;
    }
    throw std::runtime_error("can't decode the key in " + path.toStdString());
}

// The watcher's lines are in IST: a user compares the two logs line by line. UTC+05:30 where the time-zone
// database lacks it.
const QTimeZone& IST() {
    // Built once, at the first call, as each log line needs it and looking a zone up by name is
    // costly. The fallback is a fixed offset of 5 * 3600 + 30 * 60 = 19800 seconds.
    static const QTimeZone zone = [] {
        QTimeZone kolkata("Asia/Kolkata");
        return kolkata.isValid() ? kolkata : QTimeZone(5 * 3600 + 30 * 60);
    }();
    return zone;
}

// One line of the running stand-in's on stderr, timed `at` (HH:MM:SS.mmm in IST), written whole.
void log_line(const QDateTime& at, const std::string& line) {
    const std::string timed = at.toTimeZone(IST()).toString(QStringLiteral("HH:mm:ss.zzz")).toStdString() +
                              " jabtrack-standin: " + line + '\n';
    std::fwrite(timed.data(), 1, timed.size(), stderr);
}

void log_line(const std::string& line) {
    log_line(QDateTime::currentDateTimeUtc(), line);
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Wraps a slot: an exception it throws is written to stderr in one line and goes no further, since none
// may unwind through Qt's frames.
template <typename Slot>
auto guarded(const char* name, Slot slot) {
    // The wrapper takes no arguments, which Qt allows for signals that carry some, such as
    // encryptedBytesWritten. The slot is moved into it and lives as long as the Qt connection, so
    // whatever the slot captures by reference must live that long too. The name is kept as a bare
    // pointer: pass a string literal.
    return [name, slot = std::move(slot)]() noexcept {
        try {
            slot();
        } catch (const std::exception& failure) {
            log_line(std::string(name) + ": " + failure.what());
        } catch (...) {
            log_line(std::string(name) + ": an unknown failure");
        }
    };
}

// The stand-in's clock (since it began to listen) and, with --log, its JSON Lines log.
class run_log {
  public:
    // Takes the steady and the wall clock together, so that both stand for the same moment.
    // Calling it again would move the script back to its beginning.
    void start() {
        start_ = std::chrono::steady_clock::now();
        start_unix_ms_ = QDateTime::currentMSecsSinceEpoch();
    }
    // Read from the steady clock, so that setting the system's time during a run neither skips nor
    // repeats steps of the script.
    std::int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start_)
            .count();
    }
    // Adds to the wall time noted at the start and doesn't read the clock again: with a start at
    // 1000000, ms 250 gives 1000250. The two times in a log line therefore differ by the same
    // amount throughout a run.
    std::int64_t unix_ms(std::int64_t ms) const { return start_unix_ms_ + ms; }

    // Truncates, so an earlier run's log at this path is lost as soon as this succeeds.
    void open(const QString& path) {
        file_.setFileName(path);
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error("can't write the log " + path.toStdString() + ": " +
                                     file_.errorString().toStdString());
    }
    bool is_open() const { return file_.isOpen(); }
    // One line, flushed, so that a reader sees each request as soon as it is answered. A log that can't be
    // written any more (a full disk) is said once and written no more: the requests are still answered.
    void write(const nlohmann::ordered_json& line) {
        if (!file_.isOpen()) return;
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
        // A short write counts as a failure as well as an error does, since it leaves a broken
        // line. The flush is part of the test because QFile buffers: a full disk may show only
        // then.
        if (file_.write(text.data(), qint64(text.size())) == qint64(text.size()) && file_.flush()) return;
        log_line("can't write the log " + file_.fileName().toStdString() + " (" +
                 file_.errorString().toStdString() + "); it is written no more");
        // Closing is what makes the message appear once: from here on is_open() is false and
        // write() returns at its first line.
        file_.close();
    }

  private:
    // Set here as well, so that now_ms() gives a sensible value if it is asked before start() has
    // run.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::int64_t start_unix_ms_ = QDateTime::currentMSecsSinceEpoch();
    QFile file_;
};

// One connection: requests read one after the other over it, each answered in full (or, for the endless
// answer, until the client hangs up).
class connection : public QObject {
  public:
    // Made with new and owned by nobody: it deletes itself once its socket disconnects. The
    // services and the log must outlive it.
    connection(QSslSocket* socket, standin::services& answers, run_log& log, int number)
        : socket_(socket), answers_(answers), log_(log), number_(number) {
        // The socket comes as a child of its server. Taking it over ties its life to this object,
        // so that deleting the connection deletes the socket too.
        socket_->setParent(this);
        // A request that fails past its answer's start can't be answered any more: the connection goes.
        QObject::connect(socket_, &QSslSocket::readyRead, this, guarded("a request", [this] {
                             try {
                                 read_requests();
                             } catch (...) {
                                 // Part of an answer may already be queued, so an error reply
                                 // would be read as its continuation. Dropping the socket tells
                                 // the client that the answer is incomplete; the exception then
                                 // goes on to the guard, which logs it.
                                 socket_->abort();
                                 throw;
                             }
                         }));
        // Deferred to the event loop, because the signal is emitted from within the socket's own
        // code, and deleting this object on the spot would destroy the socket under it.
        QObject::connect(socket_, &QSslSocket::disconnected, this, [this] { deleteLater(); });
        QObject::connect(socket_, &QSslSocket::encryptedBytesWritten, this,
                         guarded("an endless answer", [this] {
                             try {
                                 feed_endless();
                             } catch (...) {
                                 socket_->abort();
                                 throw;
                             }
                         }));
        QObject::connect(socket_, &QSslSocket::errorOccurred, this, [this] { socket_->abort(); });
    }

  private:
    void read_requests() {
        buffer_ += socket_->readAll();
        // A head may arrive in pieces or several may arrive at once, so the buffer is searched for
        // the blank line that ends one, and what follows it is kept for the next round. Once an
        // endless answer has begun no further request is taken, since a second reply would land in
        // the middle of the first.
        for (qsizetype end; !endless_ && (end = buffer_.indexOf("\r\n\r\n")) >= 0;) {
            const QByteArray head = buffer_.left(end);
            buffer_.remove(0, end + 4);
            // Only the request line is passed on; the header fields are dropped unread.
            answer(head.left(head.indexOf("\r\n")));
        }
        // Tested after the loop, so it measures only what is left unanswered: many short requests
        // in one burst don't count against it. During an endless answer the requests that pile up
        // do count.
        if (buffer_.size() > 64 * 1024) socket_->abort();  // no request of ours has a head that long
    }

    void answer(const QByteArray& request_line) {
        // Both times are taken before any work, so the time spent on making an answer doesn't
        // shift them. The first goes to stderr, the second to the JSON log.
        const QDateTime came = QDateTime::currentDateTimeUtc();  // what a pace counts
        const std::int64_t came_ms = log_.now_ms();
        // value(i) gives an empty array where a part is missing, so a malformed line such as "GET"
        // alone doesn't read out of bounds.
        const QList<QByteArray> parts = request_line.split(' ');
        const QUrl target(QString::fromLatin1(parts.value(1)));
        const QUrlQuery query(target);
        // This reply stands for every method but GET, as only a GET replaces it below.
        standin::reply reply{400, "text/plain", std::make_shared<const std::string>("GET only\n"), false};
        standin::query_values values;
        for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded))
            values.emplace(name.toStdString(), value.toStdString());  // the first of a name
        // A request the answers fail on still gets an answer, and the connection lives on.
        try {
            // The services see the decoded path and query only. For "GET /postal HTTP/1.1" the
            // path is "/postal" and the values are empty.
            if (parts.value(0) == "GET") reply = answers_.answer(target.path().toStdString(), values);
        } catch (const std::exception& failure) {
            log_line(came, parts.value(1).toStdString() + ": " + failure.what());
            reply = {500, "text/plain", std::make_shared<const std::string>("the stand-in failed\n"), false};
        }
        // No Connection header is sent, so by the rules of HTTP/1.1 the connection stays open for
        // the next request. That is why each reply must state its length or be chunked: the client
        // has no other way to find its end.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) +
                          "\r\nContent-Type: " + QByteArray::fromStdString(reply.content_type) + "\r\n";
        if (reply.endless) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            socket_->write(head);
            write_chunk(QByteArray(standin::endless_start));
            // Must be set before feed_endless(), which does nothing without it. It is not cleared
            // again: an endless answer is the last one on its connection.
            endless_ = true;
            feed_endless();
        } else {
            // The length is counted in bytes of the body as sent, and has to match exactly, or the
            // client would take the start of the next reply for the rest of this one.
            head += "Content-Length: " + QByteArray::number(qsizetype(reply.body->size())) + "\r\n\r\n";
            socket_->write(head);
            socket_->write(reply.body->data(), qint64(reply.body->size()));
        }
        // An endless answer is logged with 0 bytes, because this line is written when it starts
        // and its final size isn't known then.
        log_line(came, parts.value(0).toStdString() + ' ' + parts.value(1).toStdString() + " -> " +
                           std::to_string(reply.status) + ", " +
                           std::to_string(reply.endless ? size_t(0) : reply.body->size()) + " bytes");
        if (log_.is_open()) {
            nlohmann::ordered_json line{{"event", "request"},
                                        {"ms", came_ms},
                                        {"unix_ms", log_.unix_ms(came_ms)},
                                        {"port", socket_->localPort()},
                                        {"peer", socket_->peerPort()},
                                        {"connection", number_},
                                        {"method", parts.value(0).left(16).toStdString()},
                                        {"path", target.path().left(256).toStdString()}};
            for (const char* name : {"district_id", "pincode", "date"})
                if (const auto found = values.find(name); found != values.end())
                    line[name] = found->second.substr(0, 64);
            line["status"] = reply.status;
            line["bytes"] = reply.endless ? size_t(0) : reply.body->size();
            log_.write(line);
        }
    }

    void write_chunk(const QByteArray& data) {
        // A chunk is its size in hexadecimal, a line end, the data and another line end: 26 bytes
        // of data are announced as "1a". The pieces are joined into one new array, so the data
        // needn't outlive this call.
        socket_->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        // Counts the data alone, without the sizes and line ends around it.
        sent_ += data.size();
    }

    // Keeps a few MiB queued, and stops at 4 GiB so that an answer without end still ends by itself.
    void feed_endless() {
        // The signal that calls this comes for ordinary answers too, and those must not be
        // followed by chunks.
        if (!endless_) return;
        const std::string& chunk = standin::endless_chunk();
        // Queues until four chunks' worth is waiting, then returns to the event loop; the next
        // encryptedBytesWritten resumes it. A slow client thus limits how much memory its answer
        // takes, and other connections get their turn in between.
        while (socket_->bytesToWrite() < 4 * qint64(chunk.size()) && sent_ < (qint64(4) << 30))
            write_chunk(QByteArray::fromRawData(chunk.data(), qsizetype(chunk.size())));
    }

    QSslSocket* socket_;
    standin::services& answers_;
    run_log& log_;
    int number_;
    QByteArray buffer_;
    bool endless_ = false;
    qint64 sent_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
    handle_stop_signals();
    QCoreApplication application(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    const QCommandLineOption help_option({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("Show this help and exit."));
    const QCommandLineOption version_option({QStringLiteral("v"), QStringLiteral("version")},
                                            QStringLiteral("Print the version and exit."));
    const QCommandLineOption port_option(
        QStringLiteral("port"),
        QStringLiteral("Listen on port N, 0 to 65535; by default (0) one the system picks."),
        QStringLiteral("N"), QStringLiteral("0"));
    // The default folder is set by the build through a macro, which must expand to a string
    // literal.
    const QCommandLineOption samples_option(
        QStringLiteral("samples"), QStringLiteral("Read the sample answers from DIR."), QStringLiteral("DIR"),
        QStringLiteral(JABTRACK_STANDIN_SAMPLES_DIR));
    const QCommandLineOption cert_option(QStringLiteral("cert"),
                                         QStringLiteral("Serve this certificate (with --key and --ca)."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption key_option(
        QStringLiteral("key"), QStringLiteral("The certificate's private key."), QStringLiteral("FILE"));
    const QCommandLineOption ca_option(QStringLiteral("ca"),
                                       QStringLiteral("The authority to name on the \"ca\" line."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption ports_option(
        QStringLiteral("ports"),
        QStringLiteral(
            "Listen on N ports that the system picks, 1 to 64, one for each client to be told apart."),
        QStringLiteral("N"));
    const QCommandLineOption country_option(
        QStringLiteral("country"),
        QStringLiteral("Serve a made-up country of 750 districts beside the samples, made from SEED."),
        QStringLiteral("SEED"));
    const QCommandLineOption country_period_option(
        QStringLiteral("country-period"),
        QStringLiteral("Each district of the country opens a session once every SECONDS, 2 to 86400 (600)."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption log_option(
        QStringLiteral("log"),
        QStringLiteral("Write a JSON line per request and per step of the script to FILE."),
        QStringLiteral("FILE"));
    const QList<QCommandLineOption> options{
        help_option,           version_option, port_option, ports_option, samples_option, country_option,
        country_period_option, log_option,     cert_option, key_option,   ca_option};
    parser.addOptions(options);
    // parse() is used and not process(), which would print its own message and end the program by
    // itself. This way a bad command line gives status 2 and the usage lines.
    if (!parser.parse(application.arguments()))
        return usage_failure(net::command_line_problem(parser, application.arguments(), options));
    // Help and version are handled before the other values are checked, so "--help --port x" still
    // shows the help. An unknown option has already been refused above.
    if (parser.isSet(help_option)) {
        std::cout << parser.helpText().toStdString() << samples_help;
        return 0;
    }
    if (parser.isSet(version_option)) {
        std::cout << "jabtrack-standin " << JABTRACK_VERSION << '\n';
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage_failure(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments()[0]));
    const std::optional<quint16> port = port_number(parser.value(port_option));
    if (!port)
        return usage_failure(QStringLiteral("--port takes a number from 0 to 65535, not \"%1\"")
                                 .arg(parser.value(port_option)));
    const auto whole_number = [&](const QCommandLineOption& option, qulonglong lowest,
                                  qulonglong highest) -> std::optional<qulonglong> {
        const QString text = parser.value(option);
        // toULongLong alone would accept a sign or leading space, so the first character must be a
        // digit. Twenty characters are enough for the largest 64-bit number, 18446744073709551615;
        // a larger one of the same length makes the conversion fail.
        bool ok = text.size() <= 20 && !text.isEmpty() && text[0] >= u'0' && text[0] <= u'9';
        const qulonglong number = ok ? text.toULongLong(&ok) : 0;
        if (ok && number >= lowest && number <= highest) return number;
        return std::nullopt;
    };
    int ports = 1;
    if (parser.isSet(ports_option)) {
        const auto n = whole_number(ports_option, 1, 64);
        if (!n)
            return usage_failure(QStringLiteral("--ports takes a number from 1 to 64, not \"%1\"")
                                     .arg(parser.value(ports_option)));
        // Several servers can't share one fixed port. With --ports the port stays 0, so the system
        // picks a different one for each.
        if (*port != 0) return usage_failure(QStringLiteral("--port and --ports can't be used together"));
        ports = int(*n);
    }
    std::optional<std::uint64_t> seed;
    std::int64_t period_ms = standin::country::default_period_ms;
    if (parser.isSet(country_option)) {
        seed = whole_number(country_option, 0, ~qulonglong(0));
        if (!seed)
            return usage_failure(QStringLiteral("--country takes a whole number from 0, not \"%1\"")
                                     .arg(parser.value(country_option)));
    }
    if (parser.isSet(country_period_option)) {
        // Relies on the seed having been read just above, so the two blocks must keep this order.
        if (!seed) return usage_failure(QStringLiteral("--country-period is used with --country"));
        const auto seconds = whole_number(country_period_option, 2, 86'400);
        if (!seconds)
            return usage_failure(QStringLiteral("--country-period takes a number from 2 to 86400, not \"%1\"")
                                     .arg(parser.value(country_period_option)));
        period_ms = std::int64_t(*seconds) * 1000;
    }
    QString cert_path = parser.value(cert_option), key_path = parser.value(key_option),
            ca_path = parser.value(ca_option);
    // Comparing the certificate with each of the others is enough to require all three or none.
    // With --ca alone, the first comparison finds both empty, and the second finds the difference.
    if (cert_path.isEmpty() != key_path.isEmpty() || cert_path.isEmpty() != ca_path.isEmpty())
        return usage_failure(QStringLiteral("--cert, --key and --ca go together"));

    try {
        // Checked before anything is made or printed, so that a bad sample is found at start.
        run_log log;
        std::optional<standin::served_country> served;
        // The date is taken in IST and not in the machine's zone: at 20:00 UTC it is already 01:30
        // of the next day there. It is fixed here for the whole run, even one that passes
        // midnight.
        const QDate first_day = QDateTime::currentDateTimeUtc().toTimeZone(IST()).date();
        if (seed)
            served = standin::served_country{std::make_shared<standin::country>(*seed, first_day, period_ms),
                                             [&log] { return log.now_ms(); }};
        standin::services answers(standin::load_samples(parser.value(samples_option).toStdString()), served);
        // Opened only after the samples have loaded, so that a bad sample folder doesn't cost the
        // user the log of an earlier run.
        if (parser.isSet(log_option)) log.open(parser.value(log_option));

        // A throwaway certificate lives in a folder of its own, removed when the stand-in ends.
        std::unique_ptr<QTemporaryDir> made;
        // The earlier check has made sure that the key and the authority are absent too when the
        // certificate is.
        if (cert_path.isEmpty()) {
            made = std::make_unique<QTemporaryDir>();
            if (!made->isValid()) throw std::runtime_error("can't make a folder for the certificate");
            cert_path = made->filePath(QStringLiteral("ca.pem"));
            key_path = made->filePath(QStringLiteral("key.pem"));
            // A stop signal during this step is an ordinary end, hence status 0. Returning
            // destroys the folder object, and the folder with it.
            if (!make_throwaway_certificate(cert_path, key_path)) return 0;
            ca_path = cert_path;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        const QList<QSslCertificate> chain = QSslCertificate::fromData(read_file(cert_path));
        if (chain.isEmpty())
            throw std::runtime_error("can't decode the certificate in " + cert_path.toStdString());
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(read_key(key_path));
        // Clients aren't asked for a certificate of their own.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);

        std::vector<std::unique_ptr<QSslServer>> servers;
        int connections = 0;
        for (int i = 0; i < ports; ++i) {
            servers.push_back(std::make_unique<QSslServer>());
            QSslServer* server = servers.back().get();
            server->setSslConfiguration(tls);
            QObject::connect(
                server, &QSslServer::pendingConnectionAvailable, guarded("a connection", [&, server] {
                    // One signal may stand for several waiting connections, so the queue is
                    // emptied each time. The numbers start at 1 and run on across all the ports,
                    // so a number names one connection in the whole log.
                    while (server->hasPendingConnections())
                        if (auto* socket = qobject_cast<QSslSocket*>(server->nextPendingConnection()))
                            new connection(socket, answers, log, ++connections);
                }));
        }
        // Catches a signal that came during the setup, before any port is opened or anything
        // printed.
        if (stop_requested) return 0;
        log.start();  // the script's clock: nothing can be asked before this
        nlohmann::ordered_json listening = nlohmann::ordered_json::array();
        for (const auto& server : servers) {
            if (!server->listen(QHostAddress::LocalHost, *port))
                throw std::runtime_error("can't listen on 127.0.0.1:" + std::to_string(*port) + ": " +
                                         server->errorString().toStdString());
            // Asks the server for its port, because the one requested may have been 0.
            listening.push_back(server->serverPort());
        }
        nlohmann::ordered_json start{{"event", "start"}, {"unix_ms", log.unix_ms(0)}, {"ports", listening}};
        if (seed) {
            start["seed"] = *seed;
            start["period_ms"] = period_ms;
            start["first_day"] = first_day.toString(QStringLiteral("dd-MM-yyyy")).toStdString();
        }
        // Written before the event loop runs. Requests and steps are handled only inside that
        // loop, so this is the first line of the log.
        log.write(start);
        for (const auto& server : servers) std::printf("port %d\n", int(server->serverPort()));
        std::printf("ca %s\n", ca_path.toLocal8Bit().constData());
        std::fflush(stdout);

        // The script's steps, each logged with the moment it was made available.
        QTimer script_log;
        std::int64_t logged_until = 0;
        if (served && log.is_open()) {
            QObject::connect(&script_log, &QTimer::timeout, guarded("the script's log", [&] {
                // events() leaves out its upper bound, so one is added to include the current
                // millisecond. If the first tick comes at 250, it covers 0 to 250 and the next
                // begins at 251: no step is logged twice or skipped, however late a tick is.
                const std::int64_t now = log.now_ms() + 1;
                for (const standin::country_event& e : served->places->events(logged_until, now))
                    log.write({{"event", standin::event_name(e.what)},
                               {"ms", e.ms},
                               {"unix_ms", log.unix_ms(e.ms)},
                               {"district_id", e.district_id},
                               {"center_id", e.center_id},
                               {"date", e.date},
                               {"session_id", e.session_id},
                               {"capacity", e.capacity}});
                logged_until = now;
            }));
            // The quarter of a second is the longest a step normally waits to be logged; the help
            // text states it, so change both together.
            script_log.start(250);
        }

        QTimer stop_check;
        // Polls the flag that the signal handler sets, since the handler itself can't call into
        // Qt. A signal therefore ends the event loop within about 100 ms, and exec() then returns
        // 0.
        QObject::connect(&stop_check, &QTimer::timeout, [] {
            if (stop_requested) QCoreApplication::quit();
        });
        stop_check.start(100);
        return application.exec();
    } catch (const std::exception& failure) {
        // By the time this runs the block above has been unwound, so the servers are closed and
        // the throwaway key's folder is already removed.
        std::fprintf(stderr, "jabtrack-standin: %s\n", failure.what());
        return 1;
    }
}
