#include "UpscaleRequest.h"

#include "EnhanceNaming.h"
#include "ScaleRules.h"
#include "WorkingDirectory.h"
#include "core/ImageFiles.h"

#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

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
    QImage picture = ImageFiles::decode_qimage(ImageFiles::read_bytes(source_path));
    if (picture.isNull())
        throw std::runtime_error("cannot decode the picture " + source_path.toStdString());
    if (!QDir().mkpath(folder_to_delete))
        throw std::runtime_error("cannot create the folder " + folder_to_delete.toStdString());

    // RGBA loses its alpha channel, keeping the colour beneath; grey stays grey; deeper samples are brought
    // down to the 8 bits JPEG holds.
    if (picture.hasAlphaChannel() || picture.depth() > 32)
        picture = picture.convertToFormat(QImage::Format_RGB888);
    else if (picture.format() == QImage::Format_Grayscale16)
        picture = picture.convertToFormat(QImage::Format_Grayscale8);

    QSaveFile staged(staging_path);
    QImageWriter writer(&staged, "jpeg");
    writer.setQuality(95);
    if (!staged.open(QIODevice::WriteOnly) || !writer.write(picture) || !staged.commit())
        throw std::runtime_error("cannot save " + source_path.toStdString() + " as JPEG at " +
                                 staging_path.toStdString());
}

} // namespace UpscaleRequest
