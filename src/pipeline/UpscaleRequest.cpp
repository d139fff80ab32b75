#include "UpscaleRequest.h"

#include "EnhanceNaming.h"
#include "ScaleRules.h"
#include "WorkingDirectory.h"
#include "core/ImageFiles.h"

#include <QDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace {

QStringList upscaler_command(const QString& input, const QString& output, int scale, const QString& model,
                             const QString& format)
{
    return {upscaler_program,        QStringLiteral("-i"), input, QStringLiteral("-o"), output,
            QStringLiteral("-s"),    QString::number(scale),      QStringLiteral("-n"), model,
            QStringLiteral("-f"),    format};
}

} // namespace

namespace UpscaleRequest {

UpscalePlan plan(const UpscaleSettings& settings, const QString& stamp)
{
    UpscalePlan result;
    result.scale = ScaleRules::settle_upscale_scale(settings.scale_text, settings.model_name);
    result.output_file_path =
        EnhanceNaming::upscale_output_path(settings.output_folder, result.scale, stamp, settings.format);

    // The text after the last "." (the whole path when there is none), compared case-sensitively.
    const QString extension = settings.selected_file.section(QLatin1Char('.'), -1);
    const bool needs_staging = extension == QLatin1String("png") &&
                               (settings.format == QLatin1String("jpg") || settings.format == QLatin1String("webp"));
    if (needs_staging)
        result.staging_file_path = EnhanceNaming::staging_path(stamp);

    const QString input = needs_staging ? result.staging_file_path : settings.selected_file;
    result.command = upscaler_command(input, result.output_file_path, result.scale, settings.model_name,
                                      settings.format);
    return result;
}

void stage_as_jpeg(const QString& source_path, const QString& staging_path)
{
    // Read first: a picture that is refused (too large to decode, say) leaves no staging folder behind.
    cv::Mat picture = ImageFiles::read_mat(source_path, cv::IMREAD_UNCHANGED);
    if (!QDir().mkpath(folder_to_delete))
        throw std::runtime_error("cannot create the folder " + folder_to_delete.toStdString());

    // JPEG holds 8 bits a sample; the encoder would clip deeper samples instead of refusing them.
    if (picture.depth() != CV_8U)
        throw std::runtime_error("cannot save " + source_path.toStdString() +
                                 " as JPEG: it has more than 8 bits a sample");
    if (picture.channels() == 4)
        cv::cvtColor(picture, picture, cv::COLOR_BGRA2BGR);
    if (!ImageFiles::write_mat(staging_path, picture))
        throw std::runtime_error("cannot save " + source_path.toStdString() + " as JPEG at " +
                                 staging_path.toStdString());
}

} // namespace UpscaleRequest
