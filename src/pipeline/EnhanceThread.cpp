#include "EnhanceThread.h"

#include "WorkingDirectory.h"
#include "core/Console.h"
#include "core/ImageFiles.h"

#include "FaceRestorer.h"

#include <opencv2/imgcodecs.hpp>

#include <exception>

EnhanceThread::EnhanceThread(const QString& input_path, const QString& output_path, const GfpganOptions& options)
    : input_file_path(input_path),
      output_file_path(output_path),
      gfpgan_options(options),
      gfpgan_restorer(std::make_unique<FaceRestorer>(options.model_path.toStdString(), options.upscale,
                                                     options.arch.toStdString(), options.channel_multiplier,
                                                     nullptr))
{
}

EnhanceThread::~EnhanceThread() = default;

void EnhanceThread::run()
{
    try {
        const cv::Mat picture = ImageFiles::read_mat(input_file_path, cv::IMREAD_COLOR);
        emit progress_signal(25);
        if (stop_requested())
            return;

        const FaceRestorationResult restored = gfpgan_restorer->enhance(
            picture, gfpgan_options.aligned, gfpgan_options.only_center_face, /*paste_back=*/true);
        emit progress_signal(75);
        if (stop_requested())
            return;

        // A picture that can't be written leaves no file; the window then says the result is missing.
        if (!ImageFiles::write_mat(output_file_path, restored.restored_img))
            Console::err(QStringLiteral("cannot write %1").arg(output_file_path));
        Console::out(QStringLiteral("Acabo de escribir la imagen"));
        remove_staging_folder();
        emit progress_signal(100);
        emit finished_signal(output_file_path);
    } catch (const std::exception& error) {
        Console::err(QStringLiteral("face restoration of %1 failed: %2")
                         .arg(input_file_path, QString::fromUtf8(error.what())));
    }
}
