#include "LocalHttpServer.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {

QByteArray head(const QByteArray& status, qint64 content_length, const QByteArray& extra_headers = {})
{
    return "HTTP/1.1 " + status + "\r\n" + extra_headers + "Content-Length: " + QByteArray::number(content_length)
           + "\r\nConnection: close\r\n\r\n";
}

} // namespace

LocalHttpServer::LocalHttpServer(QObject* parent) : QObject(parent)
{
    connect(&_server, &QTcpServer::newConnection, this, &LocalHttpServer::_accept);
}

bool LocalHttpServer::listen()
{
    return _server.listen(QHostAddress::LocalHost, 0);
}

QString LocalHttpServer::base_url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

void LocalHttpServer::serve(const QString& path, const QByteArray& body, const QByteArray& content_type)
{
    _answers.insert(path, Answer{Answer::Kind::Body, body, content_type, {}});
}

void LocalHttpServer::redirect(const QString& path, const QString& location)
{
    _answers.insert(path, Answer{Answer::Kind::Redirect, {}, {}, location});
}

void LocalHttpServer::drop_mid_body(const QString& path, const QByteArray& body)
{
    _answers.insert(path, Answer{Answer::Kind::DropMidBody, body, "application/octet-stream", {}});
}

void LocalHttpServer::_accept()
{
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _pending.remove(socket);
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
        _server.close();
    _answer(socket, path);
}

void LocalHttpServer::_answer(QTcpSocket* socket, const QString& path)
{
    const auto found = _answers.constFind(path);
    if (found == _answers.constEnd()) {
        const QByteArray body = "Not Found";
        socket->write(head("404 Not Found", body.size(), "Content-Type: text/plain\r\n") + body);
    } else if (found->kind == Answer::Kind::Redirect) {
        socket->write(head("302 Found", 0, "Location: " + found->location.toLatin1() + "\r\n"));
    } else if (found->kind == Answer::Kind::DropMidBody) {
        socket->write(head("200 OK", found->body.size(), "Content-Type: " + found->content_type + "\r\n")
                      + found->body.left(found->body.size() / 2));
    } else {
        socket->write(head("200 OK", found->body.size(), "Content-Type: " + found->content_type + "\r\n")
                      + found->body);
    }
    // Sends what was written, then closes.
    socket->disconnectFromHost();
}
