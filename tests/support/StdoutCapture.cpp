#include "StdoutCapture.h"

#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
int duplicate(int fd)
{
    return _dup(fd);
}
int duplicate_onto(int fd, int onto)
{
    return _dup2(fd, onto);
}
void close_fd(int fd)
{
    _close(fd);
}
int stdout_fd()
{
    return _fileno(stdout);
}
#else
int duplicate(int fd)
{
    return dup(fd);
}
int duplicate_onto(int fd, int onto)
{
    return dup2(fd, onto);
}
void close_fd(int fd)
{
    close(fd);
}
int stdout_fd()
{
    return fileno(stdout);
}
#endif

} // namespace

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    if (!_file.open())
        return;
    _saved_fd = duplicate(stdout_fd());
    duplicate_onto(_file.handle(), stdout_fd());
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    if (_saved_fd >= 0) {
        duplicate_onto(_saved_fd, stdout_fd());
        close_fd(_saved_fd);
    }
}

QString StdoutCapture::text()
{
    std::fflush(stdout);
    QFile reader(_file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(reader.readAll());
}
