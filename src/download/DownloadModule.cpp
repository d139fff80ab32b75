// The download module: an HTTP(S) download into a file with Qt's network library, behind the plain
// functions of DownloadModule.h.
#include "DownloadModule.h"

#include "core/FileDisposal.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <memory>

namespace {

// A download that receives nothing for this long is given up.
constexpr int stall_timeout_ms = 60'000;
// The reply holds at most this much of the body before it stops reading from the network, and each
// write takes at most this much: memory stays flat whatever the size of the body.
constexpr qint64 read_buffer_bytes = 1 << 20;

// The download running now; the GUI thread runs at most one.
struct RunningDownload
{
    QNetworkReply* reply = nullptr;
    bool aborted = false;
};
RunningDownload* running_download = nullptr;

// Drops user input while a download holds the GUI thread, so that no handler runs in the middle of a
// request. A window's close still goes through: the platforms count it as user input, and a loop that
// excludes user input would hold it back until the download ends.
class UserInputBlocker : public QObject
{
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
            return true;
        default:
            return event->isInputEvent() || QObject::eventFilter(watched, event);
        }
    }
};

bool has_success_status(const QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status <= 299;
}

void abort_running()
{
    if (!running_download)
        return;
    running_download->aborted = true;
    running_download->reply->abort();
}

QString download(const FileDownload& request_details)
{
    const QUrl url(request_details.url);
    const QString& path = request_details.path;
    // Declared before the file, so that it lets go only once the file is closed and a discarded body's
    // temporary name removed: the blocks of what may be gigabytes are freed off the GUI thread.
    std::unique_ptr<FileDisposal> disposal;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    disposal = std::make_unique<FileDisposal>(file.handle());

    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // Release downloads redirect to a storage host; never follow one from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Only over HTTP/1 does a full read buffer stop the reading from the network.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(stall_timeout_ms);
    if (!request_details.extra_ca_certificates.isEmpty()) {
        QList<QSslCertificate> certificates;
        for (const QByteArray& pem : request_details.extra_ca_certificates)
            certificates << QSslCertificate::fromData(pem, QSsl::Pem);
        QSslConfiguration tls = request.sslConfiguration();
        tls.addCaCertificates(certificates);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = network.get(request);
    reply->setReadBufferSize(read_buffer_bytes);

    RunningDownload running{reply, false};
    running_download = &running;
    const auto no_longer_running = qScopeGuard([] { running_download = nullptr; });

    QString write_error;
    QString too_large;
    const qint64 max_bytes = request_details.max_bytes;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (has_success_status(reply) && announced > max_bytes) {
            too_large = QStringLiteral("%1 bytes announced").arg(announced);
            reply->abort();
        }
    });
    qint64 body_bytes = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        while (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(read_buffer_bytes);
            // An error page is read off, so that the reply can end, but it is not the body asked for.
            if (!has_success_status(reply))
                continue;
            body_bytes += chunk.size();
            if (body_bytes > max_bytes) {
                too_large = QStringLiteral("more than that received");
                reply->abort();
                return;
            }
            if (file.write(chunk) != chunk.size()) {
                write_error = file.errorString();
                reply->abort();
                return;
            }
        }
    });
    if (request_details.on_progress) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64 total) {
            if (has_success_status(reply))
                request_details.on_progress(received, total);
        });
    }

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) {
        UserInputBlocker blocker;
        QCoreApplication::instance()->installEventFilter(&blocker);
        loop.exec();
        QCoreApplication::instance()->removeEventFilter(&blocker);
    }

    if (running.aborted)
        return QStringLiteral("download of %1 was aborted").arg(url.toString());
    if (!reply->isFinished()) {
        // The loop ended because the application is quitting: what arrived is not the whole body.
        reply->abort();
        return QStringLiteral("download of %1 was cut short: the application is quitting").arg(url.toString());
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const qint64 expected = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (!too_large.isEmpty()) {
        // Larger than any weights file the engine can read.
        return QStringLiteral("download of %1 failed: the body is larger than %2 bytes (%3)")
            .arg(url.toString())
            .arg(max_bytes)
            .arg(too_large);
    }
    if (!write_error.isEmpty())
        return QStringLiteral("cannot write %1: %2").arg(path, write_error);
    if (reply->error() != QNetworkReply::NoError)
        return QStringLiteral("download of %1 failed: %2").arg(url.toString(), reply->errorString());
    if (status < 200 || status > 299)
        return QStringLiteral("download of %1 failed: HTTP status %2").arg(url.toString()).arg(status);
    if (expected > 0 && file.size() != expected)
        return QStringLiteral("download of %1 ended early: %2 of %3 bytes")
            .arg(url.toString()).arg(file.size()).arg(expected);
    if (!file.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return {};
}

const DownloadModuleFunctions functions{&download, &abort_running};

} // namespace

extern "C" Q_DECL_EXPORT const DownloadModuleFunctions* quorvel_download_module()
{
    return &functions;
}
