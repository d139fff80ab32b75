#include "WineTlsFront.h"

#include "WineUnix.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {

constexpr int socat_lifetime_s = 120;
constexpr int answer_timeout_ms = 10'000;

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

quint16 free_port()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool answers(quint16 port)
{
    const QDeadlineTimer deadline(answer_timeout_ms);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(500))
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

bool WineTlsFront::running_under_wine()
{
    return WineUnix::running_under_wine();
}

bool WineTlsFront::start(quint16 back_port, const QSslCertificate& certificate, const QSslKey& key)
{
    const QString certificate_file = _files.filePath(QStringLiteral("server.crt"));
    const QString key_file = _files.filePath(QStringLiteral("server.key"));
    if (!_files.isValid() || !write_file(certificate_file, certificate.toPem()) ||
        !write_file(key_file, key.toPem()))
        return false;
    _port = free_port();
    const QString pid_file = WineUnix::unix_path(_files.filePath(QStringLiteral("socat.pid")));
    if (_port == 0 || pid_file.isEmpty())
        return false;
    const QString listen =
        QStringLiteral("OPENSSL-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=%2,key=%3")
            .arg(_port)
            .arg(WineUnix::unix_path(certificate_file), WineUnix::unix_path(key_file));
    const QString forward = QStringLiteral("TCP:127.0.0.1:%1").arg(back_port);
    _started = WineUnix::run_shell(QStringLiteral("echo $$ > %1; exec timeout %2 socat %3 %4")
                                       .arg(WineUnix::shell_quoted(pid_file))
                                       .arg(socat_lifetime_s)
                                       .arg(WineUnix::shell_quoted(listen), WineUnix::shell_quoted(forward)));
    return _started && answers(_port);
}

WineTlsFront::~WineTlsFront()
{
    if (!_started)
        return;
    // Read here: the folder goes with this object, before the shell below runs.
    QFile pid_file(_files.filePath(QStringLiteral("socat.pid")));
    bool is_number = false;
    const qint64 pid =
        pid_file.open(QIODevice::ReadOnly) ? pid_file.readAll().trimmed().toLongLong(&is_number) : 0;
    if (is_number && pid > 0)
        WineUnix::run_shell(QStringLiteral("kill %1").arg(pid));
}
