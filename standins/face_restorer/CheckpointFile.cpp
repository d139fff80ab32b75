#include "CheckpointFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// A checkpoint's directory has one entry per tensor storage: tens of thousands at most, far below this.
constexpr std::uint64_t kMaxCentralDirectorySize = 64ull << 20;

// PROTO 2, then LONG1 of 10 bytes holding the magic number torch wrote ahead of legacy checkpoints.
constexpr std::array<unsigned char, 14> kLegacyHead = {0x80, 0x02, 0x8a, 0x0a, 0x6c, 0xfc, 0x9c,
                                                       0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};

class Reader
{
public:
    Reader(const std::string& path, std::ifstream& in, std::uint64_t size) : path_(path), in_(in), size_(size)
    {
    }

    std::uint64_t size() const { return size_; }

    Bytes read(std::uint64_t offset, std::uint64_t count) const
    {
        if (offset > size_ || count > size_ - offset)
            fail("it ends before the data its zip directory points to (truncated download?)");
        Bytes out(static_cast<std::size_t>(count));
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
        if (!in_ || static_cast<std::uint64_t>(in_.gcount()) != count)
            throw std::runtime_error("Cannot read the weights file " + path_);
        return out;
    }

    [[noreturn]] void fail(const std::string& why) const
    {
        throw std::runtime_error("The weights file " + path_ + " is not a model checkpoint: " + why);
    }

private:
    const std::string& path_;
    std::ifstream& in_;
    std::uint64_t size_;
};

