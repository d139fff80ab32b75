#include "WeightsDownload.h"

#include "ModelCatalogue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QUrl>

#include <stdexcept>

namespace {

// A download that receives nothing for this long is given up.
constexpr int stall_timeout_ms = 60'000;
// The reply holds at most this much of the body before it stops reading from the network, and each
// write takes at most this much: memory stays flat whatever the size of the weights.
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

[[noreturn]] void fail(const QString& why)
{
    throw std::runtime_error(why.toStdString());
}

} // namespace

QString weights_url(const QString& download_path)
{
    QString base = qEnvironmentVariable(weights_base_url_variable, QString::fromLatin1(default_weights_base_url));
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + download_path;
}

void abort_weights_download()
{
    if (!running_download)
        return;
    running_download->aborted = true;
    running_download->reply->abort();
}

QString download_gfpgan_model(const QString& version, const DownloadProgress& on_progress,
                              const QList<QSslCertificate>& extra_ca_certificates)
{
    const QString path = ModelCatalogue::weights_file(version);
    if (QFileInfo::exists(path))
        return path;

    const GfpganModel* model = ModelCatalogue::find_gfpgan_model(version);
    if (!model)
        fail(QStringLiteral("no download address for the model %1").arg(version));
    const QUrl url(weights_url(model->download_path));

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));

    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // Release downloads redirect to a storage host; never follow one from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Only over HTTP/1 does a full read buffer stop the reading from the network.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(stall_timeout_ms);
    if (!extra_ca_certificates.isEmpty()) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.addCaCertificates(extra_ca_certificates);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = network.get(request);
    reply->setReadBufferSize(read_buffer_bytes);

    RunningDownload download{reply, false};
    running_download = &download;
    const auto no_longer_running = qScopeGuard([] { running_download = nullptr; });

    QString write_error;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        while (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(read_buffer_bytes);
            // An error page is read off, so that the reply can end, but it is not the weights.
            if (!has_success_status(reply))
                continue;
            if (file.write(chunk) != chunk.size()) {
                write_error = file.errorString();
                reply->abort();
                return;
            }
        }
    });
    if (on_progress) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64 total) {
            if (has_success_status(reply))
                on_progress(received, total);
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

    if (download.aborted)
        fail(QStringLiteral("download of %1 was aborted").arg(url.toString()));
    if (!reply->isFinished()) {
        // The loop ended because the application is quitting: what arrived is not the whole body.
        reply->abort();
        fail(QStringLiteral("download of %1 was cut short: the application is quitting").arg(url.toString()));
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString error_text = reply->errorString();
    const qint64 expected = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();

    if (!write_error.isEmpty())
        fail(QStringLiteral("cannot write %1: %2").arg(path, write_error));
    if (error != QNetworkReply::NoError)
        fail(QStringLiteral("download of %1 failed: %2").arg(url.toString(), error_text));
    if (status < 200 || status > 299)
        fail(QStringLiteral("download of %1 failed: HTTP status %2").arg(url.toString()).arg(status));
    if (expected > 0 && file.size() != expected)
        fail(QStringLiteral("download of %1 ended early: %2 of %3 bytes")
                 .arg(url.toString()).arg(file.size()).arg(expected));
    if (!file.commit())
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return path;
}
