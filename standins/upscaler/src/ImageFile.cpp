#include "ImageFile.h"

#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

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

// A name in the same folder as the output, so the final rename never crosses file systems.
fs::path temporaryBeside(const fs::path& target)
{
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string name = "." + target.filename().u8string() + ".part-" + std::to_string(stamp) + "-" +
                             std::to_string(counter++);
    return folderOf(target) / fs::u8path(name);
}

std::vector<int> encoderParams(const std::string& format)
{
    if (format == "jpg")
        return {cv::IMWRITE_JPEG_QUALITY, 95};
    if (format == "webp")
        return {cv::IMWRITE_WEBP_QUALITY, 95}; // above 100 would switch to slow lossless encoding
    return {cv::IMWRITE_PNG_COMPRESSION, 3};
}

} // namespace

bool ImageFile::isSupportedFormat(const std::string& format)
{
    return format == "png" || format == "jpg" || format == "webp";
}

cv::Mat ImageFile::read(const std::string& utf8Path)
{
    const fs::path path = toPath(utf8Path);
    std::error_code ec;
    if (!fs::exists(path, ec))
        throw std::runtime_error("input file does not exist: " + utf8Path);
    if (fs::is_directory(path, ec))
        throw std::runtime_error("input is a folder, not a picture: " + utf8Path);

    std::vector<uchar> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open input file: " + utf8Path);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad())
            throw std::runtime_error("cannot read input file: " + utf8Path);
    }

    cv::Mat picture;
    try {
        picture = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        picture.release();
    }
    if (picture.empty())
        throw std::runtime_error("input is not a readable picture: " + utf8Path);
    std::vector<uchar>().swap(bytes);

    if (picture.depth() == CV_16U) {
        picture.convertTo(picture, CV_8U, 1.0 / 257.0);
    } else if (picture.depth() != CV_8U) {
        throw std::runtime_error("unsupported sample depth in input: " + utf8Path);
    }
    if (picture.channels() == 2) {
        // Grey with alpha: spread the grey into colour and keep the alpha.
        cv::Mat bgra;
        const int fromTo[] = {0, 0, 0, 1, 0, 2, 1, 3};
        bgra.create(picture.size(), CV_8UC4);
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

void ImageFile::write(const cv::Mat& picture, const std::string& utf8Path, const std::string& format)
{
    if (!isSupportedFormat(format))
        throw std::runtime_error("unsupported output format: " + format);
    const std::string problem = checkWritable(utf8Path);
    if (!problem.empty())
        throw std::runtime_error(problem);

    std::vector<uchar> encoded;
    bool ok = false;
    try {
        ok = cv::imencode("." + format, picture, encoded, encoderParams(format));
    } catch (const cv::Exception&) {
        ok = false;
    }
    if (!ok)
        throw std::runtime_error("cannot encode the result as " + format);

    const fs::path target = toPath(utf8Path);
    const fs::path temporary = temporaryBeside(target);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out)
            out.write(reinterpret_cast<const char*>(encoded.data()),
                      static_cast<std::streamsize>(encoded.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw std::runtime_error("cannot write output file: " + utf8Path);
        }
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("cannot move the result into place at " + utf8Path + ": " + ec.message());
    }
}
