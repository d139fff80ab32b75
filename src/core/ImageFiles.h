#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstddef>
#include <limits>

// Reading and writing picture files. Bytes always go through Qt's file classes, so paths with accents or
// blanks work on every system.
namespace ImageFiles {

// Decoded pictures above this size are not held at full size, so that a crafted file with absurd
// dimensions cannot exhaust memory. Qt's own default (128 MB) would refuse the 4x result of an ordinary
// photograph.
constexpr int allocation_limit_mb = 2048;

// The decoder takes a file's bytes through a 32-bit length: larger files are refused before they are read.
constexpr qint64 max_file_bytes = std::numeric_limits<int>::max();

// Loads a picture for display. A picture that would take more than limit_mb decoded is read at the largest
// reduced size the decoder can produce within that limit; the file itself is left as it is. A path that
// can't be read or decoded yields a null image, and so does a file that ends before the pixels its header
// announces (what is missing would otherwise show whatever the memory held).
QImage load_qimage(const QString& path, int limit_mb = allocation_limit_mb);

// Decodes a picture file's bytes to work on, with the same care as load_qimage except that a picture over
// limit_mb is refused rather than reduced. Null when the bytes can't be decoded.
QImage decode_qimage(QByteArray bytes, int limit_mb = allocation_limit_mb);

// Reads a picture file's bytes. Throws std::runtime_error when the file can't be read, or is larger than
// max_file_bytes.
QByteArray read_bytes(const QString& path);

// Writes bytes through a temporary file renamed into place, so no half-written file is ever seen at
// `path`. Returns false when the file can't be written.
bool write_bytes(const QString& path, const unsigned char* bytes, std::size_t size);

} // namespace ImageFiles