std::uint64_t le(const Bytes& b, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

bool hasSignature(const Bytes& b, std::size_t at, unsigned char third, unsigned char fourth)
{
    return at + 4 <= b.size() && b[at] == 'P' && b[at + 1] == 'K' && b[at + 2] == third &&
           b[at + 3] == fourth;
}

bool isPickleEntryName(const std::string& name)
{
    static const std::string kName = "data.pkl";
    if (name == kName)
        return true;
    return name.size() > kName.size() &&
           name.compare(name.size() - kName.size() - 1, std::string::npos, "/" + kName) == 0;
}

// What the first bytes look like, for an error message that helps (an HTML page from a failed download).
std::string describeHead(const Bytes& head)
{
    if (head.empty())
        return "the file is empty";
    auto first = std::find_if(head.begin(), head.end(), [](unsigned char c) { return !std::isspace(c); });
    if (first != head.end() && *first == '<')
        return "it is a text page (HTML or XML), perhaps a web server's error page, not a checkpoint";
    return "it is neither a zip archive written by torch.save nor a legacy pickle checkpoint";
}

struct Directory
{
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// Finds the End Of Central Directory record in the tail (the archive comment may follow it) and, when the
// archive is zip64, the larger record it points to.
Directory findDirectory(const Reader& r)
{
    const std::uint64_t tailSize = std::min<std::uint64_t>(r.size(), kMaxCommentSize + kEocdSize);
    const std::uint64_t tailStart = r.size() - tailSize;
    const Bytes tail = r.read(tailStart, tailSize);

    for (std::size_t at = tail.size() - kEocdSize + 1; at-- > 0;) {
        if (!hasSignature(tail, at, 0x05, 0x06) || le(tail, at + 20, 2) != tail.size() - at - kEocdSize)
            continue;
        const std::uint64_t eocdPos = tailStart + at;
        Directory d{le(tail, at + 16, 4), le(tail, at + 12, 4), le(tail, at + 10, 2)};
        std::uint64_t directoryEnd = eocdPos;
        if (d.offset == 0xffffffffu || d.size == 0xffffffffu || d.entries == 0xffffu) {
            if (eocdPos < kZip64LocatorSize)
                r.fail("its zip64 directory locator is missing");
            const Bytes locator = r.read(eocdPos - kZip64LocatorSize, kZip64LocatorSize);
            if (!hasSignature(locator, 0, 0x06, 0x07))
                r.fail("its zip64 directory locator is missing");
            directoryEnd = le(locator, 8, 8);
            const Bytes record = r.read(directoryEnd, kZip64EocdSize);
            if (!hasSignature(record, 0, 0x06, 0x06))
                r.fail("its zip64 end of directory record is damaged");
            d = Directory{le(record, 48, 8), le(record, 40, 8), le(record, 32, 8)};
        }
        if (d.entries == 0)
            r.fail("the zip archive is empty");
        if (d.offset > directoryEnd || d.size > directoryEnd - d.offset)
            r.fail("its zip directory lies outside the file (truncated or damaged archive)");
        if (d.size > kMaxCentralDirectorySize)
            r.fail("its zip directory is implausibly large");
        return d;
    }
    r.fail("the zip archive has no end of directory record (truncated download?)");
}

// Offset of the pickle entry's local header, from its directory entry; the zip64 extra field holds it when
// the 32-bit field is saturated.
std::uint64_t localHeaderOffset(const Bytes& cd, std::size_t entry, std::size_t nameLen, std::size_t extraLen)
{
    std::uint64_t offset = le(cd, entry + 42, 4);
    if (offset != 0xffffffffu)
        return offset;
    std::size_t at = entry + kCentralHeaderSize + nameLen;
    const std::size_t end = at + extraLen;
    while (at + 4 <= end) {
        const std::uint64_t id = le(cd, at, 2);
        const std::size_t len = static_cast<std::size_t>(le(cd, at + 2, 2));
        if (id == 0x0001) {
            // Present in this order, each only when its 32-bit field is saturated.
            std::size_t field = at + 4;
            if (le(cd, entry + 24, 4) == 0xffffffffu)
                field += 8;
            if (le(cd, entry + 20, 4) == 0xffffffffu)
                field += 8;
            if (field + 8 <= at + 4 + len)
                return le(cd, field, 8);
            break;
        }
        at += 4 + len;
    }
    return offset;
}

} // namespace

CheckpointFile::CheckpointFile(const std::string& path)
{
    const std::filesystem::path fsPath = std::filesystem::u8path(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fsPath, ec))
        throw std::runtime_error("The weights file " + path + " does not exist or is not a regular file");
    std::ifstream in(fsPath, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot open the weights file " + path);
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0)
        throw std::runtime_error("Cannot read the weights file " + path);
    size_ = static_cast<std::uint64_t>(end);
    const Reader r(path, in, size_);

    const Bytes head = r.read(0, std::min<std::uint64_t>(size_, 64));
    if (head.size() >= kLegacyHead.size() &&
        std::equal(kLegacyHead.begin(), kLegacyHead.end(), head.begin())) {
        format_ = Format::LegacyPickle;
        protocol_ = 2;
        return;
    }
    if (!hasSignature(head, 0, 0x03, 0x04))
        r.fail(describeHead(head));
    if (size_ < kLocalHeaderSize + kEocdSize)
        r.fail("the zip archive is cut short (truncated download?)");

    const Directory d = findDirectory(r);
    const Bytes cd = r.read(d.offset, d.size);
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < d.entries; ++i) {
        if (at + kCentralHeaderSize > cd.size() || !hasSignature(cd, at, 0x01, 0x02))
            r.fail("its zip directory is damaged");
        const std::size_t nameLen = static_cast<std::size_t>(le(cd, at + 28, 2));
        const std::size_t extraLen = static_cast<std::size_t>(le(cd, at + 30, 2));
        const std::size_t commentLen = static_cast<std::size_t>(le(cd, at + 32, 2));
        const std::size_t next = at + kCentralHeaderSize + nameLen + extraLen + commentLen;
        if (next > cd.size())
            r.fail("its zip directory is damaged");
        const std::string name(cd.begin() + static_cast<std::ptrdiff_t>(at + kCentralHeaderSize),
                               cd.begin() + static_cast<std::ptrdiff_t>(at + kCentralHeaderSize + nameLen));
        if (isPickleEntryName(name)) {
            if (le(cd, at + 10, 2) != 0)
                r.fail("its " + name + " entry is compressed; torch.save stores it uncompressed");
            const std::uint64_t local = localHeaderOffset(cd, at, nameLen, extraLen);
            const Bytes header = r.read(local, kLocalHeaderSize);
            if (!hasSignature(header, 0, 0x03, 0x04))
                r.fail("its zip directory points to a damaged entry");
            const std::uint64_t dataAt = local + kLocalHeaderSize + le(header, 26, 2) + le(header, 28, 2);
            const Bytes pickle = r.read(dataAt, 2);
            if (pickle[0] != 0x80 || pickle[1] < 2 || pickle[1] > 5)
                r.fail("its " + name + " entry is not a pickle stream of protocol 2 to 5");
            format_ = Format::ZipArchive;
            pickleEntry_ = name;
            protocol_ = pickle[1];
            return;
        }
        at = next;
    }
    r.fail("the zip archive has no data.pkl entry, so it is not a torch.save checkpoint");
}
