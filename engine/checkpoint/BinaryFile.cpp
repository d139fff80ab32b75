#include "checkpoint/BinaryFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

BinaryFile::BinaryFile(const std::string& path_utf8)
{
    // u8path keeps non-ASCII names working where the native encoding is not UTF-8.
    const std::filesystem::path path = std::filesystem::u8path(path_utf8);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status))
        throw std::runtime_error("it is a folder, not a file");
    // Opening a pipe waits for a writer, for good if none comes; a device may never end.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error("it is not a regular file");
    stream_.open(path, std::ios::binary);
    if (!stream_)
        throw std::runtime_error(std::string("cannot open it: ") + std::strerror(errno));
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        throw std::runtime_error("cannot read its size: " + error.message());
    size_ = size;
}

void BinaryFile::read(std::uint64_t offset, void* destination, std::size_t count, const char* what)
{
    if (!holds(offset, count))
        throw std::runtime_error(std::string("truncated: ") + what + " needs " + std::to_string(count) +
                                 " bytes at byte " + std::to_string(offset) + " but the file has " +
                                 std::to_string(size_));
    if (count == 0)
        return;
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset));
    stream_.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
    if (!stream_ || static_cast<std::size_t>(stream_.gcount()) != count)
        throw std::runtime_error(std::string("read error in ") + what);
}
