#include "checkpoint/ByteStream.h"

#include "checkpoint/BinaryFile.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {
constexpr std::uint64_t kBufferBytes = 64 * 1024;
}

ByteStream::ByteStream(BinaryFile& file, std::uint64_t begin, std::uint64_t end,
                       std::string message_when_short)
    : file_(file), position_(begin), end_(std::max(begin, std::min(end, file.size()))),
      message_when_short_(std::move(message_when_short))
{
}

void ByteStream::fail() const
{
    throw std::runtime_error(message_when_short_);
}

void ByteStream::refill()
{
    if (position_ >= end_)
        fail();
    const std::uint64_t count = std::min(kBufferBytes, end_ - position_);
    buffer_.resize(static_cast<std::size_t>(count));
    file_.read(position_, buffer_.data(), buffer_.size(), "a pickle");
    buffer_start_ = position_;
}

std::uint8_t ByteStream::byte()
{
    if (position_ < buffer_start_ || position_ - buffer_start_ >= buffer_.size())
        refill();
    return buffer_[static_cast<std::size_t>(position_++ - buffer_start_)];
}

std::uint64_t ByteStream::unsigned_le(int width)
{
    if (static_cast<std::uint64_t>(width) > remaining())
        fail();
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= std::uint64_t(byte()) << (8 * i);
    return value;
}

std::string ByteStream::bytes(std::uint64_t count)
{
    if (count > remaining())
        fail();
    std::string text;
    text.reserve(static_cast<std::size_t>(count));
    while (text.size() < count) {
        if (position_ < buffer_start_ || position_ - buffer_start_ >= buffer_.size())
            refill();
        const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - text.size(), buffer_.size() - at));
        text.append(reinterpret_cast<const char*>(buffer_.data()) + at, n);
        position_ += n;
    }
    return text;
}

std::string ByteStream::line(std::size_t max_length)
{
    std::string text;
    for (;;) {
        const char c = static_cast<char>(byte());
        if (c == '\n')
            return text;
        if (text.size() == max_length)
            throw std::runtime_error("a pickle line is longer than " + std::to_string(max_length) + " bytes");
        text.push_back(c);
    }
}
