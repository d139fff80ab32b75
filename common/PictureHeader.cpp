#include "PictureHeader.h"

#include <array>
#include <cstring>
#include <streambuf>

namespace {

// JPEG may carry many segments (metadata, tables) before the frame header; a file with more is no photograph.
constexpr int maxJpegSegments = 4096;
constexpr int maxStrayBytes = 1 << 20;

std::uint32_t bigEndian(const unsigned char* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

std::uint32_t littleEndian(const unsigned char* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

bool readBytes(std::istream& in, unsigned char* into, std::size_t count)
{
    in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in.gcount()) == count;
}

std::optional<PictureHeader> sized(const char* kind, std::int64_t width, std::int64_t height, int channels,
                                   int bytesPerSample = 1)
{
    // A JPEG frame may say it has no components: nothing a decoder can give.
    if (width <= 0 || height <= 0 || channels <= 0)
        return std::nullopt;
    return PictureHeader{kind, width, height, channels, bytesPerSample};
}

std::optional<PictureHeader> readPng(const unsigned char* head, std::size_t size)
{
    // The signature, then IHDR, which must come first.
    if (size < 26 || bigEndian(head + 8, 4) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0)
        return std::nullopt;
    const std::uint32_t width = bigEndian(head + 16, 4);
    const std::uint32_t height = bigEndian(head + 20, 4);
    if (width > 0x7fffffffu || height > 0x7fffffffu)
        return std::nullopt;
    const int depth = head[24];
    const int colourType = head[25];
    // Grey alone stays one channel; any other kind may come out with alpha (a palette or a tRNS chunk).
    const int channels = colourType == 0 ? 1 : 4;
    return sized("png", width, height, channels, depth == 16 ? 2 : 1);
}

std::optional<PictureHeader> readWebp(const unsigned char* head, std::size_t size)
{
    if (size < 30 || std::memcmp(head + 8, "WEBP", 4) != 0)
        return std::nullopt;
    const unsigned char* chunk = head + 12;
    const unsigned char* data = head + 20;
    if (std::memcmp(chunk, "VP8 ", 4) == 0) {
        // Lossy: a 3-byte frame tag, the start code, then 14-bit width and height.
        if (data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a)
            return std::nullopt;
        return sized("webp", littleEndian(data + 6, 2) & 0x3fff, littleEndian(data + 8, 2) & 0x3fff, 3);
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0) {
        // Lossless: a signature byte, then width-1 and height-1 in 14 bits each, then the alpha bit.
        if (data[0] != 0x2f)
            return std::nullopt;
        const std::uint32_t bits = littleEndian(data + 1, 4);
        const bool alpha = (bits >> 28) & 1;
        return sized("webp", (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1, alpha ? 4 : 3);
    }
    if (std::memcmp(chunk, "VP8X", 4) == 0) {
        // Extended: flags, three reserved bytes, then the canvas's width-1 and height-1 in 24 bits each.
        const bool alpha = data[0] & 0x10;
        return sized("webp", littleEndian(data + 4, 3) + 1, littleEndian(data + 7, 3) + 1, alpha ? 4 : 3);
    }
    return std::nullopt;
}

std::optional<PictureHeader> readBmp(const unsigned char* head, std::size_t size)
{
    if (size < 26)
        return std::nullopt;
    const std::uint32_t infoSize = littleEndian(head + 14, 4);
    if (infoSize == 12) {
        // The old OS/2 header: 16-bit sizes.
        return sized("bmp", littleEndian(head + 18, 2), littleEndian(head + 20, 2),
                     littleEndian(head + 24, 2) == 32 ? 4 : 3);
    }
    if (infoSize < 40 || size < 30)
        return std::nullopt;
    const auto width = static_cast<std::int32_t>(littleEndian(head + 18, 4));
    const auto height = static_cast<std::int32_t>(littleEndian(head + 22, 4));
    // A negative height means rows stored top down.
    const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    return sized("bmp", width, rows, littleEndian(head + 28, 2) == 32 ? 4 : 3);
}

std::optional<PictureHeader> readJpeg(std::istream& in)
{
    in.clear();
    in.seekg(2);
    for (int segment = 0; segment < maxJpegSegments; ++segment) {
        // The decoder skips stray bytes before a marker, with a warning; so do we, within reason.
        unsigned char byte = 0;
        int stray = 0;
        do {
            if (!readBytes(in, &byte, 1) || ++stray > maxStrayBytes)
                return std::nullopt;
        } while (byte != 0xff);
        // Any number of 0xff fill bytes may precede a marker.
        do {
            if (!readBytes(in, &byte, 1))
                return std::nullopt;
        } while (byte == 0xff);
        const int marker = byte;
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
            continue; // markers without a length
        if (marker == 0xd9 || marker == 0xda)
            return std::nullopt; // the image ends or its data begins, and no frame header came
        unsigned char length[2];
        if (!readBytes(in, length, 2) || bigEndian(length, 2) < 2)
            return std::nullopt;
        const std::uint32_t bodySize = bigEndian(length, 2) - 2;
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (!frame) {
            in.seekg(bodySize, std::ios::cur);
            continue;
        }
        unsigned char body[6];
        if (bodySize < 6 || !readBytes(in, body, 6))
            return std::nullopt;
        // Precision, height, width, components. A height of 0 would be given later by a DNL marker,
        // which the decoder does not take.
        return sized("jpg", bigEndian(body + 3, 2), bigEndian(body + 1, 2), body[5] == 1 ? 1 : body[5],
                     body[0] > 8 ? 2 : 1);
    }
    return std::nullopt;
}

// Bytes in memory as a stream that can seek, for the readers above.
class MemoryBuffer : public std::streambuf
{
public:
    MemoryBuffer(const unsigned char* bytes, std::size_t size)
    {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes));
        setg(begin, begin, begin + size);
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode) override
    {
        const off_type base = way == std::ios_base::beg   ? 0
                              : way == std::ios_base::cur ? gptr() - eback()
                                                          : egptr() - eback();
        const off_type at = base + offset;
        if (at < 0 || at > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + at, egptr());
        return pos_type(at);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

} // namespace

std::optional<PictureHeader> PictureHeader::read(const unsigned char* bytes, std::size_t size)
{
    MemoryBuffer buffer(bytes, size);
    std::istream in(&buffer);
    return read(in);
}

std::optional<PictureHeader> PictureHeader::read(std::istream& in)
{
    std::array<unsigned char, 32> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    const auto size = static_cast<std::size_t>(in.gcount());

    if (size >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0)
        return readPng(head.data(), size);
    if (size >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0)
        return readWebp(head.data(), size);
    if (size >= 2 && head[0] == 'B' && head[1] == 'M')
        return readBmp(head.data(), size);
    if (size >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff)
        return readJpeg(in);
    return std::nullopt;
}
