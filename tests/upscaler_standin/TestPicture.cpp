#include "TestPicture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QFile>
#include <QtEndian>

#include <array>
#include <vector>

namespace {

quint32 crc32(const QByteArray& bytes)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xffffffffu;
    for (const char byte : bytes)
        c = table[(c ^ static_cast<quint8>(byte)) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

} // namespace

cv::Mat TestPicture::pattern(cv::Size size, int channels, int depth)
{
    cv::Mat colour(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            colour.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / std::max(1, size.width - 1)),
                                                   static_cast<uchar>(y * 255 / std::max(1, size.height - 1)),
                                                   static_cast<uchar>((x * 7 + y * 13) % 256));
    cv::rectangle(colour, cv::Rect(size.width / 4, size.height / 4, size.width / 3, size.height / 3),
                  cv::Scalar(250, 250, 250), cv::FILLED);
    cv::circle(colour, cv::Point(size.width * 2 / 3, size.height / 2), std::max(2, size.height / 4),
               cv::Scalar(10, 20, 30), 2);
    cv::Mat noise(size, CV_8UC3);
    cv::RNG rng(12345);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 40);
    cv::add(colour, noise, colour);

    cv::Mat picture;
    if (channels == 1) {
        cv::cvtColor(colour, picture, cv::COLOR_BGR2GRAY);
    } else if (channels == 4) {
        cv::cvtColor(colour, picture, cv::COLOR_BGR2BGRA);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                picture.at<cv::Vec4b>(y, x)[3] =
                    x < size.width / 2 ? static_cast<uchar>(y * 255 / std::max(1, size.height - 1)) : 0;
    } else {
        picture = colour;
    }
    if (depth == CV_16U)
        picture.convertTo(picture, CV_16U, 257.0);
    return picture;
}

bool TestPicture::save(const cv::Mat& picture, const QString& path, const char* extension)
{
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, picture, bytes))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
               static_cast<qint64>(bytes.size());
}

cv::Mat TestPicture::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    const std::vector<uchar> buffer(bytes.begin(), bytes.end());
    return cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
}

QByteArray TestPicture::head(const QString& path, int bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(bytes) : QByteArray();
}

QByteArray TestPicture::pngChunk(const QByteArray& type, const QByteArray& data)
{
    return bigEndian32(static_cast<quint32>(data.size())) + type + data + bigEndian32(crc32(type + data));
}

QByteArray TestPicture::bombPng(quint32 width, quint32 height)
{
    // Bit depth 1, grey, default compression, filter and no interlace.
    const QByteArray header =
        bigEndian32(width) + bigEndian32(height) + QByteArray("\x01\x00\x00\x00\x00", 5);
    // Each row: filter byte 0, then width bits of black.
    const QByteArray rows(static_cast<qsizetype>(height) * (1 + (width + 7) / 8), '\0');
    const QByteArray zlibStream = qCompress(rows, 9).mid(4); // qCompress puts the length first
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", zlibStream) +
           pngChunk("IEND", {});
}
