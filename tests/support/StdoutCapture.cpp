#include "StdoutCapture.h"

// MinGW's unistd.h declares the same descriptor calls, mapped onto the C runtime's.
#include <unistd.h>

StdoutCapture::StdoutCapture(Stream stream) : _stream(stream == Stream::standard_error ? stderr : stdout)
{
    std::fflush(_stream);
    if (!_file.open())
        return;
    _saved_fd = dup(fileno(_stream));
    dup2(_file.handle(), fileno(_stream));
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(_stream);
    if (_saved_fd >= 0) {
        dup2(_saved_fd, fileno(_stream));
        close(_saved_fd);
    }
}

QString StdoutCapture::text()
{
    std::fflush(_stream);
    QFile reader(_file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(reader.readAll());
}
