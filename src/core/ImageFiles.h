#pragma once

#include <QImage>
#include <QString>

#include <opencv2/core.hpp>

// Reading and writing picture files. Bytes always go through Qt's file classes, so paths with accents or
// blanks work on every system (OpenCV's own file functions take narrow paths on Windows); OpenCV decodes
// and encodes in memory.
namespace ImageFiles {

// Decoded pictures above this size are refused, so that a crafted file with absurd dimensions cannot
// exhaust memory. Qt's own default (128 MB) would refuse the 4x result of an ordinary photograph.
constexpr int allocation_limit_mb = 2048;

// Loads a picture for display. A path that can't be read or decoded yields a null image.
QImage load_qimage(const QString& path);

// Reads and decodes a picture with cv::imdecode flags. Throws std::runtime_error when the file can't be
// read or decoded.
cv::Mat read_mat(const QString& path, int imread_flags);

// Encodes `image` in the format chosen by the path's extension and writes it through a temporary file
// renamed into place, so no half-written picture is ever seen at `path`. Returns false when the picture
// can't be encoded or the file can't be written.
bool write_mat(const QString& path, const cv::Mat& image);

} // namespace ImageFiles
