#pragma once

#include <cstdint>
#include <map>
#include <string>

class BinaryFile;

// The directory of a zip archive whose entries are stored, not compressed: where each entry's bytes lie.
// Reads only the end records and the central directory (plus one local header per looked-up entry), so
// an archive of any size costs a few kilobytes. Zip64 end records and per-entry zip64 fields are honoured.
class ZipArchive
{
public:
    struct Entry
    {
        std::uint64_t local_header = 0; // offset of the entry's local header
        std::uint64_t size = 0;
        bool stored = true; // false: compressed or encrypted, so its bytes are not usable as they are
    };

    // True when the file starts like a zip archive (a local file header).
    static bool looks_like_zip(const unsigned char* head, std::size_t length);

    // Throws std::runtime_error when the end records or the directory are missing, damaged or point
    // outside the file.
    explicit ZipArchive(BinaryFile& file);

    const std::map<std::string, Entry>& entries() const { return entries_; }

    // The offset of an entry's first data byte, checked to lie with all its bytes before the central
    // directory. Throws naming the entry when it is not stored or does not fit.
    std::uint64_t data_offset(const std::string& name, const Entry& entry) const;

private:
    void read_directory(std::uint64_t offset, std::uint64_t size, std::uint64_t count);

    BinaryFile& file_;
    std::map<std::string, Entry> entries_;
    std::uint64_t directory_offset_ = 0;
};
