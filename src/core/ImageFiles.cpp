#include "ImageFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSaveFile>

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>
#include <vector>

namespace ImageFiles {

QImage load_qimage(const QString& path)
{
    QImageReader::setAllocationLimit(allocation_limit_mb);
    QImageReader reader(path);
    return reader.read();
}

cv::Mat read_mat(const QString& path, int imread_flags)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    file.close();

    cv::Mat image;
    if (!bytes.isEmpty()) {
        const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.constData()));
        image = cv::imdecode(buffer, imread_flags);
    }
    if (image.empty())
        throw std::runtime_error("cannot decode the picture " + path.toStdString());
    return image;
}

bool write_mat(const QString& path, const cv::Mat& image)
{
    const std::string extension = "." + QFileInfo(path).suffix().toLower().toStdString();
    std::vector<uchar> encoded;
    try {
        if (image.empty() || !cv::imencode(extension, image, encoded))
            return false;
    } catch (const cv::Exception&) {
        return false; // unknown extension or a pixel type the encoder refuses
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const auto size = static_cast<qint64>(encoded.size());
    if (file.write(reinterpret_cast<const char*>(encoded.data()), size) != size) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace ImageFiles
