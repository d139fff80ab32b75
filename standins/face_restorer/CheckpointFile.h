#pragma once
#include <cstdint>
#include <string>

// A weights file checked to be a PyTorch model checkpoint, either the zip archive torch.save writes
// today or the older plain pickle stream. Only the head, the tail and the archive directory are read,
// so a checkpoint of hundreds of megabytes is validated without loading it.
class CheckpointFile
{
public:
    enum class Format { ZipArchive, LegacyPickle };

    // path is UTF-8. Throws std::runtime_error, naming the file and the reason, when the file can't be
    // read or is not a checkpoint.
    explicit CheckpointFile(const std::string& path);

    Format format() const { return format_; }
    std::uint64_t sizeBytes() const { return size_; }
    // Name of the pickle entry inside the archive ("archive/data.pkl"); empty for the legacy format.
    const std::string& pickleEntry() const { return pickleEntry_; }
    // Pickle protocol the checkpoint's object stream declares.
    int pickleProtocol() const { return protocol_; }

private:
    Format format_ = Format::ZipArchive;
    std::uint64_t size_ = 0;
    std::string pickleEntry_;
    int protocol_ = 0;
};
