#include "WeightsDownload.h"

#include "ModelCatalogue.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUrl>

#include <stdexcept>

namespace {

// A download that receives nothing for this long is given up.
constexpr int stall_timeout_ms = 60'000;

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

QString download_gfpgan_model(const QString& version, const DownloadProgress& on_progress)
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
    request.setTransferTimeout(stall_timeout_ms);
    QNetworkReply* reply = network.get(request);

    QString write_error;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        const QByteArray chunk = reply->readAll();
        if (write_error.isEmpty() && file.write(chunk) != chunk.size()) {
            write_error = file.errorString();
            reply->abort();
        }
    });
    if (on_progress)
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, on_progress);

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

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
