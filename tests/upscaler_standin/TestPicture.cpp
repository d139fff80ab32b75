#include "TestPicture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QFile>

#include <vector>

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
