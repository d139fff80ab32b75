#include "ImageFile.h"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path toPath(const std::string& utf8Path)
{
    return fs::u8path(utf8Path);
}

fs::path folderOf(const fs::path& path)
{
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::vector<int> encoderParams(const std::string& format)
{
    if (format == "jpg")
        return {cv::IMWRITE_JPEG_QUALITY, 95};
    if (format == "webp")
        return {cv::IMWRITE_WEBP_QUALITY, 95}; // above 100 would switch to slow lossless encoding
    return {cv::IMWRITE_PNG_COMPRESSION, 3};
}

std::string notReadable(const std::string& utf8Path)
{
    return "input is not a readable picture: " + utf8Path;
}

} // namespace

bool ImageFile::isSupportedFormat(const std::string& format)
{
    return format == "png" || format == "jpg" || format == "webp";
}

std::int64_t ImageFile::maxSide(const std::string& format)
{
    if (format == "webp")
        return 16383;
    if (format == "jpg")
        return 65500; // libjpeg's limit, a little short of the format's 65535
    return std::numeric_limits<int>::max();
}

ImageFile::Input ImageFile::inspect(const std::string& utf8Path)
{
    const fs::path path = toPath(utf8Path);
    std::error_code ec;
    if (!fs::exists(path, ec))
        throw std::runtime_error("input file does not exist: " + utf8Path);
    if (fs::is_directory(path, ec))
        throw std::runtime_error("input is a folder, not a picture: " + utf8Path);

    Input input;
    input.fileBytes = fs::file_size(path, ec);
    if (ec)
        throw std::runtime_error("cannot read input file: " + utf8Path + ": " + ec.message());
    if (input.fileBytes > maxInputBytes)
        throw std::runtime_error("input file is too large to decode (" + std::to_string(input.fileBytes) +
                                 " bytes, at most " + std::to_string(maxInputBytes) + "): " + utf8Path);

    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open input file: " + utf8Path);
    const auto header = PictureHeader::read(in);
    if (!header)
        throw std::runtime_error(notReadable(utf8Path));
    input.header = *header;
    return input;
}

cv::Mat ImageFile::read(const std::string& utf8Path, const Input& input)
{
    std::vector<uchar> bytes;
    {
        std::ifstream in(toPath(utf8Path), std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open input file: " + utf8Path);
        // One more byte than inspected: a file that has grown since is refused, not read in part.
        bytes.resize(static_cast<std::size_t>(input.fileBytes) + 1);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (in.bad() || static_cast<std::uint64_t>(in.gcount()) != input.fileBytes)
            throw std::runtime_error("input file changed while it was read: " + utf8Path);
        bytes.pop_back();
    }

    cv::Mat picture;
    try {
        picture = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        picture.release();
    }
    if (picture.empty())
        throw std::runtime_error(notReadable(utf8Path));
    std::vector<uchar>().swap(bytes);
    if (picture.cols != input.header.width || picture.rows != input.header.height)
        throw std::runtime_error("input decodes to another size than its header says: " + utf8Path);

    if (picture.depth() != CV_8U && picture.depth() != CV_16U)
        throw std::runtime_error("unsupported sample depth in input: " + utf8Path);
    if (picture.channels() == 2) {
        // Grey with alpha: spread the grey into colour and keep the alpha.
        cv::Mat bgra;
        const int fromTo[] = {0, 0, 0, 1, 0, 2, 1, 3};
        bgra.create(picture.size(), CV_MAKETYPE(picture.depth(), 4));
        cv::mixChannels(&picture, 1, &bgra, 1, fromTo, 4);
        picture = bgra;
    }
    return picture;
}

std::string ImageFile::checkWritable(const std::string& utf8Path)
{
    const fs::path path = toPath(utf8Path);
    std::error_code ec;
    if (path.filename().empty())
        return "output path names no file: " + utf8Path;
    if (!fs::is_directory(folderOf(path), ec))
        return "output folder does not exist: " + folderOf(path).u8string();
    if (fs::is_directory(path, ec))
        return "output path is a folder: " + utf8Path;
    return {};
}

std::vector<uchar> ImageFile::encode(const cv::Mat& picture, const std::string& format)
{
    if (!isSupportedFormat(format))
        throw std::runtime_error("unsupported output format: " + format);
    std::vector<uchar> encoded;
    bool ok = false;
    try {
        ok = cv::imencode("." + format, picture, encoded, encoderParams(format));
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok)
        throw std::runtime_error("cannot encode the result as " + format);
    return encoded;
}
