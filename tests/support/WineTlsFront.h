#pragma once

#include <QTemporaryDir>
#include <QtGlobal>

class QSslCertificate;
class QSslKey;

// Wine's Schannel has no server side (no AcceptSecurityContext), so a Windows test under Wine can't serve
// TLS itself. This puts a Unix socat in front of a plain local server instead: it ends TLS with the given
// certificate and passes every connection on, so the Windows client still speaks Schannel to a real TLS
// server. Windows only; the socat process ends with this object (or after two minutes at most).
class WineTlsFront
{
public:
    WineTlsFront() = default;
    ~WineTlsFront();
    WineTlsFront(const WineTlsFront&) = delete;
    WineTlsFront& operator=(const WineTlsFront&) = delete;

    static bool running_under_wine();

    // Listens on 127.0.0.1 and forwards to back_port there; false when socat could not be started or does
    // not answer.
    bool start(quint16 back_port, const QSslCertificate& certificate, const QSslKey& key);
    quint16 port() const { return _port; }

private:
    QTemporaryDir _files; // certificate, key and socat's process id
    quint16 _port = 0;
    bool _started = false;
};
