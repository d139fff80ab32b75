#pragma once

#include <QString>

#include <chrono>

// Time stamps and the names of result and staging files.
namespace EnhanceNaming {

// Local date and time as yyyyMMddHHmmss followed by six digits of microseconds: 20 digits.
QString make_timestamp(std::chrono::system_clock::time_point when);
QString current_timestamp();

// output_folder/output_<scale>_<stamp>.<format>, with the platform's separators.
QString upscale_output_path(const QString& output_folder, int scale, const QString& stamp, const QString& format);
// output_folder/enhanced_<stamp>.<format>
QString restoration_output_path(const QString& output_folder, const QString& stamp, const QString& format);
// tmp_img/temp_<stamp>.jpg
QString staging_path(const QString& stamp);

} // namespace EnhanceNaming
