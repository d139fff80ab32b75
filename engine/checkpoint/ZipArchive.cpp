#include "checkpoint/ZipArchive.h"

#include "checkpoint/BinaryFile.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDirectoryHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kZip64EndRecordBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kDirectoryHeaderBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

std::uint64_t le(const unsigned char* p, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= std::uint64_t(p[i]) << (8 * i);
    return value;
}

[[noreturn]] void damaged(const std::string& why)
{
    throw std::runtime_error("damaged zip archive: " + why);
}

} // namespace

bool ZipArchive::looks_like_zip(const unsigned char* head, std::size_t length)
{
    return length >= 4 && le(head, 4) == kLocalHeader;
}

ZipArchive::ZipArchive(BinaryFile& file) : file_(file)
{
    const std::uint64_t file_size = file.size();
    if (file_size < kEndRecordBytes)
        throw std::runtime_error("truncated zip archive: no end-of-central-directory record");

    // The end record sits in the last 22 bytes plus up to 64 KiB of archive comment.
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndRecordBytes + 0xffff));
    const std::uint64_t tail_start = file_size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    file.read(tail_start, tail.data(), tail.size(), "the zip end record");

    std::size_t end_at = tail_size;
    for (std::size_t i = tail_size - kEndRecordBytes + 1; i-- > 0;) {
        if (le(&tail[i], 4) == kEndRecord && i + kEndRecordBytes + le(&tail[i + 20], 2) <= tail_size) {
            end_at = i;
            break;
        }
    }
    if (end_at == tail_size)
        throw std::runtime_error("truncated zip archive: no end-of-central-directory record");
    const unsigned char* end = &tail[end_at];
    const std::uint64_t end_offset = tail_start + end_at;

    std::uint64_t disk = le(end + 4, 2), directory_disk = le(end + 6, 2);
    std::uint64_t count_here = le(end + 8, 2), count = le(end + 10, 2);
    std::uint64_t directory_size = le(end + 12, 4), directory_offset = le(end + 16, 4);
    std::uint64_t directory_limit = end_offset;

    // The zip64 locator sits right before the end record; torch.save always writes one.
    bool zip64 = false;
    if (end_offset >= kZip64LocatorBytes) {
        unsigned char locator[kZip64LocatorBytes];
        file.read(end_offset - kZip64LocatorBytes, locator, sizeof locator, "the zip64 locator");
        if (le(locator, 4) == kZip64Locator) {
            zip64 = true;
            const std::uint64_t record_offset = le(locator + 8, 8);
            if (le(locator + 4, 4) != 0 || le(locator + 16, 4) > 1)
                throw std::runtime_error("multi-part zip archives are not supported");
            if (record_offset > end_offset - kZip64LocatorBytes ||
                end_offset - kZip64LocatorBytes - record_offset < kZip64EndRecordBytes)
                damaged("the zip64 end record lies outside the file");
            unsigned char record[kZip64EndRecordBytes];
            file.read(record_offset, record, sizeof record, "the zip64 end record");
            if (le(record, 4) != kZip64EndRecord)
                damaged("no zip64 end record where its locator points");
            disk = le(record + 16, 4);
            directory_disk = le(record + 20, 4);
            count_here = le(record + 24, 8);
            count = le(record + 32, 8);
            directory_size = le(record + 40, 8);
            directory_offset = le(record + 48, 8);
            directory_limit = record_offset;
        }
    }
    if (!zip64 && (count == 0xffff || directory_size == 0xffffffff || directory_offset == 0xffffffff))
        damaged("zip64 sizes without a zip64 end record");
    if (disk != 0 || directory_disk != 0 || count_here != count)
        throw std::runtime_error("multi-part zip archives are not supported");
    if (directory_offset > directory_limit || directory_size > directory_limit - directory_offset)
        damaged("the central directory lies outside the file");
    if (count > directory_size / kDirectoryHeaderBytes)
        damaged("the central directory is too small for its " + std::to_string(count) + " entries");
    directory_offset_ = directory_offset;
    read_directory(directory_offset, directory_size, count);
}

