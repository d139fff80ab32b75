#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BinaryFile;

// Sequential, buffered reading of one byte range of a file (a pickle). Running out of the range throws
// std::runtime_error with the message given at construction, so callers say why the range ended.
class ByteStream
{
public:
    ByteStream(BinaryFile& file, std::uint64_t begin, std::uint64_t end, std::string message_when_short);

    // Absolute offset in the file of the next byte.
    std::uint64_t position() const { return position_; }
    std::uint64_t remaining() const { return end_ - position_; }

    std::uint8_t byte();
    // Little-endian unsigned integer of `width` bytes (1 to 8).
    std::uint64_t unsigned_le(int width);
    // `count` bytes; checked against the range before anything is allocated.
    std::string bytes(std::uint64_t count);
    // Bytes up to a newline (not included), at most `max_length` of them.
    std::string line(std::size_t max_length);

private:
    void refill();
    [[noreturn]] void fail() const;

    BinaryFile& file_;
    std::uint64_t position_;
    std::uint64_t end_;
    std::string message_when_short_;
    std::vector<unsigned char> buffer_;
    std::uint64_t buffer_start_ = 0; // file offset of buffer_[0]
};
