// jabtrack-standin [--port N] [--samples DIR] [--cert FILE --key FILE --ca FILE]
//
// Serves the sessions search and "/postal" over HTTPS on 127.0.0.1. Without --cert it makes a throwaway
// self-signed certificate with the openssl tool, and names it as the authority to trust. Prints "port N"
// and "ca FILE" on stdout once it listens, and one line per request on stderr.
#include "standin/standin_routes.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) {
    stop_requested = true;
}

int usage() {
    std::cerr << "usage: jabtrack-standin [--port N] [--samples DIR] [--cert FILE --key FILE --ca FILE]\n";
    return 2;
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("can't read " + path.toStdString());
    return file.readAll();
}

// A certificate for 127.0.0.1, signed by itself, valid for two days: the authority the clients trust.
void make_throwaway_certificate(const QString& cert_path, const QString& key_path) {
    QProcess openssl;
    openssl.start(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         QStringLiteral("/CN=Jabtrack stand-in"), QStringLiteral("-addext"),
         QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"), QStringLiteral("-keyout"), key_path,
         QStringLiteral("-out"), cert_path});
    if (!openssl.waitForFinished(30'000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0)
        throw std::runtime_error("can't make a certificate with the openssl tool: " +
                                 openssl.readAllStandardError().trimmed().toStdString());
}

QSslKey read_key(const QString& path) {
    const QByteArray pem = read_file(path);
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
        QSslKey key(pem, algorithm);
        if (!key.isNull()) return key;
    }
    throw std::runtime_error("can't decode the key in " + path.toStdString());
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

// One connection: requests read one after the other over it, each answered in full (or, for the endless
// answer, until the client hangs up).
class connection : public QObject {
  public:
    connection(QSslSocket* socket, standin::services& answers) : socket_(socket), answers_(answers) {
        socket_->setParent(this);
        QObject::connect(socket_, &QSslSocket::readyRead, this, [this] { read_requests(); });
        QObject::connect(socket_, &QSslSocket::disconnected, this, [this] { deleteLater(); });
        QObject::connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this] { feed_endless(); });
        QObject::connect(socket_, &QSslSocket::errorOccurred, this, [this] { socket_->abort(); });
    }

  private:
    void read_requests() {
        buffer_ += socket_->readAll();
        for (qsizetype end; !endless_ && (end = buffer_.indexOf("\r\n\r\n")) >= 0;) {
            const QByteArray head = buffer_.left(end);
            buffer_.remove(0, end + 4);
            answer(head.left(head.indexOf("\r\n")));
        }
        if (buffer_.size() > 64 * 1024) socket_->abort();  // no request of ours has a head that long
    }

    void answer(const QByteArray& request_line) {
        const QList<QByteArray> parts = request_line.split(' ');
        const QUrl target(QString::fromLatin1(parts.value(1)));
        const QUrlQuery query(target);
        standin::reply reply =
            parts.value(0) != "GET"
                ? standin::reply{400, "text/plain", std::make_shared<const std::string>("GET only\n"), false}
                : answers_.answer(
                      target.path().toStdString(),
                      query.queryItemValue(QStringLiteral("pincode"), QUrl::FullyDecoded).toStdString(),
                      query.queryItemValue(QStringLiteral("date"), QUrl::FullyDecoded).toStdString());
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) +
                          "\r\nContent-Type: " + QByteArray::fromStdString(reply.content_type) + "\r\n";
        if (reply.endless) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            socket_->write(head);
            write_chunk(QByteArray(standin::endless_start));
            endless_ = true;
            feed_endless();
        } else {
            head += "Content-Length: " + QByteArray::number(qsizetype(reply.body->size())) + "\r\n\r\n";
            socket_->write(head);
            socket_->write(reply.body->data(), qint64(reply.body->size()));
        }
        std::fprintf(stderr, "jabtrack-standin: %s %s -> %d, %zu bytes\n", parts.value(0).constData(),
                     parts.value(1).constData(), reply.status,
                     reply.endless ? size_t(0) : reply.body->size());
    }

    void write_chunk(const QByteArray& data) {
        socket_->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
        sent_ += data.size();
    }

    // Keeps a few MiB queued, and stops at 4 GiB so that an answer without end still ends by itself.
    void feed_endless() {
        if (!endless_) return;
        const std::string& chunk = standin::endless_chunk();
        while (socket_->bytesToWrite() < 4 * qint64(chunk.size()) && sent_ < (qint64(4) << 30))
            write_chunk(QByteArray::fromRawData(chunk.data(), qsizetype(chunk.size())));
    }

    QSslSocket* socket_;
    standin::services& answers_;
    QByteArray buffer_;
    bool endless_ = false;
    qint64 sent_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    int port = 0;
    QString samples_dir = QStringLiteral(JABTRACK_STANDIN_SAMPLES_DIR);
    QString cert_path, key_path, ca_path;
    const QStringList args = application.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& option = args[i];
        if (i + 1 >= args.size()) return usage();
        const QString value = args[++i];
        if (option == QLatin1String("--port"))
            port = value.toInt();
        else if (option == QLatin1String("--samples"))
            samples_dir = value;
        else if (option == QLatin1String("--cert"))
            cert_path = value;
        else if (option == QLatin1String("--key"))
            key_path = value;
        else if (option == QLatin1String("--ca"))
            ca_path = value;
        else
            return usage();
    }
    if (cert_path.isEmpty() != key_path.isEmpty() || cert_path.isEmpty() != ca_path.isEmpty()) return usage();

    try {
        // A throwaway certificate lives in a folder of its own, removed when the stand-in ends.
        std::unique_ptr<QTemporaryDir> made;
        if (cert_path.isEmpty()) {
            made = std::make_unique<QTemporaryDir>();
            if (!made->isValid()) throw std::runtime_error("can't make a folder for the certificate");
            cert_path = made->filePath(QStringLiteral("ca.pem"));
            key_path = made->filePath(QStringLiteral("key.pem"));
            make_throwaway_certificate(cert_path, key_path);
            ca_path = cert_path;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        const QList<QSslCertificate> chain = QSslCertificate::fromData(read_file(cert_path));
        if (chain.isEmpty())
            throw std::runtime_error("can't decode the certificate in " + cert_path.toStdString());
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(read_key(key_path));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);

        standin::services answers(standin::load_samples(samples_dir.toStdString()));
        QSslServer server;
        server.setSslConfiguration(tls);
        QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
            while (server.hasPendingConnections())
                if (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection()))
                    new connection(socket, answers);
        });
        if (!server.listen(QHostAddress::LocalHost, quint16(port)))
            throw std::runtime_error("can't listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                     server.errorString().toStdString());
        std::printf("port %d\nca %s\n", int(server.serverPort()), ca_path.toLocal8Bit().constData());
        std::fflush(stdout);

        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        QTimer stop_check;
        QObject::connect(&stop_check, &QTimer::timeout, [] {
            if (stop_requested) QCoreApplication::quit();
        });
        stop_check.start(100);
        return application.exec();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "jabtrack-standin: %s\n", failure.what());
        return 1;
    }
}
