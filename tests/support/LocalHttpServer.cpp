#include "LocalHttpServer.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

#ifdef Q_OS_WIN
#include "WineTlsFront.h"
#endif

namespace {

enum class Connection { Close, KeepAlive };

// content_length < 0 leaves the header out.
QByteArray head(const QByteArray& status, qint64 content_length, const QByteArray& extra_headers = {},
                Connection connection = Connection::Close)
{
    const QByteArray length =
        content_length < 0 ? QByteArray() : "Content-Length: " + QByteArray::number(content_length) + "\r\n";
    const QByteArray connection_header =
        connection == Connection::Close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    return "HTTP/1.1 " + status + "\r\n" + extra_headers + length + connection_header + "\r\n";
}

} // namespace

LocalHttpServer::LocalHttpServer(QObject* parent) : QObject(parent) {}

LocalHttpServer::~LocalHttpServer() = default;

bool LocalHttpServer::listen()
{
    return _listen(std::make_unique<QTcpServer>());
}

bool LocalHttpServer::listen_tls(const QSslCertificate& certificate, const QSslKey& key)
{
#ifdef Q_OS_WIN
    if (WineTlsFront::running_under_wine()) {
        _tls = true;
        _wine_front = std::make_unique<WineTlsFront>();
        return _listen(std::make_unique<QTcpServer>()) &&
               _wine_front->start(_server->serverPort(), certificate, key);
    }
#endif
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(tls);
    _tls = true;
    return _listen(std::move(server));
}

bool LocalHttpServer::_listen(std::unique_ptr<QTcpServer> server)
{
    _server = std::move(server);
    // A TLS server hands a connection on only once its handshake is done.
    connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this, &LocalHttpServer::_accept);
    return _server->listen(QHostAddress::LocalHost, 0);
}

QString LocalHttpServer::base_url() const
{
    quint16 port = _server ? _server->serverPort() : 0;
#ifdef Q_OS_WIN
    if (_wine_front)
        port = _wine_front->port();
#endif
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(_tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port);
}

void LocalHttpServer::serve(const QString& path, const QByteArray& body, const QByteArray& content_type)
{
    Answer answer;
    answer.body = body;
    answer.content_type = content_type;
    _answers.insert(path, answer);
}

void LocalHttpServer::serve_without_length(const QString& path, const QByteArray& body)
{
    Answer answer;
    answer.body = body;
    answer.announce_length = false;
    _answers.insert(path, answer);
}

void LocalHttpServer::redirect(const QString& path, const QString& location)
{
    Answer answer;
    answer.kind = Answer::Kind::Redirect;
    answer.location = location;
    _answers.insert(path, answer);
}

void LocalHttpServer::drop_mid_body(const QString& path, const QByteArray& body)
{
    Answer answer;
    answer.kind = Answer::Kind::DropMidBody;
    answer.body = body;
    _answers.insert(path, answer);
}

void LocalHttpServer::stall_mid_body(const QString& path, const QByteArray& body, bool announce_length,
                                     int resume_after_ms)
{
    Answer answer;
    answer.kind = Answer::Kind::Stall;
    answer.body = body;
    answer.announce_length = announce_length;
    answer.interval_ms = resume_after_ms;
    _answers.insert(path, answer);
}

void LocalHttpServer::trickle(const QString& path, const QByteArray& body, bool announce_length, int interval_ms)
{
    Answer answer;
    answer.kind = Answer::Kind::Trickle;
    answer.body = body;
    answer.announce_length = announce_length;
    answer.interval_ms = interval_ms;
    _answers.insert(path, answer);
}

void LocalHttpServer::announce(const QString& path, qint64 announced_length, const QByteArray& body)
{
    Answer answer;
    answer.kind = Answer::Kind::Announce;
    answer.body = body;
    answer.announced_length = announced_length;
    _answers.insert(path, answer);
}

void LocalHttpServer::_accept()
{
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        _open.insert(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _pending.remove(socket);
            _open.remove(socket);
            socket->deleteLater();
        });
    }
}

void LocalHttpServer::_read(QTcpSocket* socket)
{
    QByteArray& received = _pending[socket];
    received += socket->readAll();
    const qsizetype end_of_head = received.indexOf("\r\n\r\n");
    if (end_of_head < 0)
        return;
    // Request line: "GET <path> HTTP/1.1"
    const QList<QByteArray> request_line = received.left(received.indexOf("\r\n")).split(' ');
    received.clear();
    const QString path = request_line.size() >= 2 ? QString::fromLatin1(request_line.at(1)) : QString();
    requested_paths << path;
    if (requested_paths.size() >= max_requests)
        _server->close();
    _answer(socket, path);
}

void LocalHttpServer::_answer(QTcpSocket* socket, const QString& path)
{
    const auto found = _answers.constFind(path);
    if (found == _answers.constEnd()) {
        const QByteArray body = "Not Found";
        socket->write(head("404 Not Found", body.size(), "Content-Type: text/plain\r\n") + body);
        _close(socket);
        return;
    }
    const Answer& answer = *found;
    const QByteArray ok = head("200 OK", answer.announce_length ? answer.body.size() : -1,
                               "Content-Type: " + answer.content_type + "\r\n");
    switch (answer.kind) {
    case Answer::Kind::Redirect:
        // The connection stays open for the request that follows the redirect: Qt 6.4's Windows client,
        // under load, sometimes waits a whole minute for a reused connection the server had closed.
        socket->write(head("302 Found", 0, "Location: " + answer.location.toLatin1() + "\r\n",
                           Connection::KeepAlive));
        return;
    case Answer::Kind::DropMidBody:
        socket->write(ok + answer.body.left(answer.body.size() / 2));
        emit body_started(path);
        break;
    case Answer::Kind::Stall: {
        const qsizetype half = answer.body.size() / 2;
        socket->write(ok + answer.body.left(half));
        emit body_started(path);
        QTimer::singleShot(answer.interval_ms, socket, [this, socket, path, rest = answer.body.mid(half)] {
            socket->write(rest);
            whole_bodies_sent << path;
            _close(socket);
        });
        return;
    }
    case Answer::Kind::Announce:
        socket->write(
            head("200 OK", answer.announced_length, "Content-Type: " + answer.content_type + "\r\n") +
            answer.body);
        emit body_started(path);
        return;
    case Answer::Kind::Trickle:
        socket->write(ok);
        _trickle(socket, path, answer);
        return;
    case Answer::Kind::Body:
        socket->write(ok + answer.body);
        emit body_started(path);
        whole_bodies_sent << path;
        break;
    }
    _close(socket);
}

void LocalHttpServer::_trickle(QTcpSocket* socket, const QString& path, const Answer& answer)
{
    auto* timer = new QTimer(socket);
    auto sent = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, path, sent, body = answer.body] {
        if (*sent < body.size())
            socket->write(body.mid((*sent)++, 1));
        if (*sent == 1)
            emit body_started(path);
        if (*sent == body.size()) {
            timer->stop();
            whole_bodies_sent << path;
            _close(socket);
        }
    });
    timer->start(answer.interval_ms);
}

void LocalHttpServer::_close(QTcpSocket* socket)
{
    // Sends what was written, then closes.
    socket->disconnectFromHost();
}
