#include "WeightsDownload.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <stdexcept>

namespace {

// A download that receives nothing for this long is given up.
constexpr int kStallTimeoutMs = 60'000;
// The reply holds at most this much of the body before it stops reading from the network.
constexpr qint64 kReadBufferBytes = 1 << 20;

int statusOf(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool succeeded(const QNetworkReply* reply)
{
    const int status = statusOf(reply);
    return status >= 200 && status <= 299;
}

} // namespace

std::string WeightsDownload::urlFor(const std::string& path)
{
    QString base = qEnvironmentVariable(baseUrlVariable, QString::fromLatin1(defaultBaseUrl));
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base.toStdString() + path;
}

void WeightsDownload::fetch(const std::string& url, const std::string& utf8Path, const Progress& progress)
{
    const QUrl address(QString::fromStdString(url));
    QFile file(QString::fromUtf8(utf8Path.c_str()));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + utf8Path + ": " + file.errorString().toStdString());

    QString failure;
    {
        QNetworkAccessManager network;
        QNetworkRequest request(address);
        // Release downloads redirect to a storage host; never follow one from https down to http.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        // Only over HTTP/1 does a full read buffer stop the reading from the network.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        request.setTransferTimeout(kStallTimeoutMs);
        QNetworkReply* reply = network.get(request);
        reply->setReadBufferSize(kReadBufferBytes);

        const auto tooLarge = [&] {
            failure = QStringLiteral("download of %1 refused: the file is larger than 2 GiB")
                          .arg(address.toString());
            reply->abort();
        };
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
            while (reply->bytesAvailable() > 0 && failure.isEmpty()) {
                const QByteArray chunk = reply->read(kReadBufferBytes);
                // An error page is read off, so that the reply can end, but it is not the body asked for.
                if (!succeeded(reply))
                    continue;
                if (file.size() + chunk.size() > maxBodyBytes)
                    return tooLarge();
                if (file.write(chunk) != chunk.size()) {
                    failure = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
                    reply->abort();
                }
            }
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64 total) {
            if (!succeeded(reply) || !failure.isEmpty())
                return;
            if (total > maxBodyBytes)
                return tooLarge();
            if (progress)
                progress(received, total);
        });

        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();

        const qint64 expected = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (!failure.isEmpty()) {
        } else if (statusOf(reply) != 0 && !succeeded(reply)) {
            failure = QStringLiteral("download of %1 failed: HTTP status %2")
                          .arg(address.toString())
                          .arg(statusOf(reply));
        } else if (reply->error() != QNetworkReply::NoError) {
            failure =
                QStringLiteral("download of %1 failed: %2").arg(address.toString(), reply->errorString());
        } else if (expected > 0 && file.size() != expected) {
            failure = QStringLiteral("download of %1 ended early: %2 of %3 bytes")
                          .arg(address.toString())
                          .arg(file.size())
                          .arg(expected);
        } else if (!file.flush()) {
            failure = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        }
        delete reply;
    }
    file.close();
    if (!failure.isEmpty()) {
        file.remove();
        throw std::runtime_error(failure.toStdString());
    }
}
