#include "ImageFiles.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSaveFile>
#include <QtEndian>

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What a BMP file holds of the pixel data its header announces.
enum class BmpPixels { whole, short_of_data, run_length };

// The first bytes of a file: enough for a BMP's file header and the start of its info header.
using Head = std::array<uchar, 34>;

quint32 le32(const Head& head, int at)
{
    return qFromLittleEndian<quint32>(head.data() + at);
}

quint16 le16(const Head& head, int at)
{
    return qFromLittleEndian<quint16>(head.data() + at);
}

// Qt's BMP decoder stops quietly where the file ends and hands back a picture whose missing part is
// whatever the memory held. Uncompressed pixel data has an exact length, so a short file is caught here.
// Run-length data may skip pixels and so says less; still, one run covers at most 255 pixels, so a file
// too small to cover the picture with runs is refused rather than turned into a picture of unset pixels.
// Anything not BMP, or a layout this does not know, is left to the decoder.
BmpPixels bmp_pixels(const QByteArray& start, qint64 file_size)
{
    if (start.size() < 26 || !start.startsWith("BM"))
        return BmpPixels::whole;
    Head head{};
    std::memcpy(head.data(), start.constData(), static_cast<size_t>(qMin<qsizetype>(start.size(), head.size())));

    const qint64 pixels_at = le32(head, 10);
    const quint32 header_size = le32(head, 14);
    qint64 width = 0;
    qint64 height = 0;
    int bits = 0;
    quint32 compression = 0;
    if (header_size == 12) {
        width = le16(head, 18);
        height = le16(head, 20);
        bits = le16(head, 24);
    } else if (header_size >= 40 && start.size() >= 34) {
        width = static_cast<qint32>(le32(head, 18));
        height = qAbs(static_cast<qint64>(static_cast<qint32>(le32(head, 22)))); // negative: rows top-down
        bits = le16(head, 28);
        compression = le32(head, 30);
    } else {
        return BmpPixels::whole;
    }
    if (width <= 0 || height <= 0 || bits <= 0)
        return BmpPixels::whole;

    constexpr quint32 rgb = 0, rle8 = 1, rle4 = 2, bitfields = 3, alpha_bitfields = 6;
    if (compression == rgb || compression == bitfields || compression == alpha_bitfields) {
        const qint64 row_bytes = (width * bits + 31) / 32 * 4;
        return file_size < pixels_at + row_bytes * height ? BmpPixels::short_of_data : BmpPixels::whole;
    }
    if (compression == rle8 || compression == rle4) {
        const qint64 fewest_bytes = height * ((width + 254) / 255) * 2;
        return file_size < pixels_at + fewest_bytes ? BmpPixels::short_of_data : BmpPixels::run_length;
    }
    return BmpPixels::whole;
}

// What a decoded picture of this size takes: Qt pads every line to four bytes.
qint64 decoded_bytes(QSize size, QImage::Format format)
{
    const int bits = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    const qint64 line = (static_cast<qint64>(size.width()) * bits + 31) / 32 * 4;
    return line * size.height();
}

// The largest size with the picture's aspect that stays within `limit` bytes.
QSize largest_size_within(QSize size, QImage::Format format, qint64 limit)
{
    const double factor = std::sqrt(static_cast<double>(limit) / static_cast<double>(decoded_bytes(size, format)));
    QSize fit(qMax(1, static_cast<int>(size.width() * factor)), qMax(1, static_cast<int>(size.height() * factor)));
    while (decoded_bytes(fit, format) > limit && fit.width() > 1 && fit.height() > 1)
        fit = QSize(qMax(1, fit.width() * 99 / 100), qMax(1, fit.height() * 99 / 100));
    return fit;
}

// A picture too large to hold, read at a reduced size. Decoders reduce in their own steps (a JPEG
// decoder first by a half, a quarter or an eighth, and that intermediate must fit too), so if the
// largest size that fits can't be had, the next halving is tried.
QImage largest_copy_within(QIODevice& device, QSize size, QImage::Format format, qint64 limit)
{
    std::vector<QSize> attempts{largest_size_within(size, format, limit)};
    for (int halvings = 1; halvings <= 3; ++halvings) {
        const QSize reduced(qMax(1, size.width() >> halvings), qMax(1, size.height() >> halvings));
        if (reduced.width() < attempts.back().width())
            attempts.push_back(reduced);
    }
    for (const QSize& attempt : attempts) {
        if (!device.seek(0))
            return {};
        QImageReader reader(&device);
        reader.setScaledSize(attempt);
        QImage picture = reader.read();
        if (!picture.isNull())
            return picture;
    }
    return {};
}

// What `device` holds, decoded. A picture over `limit` bytes decoded is read at the largest reduced size
// that fits when `reduce` is set, and refused otherwise.
QImage decode(QIODevice& device, int limit_mb, bool reduce)
{
    const BmpPixels bmp = bmp_pixels(device.peek(static_cast<qint64>(Head().size())), device.size());
    if (bmp == BmpPixels::short_of_data)
        return {};

    QImageReader::setAllocationLimit(limit_mb);
    QImageReader reader(&device);
    const QSize size = reader.size();
    const QImage::Format format = reader.imageFormat();
    const qint64 limit = static_cast<qint64>(limit_mb) * 1024 * 1024;
    if (size.isValid() && decoded_bytes(size, format) > limit)
        return reduce ? largest_copy_within(device, size, format, limit) : QImage();
    if (bmp != BmpPixels::run_length || !size.isValid() || format == QImage::Format_Invalid)
        return reader.read();

    // Runs may skip pixels or stop early: the decoder fills a cleared picture of its own size and format
    // in place, so a skipped pixel is colour 0, never leftover memory.
    QImage picture(size, format);
    picture.fill(0);
    if (!reader.read(&picture))
        return {};
    return picture;
}

std::string gibibytes(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / (1 << 30), 'f', 1).toStdString() + " GiB";
}

} // namespace

namespace ImageFiles {

QImage load_qimage(const QString& path, int limit_mb)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return decode(file, limit_mb, true);
}

QImage decode_qimage(QByteArray bytes, int limit_mb)
{
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    return decode(buffer, limit_mb, false);
}

QByteArray read_bytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
    if (file.size() > max_file_bytes)
        throw std::runtime_error("cannot read " + path.toStdString() + ": the file holds " +
                                 gibibytes(file.size()) + " (" + std::to_string(file.size()) +
                                 " bytes), and a picture file of 2 GiB or more can't be decoded");
    return file.readAll();
}

bool write_bytes(const QString& path, const unsigned char* bytes, std::size_t size)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const auto length = static_cast<qint64>(size);
    if (file.write(reinterpret_cast<const char*>(bytes), length) != length) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace ImageFiles
