#pragma once

#include <QString>

// Names of the files and folders the program keeps in its working directory.

// Staging folder for pictures converted before upscaling; removed at the end of every job.
inline const QString folder_to_delete = QStringLiteral("tmp_img");

// Folder that receives every result.
inline const QString default_output_folder = QStringLiteral("output");

// The upscaler program, run from the working directory.
#ifdef Q_OS_WIN
inline const QString upscaler_program = QStringLiteral("./realesrgan-ncnn-vulkan.exe");
#else
inline const QString upscaler_program = QStringLiteral("./realesrgan-ncnn-vulkan");
#endif

// Removes the staging folder with everything in it, when it exists. Links (the folder itself or anything
// in it) are removed as links: what they point to is never touched.
void remove_staging_folder();
