#include "cli/PictureFiles.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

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

// Created here or not at all, never an existing file reused.
std::FILE* create_new_file(const std::filesystem::path& path)
{
#if defined(_WIN32)
    // Older C runtimes don't know fopen's "x"; the exclusive open is the same thing.
    const int descriptor =
        _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0)
        return nullptr;
    std::FILE* file = _fdopen(descriptor, "wb");
    if (!file)
        _close(descriptor);
    return file;
#else
    return std::fopen(path.c_str(), "wbx");
#endif
}

} // namespace

namespace PictureFiles {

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

StagedFile::StagedFile(const std::string& path_utf8) : path_(path_utf8)
{
    const std::filesystem::path target = native(path_utf8);
    if (target.filename().empty())
        throw std::runtime_error(path_utf8 + " names a folder, not a file");
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::error_code error;
    if (std::filesystem::is_directory(target, error))
        throw std::runtime_error(path_utf8 + " is a folder");
    // A name of its own for each run, so two runs writing the same output don't share a temporary file.
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
        const std::filesystem::path candidate =
            folder / (std::filesystem::u8path("." + target.filename().u8string() + "." +
                                              std::to_string(random() % 1000000000u) + ".part"));
        file_ = create_new_file(candidate);
        if (file_)
            temporary_ = candidate.u8string();
        else if (!std::filesystem::is_directory(folder, error))
            break;
    }
    if (!file_)
        throw std::runtime_error(path_utf8 + " can't be written (no new file can be made in " +
                                 folder.u8string() + ")");
}

StagedFile::~StagedFile()
{
    if (!committed_)
        discard();
}

void StagedFile::discard()
{
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(native(temporary_), ignored);
    }
}

void StagedFile::commit(const std::vector<unsigned char>& bytes)
{
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!written || !closed) {
        discard();
        throw std::runtime_error(path_ + " can't be written (the disk may be full)");
    }
    std::error_code error;
    std::filesystem::rename(native(temporary_), native(path_), error);
    if (error) {
        discard();
        throw std::runtime_error(path_ + " can't be written: " + error.message());
    }
    committed_ = true;
}
