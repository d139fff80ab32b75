#include "PartialFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path folderOf(const fs::path& path)
{
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Beside the target, so the final rename never crosses file systems; hidden, and named after the target
// so whoever ran the program can tell what it belonged to.
fs::path temporaryBeside(const fs::path& target)
{
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string name = "." + target.filename().u8string() + ".part-" + std::to_string(stamp) + "-" +
                             std::to_string(counter++);
    return folderOf(target) / fs::u8path(name);
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error)
{
    throw std::runtime_error(what + " " + path.u8string() + ": " + std::strerror(error));
}

#ifndef _WIN32
std::string procPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}
#endif

} // namespace

bool PartialFile::isLeftoverName(const std::string& utf8Name, const std::string& utf8TargetName)
{
    const std::string stem = "." + utf8TargetName + ".";
    if (utf8TargetName.empty() || utf8Name.compare(0, stem.size(), stem) != 0)
        return false;
    const std::string rest = utf8Name.substr(stem.size());
    if (rest.compare(0, 5, "part-") == 0)
        return rest.size() > 5;
    const std::string suffix = ".part";
    if (rest.size() <= suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = rest.substr(0, rest.size() - suffix.size());
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

void PartialFile::removeLeftovers() const
{
    std::error_code ec;
    const std::string targetName = m_target.filename().u8string();
    for (fs::directory_iterator entry(folderOf(m_target), ec), end; !ec && entry != end;
         entry.increment(ec)) {
        if (!isLeftoverName(entry->path().filename().u8string(), targetName) || !entry->is_regular_file(ec) ||
            entry->is_symlink(ec))
            continue;
#ifdef _WIN32
        // A file another program is writing can't be removed: it is open without delete sharing.
        std::error_code ignored;
        fs::remove(entry->path(), ignored);
#else
        // A run writing it holds a lock on it.
        const int fd = ::open(entry->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(entry->path().c_str());
        ::close(fd);
#endif
    }
}

PartialFile::PartialFile(const std::string& utf8Target, Kind preferred) : m_target(fs::u8path(utf8Target))
{
    removeLeftovers();
#ifdef O_TMPFILE
    if (preferred == Kind::Nameless) {
        const int fd = ::open(folderOf(m_target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // Naming it later goes through /proc; without /proc the file could never be named.
        if (fd >= 0 && ::access(procPath(fd).c_str(), F_OK) == 0) {
            m_fd = fd;
            m_kind = Kind::Nameless;
            return;
        }
        if (fd >= 0)
            ::close(fd);
    }
#else
    (void)preferred;
#endif
    openNamed();
}

void PartialFile::openNamed()
{
    m_kind = Kind::Named;
    m_temporary = temporaryBeside(m_target);
#ifdef _WIN32
    std::FILE* stream = _wfopen(m_temporary.c_str(), L"wb");
    if (!stream)
        fail("cannot write in the output folder", folderOf(m_target), errno);
    m_stream = stream;
#else
    m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd < 0)
        fail("cannot write in the output folder", folderOf(m_target), errno);
    // Held while it is written, so that another run's removal of leftovers passes it by.
    ::flock(m_fd, LOCK_EX | LOCK_NB);
#endif
}

PartialFile::~PartialFile()
{
    if (!m_committed)
        discard();
}

void PartialFile::discard()
{
#ifdef _WIN32
    if (m_stream)
        std::fclose(static_cast<std::FILE*>(m_stream));
    m_stream = nullptr;
#else
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
#endif
    if (!m_temporary.empty()) {
        std::error_code ignored;
        fs::remove(m_temporary, ignored);
    }
}

void PartialFile::write(const void* data, std::size_t size)
{
#ifdef _WIN32
    auto* stream = static_cast<std::FILE*>(m_stream);
    if (!stream || std::fwrite(data, 1, size, stream) != size)
        fail("cannot write output file", m_target, errno);
#else
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(m_fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            fail("cannot write output file", m_target, written < 0 ? errno : ENOSPC);
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
#endif
}

void PartialFile::commit()
{
    std::error_code ec;
#ifdef _WIN32
    auto* stream = static_cast<std::FILE*>(m_stream);
    m_stream = nullptr;
    if (!stream || std::fclose(stream) != 0)
        fail("cannot write output file", m_target, errno);
#else
    if (m_kind == Kind::Nameless) {
        // Give the file its name at once when the name is free; otherwise a temporary name first, then
        // a rename, which replaces the old file in one step.
        const std::string source = procPath(m_fd);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno != EEXIST)
                fail("cannot write output file", m_target, errno);
            m_temporary = temporaryBeside(m_target);
            if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, m_temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
                fail("cannot write output file", m_target, errno);
        }
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        fail("cannot write output file", m_target, errno);
#endif
    if (!m_temporary.empty()) {
        fs::rename(m_temporary, m_target, ec);
        if (ec)
            throw std::runtime_error("cannot move the result into place at " + m_target.u8string() + ": " +
                                     ec.message());
        m_temporary.clear();
    }
    m_committed = true;
}
