#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// File access by UTF-8 path that works with any characters on every platform (wide calls on Windows).
namespace PictureFiles {

// Files larger than this are refused before reading: no picture worth restoring is that large, a decoder
// handed such a buffer would need several times as much memory again, and OpenCV's decoder takes at most
// this many bytes (an int's range).
constexpr std::uintmax_t max_input_bytes = (std::uintmax_t(2) << 30) - 1;

// The whole file; throws std::runtime_error naming it when it can't be read or is too large.
std::vector<unsigned char> read(const std::string& path_utf8);

} // namespace PictureFiles

// An output file that appears whole or not at all: written to a new temporary file beside it, renamed over
// it by commit(). Until then, and if anything fails, the temporary file is removed and the output untouched.
class StagedFile
{
public:
    // Creates the temporary file at once, so that an unwritable folder is found before any work is done.
    explicit StagedFile(const std::string& path_utf8);
    ~StagedFile();

    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Writes all of `bytes` and moves the file into place; throws std::runtime_error naming the output.
    void commit(const std::vector<unsigned char>& bytes);

private:
    void discard();

    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};
