#include "StdoutCapture.h"

#include <cstdio>

// MinGW's unistd.h declares the same descriptor calls, mapped onto the C runtime's.
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    if (!_file.open())
        return;
    _saved_fd = dup(fileno(stdout));
    dup2(_file.handle(), fileno(stdout));
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    if (_saved_fd >= 0) {
        dup2(_saved_fd, fileno(stdout));
        close(_saved_fd);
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
