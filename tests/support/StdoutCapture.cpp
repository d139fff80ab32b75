#include "StdoutCapture.h"

#include <cstdio>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    if (!_file.open())
        return;
    _saved_fd = dup(STDOUT_FILENO);
    dup2(_file.handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    if (_saved_fd >= 0) {
        dup2(_saved_fd, STDOUT_FILENO);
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