void ZipArchive::read_directory(std::uint64_t offset, std::uint64_t size, std::uint64_t count)
{
    // Bounded by the file: the range was checked to lie inside it.
    std::vector<unsigned char> directory(static_cast<std::size_t>(size));
    file_.read(offset, directory.data(), directory.size(), "the zip central directory");

    std::size_t at = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        if (directory.size() - at < kDirectoryHeaderBytes || le(&directory[at], 4) != kDirectoryHeader)
            damaged("central directory entry " + std::to_string(n) + " is malformed");
        const unsigned char* h = &directory[at];
        const std::size_t name_length = le(h + 28, 2), extra_length = le(h + 30, 2),
                          comment_length = le(h + 32, 2);
        if (directory.size() - at - kDirectoryHeaderBytes < name_length + extra_length + comment_length)
            damaged("central directory entry " + std::to_string(n) + " runs past the directory");
        const std::string name(reinterpret_cast<const char*>(h + kDirectoryHeaderBytes), name_length);
        const unsigned flags = static_cast<unsigned>(le(h + 8, 2));
        const unsigned method = static_cast<unsigned>(le(h + 10, 2));
        std::uint64_t compressed = le(h + 20, 4), size_field = le(h + 24, 4);
        std::uint64_t local = le(h + 42, 4), start_disk = le(h + 34, 2);

        // Zip64 extra field: 8-byte values, present only for the fields saturated above, in this order.
        const unsigned char* extra = h + kDirectoryHeaderBytes + name_length;
        for (std::size_t e = 0; e + 4 <= extra_length;) {
            const std::uint64_t id = le(extra + e, 2), length = le(extra + e + 2, 2);
            if (e + 4 + length > extra_length)
                damaged("the extra field of entry \"" + name + "\" runs past its end");
            if (id == kZip64ExtraId) {
                const unsigned char* field = extra + e + 4;
                std::uint64_t left = length;
                auto take = [&](std::uint64_t& value, int width) {
                    if (left < std::uint64_t(width))
                        damaged("the zip64 field of entry \"" + name + "\" is too short");
                    value = le(field, width);
                    field += width;
                    left -= width;
                };
                if (size_field == 0xffffffff)
                    take(size_field, 8);
                if (compressed == 0xffffffff)
                    take(compressed, 8);
                if (local == 0xffffffff)
                    take(local, 8);
                if (start_disk == 0xffff)
                    take(start_disk, 4);
            }
            e += 4 + length;
        }
        if (size_field == 0xffffffff || compressed == 0xffffffff || local == 0xffffffff)
            damaged("entry \"" + name + "\" lacks its zip64 field");
        if (start_disk != 0)
            throw std::runtime_error("multi-part zip archives are not supported");

        Entry entry;
        entry.local_header = local;
        entry.size = size_field;
        entry.stored = method == 0 && (flags & 1u) == 0 && compressed == size_field;
        if (!entries_.emplace(name, entry).second)
            damaged("entry \"" + name + "\" appears twice");
        at += kDirectoryHeaderBytes + name_length + extra_length + comment_length;
    }
}

std::uint64_t ZipArchive::data_offset(const std::string& name, const Entry& entry) const
{
    if (!entry.stored)
        throw std::runtime_error("zip entry \"" + name +
                                 "\" is compressed or encrypted; checkpoints store theirs");
    if (entry.local_header > directory_offset_ || directory_offset_ - entry.local_header < kLocalHeaderBytes)
        damaged("the local header of entry \"" + name + "\" lies outside the archive");
    unsigned char header[kLocalHeaderBytes];
    file_.read(entry.local_header, header, sizeof header, "a zip local header");
    if (le(header, 4) != kLocalHeader)
        damaged("no local header where entry \"" + name + "\" should start");
    const std::uint64_t name_length = le(header + 26, 2), extra_length = le(header + 28, 2);
    const std::uint64_t data = entry.local_header + kLocalHeaderBytes + name_length + extra_length;
    if (data > directory_offset_ || entry.size > directory_offset_ - data)
        throw std::runtime_error("truncated or damaged zip archive: entry \"" + name +
                                 "\" runs into the central directory");
    std::string local_name(static_cast<std::size_t>(name_length), '\0');
    file_.read(entry.local_header + kLocalHeaderBytes, local_name.data(), local_name.size(),
               "a zip entry name");
    if (local_name != name)
        damaged("the local header of entry \"" + name + "\" names \"" + local_name + "\"");
    return data;
}
