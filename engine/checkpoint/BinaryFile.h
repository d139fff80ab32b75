#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

// A file read at given offsets, never beyond its size. Reads past the end throw "truncated" naming what
// was being read, so every length taken from the file is checked against the file before it is used.
class BinaryFile
{
public:
    // path is UTF-8. Throws std::runtime_error when the file can't be opened.
    explicit BinaryFile(const std::string& path_utf8);

    std::uint64_t size() const { return size_; }

    // Reads exactly `count` bytes at `offset`; throws std::runtime_error "truncated: <what> ..." when the
    // file ends before, or when the read itself fails.
    void read(std::uint64_t offset, void* destination, std::size_t count, const char* what);

    // True when [offset, offset + count) lies inside the file (no overflow).
    bool holds(std::uint64_t offset, std::uint64_t count) const
    {
        return offset <= size_ && count <= size_ - offset;
    }

private:
    std::ifstream stream_;
    std::uint64_t size_ = 0;
};
