#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

// A minimal HTTP/1.1 server on 127.0.0.1 and an ephemeral port, served by the event loop of the thread
// that made it. It records the path of every GET it receives and answers each path as it was told: a body
// (200 with Content-Length), a redirect (302), or a body cut off halfway by closing the connection. Any
// other path gets 404. Every answer closes its connection. After max_requests requests it stops listening,
// so a client that keeps asking cannot loop forever; it also stops when destroyed.
class LocalHttpServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int max_requests = 20;

    explicit LocalHttpServer(QObject* parent = nullptr);

    // Starts listening; false when no port could be bound.
    bool listen();
    // "http://127.0.0.1:<port>"
    QString base_url() const;

    void serve(const QString& path, const QByteArray& body, const QByteArray& content_type = "application/octet-stream");
    void redirect(const QString& path, const QString& location);
    // Announces the whole body's length, sends only its first half, then closes the connection.
    void drop_mid_body(const QString& path, const QByteArray& body);

    // The paths requested so far, in order.
    QStringList requested_paths;

private:
    struct Answer
    {
        enum class Kind { Body, Redirect, DropMidBody };
        Kind kind = Kind::Body;
        QByteArray body;
        QByteArray content_type;
        QString location;
    };

    void _accept();
    void _read(QTcpSocket* socket);
    void _answer(QTcpSocket* socket, const QString& path);

    QTcpServer _server;
    QHash<QString, Answer> _answers;
    QHash<QTcpSocket*, QByteArray> _pending;
};
