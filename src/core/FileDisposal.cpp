#include "FileDisposal.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#endif

FileDisposal::FileDisposal([[maybe_unused]] int descriptor)
{
#ifdef Q_OS_UNIX
    if (descriptor >= 0)
        _held = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
#endif
}

FileDisposal::FileDisposal([[maybe_unused]] const QString& path)
{
#ifdef Q_OS_UNIX
    // Never waits on a pipe; a folder or a device holds no blocks to free.
    _held = open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
}

FileDisposal::~FileDisposal()
{
#ifdef Q_OS_UNIX
    if (_held >= 0)
        std::thread([held = _held] { close(held); }).detach();
#endif
}
