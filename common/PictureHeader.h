#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

// What a picture file says about itself before any pixel is decoded: its kind, its size and how much each
// decoded pixel takes. Read from the first bytes of PNG, JPEG, WebP and BMP files, so a picture can be
// refused on its size alone.
struct PictureHeader
{
    std::string kind; // "png", "jpg", "webp" or "bmp"
    std::int64_t width = 0;
    std::int64_t height = 0;
    int channels = 0;       // the most the decoder may give for this header
    int bytesPerSample = 1; // 2 for 16-bit PNG

    // Nothing when the bytes are none of these kinds, or too short or inconsistent to tell a size.
    static std::optional<PictureHeader> read(std::istream& in);
    // The same for a file's bytes already in memory (not copied).
    static std::optional<PictureHeader> read(const unsigned char* bytes, std::size_t size);

    // Bytes of the picture decoded to 8-bit samples with `decodedChannels` channels.
    double decodedBytes(int decodedChannels) const
    {
        return double(width) * double(height) * decodedChannels;
    }
};
