#pragma once

#include <QString>
#include <QStringList>

// Turns the window's settings into one run of the upscaler: the settled scale, the output file, the
// command line, and whether the input must first be staged as JPEG.
struct UpscaleSettings
{
    QString selected_file;
    QString model_name;
    QString format;     // "jpg", "png" or "webp"
    QString scale_text; // as typed in the scale field
    QString output_folder;
};

struct UpscalePlan
{
    int scale = 2;
    QString output_file_path;
    QString staging_file_path; // empty when the input goes to the upscaler as it is
    QStringList command;       // program followed by its ten arguments
};

namespace UpscaleRequest {

// Pure: everything is decided from the settings and the time stamp.
UpscalePlan plan(const UpscaleSettings& settings, const QString& stamp);

// Converts a picture to JPEG at staging_path (creating the staging folder): an RGBA picture loses its
// alpha channel (dropped, not blended); other pixel modes are saved as they are. Throws std::runtime_error
// when the picture can't be read, converted or written.
void stage_as_jpeg(const QString& source_path, const QString& staging_path);

} // namespace UpscaleRequest
