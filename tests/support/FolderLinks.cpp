#include "FolderLinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "WineUnix.h"

#include <QThread>

#include <windows.h>

#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>
#endif

namespace {

#ifdef Q_OS_WIN

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
}

// The mount-point form of a reparse buffer (the system's own declaration is in the driver kit only).
bool make_junction(const QString& target, const QString& link)
{
    const std::wstring link_path = native(link);
    if (!CreateDirectoryW(link_path.c_str(), nullptr))
        return false;
    HANDLE handle = CreateFileW(link_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(link_path.c_str());
        return false;
    }
    const std::wstring print_name = native(target);
    const std::wstring substitute = L"\\??\\" + print_name;
    const auto substitute_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    const auto print_bytes = static_cast<WORD>(print_name.size() * sizeof(wchar_t));
    // Tag, data length, reserved; then substitute offset and length, print offset and length; then both
    // names, each followed by a nul.
    constexpr std::size_t header = 8;
    constexpr std::size_t names_at = header + 8;
    const std::size_t total = names_at + substitute_bytes + sizeof(wchar_t) + print_bytes + sizeof(wchar_t);
    std::vector<unsigned char> buffer(total, 0);
    auto put32 = [&](std::size_t at, DWORD value) { std::memcpy(&buffer[at], &value, sizeof value); };
    auto put16 = [&](std::size_t at, WORD value) { std::memcpy(&buffer[at], &value, sizeof value); };
    put32(0, IO_REPARSE_TAG_MOUNT_POINT);
    put16(4, static_cast<WORD>(total - header));
    put16(header + 0, 0);
    put16(header + 2, substitute_bytes);
    put16(header + 4, static_cast<WORD>(substitute_bytes + sizeof(wchar_t)));
    put16(header + 6, print_bytes);
    std::memcpy(&buffer[names_at], substitute.c_str(), substitute_bytes);
    std::memcpy(&buffer[names_at + substitute_bytes + sizeof(wchar_t)], print_name.c_str(), print_bytes);
    DWORD returned = 0;
    const bool made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(total), nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    if (!made)
        RemoveDirectoryW(link_path.c_str());
    return made && FolderLinks::is_link(link);
}

bool make_symbolic(const QString& target, const QString& link)
{
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (QFileInfo(target).isDir())
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (CreateSymbolicLinkW(native(link).c_str(), native(target).c_str(), flags) &&
        FolderLinks::is_link(link))
        return true;
    // Wine makes no links itself (it says it did), but shows a Unix symbolic link to a folder as Windows
    // shows its own: a reparse point.
    if (!WineUnix::running_under_wine())
        return false;
    const QString unix_link = WineUnix::unix_path(QFileInfo(link).absoluteFilePath());
    const QString unix_target = WineUnix::unix_path(QFileInfo(target).absoluteFilePath());
    if (unix_link.isEmpty() || unix_target.isEmpty() ||
        !WineUnix::run_shell(
            QStringLiteral("ln -s %1 %2")
                .arg(WineUnix::shell_quoted(unix_target), WineUnix::shell_quoted(unix_link))))
        return false;
    // The shell runs on its own: wait for the link to show.
    for (int tries = 0; tries < 200 && !QFileInfo::exists(link) && !QFileInfo(link).isSymLink(); ++tries)
        QThread::msleep(25);
    QThread::msleep(50);
    return FolderLinks::is_link(link) || QFileInfo(link).isSymLink();
}

#endif

} // namespace

namespace FolderLinks {

bool make(Kind kind, const QString& target, const QString& link)
{
#ifdef Q_OS_WIN
    return kind == Kind::junction ? make_junction(target, link) : make_symbolic(target, link);
#else
    return kind == Kind::symbolic && QFile::link(target, link);
#endif
}

bool folder_links_stay()
{
#ifdef Q_OS_WIN
    return WineUnix::running_under_wine();
#else
    return false;
#endif
}

bool is_link(const QString& path)
{
#ifdef Q_OS_WIN
    const DWORD attributes = GetFileAttributesW(native(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return QFileInfo(path).isSymLink();
#endif
}

} // namespace FolderLinks
