#include "TreeRemoval.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>

#include <string>
#else
#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN

bool remove_path(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    const bool is_folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // A junction, a folder link or a mount point is removed as it is: removing it leaves its target alone,
    // while walking into it would empty the target.
    // (Wine shows a Unix link to a folder as such a point but removes it only as a file.)
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return (is_folder && RemoveDirectoryW(path.c_str())) || DeleteFileW(path.c_str());
    if (!is_folder)
        return DeleteFileW(path.c_str());

    bool removed = true;
    WIN32_FIND_DATAW entry;
    HANDLE search =
        FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L"..")
                removed = remove_path(path + L"\\" + name) && removed;
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    return RemoveDirectoryW(path.c_str()) && removed;
}

#else

// Opens a folder, refusing a link (and never blocking on a pipe); -1 for anything but a folder.
int open_folder(int parent, const char* name)
{
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Empties the open folder `folder`, going down only into folders reached without a link.
bool remove_entries(int folder)
{
    const int listing = dup(folder);
    if (listing < 0)
        return false;
    DIR* stream = fdopendir(listing);
    if (!stream) {
        close(listing);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);

    bool removed = true;
    for (const std::string& name : names) {
        const int child = open_folder(folder, name.c_str());
        if (child < 0) {
            // A file, a link, a pipe...: the name goes, nothing it may point to.
            removed = (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) && removed;
            continue;
        }
        removed = remove_entries(child) && removed;
        close(child);
        removed = (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && removed;
    }
    return removed;
}

bool remove_path(const QByteArray& path)
{
    const int folder = open_folder(AT_FDCWD, path.constData());
    if (folder < 0) {
        if (errno == ENOENT)
            return true;
        return unlink(path.constData()) == 0 || errno == ENOENT;
    }
    const bool emptied = remove_entries(folder);
    close(folder);
    return (rmdir(path.constData()) == 0 || errno == ENOENT) && emptied;
}

#endif

} // namespace

bool TreeRemoval::remove(const QString& path)
{
    if (path.isEmpty())
        return false;
#ifdef Q_OS_WIN
    return remove_path(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString());
#else
    return remove_path(QFile::encodeName(path));
#endif
}
