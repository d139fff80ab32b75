#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <memory>

class QSslCertificate;
class QSslKey;
class QTcpSocket;
#ifdef Q_OS_WIN
class WineTlsFront;
#endif

// A minimal HTTP/1.1 server on 127.0.0.1 and an ephemeral port, plain or over TLS, served by the event loop
// of the thread that made it. It records the path of every GET it receives and answers each path as it was
// told: a body (200, with or without Content-Length), a redirect (302), a body cut off halfway by closing the
// connection, a body that stalls halfway for a while, a body that trickles in one byte at a time, or a length
// announced and never sent. Any
// other path gets 404. Every answer but a redirect and an announcement closes its connection. After
// max_requests requests it stops listening, so a client that keeps asking cannot loop forever; it also stops
// when destroyed.
class LocalHttpServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int max_requests = 20;

    explicit LocalHttpServer(QObject* parent = nullptr);
    ~LocalHttpServer() override;

    // Starts listening; false when no port could be bound.
    bool listen();
    // Starts listening for TLS connections, presenting certificate (whose key is key). Under Wine the TLS
    // end is a Unix program in front of the plain server (see WineTlsFront).
    bool listen_tls(const QSslCertificate& certificate, const QSslKey& key);
    // "http://127.0.0.1:<port>", or https once listening for TLS.
    QString base_url() const;

    void serve(const QString& path, const QByteArray& body, const QByteArray& content_type = "application/octet-stream");
    // No Content-Length: the body ends where the connection closes.
    void serve_without_length(const QString& path, const QByteArray& body);
    void redirect(const QString& path, const QString& location);
    // Announces the whole body's length, sends only its first half, then closes the connection.
    void drop_mid_body(const QString& path, const QByteArray& body);
    // Sends the first half of the body, then nothing for resume_after_ms, then the rest.
    void stall_mid_body(const QString& path, const QByteArray& body, bool announce_length, int resume_after_ms);
    // Sends the body one byte every interval_ms.
    void trickle(const QString& path, const QByteArray& body, bool announce_length, int interval_ms);
    // Announces announced_length bytes, sends only the body, then holds the connection open without
    // sending more, as a mirror that claims a huge file does.
    void announce(const QString& path, qint64 announced_length, const QByteArray& body);

    // The paths requested so far, in order.
    QStringList requested_paths;
    // The paths whose whole body has been sent, in order.
    QStringList whole_bodies_sent;
    // Connections the server has not closed yet and the client has not closed either.
    int open_connections() const { return static_cast<int>(_open.size()); }

signals:
    // The first bytes of a body are on their way to the client.
    void body_started(const QString& path);

private:
    struct Answer
    {
        enum class Kind { Body, Redirect, DropMidBody, Stall, Trickle, Announce };
        Kind kind = Kind::Body;
        QByteArray body;
        QByteArray content_type = "application/octet-stream";
        QString location;
        bool announce_length = true;
        int interval_ms = 0;
        qint64 announced_length = -1;
    };

    bool _listen(std::unique_ptr<QTcpServer> server);
    void _accept();
    void _read(QTcpSocket* socket);
    void _answer(QTcpSocket* socket, const QString& path);
    void _trickle(QTcpSocket* socket, const QString& path, const Answer& answer);
    void _close(QTcpSocket* socket);

    std::unique_ptr<QTcpServer> _server;
    bool _tls = false;
#ifdef Q_OS_WIN
    std::unique_ptr<WineTlsFront> _wine_front;
#endif
    QHash<QString, Answer> _answers;
    QHash<QTcpSocket*, QByteArray> _pending;
    QSet<QTcpSocket*> _open;
};
