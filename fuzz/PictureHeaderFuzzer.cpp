// The picture-header reader on any bytes, from a stream and from memory: the same answer both ways, and
// only sizes a decoder could mean.
#include "PictureHeader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto from_memory = PictureHeader::read(data, size);
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    const auto from_stream = PictureHeader::read(stream);
    if (from_memory.has_value() != from_stream.has_value())
        std::abort();
    if (from_memory) {
        if (from_memory->kind != from_stream->kind || from_memory->width != from_stream->width ||
            from_memory->height != from_stream->height || from_memory->channels != from_stream->channels ||
            from_memory->bytesPerSample != from_stream->bytesPerSample)
            std::abort();
        if (from_memory->width <= 0 || from_memory->height <= 0 || from_memory->channels <= 0)
            std::abort();
    }
    return 0;
}
