#include "cli/PictureFiles.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

std::filesystem::path native(const std::string& path_utf8)
{
    return std::filesystem::u8path(path_utf8);
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode)
{
#if defined(_WIN32)
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

} // namespace

namespace PictureFiles {

void expect_regular_file(const std::string& path_utf8, const std::string& what)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(native(path_utf8), error);
    if (status.type() == std::filesystem::file_type::not_found || error)
        throw std::runtime_error(what + " " + path_utf8 + " does not exist");
    if (status.type() != std::filesystem::file_type::regular)
        throw std::runtime_error(what + " " + path_utf8 + " is not a regular file");
}

std::optional<PictureHeader> header(const std::string& path_utf8)
{
    expect_regular_file(path_utf8, "the picture");
    std::error_code error;
    if (std::filesystem::file_size(native(path_utf8), error) > max_input_bytes && !error)
        throw std::runtime_error(path_utf8 + " holds 2 GiB or more, too large for a picture to restore");
    std::ifstream in(native(path_utf8), std::ios::binary);
    if (!in)
        throw std::runtime_error(path_utf8 + " can't be opened");
    return PictureHeader::read(in);
}

bool may_be_picture(const std::string& path_utf8)
{
#if defined(_WIN32)
    // OpenCV opens the file by its narrow name, which loses characters outside the code page: let the
    // decoder tell such files.
    for (const char c : path_utf8)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
#endif
    try {
        return cv::haveImageReader(path_utf8);
    } catch (const cv::Exception&) {
        return false;
    }
}

std::vector<unsigned char> read(const std::string& path_utf8)
{
    const std::filesystem::path path = native(path_utf8);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw std::runtime_error(path_utf8 + " is not a file that can be read");
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error)
        throw std::runtime_error(path_utf8 + " can't be read: " + error.message());
    if (size > max_input_bytes)
        throw std::runtime_error(path_utf8 + " holds 2 GiB or more, too large for a picture to restore");

    std::FILE* file = open_file(path, "rb");
    if (!file)
        throw std::runtime_error(path_utf8 + " can't be opened");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    const std::size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    const bool more = std::fgetc(file) != EOF;
    std::fclose(file);
    if (got != bytes.size() || more)
        throw std::runtime_error(path_utf8 + " changed or failed while being read");
    return bytes;
}

} // namespace PictureFiles
