#include "WeightsDownload.h"

#include "ModuleLoader.h"

#include <QFileInfo>

#include <stdexcept>

namespace {

// Null until the first download loads the module.
const DownloadModuleFunctions* download_module = nullptr;

const DownloadModuleFunctions& loaded_download_module()
{
    if (!download_module) {
        const auto entry = reinterpret_cast<DownloadModuleEntry>(
            ModuleLoader::entry(QStringLiteral("quorvel-download"), QUORVEL_DOWNLOAD_MODULE_ENTRY));
        download_module = entry();
    }
    return *download_module;
}

[[noreturn]] void fail(const QString& why)
{
    throw std::runtime_error(why.toStdString());
}

// The file at `path`, downloaded from `download_path` unless something is there already.
QString fetched(const QString& path, const QString& download_path, const DownloadProgress& on_progress,
                const QList<QByteArray>& extra_ca_certificates)
{
    if (QFileInfo::exists(path))
        return path;
    const QString error = loaded_download_module().download(
        FileDownload{weights_url(download_path), path, on_progress, extra_ca_certificates});
    if (!error.isEmpty())
        fail(error);
    return path;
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
    if (download_module)
        download_module->abort_running();
}

QString download_gfpgan_model(const QString& version, const DownloadProgress& on_progress,
                              const QList<QByteArray>& extra_ca_certificates)
{
    const QString path = ModelCatalogue::weights_file(version);
    if (QFileInfo::exists(path))
        return path;
    const GfpganModel* model = ModelCatalogue::find_gfpgan_model(version);
    if (!model)
        fail(QStringLiteral("no download address for the model %1").arg(version));
    return fetched(path, model->download_path, on_progress, extra_ca_certificates);
}

QString download_face_helper(const FaceHelperFile& helper, const DownloadProgress& on_progress,
                             const QList<QByteArray>& extra_ca_certificates)
{
    return fetched(helper.file_name, helper.download_path, on_progress, extra_ca_certificates);
}
