#include "EnhanceThread.h"

#include "FaceEngineLoader.h"
#include "WorkingDirectory.h"
#include "core/Console.h"
#include "core/ImageFiles.h"
#include "core/MemoryRelease.h"

#include <QFileInfo>
#include <QScopeGuard>

#include <exception>
#include <vector>

namespace {

FaceEngineSettings engine_settings(const GfpganOptions& options)
{
    FaceEngineSettings settings;
    settings.model_path = options.model_path.toStdString();
    settings.detector_path = options.detector_path.toStdString();
    settings.parser_path = options.parser_path.toStdString();
    settings.upscale = options.upscale;
    settings.arch = options.arch.toStdString();
    settings.channel_multiplier = options.channel_multiplier;
    return settings;
}

} // namespace

EnhanceThread::EnhanceThread(const QString& input_path, const QString& output_path, const GfpganOptions& options)
    : input_file_path(input_path),
      output_file_path(output_path),
      gfpgan_options(options),
      gfpgan_restorer(FaceEngineLoader::create(engine_settings(options)))
{
}

EnhanceThread::~EnhanceThread()
{
    _release_engine();
}

void EnhanceThread::run()
{
    // However the run ends, the engine is done with by then; it goes after the result is out, so that giving
    // its memory back (tens of milliseconds) does not hold the result back.
    const auto release = qScopeGuard([this] { _release_engine(); });
    std::string error;
    try {
        const QByteArray bytes = ImageFiles::read_bytes(input_file_path);
        if (!gfpgan_restorer->load_picture(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                           static_cast<std::size_t>(bytes.size()), error))
            return _fail(QString::fromStdString(error));
    } catch (const std::exception& read_error) {
        return _fail(QString::fromUtf8(read_error.what()));
    }
    emit progress_signal(25);

    switch (gfpgan_restorer->restore(gfpgan_options.aligned, gfpgan_options.only_center_face,
                                     [this] { return stop_requested(); }, error)) {
    case FaceEngineOutcome::done:
        break;
    case FaceEngineOutcome::stopped:
        return;
    case FaceEngineOutcome::failed:
        return _fail(QString::fromStdString(error));
    }
    emit progress_signal(75);
    if (stop_requested())
        return;

    // A result that can't be written (a full disk, no folder "output") fails the job: nothing is reported
    // as written.
    std::vector<unsigned char> encoded;
    const std::string extension = QFileInfo(output_file_path).suffix().toLower().toStdString();
    if (!gfpgan_restorer->encode_result(extension, encoded, error))
        return _fail(QString::fromStdString(error));
    if (!ImageFiles::write_bytes(output_file_path, encoded.data(), encoded.size()))
        return _fail(QStringLiteral("cannot write %1").arg(output_file_path));
    Console::out(QStringLiteral("Acabo de escribir la imagen"));
    remove_staging_folder();
    emit progress_signal(100);
    emit finished_signal(output_file_path);
}

void EnhanceThread::_release_engine()
{
    if (!gfpgan_restorer)
        return;
    gfpgan_restorer.reset();
    // The engine's weights and its workers' feature maps, hundreds of megabytes, are free now but would
    // stay with the window until the next job.
    MemoryRelease::return_free_memory();
}

void EnhanceThread::_fail(const QString& reason) const
{
    Console::err(QStringLiteral("face restoration of %1 failed: %2").arg(input_file_path, reason));
}
